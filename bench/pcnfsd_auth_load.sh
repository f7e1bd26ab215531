#!/bin/bash
# NFS over UDP while PCNFSD logons fail: GETATTR over UDP (rpcload, 8
# sockets, one call in flight each) alone, then while 20 AUTH calls a second
# with a wrong password arrive, then alone again. The server's PAM stack is
# pam_wrapper's, over pam_matrix, with the 2-second wait after a failure
# that pam_unix makes (pam_faildelay). Prints the rpcload RESULT lines and
# one summary line.
#
#   bash bench/pcnfsd_auth_load.sh build/zrwinsvr [SECONDS]
#
# Runs as root in a network namespace of its own (as the end-to-end tests
# do), with its own rpcbind; every process it starts is stopped at the end.
source "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/lib.sh"
ZR_E2E_TIMEOUT=${ZR_E2E_TIMEOUT:-400} e2e_begin "$@"
SECONDS_EACH=${2:-10}
BUILD=${ZR_BUILD_DIR:-$(dirname "$ZRWINSVR")}
RPCLOAD=$BUILD/bench/rpcload
CALL=$BUILD/bench/pcnfsd_call
[[ -x $RPCLOAD && -x $CALL ]] || e2e_abort "build rpcload and pcnfsd_call first"

mkdir -p "$E2E_ROOT/bench"
head -c 65536 /dev/zero >"$E2E_ROOT/bench/rpcload.dat"
printf '%s\n' 'c:\bench -root=rpcload[127.0.0.1]' >"$E2E_ROOT/zrwinsvr/exports"
PAM=$E2E_TMP/pam
mkdir -p "$PAM/services"
printf '%s\n' 'alice:secret:zrwinsvr' >"$PAM/passdb"
printf '%s\n' \
  'auth optional /usr/lib/x86_64-linux-gnu/security/pam_faildelay.so delay=2000000' \
  "auth required /usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so passdb=$PAM/passdb" \
  "account required /usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so passdb=$PAM/passdb" \
  >"$PAM/services/zrwinsvr"
printf '%s\n' 'auth required /usr/lib/x86_64-linux-gnu/security/pam_deny.so' >"$PAM/services/other"
# alice is an account of the server's name service (nss_wrapper).
printf '%s\n' 'root:x:0:0:root:/root:/bin/sh' 'alice:x:1000:100:Alice:/home/alice:/bin/sh' >"$PAM/passwd"
printf '%s\n' 'root:x:0:' 'users:x:100:' >"$PAM/group"

start_rpcbind
write_registry
note_pam_dirs
LD_PRELOAD="libpam_wrapper.so libnss_wrapper.so" PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR=$PAM/services \
  NSS_WRAPPER_PASSWD=$PAM/passwd NSS_WRAPPER_GROUP=$PAM/group start_server
expect_eq "$(timeout 10 "$CALL" auth alice secret | cut -d' ' -f1)" 0 "a right password logs on"

getattr() {
  timeout $((SECONDS_EACH + 60)) "$RPCLOAD" --proto udp --workload getattr --conns 8 --inflight 1 \
    --seconds "$SECONDS_EACH" --warmup 1 --export /C/bench --timeout-ms 250 --retries 8 | grep '^RESULT'
}
rate() { grep -o 'calls_per_s=[0-9.]*' <<<"$1" | cut -d= -f2; }
p99() { grep -o 'p99_us=[0-9.]*' <<<"$1" | cut -d= -f2; }

echo "== GETATTR over UDP alone"
before=$(getattr)
echo "$before"
echo "== GETATTR over UDP with 20 failing AUTH calls a second"
"$CALL" auth-flood 20 $((SECONDS_EACH + 3)) >"$E2E_TMP/flood.out" 2>&1 &
flood=$!
E2E_PIDS+=("$flood")
sleep 1
during=$(getattr)
echo "$during"
wait "$flood"
cat "$E2E_TMP/flood.out"
echo "== GETATTR over UDP alone again"
after=$(getattr)
echo "$after"
printf 'SUMMARY getattr_udp_calls_per_s alone=%s with_auth_flood=%s alone_again=%s p99_us alone=%s with_auth_flood=%s %s\n' \
  "$(rate "$before")" "$(rate "$during")" "$(rate "$after")" "$(p99 "$before")" "$(p99 "$during")" \
  "$(grep -o 'auth_sent=[0-9]* answered=[0-9]*' "$E2E_TMP/flood.out")"
expect_contains "$during" "errors=0" "GETATTR calls all answered during the flood"
stop_server
remove_new_pam_dirs

#!/bin/bash
# PCNFSD logons against the real server process, whose PAM stack is
# pam_wrapper's over pam_matrix and whose accounts come from nss_wrapper:
# PCNFSD is registered for UDP; AUTH of both versions answers the mapped
# uid, the gids and the home directory for a right password and "failed"
# for a wrong one, an unknown user or a foreign domain; an account that
# fails the account check logs on through the network logon, without a
# home directory.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin "$@"

CALL=${ZR_BUILD_DIR:-$(dirname "$ZRWINSVR")}/bench/pcnfsd_call
[[ -x $CALL ]] || e2e_abort "the PCNFSD client $CALL is not built"
pc() { timeout 30 "$CALL" --port 2049 "$@"; }

PAM=$E2E_TMP/pam
mkdir -p "$PAM/services" "$E2E_ROOT/users/kim"
printf '%s\n' 'kim:kims-secret:zrwinsvr' 'lee:lees-secret:elsewhere' >"$PAM/passdb"
printf '%s\n' \
  "auth required /usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so passdb=$PAM/passdb" \
  "account required /usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so passdb=$PAM/passdb" \
  >"$PAM/services/zrwinsvr"
printf '%s\n' 'auth required /usr/lib/x86_64-linux-gnu/security/pam_deny.so' >"$PAM/services/other"
printf '%s\n' 'root:x:0:0:root:/root:/bin/sh' "kim:x:2000:2000:Kim:$E2E_ROOT/users/kim:/bin/sh" \
  'lee:x:2001:2000:Lee:/home/lee:/bin/sh' >"$PAM/passwd"
printf '%s\n' 'root:x:0:' 'staff:x:2000:' 'print:x:2100:kim' >"$PAM/group"

# kim is uid 500 to clients; staff is gid 50 (the maps hold the Linux SIDs).
hexsid() {  # hexsid ID SUBAUTH: "id,le..,sid bytes" of S-1-22-SUBAUTH-ID as .reg hex
  local id=$1 sub=$2
  printf '%02x,%02x,%02x,%02x,' $((id & 255)) $((id >> 8 & 255)) $((id >> 16 & 255)) $((id >> 24 & 255))
  printf '01,02,00,00,00,00,00,16,%02x,00,00,00,' "$sub"
}
sid_value() {  # sid_value MAPPED-ID SUBAUTH LINUX-ID
  local head tail
  head=$(hexsid "$1" "$2")
  tail=$(printf '%02x,%02x,%02x,%02x' $(($3 & 255)) $(($3 >> 8 & 255)) $(($3 >> 16 & 255)) $(($3 >> 24 & 255)))
  echo "hex:$head$tail"
}
write_registry '' \
  '[HKEY_LOCAL_MACHINE\SOFTWARE\Corvantis\Veltrano\ZODIvivuv\CurrentVersion\UidMapping]' \
  "\"kim\"=$(sid_value 500 1 2000)" '' \
  '[HKEY_LOCAL_MACHINE\SOFTWARE\Corvantis\Veltrano\ZODIvivuv\CurrentVersion\GidMapping]' \
  "\"staff\"=$(sid_value 50 2 2000)"
printf 'C:\\users\n' >"$E2E_ROOT/zrwinsvr/exports"

start_rpcbind
note_pam_dirs
LD_PRELOAD="libpam_wrapper.so libnss_wrapper.so" PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR=$PAM/services \
  NSS_WRAPPER_PASSWD=$PAM/passwd NSS_WRAPPER_GROUP=$PAM/group start_server

echo "== registration"
expect_eq "$(rpcinfo -p 127.0.0.1 | awk '$1 == 150001 {print $2, $3}' | sort | tr '\n' ' ')" "1 udp 2 udp " \
  "PCNFSD 1 and 2 are registered for UDP only"

echo "== AUTH"
# Version 2: uid 500 from the map; staff (mapped, 50) replaces the primary
# automatic id of nobody else; print (2100) is unmapped: an automatic id.
expect_eq "$(pc auth kim kims-secret)" "0 500 50 65533 home=/C/users/kim" \
  "v2 AUTH: mapped uid, mapped primary group, the unmapped one's automatic id, the home directory"
expect_eq "$(pc auth1 kim kims-secret)" "0 500 50" "v1 AUTH: mapped uid and the first mapped group"
expect_eq "$(pc auth kim wrong)" "2" "a wrong password fails"
expect_eq "$(pc auth nobody-here x)" "2" "an unknown user fails"
expect_eq "$(pc auth 'ELSEWHERE\kim' kims-secret)" "2" "a domain out of reach fails"
computer=$(hostname | cut -d. -f1)
expect_contains "$(pc auth "$computer\\kim" kims-secret)" "0 500 50" "this computer's name as domain logs on"
expect_eq "$(pc auth lee lees-secret | sed 's/ [0-9]* / UID /')" "0 UID 50 home=" \
  "an account the account check refuses logs on through the network logon, without a home directory"
expect_not_contains "$(cat "$E2E_TMP/server.log")" "kims-secret" "no password reaches the server's log"
# Every version 2 AUTH above is timed once, to the reply its logon thread
# sends.
token=$(cat /run/zrwinsvr/status-token 2>/dev/null)
timed=$(curl -s --max-time 10 -H "Authorization: Bearer $token" http://127.0.0.1:8049/metrics |
  awk '/^zrwinsvr_call_duration_seconds_count\{program="pcnfsd",version="2",procedure="auth"\}/ { print $2 }')
expect_eq "$timed" 6 "/metrics times each of the six AUTH calls once"

stop_server
remove_new_pam_dirs
e2e_end

#!/bin/bash
# Connectathon (cthon04) through the Linux kernel client: the basic and
# special groups over NFS 3 and over NFS 2, each program on its own (the
# runner in ZR_CTHON, default /work/shared/cthon; its build.sh makes the
# programs and the guest image in CTHON_DIR, default /var/tmp/cthon). Every
# program passes, and no reply says STALE: the suite's handles are of files
# that were only renamed (basic/test7, special/nfsidem) or still there.
# Skipped (77) where the suite is not built. The lock group needs the
# server's callbacks to reach the guest and the general group compiles for
# minutes under TCG: bench/ and the runner cover those.
export ZR_E2E_TIMEOUT=${ZR_E2E_TIMEOUT:-900}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/kvm_lib.sh"
CTHON=${ZR_CTHON:-/work/shared/cthon}
CTHON_DIR=${CTHON_DIR:-/var/tmp/cthon}
if [[ ! -x $CTHON/run.sh || ! -s $CTHON_DIR/bin/BUILD-INFO || ! -s $CTHON_DIR/img/rootfs.img ]]; then
  echo "SKIP: cthon04 is not built ($CTHON/build.sh makes $CTHON_DIR)"
  exit 77
fi
e2e_begin "$@"
kvm_prepare

mkdir -p "$E2E_ROOT/cthon"
kvm_guest_export 'C:\cthon' >"$E2E_ROOT/zrwinsvr/exports"
start_rpcbind
write_registry
start_server
# The runner takes the server's network namespace by name: this test's
# own, named in its private /run.
ns=zr-cthon-$$
ip netns attach "$ns" $$ || e2e_abort "cannot name the test's network namespace"

for vers in 3 2; do
  out=$E2E_TMP/cthon-v$vers
  timeout 600 env CTHON_DIR="$CTHON_DIR" "$CTHON/run.sh" -n "$ns" -e /c/cthon -g basic,special -v "$vers" -o "$out" \
    >"$E2E_TMP/cthon-v$vers.log" 2>&1
  sed 's/^/  cthon| /' "$E2E_TMP/cthon-v$vers.log"
  while read -r word name rest; do
    case $word in
      PASS) pass "v$vers $name" ;;
      FAIL) fail "v$vers $name: $rest" ;;
    esac
  done <"$E2E_TMP/cthon-v$vers.log"
  grep -q '^[0-9]* passed, 0 failed' "$E2E_TMP/cthon-v$vers.log" || fail "v$vers: the runner's total says a failure"
  for group in basic special; do
    pcap=$out/$group/capture.pcap
    [[ -s $pcap ]] || { fail "v$vers $group: no capture"; continue; }
    stale=$(timeout 120 tshark "${TSHARK_OPTS[@]}" -r "$pcap" -Y 'nfs.status == 70' -T fields -e frame.number \
      2>/dev/null | wc -l)
    expect_eq "$stale" 0 "v$vers $group: no STALE reply"
  done
done
ip netns delete "$ns" 2>/dev/null

stop_server
expect_eq "$SERVER_RC" 0 "server exit status"
e2e_end

#!/bin/bash
# No reply held back: through the Linux kernel client, which has one call
# in flight at a time, every reply leaves as soon as it is made. In the
# capture of a guest job, replies to calls answered from memory come within
# 5 ms of the last segment of their call (tshark's rpc.time; a few in a
# hundred may wait for a busy machine's processor), no reply but those that
# wait for the disk takes the 40 ms of a delayed ACK that Nagle's algorithm
# waits for, and every reply record that fits one segment arrives in one.
export ZR_E2E_TIMEOUT=${ZR_E2E_TIMEOUT:-300}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/kvm_lib.sh"
e2e_begin "$@"
kvm_prepare

mkdir -p "$E2E_ROOT/pub"
kvm_guest_export 'C:\pub' >"$E2E_ROOT/zrwinsvr/exports"
start_capture
start_rpcbind
write_registry
start_server

kvm_run --timeout 240 replies.sh /c/pub

stop_server
expect_eq "$SERVER_RC" 0 "server exit status"
check_capture
# Reply times of the NFS calls by procedure. Calls that change the disk
# (SETATTR, WRITE, CREATE, MKDIR, SYMLINK, REMOVE, RMDIR, RENAME, LINK,
# COMMIT) wait for it, as READ may for a busy machine; the others are
# answered from memory.
timeout 120 tshark "${TSHARK_OPTS[@]}" -r "$E2E_PCAP" -Y 'nfs && rpc.msgtyp == 1' -T fields -e nfs.procedure_v3 \
  -e rpc.time 2>/dev/null >"$E2E_TMP/reply-times"
summary() { awk -v want="$1" -v bound="$2" '
  { split($1, p, ","); split($2, t, ",")
    for (i in p) if (index(want, " " p[i] " ")) { n++; if (t[i] > max) max = t[i]; if (t[i] > bound) over++ } }
  END { printf "%d %d %.4f\n", n, over, max }' "$E2E_TMP/reply-times"; }
read -r n_meta over_meta max_meta <<<"$(summary ' 1 3 4 5 16 17 18 19 20 ' 0.005)"
read -r n_all over_all max_all <<<"$(summary ' 1 3 4 5 6 16 17 18 19 20 ' 0.030)"
echo "metadata replies $n_meta, slowest $max_meta s; with READ $n_all, slowest $max_all s"
((n_meta > 300)) && pass "capture: $n_meta replies of calls answered from memory" || fail "capture: only $n_meta replies"
# The machine the tests run on is not idle (other tests, builds): a few
# replies in a hundred may wait for a processor; Nagle's delayed ACK does
# not hide among them (below).
if ((over_meta * 100 <= n_meta)); then
  pass "capture: $over_meta of them later than 5 ms after its call (slowest $max_meta s)"
else
  fail "capture: $over_meta of $n_meta later than 5 ms after their calls (slowest $max_meta s)"
fi
expect_eq "$over_all" 0 "capture: no READ or other reply held for a delayed ACK (30 ms; slowest $max_all s)"
# Nagle's algorithm holds back the tail of a record sent in pieces: every
# reply of the server that fits a segment is one segment.
pieced=$(tshark_count 'tcp.srcport == 2049 && rpc.msgtyp == 1 && tcp.segment.count > 1 && rpc.fraglen < 60000')
expect_eq "$pieced" 0 "capture: every reply record of the server came in one segment"
e2e_end

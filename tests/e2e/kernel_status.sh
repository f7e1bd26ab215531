#!/bin/bash
# The counters with the Linux kernel client: a guest mounts, lists, reads
# and unmounts; the server's /metrics (parsed by the Prometheus client's
# text-format parser) then count its MNT, its LOOKUPs, READs and READDIRs,
# the status page shows the same Mount count, and control 130's snapshot
# agrees with /metrics entry by entry.
export ZR_E2E_TIMEOUT=${ZR_E2E_TIMEOUT:-420}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/kvm_lib.sh"
e2e_begin "$@"
kvm_prepare

export ZRWINSVR_RUNTIME_DIR=$E2E_TMP/run
PY=/usr/bin/python3
mkdir -p "$E2E_ROOT/pub"
head -c 100000 /dev/urandom >"$E2E_ROOT/pub/Counted.txt"
sha256sum <"$E2E_ROOT/pub/Counted.txt" | cut -d' ' -f1 >"$KVM_JOBS/expect.sum"
kvm_guest_export 'C:\pub' >"$E2E_ROOT/zrwinsvr/exports"
start_rpcbind
write_registry
start_server
wait_until 10 test -s "$ZRWINSVR_RUNTIME_DIR/status-token" || e2e_abort "no token file"
TOKEN=$(cat "$ZRWINSVR_RUNTIME_DIR/status-token")

kvm_run --timeout 240 status.sh /c/pub

# The counters as /metrics gives them, "name value" per procedure.
curl -s --max-time 10 -H "Authorization: Bearer $TOKEN" http://127.0.0.1:8049/metrics | "$PY" -c '
import sys
from prometheus_client.parser import text_string_to_metric_families
for f in text_string_to_metric_families(sys.stdin.read()):
    for s in f.samples:
        if s.name == "zrwinsvr_requests_total":
            print(s.labels["procedure"], int(s.value))
' >"$E2E_TMP/metrics.txt" 2>&1
count() { awk -v p="$1" '$1 == p { print $2 }' "$E2E_TMP/metrics.txt"; }
for p in mnt lookup read readdir getattr umnt; do
  n=$(count $p)
  ((${n:-0} >= 1)) && pass "/metrics counts the guest's $p calls ($n)" || fail "/metrics $p is ${n:-missing}"
done

# After a click on Refresh, the page shows the same Mount count.
curl -s -o /dev/null --max-time 10 -d "token=$TOKEN&dialog=info&id=300" http://127.0.0.1:8049/command
page=$(curl -s --max-time 10 -H "Authorization: Bearer $TOKEN" http://127.0.0.1:8049/)
expect_contains "$page" "id=\"c118\">$(count mnt)<" "the status page shows the Mount count"

# The snapshot agrees with /metrics.
timeout 30 "$ZRWINSVR" control 130 >/dev/null
snap=$E2E_ROOT/zrwinsvr/snapdata.txt
diffs=$(awk -F'\t' 'NR == FNR { want[$1] = $2; next }
                    { name = $1; sub(/ +$/, "", name)
                      if (name in want && want[name] != $2) printf "%s %s/%s ", name, $2, want[name] }' \
  <(tr ' ' '\t' <"$E2E_TMP/metrics.txt") "$snap")
expect_eq "$diffs" "" "the snapshot agrees with /metrics (calls made since aside)"
expect_eq "$(wc -l <"$snap")" 34 "the snapshot has 34 lines"

stop_server
expect_eq "$SERVER_RC" 0 "server exit status"
e2e_end

#!/bin/bash
# The status page of the real server in headless Chromium: refused without
# the token, the counters while a client makes calls, Exports and Reload,
# the refresh bar, a screenshot; actions without the token, from another
# Host or by GET are refused; /metrics is parsed by the Prometheus client's
# text-format parser and promtool's check; after a client read and wrote
# over NFS it has the latency histograms, the bytes, replies by status,
# connections, lock holders, process_* and the build; MetricsPort serves
# /metrics alone without the token. The page's plots have a time axis and a
# line per program, and a second plot of the calls' times.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin "$@"

export ZRWINSVR_RUNTIME_DIR=$E2E_TMP/run
OUT=${ZR_BUILD_DIR:-$E2E_TMP}/e2e-output
mkdir -p "$OUT" "$E2E_ROOT/pub" "$E2E_ROOT/later" "$E2E_ROOT/other" "$E2E_ROOT/rw"
chmod 0777 "$E2E_ROOT/rw"
EXPORTS=$E2E_ROOT/zrwinsvr/exports
printf 'c:\\pub -ro\nc:\\other -access=<b>bold</b>\nc:\\rw\n' >"$EXPORTS"
PY=/usr/bin/python3   # Debian's, with python3-websocket and python3-prometheus-client
PAGE=http://127.0.0.1:8049/

start_rpcbind
write_registry '"MetricsPort"=dword:00002382'   # 9090
start_server
wait_until 10 test -s "$ZRWINSVR_RUNTIME_DIR/status-token" || e2e_abort "no token file"
TOKEN=$(cat "$ZRWINSVR_RUNTIME_DIR/status-token")
expect_eq "$(stat -c '%a %U' "$ZRWINSVR_RUNTIME_DIR/status-token")" "600 root" "token file is root's alone"
expect_eq "${#TOKEN}" 64 "token of 256 random bits"
expect_contains "$(ss -ltn 'sport = :8049' 2>&1)" "127.0.0.1:8049" "the page listens on loopback"
expect_not_contains "$(ss -ltn 'sport = :8049' 2>&1)" "0.0.0.0:8049" "and on loopback only"

http() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@"; }
expect_eq "$(http "$PAGE")" 403 "GET / without the token: 403"
expect_eq "$(http -H "Authorization: Bearer x$TOKEN" "$PAGE")" 403 "a wrong token: 403"
expect_eq "$(http "${PAGE}metrics")" 403 "/metrics without the token: 403"
expect_eq "$(http -H "Authorization: Bearer $TOKEN" "$PAGE")" 200 "the token as a bearer: 200"
expect_eq "$(http -H "Authorization: Bearer $TOKEN" -H 'Host: evil.example:8049' "$PAGE")" 403 \
  "another Host header (DNS rebinding): 403"
expect_eq "$(http -b "zrwinsvr_token=$TOKEN" -d 'dialog=info&id=301' "${PAGE}command")" 403 \
  "a POST with the cookie but without the token in its form: 403"
expect_eq "$(http -H "Authorization: Bearer $TOKEN" "${PAGE}command?dialog=info&id=301")" 404 "actions are POSTs only"
expect_eq "$(http -d "token=$TOKEN&dialog=info&id=9999" "${PAGE}command")" 303 "an unknown button is ignored"
expect_eq "$(http -d "token=$TOKEN&bar=250&code=4&pos=abc" "${PAGE}scroll")" 303 "a bad thumb is ignored"
headers=$(curl -s -D - -o /dev/null --max-time 10 -H "Authorization: Bearer $TOKEN" "$PAGE")
expect_contains "$headers" "Content-Security-Policy: default-src 'none'" "the page forbids scripts"
expect_contains "$headers" "X-Frame-Options: DENY" "and framing"

# A client's calls: NFS NULL over UDP, counted in Null.
null_calls() {
  local i
  for ((i = 0; i < $1; i++)); do timeout 5 rpcinfo -a "$E2E_UADDR" -T udp 100003 3 >/dev/null 2>&1; done
}
null_calls 20
export ZR_NULL_CALLS=20
# Then a real client (libnfs): a mount, a listing, more NULL calls.
export ZR_MORE_CALLS="timeout 20 nfs-ls nfs://127.0.0.1/c/pub >/dev/null 2>&1;
  for i in 1 2 3 4 5; do timeout 5 rpcinfo -a $E2E_UADDR -T udp 100003 3 >/dev/null 2>&1; done"

out=$(HOME=$E2E_TMP timeout 180 "$PY" "$(dirname "${BASH_SOURCE[0]}")/status_page_browser.py" "$PAGE" \
  "$ZRWINSVR_RUNTIME_DIR/status-token" "$OUT/status_page.png" "$EXPORTS" 2>&1)
rc=$?
while IFS= read -r line; do
  case $line in
    ok:*) pass "${line#ok: }" ;;
    FAIL:*) fail "${line#FAIL: }" ;;
    *) echo "$line" ;;
  esac
done <<<"$out"
expect_eq "$rc" 0 "the browser run ends well"

# /metrics in the Prometheus text format.
metrics() { curl -s --max-time 10 "$@"; }
# A client writes 100000 bytes, reads them back and looks up a name that
# is not there.
head -c 100000 /dev/urandom >"$E2E_TMP/data"
NFSURL="nfs://127.0.0.1/c/rw"
timeout 30 nfs-cp "$E2E_TMP/data" "$NFSURL/data?uid=1000&gid=1000" >/dev/null 2>&1
timeout 30 nfs-cp "$NFSURL/data?uid=1000&gid=1000" "$E2E_TMP/back" >/dev/null 2>&1
cmp -s "$E2E_TMP/data" "$E2E_TMP/back" && pass "the client wrote and read its file" || fail "the file did not come back"
timeout 10 nfs-cat "$NFSURL/missing?uid=1000&gid=1000" >/dev/null 2>&1
# A program and a version this server does not serve.
timeout 5 rpcinfo -a "$E2E_UADDR" -T udp 100099 1 >/dev/null 2>&1
timeout 5 rpcinfo -a "$E2E_UADDR" -T udp 100003 4 >/dev/null 2>&1
metrics -H "Authorization: Bearer $TOKEN" "${PAGE}metrics" >"$E2E_TMP/metrics.txt"
lint=$(timeout 30 promtool check metrics <"$E2E_TMP/metrics.txt" 2>&1); lrc=$?
expect_eq "$lrc:$lint" "0:" "promtool check metrics finds nothing"
checked=$("$PY" - "$E2E_TMP/metrics.txt" 2>&1 <<'EOF'
import sys, time
from prometheus_client.parser import text_string_to_metric_families
fams = {f.name: f for f in text_string_to_metric_families(open(sys.argv[1]).read())}
def sample(fam, name, **labels):
    for s in fams[fam].samples:
        if s.name == name and all(s.labels.get(k) == v for k, v in labels.items()):
            return s.value
    return None
def timed(prog, vers, proc):
    return sample("zrwinsvr_call_duration_seconds", "zrwinsvr_call_duration_seconds_count",
                  program=prog, version=vers, procedure=proc) or 0
checks = {
    "histogram type": fams["zrwinsvr_call_duration_seconds"].type == "histogram",
    "read timed": timed("nfs", "3", "read") >= 1,
    "write timed": timed("nfs", "3", "write") >= 1,
    "mnt timed": timed("mount", "3", "mnt") >= 1,
    "buckets cumulative": sample("zrwinsvr_call_duration_seconds", "zrwinsvr_call_duration_seconds_bucket",
                                 program="nfs", version="3", procedure="read", le="+Inf") == timed("nfs", "3", "read"),
    "bytes read": sample("zrwinsvr_read_bytes", "zrwinsvr_read_bytes_total") >= 100000,
    "bytes written": sample("zrwinsvr_written_bytes", "zrwinsvr_written_bytes_total") >= 100000,
    "replies success": sample("zrwinsvr_rpc_replies", "zrwinsvr_rpc_replies_total", status="success") >= 5,
    "prog_unavail": sample("zrwinsvr_rpc_replies", "zrwinsvr_rpc_replies_total", status="prog_unavail") >= 1,
    "prog_mismatch": sample("zrwinsvr_rpc_replies", "zrwinsvr_rpc_replies_total", status="prog_mismatch") >= 1,
    "nfs3 ok": sample("zrwinsvr_nfs_replies", "zrwinsvr_nfs_replies_total", version="3", status="ok") >= 3,
    "nfs3 noent": (sample("zrwinsvr_nfs_replies", "zrwinsvr_nfs_replies_total", version="3", status="noent")
                   or 0) >= 1,
    "connections gauge": fams["zrwinsvr_tcp_connections"].type == "gauge",
    "lock holders": sample("zrwinsvr_lock_holders", "zrwinsvr_lock_holders") == 0,
    "resident memory": sample("process_resident_memory_bytes", "process_resident_memory_bytes") > 1e6,
    "cpu": sample("process_cpu_seconds", "process_cpu_seconds_total") >= 0,
    "open fds": 0 < sample("process_open_fds", "process_open_fds") <= sample("process_max_fds", "process_max_fds"),
    "start time": abs(sample("process_start_time_seconds", "process_start_time_seconds") - time.time()) < 600,
    "build info": sample("zrwinsvr_build_info", "zrwinsvr_build_info") == 1,
}
print(" ".join(k.replace(" ", "_") for k, ok in checks.items() if not ok) or "all")
EOF
)
expect_eq "$checked" all "/metrics: histograms, bytes, replies, connections, locks, process and build"
parsed=$(metrics -H "Authorization: Bearer $TOKEN" "${PAGE}metrics" | "$PY" -c '
import sys
from prometheus_client.parser import text_string_to_metric_families
fams = {f.name: f for f in text_string_to_metric_families(sys.stdin.read())}
req = fams["zrwinsvr_requests"]
assert req.type == "counter", req.type
procs = {s.labels["procedure"]: s.value for s in req.samples if s.name == "zrwinsvr_requests_total"}
print(len(procs), int(procs["null"]), int(procs["getattr"]), "timeout" in procs,
      fams["zrwinsvr_refresh_seconds"].type, int(fams["zrwinsvr_refresh_seconds"].samples[0].value),
      int(fams["zrwinsvr_priority"].samples[0].value))
' 2>&1)
read -r nprocs nnull ngetattr has_timeout rtype refresh priority <<<"$parsed"
expect_eq "$nprocs" 32 "/metrics: 32 counters per procedure ($parsed)"
((nnull >= 25)) && pass "/metrics: null counts the client's calls ($nnull)" || fail "/metrics null is $nnull"
expect_eq "$has_timeout" False "the settings are not counters"
expect_eq "$rtype $refresh $priority" "gauge 10 50" "refresh period and priority as gauges"
expect_eq "$(metrics "${PAGE}metrics?token=$TOKEN" | grep -c '^zrwinsvr_requests_total{')" 32 "?token= serves /metrics"

# MetricsPort: /metrics alone, on every address, without the token.
expect_eq "$(metrics http://127.0.0.1:9090/metrics | grep -c '^zrwinsvr_requests_total{')" 32 \
  "MetricsPort serves /metrics without the token"
expect_eq "$(http http://127.0.0.1:9090/)" 404 "and nothing else"

# A stop with the status dialog shown and the EXPORTS dialog open.
expect_eq "$(timeout 30 "$ZRWINSVR" control 128 2>&1)" "VIVUVIViziri: running" "control 128 shows the dialog"
expect_eq "$(http -d "token=$TOKEN&dialog=info&id=301" "${PAGE}command")" 303 "Exports opened"
expect_contains "$(curl -s --max-time 10 -H "Authorization: Bearer $TOKEN" "$PAGE")" 'id="dlg-exports"' \
  "the EXPORTS dialog is open"
expect_eq "$(timeout 30 "$ZRWINSVR" control 1 2>&1)" "VIVUVIViziri: stopped" "control 1 with the dialogs open"
wait_until 10 process_gone "$SERVER_PID" || fail "the server still runs"
wait "$SERVER_PID"; SERVER_RC=$?; SERVER_PID=
expect_eq "$SERVER_RC" 0 "server stops with exit 0"
expect_eq "$(registered_rows)" "" "every registration row left rpcbind"
expect_eq "$(http -H "Authorization: Bearer $TOKEN" "$PAGE")" 000 "the page ends with the server"
e2e_end

#!/bin/bash
# The status page of the real server in headless Chromium: refused without
# the token, the counters while a client makes calls, Exports and Reload,
# the refresh bar, a screenshot; actions without the token, from another
# Host or by GET are refused; /metrics is parsed by the Prometheus client's
# text-format parser; MetricsPort serves /metrics alone without the token.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin "$@"

export ZRWINSVR_RUNTIME_DIR=$E2E_TMP/run
OUT=${ZR_BUILD_DIR:-$E2E_TMP}/e2e-output
mkdir -p "$OUT" "$E2E_ROOT/pub" "$E2E_ROOT/later" "$E2E_ROOT/other"
EXPORTS=$E2E_ROOT/zrwinsvr/exports
printf 'c:\\pub -ro\nc:\\other -access=<b>bold</b>\n' >"$EXPORTS"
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

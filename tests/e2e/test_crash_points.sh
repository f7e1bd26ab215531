#!/bin/bash
# A crash at any moment: the server is killed (SIGKILL) at random moments of
# a mixed NFS 3 workload (crash_workload.py: MKDIR, CREATE, WRITE FILE_SYNC,
# WRITE UNSTABLE and COMMIT, RENAME, REMOVE, names that need the name map,
# NLM locks), restarted, and held to what it answered before: stable and
# committed writes on disk, no handle reaching another object, every name
# index agreeing with its directory, a state counter and a write verifier
# that never come back. ZR_CRASH_POINTS crash points (default 12) from the
# seed ZR_CRASH_SEED (default 27); each check covers the last
# ZR_CRASH_RECENT runs (default all), a last one all; bench/crash_points.sh
# runs 200.
export ZR_E2E_TIMEOUT=${ZR_E2E_TIMEOUT:-240}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin "$@"

POINTS=${ZR_CRASH_POINTS:-12}
SEED=${ZR_CRASH_SEED:-27}
WORKLOAD=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/crash_workload.py
PUB=$E2E_ROOT/pub
mkdir -p "$PUB"
chmod 0777 "$PUB"
printf '%s\n' 'C:\pub' >"$E2E_ROOT/zrwinsvr/exports"
J=$E2E_TMP/journal
STATE=$E2E_ROOT/zrwinsvr/stat.dat
start_rpcbind
write_registry
start_server

RANDOM=$SEED
tried=0 held=0 calls=0
for ((i = 1; i <= POINTS; i++)); do
  # The moment: 20 ms to 1.5 s into the workload.
  ms=$((20 + RANDOM % 1480))
  timeout 60 python3 "$WORKLOAD" run "$J" 127.0.0.1 /c/pub $((SEED * 1000 + i)) 100000 >"$E2E_TMP/run.$i.log" 2>&1 &
  wl=$!
  sleep "$(printf '%d.%03d' $((ms / 1000)) $((ms % 1000)))"
  kill -KILL "$SERVER_PID"
  wait "$SERVER_PID" 2>/dev/null
  wait "$wl"
  tried=$((tried + 1))
  n=$(awk '/^run: [0-9]+ calls/ { print $2 }' "$E2E_TMP/run.$i.log")
  calls=$((calls + ${n:-0}))
  start_server
  out=$(timeout 120 python3 "$WORKLOAD" check "$J" 127.0.0.1 /c/pub "$STATE" "${ZR_CRASH_RECENT:-0}" 2>&1)
  rc=$?
  inv=$(awk '/^checked:/ { print $2 }' <<<"$out")
  held=$((held + ${inv:-0}))
  if [[ $rc != 0 ]]; then
    fail "crash point $i (${ms} ms, after ${n:-?} calls): $(grep -m 5 -e VIOLATION -e Error -e Traceback <<<"$out" | tr '\n' ' ')"
    echo "$out" | tail -n 20 >&2
  fi
done
# At the end, after a clean restart, every run's objects, however many
# crashes ago.
stop_server
expect_eq "$SERVER_RC" 0 "the last server stops cleanly"
start_server
out=$(timeout 600 python3 "$WORKLOAD" check "$J" 127.0.0.1 /c/pub "$STATE" 2>&1)
echo "final check: $(grep '^checked:' <<<"$out")"
grep -q '^checked:' <<<"$out" && ! grep -q VIOLATION <<<"$out" && pass "every run's answered outcomes hold at the end" ||
  fail "the final check: $(grep -m 5 -e VIOLATION -e Error -e Traceback <<<"$out" | tr '\n' ' ')"
echo "crash points tried: $tried, workload calls before them: $calls, invariant checks held: $held"
expect_eq "$tried" "$POINTS" "crash points tried"
((held > POINTS)) && pass "the invariants were checked ($held checks)" || fail "hardly anything was checked ($held checks)"
stop_server
e2e_end

#!/usr/bin/env bash
# The first READDIRPLUS listing of a directory after the server started,
# while another process keeps the server's file system busy (it creates and
# removes files beside the export, as builds on the same disk do): each
# round starts a fresh server, lets the writer run for --quiet seconds
# (what the kernel queues for the server meanwhile), then lists a
# directory of --entries files once, 32 KiB replies, one call at a time.
#
#   bash bench/cold_listing.sh [--server PATH] [--rounds N] [--quiet S]
#                              [--entries N] [--no-writer]
#
# Prints each round's rpcload latency line and the medians of p50 and max.
set -uo pipefail

REPO=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
SERVER=$REPO/build/zrwinsvr
RPCLOAD=$REPO/build/bench/rpcload
ROUNDS=5
QUIET=2
ENTRIES=1000
WRITER=1
INNER=
while (($#)); do
  case $1 in
    --server) SERVER=$(readlink -f "$2"); shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    --quiet) QUIET=$2; shift 2 ;;
    --entries) ENTRIES=$2; shift 2 ;;
    --no-writer) WRITER=0; shift ;;
    __inner) INNER=1; shift ;;
    *) echo "usage: bash bench/cold_listing.sh [--server PATH] [--rounds N] [--quiet S] [--entries N] [--no-writer]" >&2; exit 2 ;;
  esac
done
[[ -x $SERVER && -x $RPCLOAD ]] || { echo "cold_listing: build first ($SERVER, $RPCLOAD)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "cold_listing: python3 is not installed" >&2; exit 1; }

if [[ -z $INNER ]]; then
  more=()
  ((WRITER)) || more=(--no-writer)
  exec timeout --kill-after=5 $((ROUNDS * (QUIET + 30) + 60)) unshare -n -m --propagation private bash "$0" __inner \
    --server "$SERVER" --rounds "$ROUNDS" --quiet "$QUIET" --entries "$ENTRIES" "${more[@]}"
fi

cd "$REPO" || exit 1
source bench/bench_lib.sh
bench_inside zr-cold-listing
mkdir -p "$WORK/c/zrwinsvr" "$WORK/c/bench/rpcload.dir" "$WORK/busy"
(cd "$WORK/c/bench/rpcload.dir" && seq -f 'f%06g' 0 $((ENTRIES - 1)) | xargs touch)
chmod 777 "$WORK/c/bench" "$WORK/c/bench/rpcload.dir"
printf '%s\n' 'c:\bench -root=rpcload[127.0.0.1]' >"$WORK/c/zrwinsvr/exports"

p50s=()
maxes=()
for ((round = 1; round <= ROUNDS; round++)); do
  bench_start_server "$SERVER" 2>/dev/null  # (from round 2 rpcbind is running: the second one gives up)
  for _ in $(seq 100); do rpcinfo -a 127.0.0.1.8.1 -T tcp 100003 3 >/dev/null 2>&1 && break; sleep 0.1; done
  writer=
  if ((WRITER)); then
    # Bounded: it stops after --quiet seconds and a listing's time.
    python3 - "$WORK/busy" "$((QUIET + 20))" <<'PY' &
import os, sys, time
d, end = sys.argv[1], time.monotonic() + float(sys.argv[2])
i = 0
while time.monotonic() < end:
    p = os.path.join(d, "w%d" % (i % 64))
    with open(p, "w") as f:
        f.write("x")
    os.unlink(p)
    i += 1
PY
    writer=$!
  fi
  sleep "$QUIET"
  out=$("$RPCLOAD" --workload readdirplus --passes 1 --warmup 0 --seconds 20 --size 32768 --conns 1 \
    --inflight 1 --dir rpcload.dir 2>&1)
  [[ -n $writer ]] && kill "$writer" 2>/dev/null && wait "$writer" 2>/dev/null
  line=$(grep 'latency us' <<<"$out")
  echo "round $round: $(grep -o 'calls *[0-9]*' <<<"$out" | head -1) $line $(grep -o 'errors [0-9]*' <<<"$out")"
  p50s+=("$(awk '{print $4}' <<<"$line")")
  maxes+=("$(awk '{print $10}' <<<"$line")")
  kill -TERM "$BENCH_SERVER_PID" 2>/dev/null
  wait "$BENCH_SERVER_PID" 2>/dev/null
  # (rpcbind stays for the next round's registration.)
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
echo "median p50 $(median "${p50s[@]}") us, median max $(median "${maxes[@]}") us over $ROUNDS rounds"

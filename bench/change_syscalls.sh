#!/bin/bash
# System calls of the server per change of a directory: MKDIR+RMDIR,
# CREATE+REMOVE (with and without a mode) and RENAME, in the export root
# and inside a directory of 10,000 entries, each counted by strace -c over
# N calls of one connection with one call in flight, after a warm-up run.
#
#   bash bench/change_syscalls.sh [--calls N] [--server PATH] [--trace] [--cases LIST] [--uid N]
#
# With --trace, also the full trace of a few calls of each (strace -f),
# to see what one call does. --cases picks some of the cases (comma-separated,
# WORKLOAD:root|big, WORKLOAD one of mkdir create create-mode rename); --uid
# the caller's uid and gid (default 0; 1000 is mapped to an account, so the
# descriptors of new objects are written as for a user). Runs the server and its rpcbind in a network
# and mount namespace of its own (unshare -n -m), as root. Prints strace's
# table for each and a line
#   SYSCALLS workload=mkdir in=root calls=N per_call=X
# for scripts (the waits of idle threads left out). Every process started
# here is stopped by its PID.
set -uo pipefail

REPO=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
CALLS=2000
SERVER=$REPO/build/zrwinsvr
RPCLOAD=$REPO/build/bench/rpcload
TRACE=
INNER=
UID_=0
CASES=mkdir:root,mkdir:big,create:root,create:big,create-mode:root,create-mode:big,rename:root,rename:big
while (($#)); do
  case $1 in
    --calls) CALLS=$2; shift 2 ;;
    --server) SERVER=$2; shift 2 ;;
    --trace) TRACE=1; shift ;;
    --cases) CASES=$2; shift 2 ;;
    --uid) UID_=$2; shift 2 ;;
    __inner) INNER=1; shift ;;
    *) echo "usage: bash bench/change_syscalls.sh [--calls N] [--server PATH] [--trace] [--cases LIST] [--uid N]" >&2; exit 2 ;;
  esac
done
command -v strace >/dev/null || { echo "change_syscalls: strace is not installed" >&2; exit 1; }
[[ -x $SERVER && -x $RPCLOAD ]] || { echo "change_syscalls: build first ($SERVER, $RPCLOAD)" >&2; exit 1; }

if [[ -z $INNER ]]; then
  exec timeout --kill-after=5 600 unshare -n -m --propagation private bash "$0" __inner --calls "$CALLS" \
    --server "$SERVER" --cases "$CASES" --uid "$UID_" ${TRACE:+--trace}
fi

cd "$REPO"
source bench/bench_lib.sh
bench_inside zr-change-syscalls
mkdir -p "$WORK/c/zrwinsvr" "$WORK/c/bench/rpcload.big"
(cd "$WORK/c/bench/rpcload.big" && seq -f 'f%06g' 0 9999 | xargs touch)
# Writable for the mapped account too (--uid 1000).
chmod 777 "$WORK/c/bench" "$WORK/c/bench/rpcload.big"
printf '%s\n' 'c:\bench -root=rpcload[127.0.0.1]' >"$WORK/c/zrwinsvr/exports"
bench_start_server "$SERVER"
SERVER_PID=$BENCH_SERVER_PID
for _ in $(seq 100); do rpcinfo -a 127.0.0.1.8.1 -T tcp 100003 3 >/dev/null 2>&1 && break; sleep 0.1; done

IDLE='^(poll|ppoll|epoll_wait|epoll_pwait|restart_syscall|futex|accept4|clone3|rt_sigprocmask|rseq|set_robust_list|nanosleep|clock_nanosleep)$'
for case in ${CASES//,/ }; do
  workload=${case%%:*} in=${case##*:}
  args=(--workload "${workload%-mode}" --export /c/bench --uid "$UID_" --gid "$UID_")
  [[ $workload == create-mode ]] && args+=(--mode 644)
  [[ $in == big ]] && args+=(--in rpcload.big)
  "$RPCLOAD" "${args[@]}" --seconds 1 --warmup 0.2 >/dev/null 2>&1
  strace -f -c -o "$WORK/$case.strace" -p "$SERVER_PID" 2>/dev/null &
  STRACE_PID=$!
  sleep 1
  "$RPCLOAD" "${args[@]}" --calls "$CALLS" --seconds 120 --warmup 0 | grep '^RESULT' | cut -c1-160
  sleep 0.5
  kill -INT "$STRACE_PID"
  wait "$STRACE_PID"
  echo "== $case"
  cat "$WORK/$case.strace"
  awk -v n="$CALLS" -v w="$workload" -v in_="$in" -v idle="$IDLE" \
    '$NF ~ /^[a-z_0-9]+$/ && $NF != "syscall" && $NF != "total" && $NF !~ idle { c += $4 }
      END { printf "SYSCALLS workload=%s in=%s calls=%d per_call=%.2f\n", w, in_, n, c / n }' "$WORK/$case.strace"
  if [[ -n $TRACE ]]; then
    strace -f -tt -o "$WORK/$case.trace" -p "$SERVER_PID" 2>/dev/null &
    STRACE_PID=$!
    sleep 1
    "$RPCLOAD" "${args[@]}" --calls 4 --seconds 30 --warmup 0 >/dev/null
    sleep 0.5
    kill -INT "$STRACE_PID"
    wait "$STRACE_PID"
    echo "== trace of 4 calls of $case"
    grep -vE ' (futex|restart_syscall|poll|epoll_wait|nanosleep|clock_nanosleep)\(' "$WORK/$case.trace" | grep -v 'resumed>' | head -400
  fi
done

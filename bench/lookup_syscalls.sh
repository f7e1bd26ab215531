#!/bin/bash
# System calls of the server per LOOKUP: a hit (rpcload.dat) and a miss
# (rpcload.missing) in an export directory that has no name-map index, each
# counted by strace -c over N calls of one connection.
#
#   bash bench/lookup_syscalls.sh [--calls N] [--server PATH]
#
# Runs the server and its rpcbind in a network and mount namespace of its
# own (unshare -n -m), as root. Prints strace's table for each and a line
#   SYSCALLS workload=lookup calls=N per_call=X
# for scripts. Every process started here is stopped by its PID.
set -uo pipefail

REPO=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
CALLS=20000
SERVER=$REPO/build/zrwinsvr
RPCLOAD=$REPO/build/bench/rpcload
while (($#)); do
  case $1 in
    --calls) CALLS=$2; shift 2 ;;
    --server) SERVER=$2; shift 2 ;;
    __inner) INNER=1; shift ;;
    *) echo "usage: bash bench/lookup_syscalls.sh [--calls N] [--server PATH]" >&2; exit 2 ;;
  esac
done
command -v strace >/dev/null || { echo "lookup_syscalls: strace is not installed" >&2; exit 1; }
[[ -x $SERVER && -x $RPCLOAD ]] || { echo "lookup_syscalls: build first ($SERVER, $RPCLOAD)" >&2; exit 1; }

if [[ -z ${INNER:-} ]]; then
  exec timeout --kill-after=5 300 unshare -n -m --propagation private bash "$0" __inner --calls "$CALLS" --server "$SERVER"
fi

WORK=$(mktemp -d /tmp/zr-lookup-syscalls.XXXXXX)
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

ip link set lo up
mount -t tmpfs tmpfs /run && mkdir -p /run/rpcbind
rpcbind -f -w >"$WORK/rpcbind.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do rpcinfo -p 127.0.0.1 >/dev/null 2>&1 && break; sleep 0.1; done

mkdir -p "$WORK/c/zrwinsvr" "$WORK/c/bench"
echo data >"$WORK/c/bench/rpcload.dat"
printf '%s\n' 'c:\bench -root=rpcload[127.0.0.1]' >"$WORK/c/zrwinsvr/exports"
{
  printf '%s\n' 'REGEDIT4' '' '[HKEY_LOCAL_MACHINE\SYSTEM\Volumes\C]'
  printf '"Root"="%s"\n' "$WORK/c"
  printf '%s\n' '"FileSystem"="NTFS"' '' '[HKEY_LOCAL_MACHINE\SOFTWARE\Corvantis\Veltrano\ZODIvivuv\CurrentVersion]'
  printf '%s\n' '"Installation Directory"="c:\\zrwinsvr"'
} >"$WORK/registry.reg"
ZRWINSVR_REGISTRY=$WORK/registry.reg "$SERVER" >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
PIDS=("$SERVER_PID" "${PIDS[@]}")
for _ in $(seq 100); do rpcinfo -a 127.0.0.1.8.1 -T tcp 100003 3 >/dev/null 2>&1 && break; sleep 0.1; done

for workload in lookup lookupmiss; do
  # A first run warms the caches; strace then watches a second one.
  "$RPCLOAD" --workload "$workload" --export /c/bench --seconds 1 --warmup 0.2 >/dev/null 2>&1
  strace -f -c -o "$WORK/$workload.strace" -p "$SERVER_PID" 2>/dev/null &
  STRACE_PID=$!
  sleep 1
  "$RPCLOAD" --workload "$workload" --export /c/bench --calls "$CALLS" --seconds 60 --warmup 0 | grep '^RESULT'
  sleep 0.5
  kill -INT "$STRACE_PID"
  wait "$STRACE_PID"
  echo "== $workload"
  cat "$WORK/$workload.strace"
  # Everything but the waits of idle threads, per call.
  awk -v n="$CALLS" -v w="$workload" '$NF ~ /^[a-z_0-9]+$/ && $NF != "syscall" && $NF != "total" &&
      $NF !~ /^(poll|restart_syscall|futex|accept4|clone3|rt_sigprocmask|rseq|set_robust_list|madvise|mmap|mprotect|close|openat2|fgetxattr)$/ {
        c += $4 }
      END { printf "SYSCALLS workload=%s calls=%d per_call=%.2f\n", w, n, c / n }' "$WORK/$workload.strace"
done

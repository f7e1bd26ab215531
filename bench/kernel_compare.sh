#!/bin/bash
# Runs one guest job through the Linux kernel client against zrwinsvr and
# against the peer server (nfs-ganesha with its VFS backend), booting the same
# guest image for each, and prints both jobs' output and their timings side
# by side.
#
#   bash bench/kernel_compare.sh [--job FILE | --workload] [--only ours|peer] [--parallel]
#                                [--timeout S] [--server PATH] [--keep] [-e VAR=VALUE]...
#
# --job: a guest job (bash, run as root in the guest; default
# bench/kvm/read_write.sh). It finds the export in NFS_EXPORT (the server is
# NFS_SERVER, 10.0.2.2) and prints "TIME step seconds" lines; both exports hold
# the fixture made below. The folder of the job is shared with the guest as
# /kvmc/jobs, with the kvm-client's helpers (kmount.py, ...) beside it.
# --workload: the Connectathon folder's timing job instead (untar of 3,000
# files, make -j2, diff -r, ls -lR, rm -rf; ZR_CTHON, default
# /work/shared/cthon, with its tarballs and guest image in CTHON_DIR,
# default /var/tmp/cthon: its build.sh makes them); timeout 1500 s.
# It captures each side's NFS traffic and, after the timings, lists the
# client's calls by procedure and how long the replies took. --parallel
# runs both sides at the same time (two guests), so that a change in the
# machine's load meanwhile falls on both.
# Each server runs in a network, mount and PID namespace of its own (made by
# unshare, so nothing is named and nothing outlives the run) with its own
# rpcbind and a private /run; qemu runs in the same namespace. Run as root.
# Each side is bounded by --timeout (default 300 s); every process started
# here ends with its namespace or is stopped by its PID.
set -uo pipefail

SELF=$(readlink -f "$0")
REPO=$(cd "$(dirname "$SELF")/.." && pwd)
source "$REPO/tests/e2e/kvm_lib.sh"   # kvm_find_tools, kvm_image_ready

# ------------------------------------------------------------------ one side
# "kernel_compare.sh __side KIND WORK SERVER TIMEOUT JOB [-e ...]", inside the
# namespaces: rpcbind, the server, then the guest job; the job's results go
# to WORK/KIND.vm.
if [[ ${1:-} == __side ]]; then
  kind=$2 work=$3 server=$4 limit=$5 job=$6
  shift 6
  kvm_find_tools || exit 125
  ip link set lo up && mount -t tmpfs tmpfs /run && mkdir -p /run/rpcbind /run/ganesha || exit 1
  rpcbind -f -w >"$work/$kind.rpcbind.log" 2>&1 &
  rpcbind_pid=$!
  for _ in $(seq 100); do rpcinfo -p 127.0.0.1 >/dev/null 2>&1 && break; sleep 0.1; done
  if [[ $kind == peer ]]; then
    ganesha.nfsd -F -f "$work/peer/ganesha.conf" -L "$work/peer/ganesha.log" -N NIV_EVENT \
      -p /run/ganesha/ganesha.pid >"$work/peer/stdout.log" 2>&1 &
    export_path=/export
  else
    ZRWINSVR_REGISTRY=$work/ours/registry.reg "$server" >"$work/ours/server.log" 2>&1 &
    export_path=/c/bench
  fi
  server_pid=$!
  up=0
  for _ in $(seq 200); do
    if rpcinfo -p 127.0.0.1 2>/dev/null | awk '$1 == 100005 { m = 1 } $1 == 100003 { n = 1 } END { exit !(m && n) }'; then
      up=1
      break
    fi
    sleep 0.1
  done
  rc=125
  cap_pid=
  if [[ -n ${SIDE_CAPTURE:-} ]]; then
    dumpcap -q -B 64 -i lo -f 'port 2049' -w "$work/$kind.pcap" 2>"$work/$kind.dumpcap.log" &
    cap_pid=$!
    for _ in $(seq 100); do grep -q 'Capturing on' "$work/$kind.dumpcap.log" 2>/dev/null && break; sleep 0.1; done
  fi
  if ((up)); then
    KVMC_IMG_DIR=${SIDE_IMG_DIR:-$KVM_IMG_DIR} "$KVM_TOOLS/run-vm.sh" -q -t "$limit" -o "$work/$kind.vm" -j "$work/jobs" \
      -e NFS_EXPORT="$export_path" "$@" "$job" 2>"$work/$kind.run-vm.log"
    rc=$?
  else
    echo "$kind: the server did not register NFS and MOUNT within 20 s" >"$work/$kind.run-vm.log"
  fi
  if [[ -n $cap_pid ]]; then
    sleep 1
    kill -INT "$cap_pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$cap_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  kill -TERM "$server_pid" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$server_pid" 2>/dev/null
  kill -TERM "$rpcbind_pid" 2>/dev/null
  wait
  exit "$rc"
fi

# ------------------------------------------------------------------ options
usage() { sed -n '2,/^set -uo/p' "$SELF" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
JOB=$REPO/bench/kvm/read_write.sh
ONLY=
LIMIT=
WORKLOAD=
PARALLEL=
SERVER=$REPO/build/zrwinsvr
KEEP=
ENVS=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --job) JOB=$2; shift 2 ;;
    --workload) WORKLOAD=1; shift ;;
    --parallel) PARALLEL=1; shift ;;
    --only) ONLY=$2; shift 2 ;;
    --timeout) LIMIT=$2; shift 2 ;;
    --server) SERVER=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    -e) ENVS+=(-e "$2"); shift 2 ;;
    -h|--help) usage ;;
    *) echo "unknown option $1" >&2; usage ;;
  esac
done
die() { echo "kernel_compare: $*" >&2; exit 1; }
CTHON=${ZR_CTHON:-/work/shared/cthon}
CTHON_DIR=${CTHON_DIR:-/var/tmp/cthon}
if [[ -n $WORKLOAD ]]; then
  JOB=$CTHON/guest/workload-job.sh
  for f in "$CTHON_DIR"/workload/{src-tree.tar.gz,cproj.tar.gz,expected.txt} "$CTHON_DIR"/img/rootfs.img; do
    [[ -s $f ]] || die "no $f: run $CTHON/build.sh first"
  done
  export SIDE_IMG_DIR=$CTHON_DIR/img
  export SIDE_CAPTURE=1
fi
LIMIT=${LIMIT:-$([[ -n $WORKLOAD ]] && echo 1500 || echo 300)}
[[ $(id -u) == 0 ]] || die "run as root (namespaces)"
[[ -f $JOB ]] || die "no job $JOB"
[[ -z $ONLY || $ONLY == ours || $ONLY == peer ]] || die "--only ours or --only peer"
kvm_find_tools || die "kvm-client tools not found (set ZR_KVM_CLIENT)"
[[ -n $WORKLOAD ]] || kvm_image_ready || die "no guest image in $KVM_IMG_DIR: bash tests/e2e/kvm_lib.sh --build-image"
[[ $ONLY == peer || -x $SERVER ]] || die "no server $SERVER (build first)"
[[ $ONLY == ours ]] || command -v ganesha.nfsd >/dev/null ||
  die "the peer is not installed: apt-get install -y nfs-ganesha nfs-ganesha-vfs"

WORK=$(mktemp -d /var/tmp/zr-kernel-compare.XXXXXX)
trap '[[ -n $KEEP ]] && echo "kept $WORK" || rm -rf "$WORK"' EXIT
mkdir -p "$WORK/jobs"
cp "$KVM_TOOLS"/jobs/{kmount.py,rpccall.py,locks.py} "$WORK/jobs"/
cp "$(dirname "$JOB")"/* "$WORK/jobs"/ 2>/dev/null
[[ -n $WORKLOAD ]] && cp "$CTHON_DIR"/workload/{src-tree.tar.gz,cproj.tar.gz,expected.txt} "$WORK/jobs"/
JOB_NAME=$(basename "$JOB")

# make_fixtures DIR: what the default job reads and writes (the workload
# brings its own).
make_fixtures() {
  [[ -n $WORKLOAD ]] && return
  mkdir -p "$1/Many Files"
  (cd "$1/Many Files" && for i in $(seq -w 1 500); do head -c $((1000 + 10#$i * 7)) /dev/urandom >"Small File $i.txt"; done)
  head -c $((32 * 1024 * 1024)) /dev/urandom >"$1/Big.bin"
  head -c $((8 * 1024 * 1024)) /dev/zero >"$1/Target.bin"
}

# Ours: drive C on $WORK/ours/c; the export lets the guest's root work.
mkdir -p "$WORK/ours/c/zrwinsvr" "$WORK/ours/c/bench"
make_fixtures "$WORK/ours/c/bench"
kvm_guest_export 'C:\bench' >"$WORK/ours/c/zrwinsvr/exports"
cat >"$WORK/ours/registry.reg" <<REG
REGEDIT4

[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\C]
"Root"="$WORK/ours/c"
"FileSystem"="NTFS"

[HKEY_LOCAL_MACHINE\\SYSTEM\\EventLog]
"File"="$WORK/ours/events.log"

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion]
"Installation Directory"="c:\\\\zrwinsvr"
REG

# The peer: NFS 3 over TCP and UDP, root not squashed, no grace period; its
# MOUNT takes the export's short name (/export), as ours takes /c/bench.
mkdir -p "$WORK/peer/export"
make_fixtures "$WORK/peer/export"
cat >"$WORK/peer/ganesha.conf" <<CONF
NFS_CORE_PARAM { Protocols = 3; NFS_Port = 2049; Enable_NLM = false; Enable_RQUOTA = false;
                 Mount_Path_Pseudo = true; }
NFSV4 { Graceless = true; RecoveryRoot = "$WORK/peer/recovery"; }
EXPORT { Export_Id = 1; Path = "$WORK/peer/export"; Pseudo = /export;
         Protocols = 3; Transports = TCP, UDP; Access_Type = RW; Squash = No_Root_Squash;
         SecType = sys; FSAL { Name = VFS; } }
LOG { Default_Log_Level = EVENT; }
CONF

declare -A RC
# One side in its namespaces; its exit status in WORK/KIND.rc.
side() {
  timeout --kill-after=10 $((LIMIT + 30)) \
    unshare --net --mount --propagation private --pid --fork --kill-child --mount-proc \
    bash "$SELF" __side "$1" "$WORK" "$SERVER" "$LIMIT" "$JOB_NAME" "${ENVS[@]}"
  echo $? >"$WORK/$1.rc"
}
report_side() {
  local kind=$1
  echo "== $kind: $JOB_NAME"
  RC[$kind]=$(cat "$WORK/$kind.rc" 2>/dev/null || echo 125)
  sed 's/^/  /' "$WORK/$kind.vm/output.log" 2>/dev/null
  echo "  exit ${RC[$kind]}; $(cat "$WORK/$kind.vm/timing" 2>/dev/null || cat "$WORK/$kind.run-vm.log")"
}
sides=(ours peer)
[[ -n $ONLY ]] && sides=("$ONLY")
if [[ -n $PARALLEL ]]; then
  # Both guests at once: a machine whose load changes meanwhile slows both.
  pids=()
  for kind in "${sides[@]}"; do
    side "$kind" &
    pids+=($!)
  done
  wait "${pids[@]}"
else
  for kind in "${sides[@]}"; do side "$kind"; done
fi
for kind in "${sides[@]}"; do report_side "$kind"; done

# The TIME lines side by side.
echo "== timings (seconds; ratio = ours / peer)"
awk -v sides="${sides[*]}" -v work="$WORK" '
  BEGIN {
    n = split(sides, side, " ")
    for (i = 1; i <= n; i++) {
      file = work "/" side[i] ".vm/output.log"
      while ((getline line < file) > 0) {
        k = split(line, f, " ")
        # "TIME step secs", or the workload'"'"'s "WL-RESULT PASS step secs ..."
        if (k == 3 && f[1] == "TIME") { step = f[2]; secs = f[3] }
        else if (k >= 4 && f[1] == "WL-RESULT") { step = f[3]; secs = f[2] == "PASS" ? f[4] : "FAIL" }
        else continue
        if (!(step in seen)) { seen[step] = 1; order[++steps] = step }
        t[side[i], step] = secs
      }
      file = work "/" side[i] ".vm/timing"
      if ((getline line < file) > 0 && match(line, / job=[0-9.]+/)) {
        if (!("whole-job" in seen)) { seen["whole-job"] = 1; whole = 1 }
        t[side[i], "whole-job"] = substr(line, RSTART + 5, RLENGTH - 5)
      }
    }
    if (whole) order[++steps] = "whole-job"
    printf "%-24s", "step"; for (i = 1; i <= n; i++) printf " %10s", side[i]
    if (n == 2) printf " %8s", "ratio"
    printf "\n"
    for (s = 1; s <= steps; s++) {
      printf "%-24s", order[s]
      for (i = 1; i <= n; i++) printf " %10s", ((side[i], order[s]) in t) ? t[side[i], order[s]] : "-"
      a = t[side[1], order[s]]; b = t[side[2], order[s]]
      if (n == 2) printf " %8s", (a != "" && b > 0) ? sprintf("%.2f", a / b) : "-"
      printf "\n"
    }
  }'

# From the captures (the workload's): the NFS calls by procedure, and how
# long the replies took from the call's last segment (tshark's rpc.time).
TSHARK=(tshark -n -o tcp.try_heuristic_first:TRUE -o udp.try_heuristic_first:TRUE)
have=0
for kind in "${sides[@]}"; do
  [[ -s $WORK/$kind.pcap ]] || continue
  have=1
  timeout 600 "${TSHARK[@]}" -r "$WORK/$kind.pcap" -Y 'nfs && rpc.msgtyp == 0' -T fields -e nfs.procedure_v3 \
    -e nfs.procedure_v2 2>/dev/null | tr ',\t' '\n\n' | grep -v '^$' | sort | uniq -c >"$WORK/$kind.procs"
  timeout 600 "${TSHARK[@]}" -r "$WORK/$kind.pcap" -Y 'rpc.msgtyp == 1' -T fields -e rpc.time 2>/dev/null |
    tr ',' '\n' | grep -v '^$' >"$WORK/$kind.reply-times"
  # The workload's steps, told apart by the calls that begin them: each
  # mount's FSINFO (the job mounts before untar, diff and ls), untar's first
  # MKDIR, make's LOOKUP of wl-cproj, rm's first REMOVE or RMDIR. Per step
  # and procedure: calls and the server's summed time (call to reply).
  [[ -n $WORKLOAD ]] || continue
  timeout 600 "${TSHARK[@]}" -r "$WORK/$kind.pcap" -Y 'rpc' -T fields -E occurrence=f -e frame.time_relative \
    -e rpc.msgtyp -e rpc.xid -e nfs.procedure_v3 -e nfs.name -e rpc.time 2>/dev/null | awk -F'\t' '
    BEGIN { step = "mount"; mounts = 0; last_fsinfo = -10 }
    $2 == 0 && $4 != "" {
      p = $4 + 0; t = $1 + 0
      if (p == 19 && t - last_fsinfo > 2) { mounts++; if (mounts == 2) step = "diff"; else if (mounts == 3) step = "ls" }
      if (p == 19) last_fsinfo = t
      if (step == "mount" && p == 9) step = "untar"
      if (step == "untar" && $5 == "wl-cproj") step = "make"
      if (step == "ls" && (p == 12 || p == 13)) step = "rm"
      proc[$3] = p; at[$3] = step; n[step " " p]++
    }
    $2 == 1 && ($3 in proc) { busy[at[$3] " " proc[$3]] += $6; delete proc[$3] }
    END { for (k in n) print k, n[k], busy[k] + 0 }' >"$WORK/$kind.steps"
done
PROCS="NULL GETATTR SETATTR LOOKUP ACCESS READLINK READ WRITE CREATE MKDIR SYMLINK MKNOD REMOVE RMDIR RENAME LINK"
PROCS+=" READDIR READDIRPLUS FSSTAT FSINFO PATHCONF COMMIT"
if ((have)); then
  echo "== NFS calls by procedure (captured)"
  awk -v sides="${sides[*]}" -v work="$WORK" -v procs="$PROCS" '
    BEGIN {
      split(procs, name, " ")
      n = split(sides, side, " ")
      for (i = 1; i <= n; i++) {
        file = work "/" side[i] ".procs"
        while ((getline line < file) > 0) { split(line, f, " "); c[side[i], f[2]] = f[1]; all[side[i]] += f[1] }
      }
      printf "%-14s", "procedure"; for (i = 1; i <= n; i++) printf " %10s", side[i]; printf "\n"
      for (p = 0; p <= 21; p++) {
        any = 0; for (i = 1; i <= n; i++) if (c[side[i], p] > 0) any = 1
        if (!any) continue
        printf "%-14s", name[p + 1]; for (i = 1; i <= n; i++) printf " %10d", c[side[i], p]; printf "\n"
      }
      printf "%-14s", "all"; for (i = 1; i <= n; i++) printf " %10d", all[side[i]]; printf "\n"
    }'
  if [[ -n $WORKLOAD ]]; then
    echo "== calls by step and procedure (captured; us = the server's mean time per call)"
    awk -v sides="${sides[*]}" -v work="$WORK" -v procs="$PROCS" '
      BEGIN {
        split(procs, name, " ")
        n = split(sides, side, " ")
        for (i = 1; i <= n; i++) {
          file = work "/" side[i] ".steps"
          while ((getline line < file) > 0) {
            split(line, f, " "); c[side[i], f[1], f[2]] = f[3]; b[side[i], f[1], f[2]] = f[4]
            sb[side[i], f[1]] += f[4]
          }
        }
        printf "%-6s %-12s", "step", "procedure"
        for (i = 1; i <= n; i++) printf " %8s %7s", side[i], "us"
        printf "\n"
        ns = split("mount untar make diff ls rm", st, " ")
        for (s = 1; s <= ns; s++) {
          for (p = 0; p <= 21; p++) {
            any = 0; for (i = 1; i <= n; i++) if (c[side[i], st[s], p] > 0) any = 1
            if (!any) continue
            printf "%-6s %-12s", st[s], name[p + 1]
            for (i = 1; i <= n; i++) {
              k = c[side[i], st[s], p] + 0
              printf " %8d %7s", k, k ? sprintf("%.0f", 1e6 * b[side[i], st[s], p] / k) : "-"
            }
            printf "\n"
          }
          printf "%-6s %-12s", st[s], "(server s)"
          for (i = 1; i <= n; i++) printf " %8s %7s", "", sprintf("%.2f", sb[side[i], st[s]])
          printf "\n"
        }
      }'
  fi
  echo "== reply times (all RPC replies; seconds from the call)"
  for kind in "${sides[@]}"; do
    sort -g "$WORK/$kind.reply-times" 2>/dev/null | awk -v k="$kind" '
      { t[++n] = $1; if ($1 > 0.005) over5++; if ($1 > 0.035) over35++ }
      END { if (!n) exit; p99 = int(n * 0.99); if (p99 < 1) p99 = 1
            printf "%-6s replies %d, median %.4f, 99th %.4f, max %.4f, over 5 ms %d, over 35 ms %d\n",
            k, n, t[int((n + 1) / 2)], t[p99], t[n], over5 + 0, over35 + 0 }'
  done
fi
for kind in "${sides[@]}"; do [[ ${RC[$kind]} == 0 ]] || exit 1; done
exit 0

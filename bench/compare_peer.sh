#!/bin/bash
# Runs the same workloads against zrwinsvr and against the peer server
# (nfs-ganesha with its VFS backend) in one run, on the same machine and disk,
# and prints both rates and their ratio; also our server's resident size with
# its UDP workers and 100 idle TCP connections.
#
#   bash bench/compare_peer.sh [--workloads LIST|all] [--seconds S] [--reps N] ...
#
# Each server runs in a network namespace of its own, beside its own rpcbind
# (with a private /run), and rpcload runs in the same namespace. Nothing is
# installed here: the peer comes from Debian's nfs-ganesha and
# nfs-ganesha-vfs. Run as root. Every run is bounded in time; every process
# started here is stopped by its PID at the end.
set -uo pipefail

SELF=$(readlink -f "$0")
REPO=$(cd "$(dirname "$SELF")/.." && pwd)

# ------------------------------------------------------------------ serving
# "compare_peer.sh __serve KIND WORKDIR SERVER", run inside a namespace:
# private /run, rpcbind, then the server; their PIDs go to WORKDIR/KIND.*.pid.
# Returns when the server has ended, after ending rpcbind.
if [[ ${1:-} == __serve ]]; then
  kind=$2 work=$3 server=$4
  mount -t tmpfs tmpfs /run && mkdir -p /run/rpcbind /run/ganesha || exit 1
  rpcbind -f -w >"$work/$kind.rpcbind.log" 2>&1 &
  rpcbind_pid=$!
  echo "$rpcbind_pid" >"$work/$kind.rpcbind.pid"
  for _ in $(seq 100); do rpcinfo -p 127.0.0.1 >/dev/null 2>&1 && break; sleep 0.1; done
  if [[ $kind == peer ]]; then
    # With its lock manager on, the peer monitors its clients through a
    # status monitor of its own.
    if grep -q 'Enable_NLM = true' "$work/peer/ganesha.conf"; then
      mkdir -p "$work/peer/statd/sm" "$work/peer/statd/sm.bak"
      rpc.statd -F -P "$work/peer/statd" >"$work/peer/statd.log" 2>&1 &
      echo $! >"$work/$kind.statd.pid"
      for _ in $(seq 50); do rpcinfo -p 127.0.0.1 2>/dev/null | grep -q 100024 && break; sleep 0.1; done
    fi
    ganesha.nfsd -F -f "$work/peer/ganesha.conf" -L "$work/peer/ganesha.log" -N NIV_EVENT \
      -p /run/ganesha/ganesha.pid >"$work/peer/stdout.log" 2>&1 &
  else
    ZRWINSVR_REGISTRY=$work/ours/registry.reg "$server" >"$work/ours/server.log" 2>&1 &
  fi
  server_pid=$!
  echo "$server_pid" >"$work/$kind.server.pid"
  wait "$server_pid"
  echo $? >"$work/$kind.server.rc"
  [[ -s $work/$kind.statd.pid ]] && kill -TERM "$(cat "$work/$kind.statd.pid")" 2>/dev/null
  kill -TERM "$rpcbind_pid" 2>/dev/null
  wait "$rpcbind_pid"
  exit 0
fi

# ------------------------------------------------------------------ options

usage() {
  cat <<EOF
usage: bash bench/compare_peer.sh [options]
  --workloads LIST   comma-separated NAME:PROTO:NxM[:fK][:sBYTES][:mMODE][:big]
                     items (N connections, M calls in flight on each; sBYTES: the READ and
                     WRITE transfer and READDIRPLUS maxcount; mMODE: the octal mode a
                     CREATE sets; big: CREATE, MKDIR and RENAME inside rpcload.big, a
                     directory of 10,000 entries; fK: READ, WRITE or SETATTR over K
                     files, connection i on file i mod K; READDIRPLUS over K
                     directories of a tenth as many entries), NAME one of null
                     getattr lookup lookupmiss read write readdirplus rdpfirst
                     lock create mkdir rename setattr (lookupmiss: a name missing from
                     the export root; rdpfirst: READDIRPLUS of a directory the
                     server has not listed yet, each call in flight lists it
                     once, a fresh directory per run; lock: NLM LOCK+UNLOCK
                     pairs, each connection one lock owner, the peer then runs
                     its lock manager; create: CREATE+REMOVE pairs, counted as
                     calls; mkdir: MKDIR+RMDIR pairs); "tree" for create:tcp:4x4,
                     rename:tcp:4x4 and setattr:tcp:4x4; "dirs" for the changes of
                     directories (MKDIR+RMDIR 4x4 and 16x4, CREATE with a mode, MKDIR
                     and RENAME inside a 10,000-entry directory, CREATE+REMOVE with
                     mode 0644); or "all" for the peer figures' set, or
                     "io" for READ and WRITE on 1, 4 and 11 files.
                     Default: null:udp:1x1,null:tcp:1x1,null:udp:8x8,null:tcp:8x8
  --seconds S        measured seconds per run (default 5)
  --warmup S         warm-up before each run (default 0.5)
  --reps N           runs per workload and server; the median is shown (default 3)
  --server PATH      our server (default build/zrwinsvr)
  --rpcload PATH     the load generator (default build/bench/rpcload)
  --only ours|peer   run one server alone (no ratio)
  --no-memory        skip the resident-size check
  --mixed S          after the workloads, S seconds of 100 clients at once on
                     each server (50 GETATTR, 25 READ, 25 READDIRPLUS of one
                     directory, one connection each): rates, errors, p99, and
                     the server's resident size and threads during the load
  --keep             keep the work directory
  --workdir DIR      parent of the work directory (default /var/tmp, on disk)
EOF
}

WORKLOADS=null:udp:1x1,null:tcp:1x1,null:udp:8x8,null:tcp:8x8
ALL_WORKLOADS=null:udp:1x1,null:tcp:1x1,null:udp:8x8,null:tcp:8x8,getattr:tcp:8x8,getattr:udp:8x8,lookup:tcp:8x8,read:tcp:1x4,write:tcp:1x4,readdirplus:tcp:1x1
TREE_WORKLOADS=create:tcp:4x4,rename:tcp:4x4,setattr:tcp:4x4
DIRS_WORKLOADS=mkdir:tcp:4x4,mkdir:tcp:16x4,create:tcp:4x4:m644:big,mkdir:tcp:4x4:big,rename:tcp:4x4:big,create:tcp:4x4:m644
IO_WORKLOADS=read:tcp:1x4,read:tcp:4x4:f4,read:tcp:11x4:f11,write:tcp:1x4,write:tcp:4x4:f4,write:tcp:11x4:f11
SECONDS_PER_RUN=5
WARMUP=0.5
REPS=3
SERVER=$REPO/build/zrwinsvr
RPCLOAD=$REPO/build/bench/rpcload
ONLY=
MEMORY=1
MIXED=
KEEP=
WORK_PARENT=/var/tmp
IDLE_CONNS=100
ENTRIES=10000
FILE_MIB=64
# Each of the files of a several-file workload (rpcload.dat.0 ...).
MULTI_FILE_MIB=16

while [[ $# -gt 0 ]]; do
  case $1 in
    --workloads) WORKLOADS=$2; shift ;;
    --seconds) SECONDS_PER_RUN=$2; shift ;;
    --warmup) WARMUP=$2; shift ;;
    --reps) REPS=$2; shift ;;
    --server) SERVER=$2; shift ;;
    --rpcload) RPCLOAD=$2; shift ;;
    --only) ONLY=$2; shift ;;
    --no-memory) MEMORY= ;;
    --mixed) MIXED=$2; shift ;;
    --keep) KEEP=1 ;;
    --workdir) WORK_PARENT=$2; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "compare_peer: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
[[ $WORKLOADS == all ]] && WORKLOADS=$ALL_WORKLOADS
[[ $WORKLOADS == io ]] && WORKLOADS=$IO_WORKLOADS
[[ $WORKLOADS == tree ]] && WORKLOADS=$TREE_WORKLOADS
[[ $WORKLOADS == dirs ]] && WORKLOADS=$DIRS_WORKLOADS

die() {
  echo "compare_peer: $*" >&2
  exit 1
}

[[ $(id -u) -eq 0 ]] || die "needs root (network namespaces, rpcbind)"
[[ $SECONDS_PER_RUN =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "--seconds: a number"
[[ $REPS =~ ^[1-9][0-9]*$ ]] || die "--reps: a positive count"
[[ -z $ONLY || $ONLY == ours || $ONLY == peer ]] || die "--only: ours or peer"
[[ -x $RPCLOAD ]] || die "no load generator at $RPCLOAD (build first)"
KINDS=(peer ours)
[[ -n $ONLY ]] && KINDS=("$ONLY")
for kind in "${KINDS[@]}"; do
  if [[ $kind == ours ]]; then
    [[ -x $SERVER ]] || die "no server at $SERVER (build first)"
  else
    command -v ganesha.nfsd >/dev/null ||
      die "no ganesha.nfsd: install the peer (apt-get install nfs-ganesha nfs-ganesha-vfs)"
  fi
done

declare -a SPEC_NAME SPEC_PROTO SPEC_CONNS SPEC_INFLIGHT SPEC_FILES SPEC_SIZE SPEC_MODE SPEC_BIG
# The peer's lock manager runs when a lock workload is measured.
PEER_NLM=false
[[ ,$WORKLOADS, == *,lock:* ]] && PEER_NLM=true
MAX_FILES=0
MAX_DIRS=0
IFS=, read -ra items <<<"$WORKLOADS"
for item in "${items[@]}"; do
  if [[ ! $item =~ ^(null|getattr|lookup|lookupmiss|read|write|readdirplus|rdpfirst|lock|create|mkdir|rename|setattr):(tcp|udp):([0-9]+)x([0-9]+)(:f([0-9]+))?(:s([0-9]+))?(:m([0-7]+))?(:big)?$ ]]; then
    die "bad workload item '$item' (NAME:PROTO:NxM[:fK][:sBYTES][:mMODE][:big])"
  fi
  SPEC_NAME+=("${BASH_REMATCH[1]}")
  SPEC_PROTO+=("${BASH_REMATCH[2]}")
  SPEC_CONNS+=("${BASH_REMATCH[3]}")
  SPEC_INFLIGHT+=("${BASH_REMATCH[4]}")
  files=${BASH_REMATCH[6]:-1}
  if ((files > 1)); then
    case ${BASH_REMATCH[1]} in
      read|write|setattr) ((files > MAX_FILES)) && MAX_FILES=$files ;;
      readdirplus) ((files > MAX_DIRS)) && MAX_DIRS=$files ;;
      *) die "'$item': fK is for read, write, setattr and readdirplus" ;;
    esac
  fi
  SPEC_FILES+=("$files")
  SPEC_SIZE+=("${BASH_REMATCH[8]:-}")
  SPEC_MODE+=("${BASH_REMATCH[10]:-}")
  SPEC_BIG+=("${BASH_REMATCH[11]:+1}")
  [[ -n ${BASH_REMATCH[10]} && ${BASH_REMATCH[1]} != create ]] && die "'$item': mMODE is for create"
  [[ -n ${BASH_REMATCH[11]} && ! ${BASH_REMATCH[1]} =~ ^(create|mkdir|rename)$ ]] &&
    die "'$item': big is for create, mkdir and rename"
done
NEED_FILES=
# rpcload.big: the directory of $ENTRIES files that the :big changes work in.
NEED_BIG=
[[ ,$WORKLOADS, == *:big,* ]] && NEED_BIG=1
[[ ,$WORKLOADS, =~ ,(getattr|lookup|lookupmiss|read|write|readdirplus|rdpfirst|lock|setattr): || -n $MIXED ]] && NEED_FILES=1
# Each rdpfirst run lists a directory of its own: rpcload.first.N.
FIRST_DIRS=$(( $(grep -o 'rdpfirst:' <<<"$WORKLOADS" | wc -l) * REPS ))

# ------------------------------------------------------------------ set-up

WORK=$(mktemp -d "$WORK_PARENT/zr-bench.XXXXXX") || die "cannot make a work directory in $WORK_PARENT"
NS_PREFIX=zrbench$$
declare -A HOLDER_PID

ns_of() { echo "$NS_PREFIX-$1"; }
pid_of() { cat "$WORK/$1.$2.pid" 2>/dev/null; }

# stop_pid PID SECONDS: SIGTERM, then SIGKILL if it has not ended in time.
stop_pid() {
  local pid=$1 i
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < $2 * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "compare_peer: PID $pid did not end; killing it" >&2
  kill -KILL "$pid" 2>/dev/null
}

cleanup() {
  local kind
  trap - EXIT INT TERM
  for kind in "${KINDS[@]}"; do
    stop_pid "$(pid_of "$kind" server)" 15
    stop_pid "$(pid_of "$kind" rpcbind)" 5
    stop_pid "${HOLDER_PID[$kind]:-}" 5
    [[ -n ${HOLDER_PID[$kind]:-} ]] && wait "${HOLDER_PID[$kind]}" 2>/dev/null
    ip netns del "$(ns_of "$kind")" 2>/dev/null
    if [[ -f $WORK/$kind.server.rc && $(cat "$WORK/$kind.server.rc") != 0 ]]; then
      echo "compare_peer: the $kind server ended with status $(cat "$WORK/$kind.server.rc") on SIGTERM" >&2
    fi
  done
  if [[ -n $KEEP ]]; then
    echo "work directory kept: $WORK"
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT
trap 'echo "compare_peer: interrupted" >&2; exit 130' INT TERM

# The files the NFS workloads use, made locally and alike in both exports:
# rpcload.dat (READ and WRITE) and rpcload.dir with $ENTRIES empty files.
make_fixtures() {
  local dir=$1
  mkdir -p "$dir/rpcload.dir"
  if [[ -n $NEED_BIG ]]; then
    mkdir -p "$dir/rpcload.big"
    (cd "$dir/rpcload.big" && seq -f 'f%06g' 0 $((ENTRIES - 1)) | xargs touch)
  fi
  if [[ -n $NEED_FILES ]]; then
    if [[ -f $WORK/rpcload.dat ]]; then
      cp "$WORK/rpcload.dat" "$dir/rpcload.dat"
    else
      head -c $((FILE_MIB << 20)) /dev/urandom >"$dir/rpcload.dat"
      cp "$dir/rpcload.dat" "$WORK/rpcload.dat"
    fi
    (cd "$dir/rpcload.dir" && seq -f 'f%06g' 0 $((ENTRIES - 1)) | xargs touch)
    local k
    # readdirplus:...:fK lists K directories of a tenth as many files each.
    for ((k = 0; k < MAX_DIRS; k++)); do
      mkdir -p "$dir/rpcload.dir.$k"
      (cd "$dir/rpcload.dir.$k" && seq -f 'f%06g' 0 $((ENTRIES / 10 - 1)) | xargs touch)
    done
    for ((k = 0; k < FIRST_DIRS; k++)); do
      mkdir -p "$dir/rpcload.first.$k"
      (cd "$dir/rpcload.first.$k" && seq -f 'f%06g' 0 $((ENTRIES - 1)) | xargs touch)
    done
    local i
    for ((i = 0; i < MAX_FILES; i++)); do
      [[ -f $WORK/rpcload.dat.$i ]] || head -c $((MULTI_FILE_MIB << 20)) /dev/urandom >"$WORK/rpcload.dat.$i"
      cp "$WORK/rpcload.dat.$i" "$dir/rpcload.dat.$i"
    done
  fi
}

write_peer_config() {
  local export=$WORK/peer/export
  mkdir -p "$export"
  make_fixtures "$export"
  cat >"$WORK/peer/ganesha.conf" <<EOF
NFS_CORE_PARAM { Protocols = 3; NFS_Port = 2049; Enable_NLM = $PEER_NLM; Enable_RQUOTA = false; }
NFSV4 { Graceless = true; }
EXPORT { Export_Id = 1; Path = $export; Pseudo = $export;
         Protocols = 3; Transports = TCP, UDP; Access_Type = RW; Squash = No_Root_Squash;
         SecType = sys; FSAL { Name = VFS; } }
LOG { Default_Log_Level = EVENT; }
EOF
  EXPORT_PATH[peer]=$export
}

# Drive C on $WORK/ours/c; the export c:\bench lets rpcload's root calls
# through (its AUTH_UNIX machine name is "rpcload", and a root host admits
# only from its own address).
write_our_config() {
  local root=$WORK/ours/c
  mkdir -p "$root/zrwinsvr" "$root/bench"
  make_fixtures "$root/bench"
  printf '%s\n' 'c:\bench -root=rpcload[127.0.0.1]' >"$root/zrwinsvr/exports"
  {
    printf '%s\n' 'REGEDIT4' '' '[HKEY_LOCAL_MACHINE\SYSTEM\Volumes\C]'
    printf '"Root"="%s"\n' "$root"
    printf '%s\n' '"FileSystem"="NTFS"' '' '[HKEY_LOCAL_MACHINE\SYSTEM\EventLog]'
    printf '"File"="%s"\n' "$WORK/ours/events.log"
    printf '%s\n' '' '[HKEY_LOCAL_MACHINE\SOFTWARE\Corvantis\Veltrano\ZODIvivuv\CurrentVersion]'
    printf '%s\n' '"Installation Directory"="c:\\zrwinsvr"'
  } >"$WORK/ours/registry.reg"
  EXPORT_PATH[ours]=/c/bench
}

server_ready() {
  local ns=$1
  ip netns exec "$ns" rpcinfo -p 127.0.0.1 2>/dev/null | awk '$1 == 100003 { f = 1 } END { exit !f }' &&
    ip netns exec "$ns" timeout 5 rpcinfo -a 127.0.0.1.8.1 -T tcp 100003 3 >/dev/null 2>&1 &&
    ip netns exec "$ns" timeout 5 rpcinfo -a 127.0.0.1.8.1 -T udp 100003 3 >/dev/null 2>&1
}

start_kind() {
  local kind=$1 ns i
  ns=$(ns_of "$kind")
  mkdir -p "$WORK/$kind"
  if [[ $kind == peer ]]; then write_peer_config; else write_our_config; fi
  ip netns add "$ns" || die "cannot create network namespace $ns"
  ip -n "$ns" link set lo up
  ip netns exec "$ns" unshare --mount --propagation private bash "$SELF" __serve "$kind" "$WORK" "$SERVER" &
  HOLDER_PID[$kind]=$!
  for ((i = 0; i < 300; i++)); do
    server_ready "$ns" && return 0
    kill -0 "${HOLDER_PID[$kind]}" 2>/dev/null || break
    sleep 0.1
  done
  tail -n 20 "$WORK/$kind/"*.log >&2 2>/dev/null
  die "$kind server did not come up"
}

# ------------------------------------------------------------------ measuring

# run_load KIND RPCLOAD-ARGS...: the RESULT line of one rpcload run, or
# nothing when it failed (its output then goes to the log).
run_load() {
  local kind=$1 out rc
  shift
  out=$(ip netns exec "$(ns_of "$kind")" timeout "$(awk -v s="$SECONDS_PER_RUN" -v w="$WARMUP" 'BEGIN { print int(s + w + 90) }')" \
    "$RPCLOAD" --server-pid "$(pid_of "$kind" server)" "$@" 2>&1)
  rc=$?
  printf '%s\n' "== $kind rc=$rc: rpcload $*" "$out" >>"$WORK/rpcload.log"
  if ((rc != 0)); then
    echo "  $kind: rpcload failed (rc $rc): $(grep -m1 -E 'rpcload:|first error' <<<"$out")" >&2
    return 1
  fi
  grep -m1 '^RESULT ' <<<"$out"
}

# field NAME RESULT-LINE
field() {
  sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"
}

median() {
  tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

metric_of() {
  case $1 in
    read|write) echo "mib_per_s MiB/s" ;;
    readdirplus|rdpfirst) echo "entries_per_s entries/s" ;;
    lock) echo "pairs_per_s pairs/s" ;;
    *) echo "calls_per_s calls/s" ;;
  esac
}

# vm_field PID NAME: a value of /proc/PID/status in MiB (VmRSS, VmHWM) or as is.
vm_field() {
  awk -v n="$2:" '$1 == n { if ($3 == "kB") printf "%.1f", $2 / 1024; else print $2 }' "/proc/$1/status" 2>/dev/null
}

# The resident size with the eight UDP workers having served and
# $IDLE_CONNS idle TCP connections open (each made one NULL call).
memory_check() {
  local kind=$1 ns pid idle_pid i rss threads
  ns=$(ns_of "$kind")
  pid=$(pid_of "$kind" server)
  ip netns exec "$ns" "$RPCLOAD" --proto udp --conns 8 --inflight 8 --seconds 1 --warmup 0 >/dev/null 2>&1
  ip netns exec "$ns" timeout 60 "$RPCLOAD" --workload idle --proto tcp --conns "$IDLE_CONNS" --seconds 20 \
    >"$WORK/$kind.idle.out" 2>&1 &
  idle_pid=$!
  for ((i = 0; i < 200; i++)); do
    grep -q '^READY' "$WORK/$kind.idle.out" 2>/dev/null && break
    kill -0 "$idle_pid" 2>/dev/null || break
    sleep 0.1
  done
  if grep -q '^READY' "$WORK/$kind.idle.out"; then
    sleep 0.5
    rss=$(vm_field "$pid" VmRSS)
    threads=$(vm_field "$pid" Threads)
    MEM_RSS[$kind]=$rss
    MEM_THREADS[$kind]=$threads
  else
    echo "  $kind: could not open $IDLE_CONNS idle connections: $(head -3 "$WORK/$kind.idle.out")" >&2
  fi
  stop_pid "$idle_pid" 5
  wait "$idle_pid" 2>/dev/null
}

# label W: the workload's name, with its file count when it has several.
label() {
  local l=${SPEC_NAME[$1]}
  ((${SPEC_FILES[$1]} > 1)) && l+=":f${SPEC_FILES[$1]}"
  [[ -n ${SPEC_SIZE[$1]} ]] && l+=":s${SPEC_SIZE[$1]}"
  [[ -n ${SPEC_MODE[$1]} ]] && l+=":m${SPEC_MODE[$1]}"
  [[ -n ${SPEC_BIG[$1]} ]] && l+=":big"
  echo "$l"
}

# ------------------------------------------------------------------ the run

declare -A EXPORT_PATH MEM_RSS MEM_THREADS
for kind in "${KINDS[@]}"; do start_kind "$kind"; done

cores=$(nproc)
peer_version=$(dpkg-query -W -f='${Version}' nfs-ganesha 2>/dev/null || echo "?")
echo "zrwinsvr against nfs-ganesha $peer_version (VFS): ${REPS} runs of ${SECONDS_PER_RUN} s per cell (median), $cores cores"
echo "work directory $WORK; rpcload output in rpcload.log there"

if [[ -n $MEMORY ]]; then
  for kind in "${KINDS[@]}"; do memory_check "$kind"; done
fi

declare -A RATE P99 CPU
FIRST_USED=0
for ((w = 0; w < ${#SPEC_NAME[@]}; w++)); do
  name=${SPEC_NAME[w]} proto=${SPEC_PROTO[w]} conns=${SPEC_CONNS[w]} inflight=${SPEC_INFLIGHT[w]}
  files=${SPEC_FILES[w]}
  read -r metric unit <<<"$(metric_of "$name")"
  args=(--workload "$name" --proto "$proto" --conns "$conns" --inflight "$inflight"
        --seconds "$SECONDS_PER_RUN" --warmup "$WARMUP")
  [[ $name == null ]] && args+=(--prog 100003 --vers 3)
  [[ $name == rdpfirst ]] && args=(--workload readdirplus --proto "$proto" --conns "$conns" --inflight "$inflight"
                                   --seconds 120 --warmup 0 --passes 1)
  ((files > 1)) && args+=(--files "$files" --file-size $((MULTI_FILE_MIB << 20)))
  [[ -n ${SPEC_SIZE[w]} ]] && args+=(--size "${SPEC_SIZE[w]}")
  [[ -n ${SPEC_MODE[w]} ]] && args+=(--mode "${SPEC_MODE[w]}")
  [[ -n ${SPEC_BIG[w]} ]] && args+=(--in rpcload.big)
  echo "-- $(label "$w") $proto ${conns}x$inflight"
  declare -A rates=() p99s=() cpus=()
  for ((r = 0; r < REPS; r++)); do
    # Alternate which server goes first, so neither always meets a warmer machine.
    order=("${KINDS[@]}")
    ((r % 2)) && order=($(printf '%s\n' "${KINDS[@]}" | tac))
    for kind in "${order[@]}"; do
      extra=()
      [[ $name != null ]] && extra=(--export "${EXPORT_PATH[$kind]}")
      [[ $name == rdpfirst ]] && extra+=(--dir "rpcload.first.$FIRST_USED")
      result=$(run_load "$kind" "${args[@]}" "${extra[@]}") || continue
      rates[$kind]+="$(field "$metric" "$result") "
      p99s[$kind]+="$(field p99_us "$result") "
      cpus[$kind]+="$(field server_cpu_us_per_call "$result") "
    done
    [[ $name == rdpfirst ]] && FIRST_USED=$((FIRST_USED + 1))
  done
  for kind in "${KINDS[@]}"; do
    RATE[$w,$kind]=$(median <<<"${rates[$kind]:-}")
    P99[$w,$kind]=$(median <<<"${p99s[$kind]:-}")
    CPU[$w,$kind]=$(median <<<"${cpus[$kind]:-}")
  done
  unset rates p99s cpus
done

# ------------------------------------------------------------------ mixed load

# mixed_load KIND: $MIXED seconds of 50 GETATTR, 25 READ and 25 READDIRPLUS
# clients at once (one connection, one call in flight each); the server's
# VmRSS and threads are read while they run.
declare -A MIXED_RSS MIXED_THREADS
mixed_load() {
  local kind=$1 ns pid part pids=() p
  ns=$(ns_of "$kind")
  pid=$(pid_of "$kind" server)
  for part in getattr:50 read:25 readdirplus:25; do
    ip netns exec "$ns" timeout $((MIXED + 90)) "$RPCLOAD" --workload "${part%%:*}" --conns "${part##*:}" \
      --proto tcp --inflight 1 --seconds "$MIXED" --warmup 0.5 --export "${EXPORT_PATH[$kind]}" \
      >"$WORK/$kind.mixed.${part%%:*}" 2>&1 &
    pids+=($!)
  done
  sleep "$(awk -v s="$MIXED" 'BEGIN { print s * 0.8 + 0.5 }')"
  MIXED_RSS[$kind]=$(vm_field "$pid" VmRSS)
  MIXED_THREADS[$kind]=$(vm_field "$pid" Threads)
  for p in "${pids[@]}"; do wait "$p"; done
  cat "$WORK/$kind.mixed."* >>"$WORK/rpcload.log"
}
if [[ -n $MIXED ]]; then
  for kind in "${KINDS[@]}"; do
    echo "-- mixed load of 100 clients on $kind"
    mixed_load "$kind"
  done
fi

# ------------------------------------------------------------------ report

fmt() {  # a number with one decimal, or "-"
  [[ $1 == - || -z $1 ]] && { echo "-"; return; }
  awk -v v="$1" 'BEGIN { printf "%.1f", v }'
}

per_mib() {  # CPU microseconds per call of 8 KiB, as microseconds per MiB
  [[ $1 == - || -z $1 ]] && { echo "-"; return; }
  awk -v v="$1" 'BEGIN { if (v < 0) print "-"; else print v * 128 }'
}

ratio() {
  [[ $1 == - || $2 == - || -z $1 || -z $2 ]] && { echo "-"; return; }
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'
}

echo
printf '%-16s %-5s %-5s %-10s %12s %12s %9s %10s %10s %9s %9s\n' \
  workload proto NxM unit peer ours ours/peer "p99us peer" "p99us ours" "cpu peer" "cpu ours"
for ((w = 0; w < ${#SPEC_NAME[@]}; w++)); do
  read -r metric unit <<<"$(metric_of "${SPEC_NAME[w]}")"
  peer=${RATE[$w,peer]:--} ours=${RATE[$w,ours]:--}
  printf '%-16s %-5s %-5s %-10s %12s %12s %9s %10s %10s %9s %9s\n' \
    "$(label "$w")" "${SPEC_PROTO[w]}" "${SPEC_CONNS[w]}x${SPEC_INFLIGHT[w]}" "$unit" \
    "$(fmt "$peer")" "$(fmt "$ours")" "$(ratio "$ours" "$peer")" \
    "$(fmt "${P99[$w,peer]:--}")" "$(fmt "${P99[$w,ours]:--}")" \
    "$(fmt "${CPU[$w,peer]:--}")" "$(fmt "${CPU[$w,ours]:--}")"
done
echo "(cpu: the server's user+system CPU time per call in microseconds, from /proc/PID/stat)"
for ((w = 0; w < ${#SPEC_NAME[@]}; w++)); do
  [[ ${SPEC_NAME[w]} == read || ${SPEC_NAME[w]} == write ]] || continue
  # 8 KiB per call: 128 calls make a MiB.
  printf 'cpu per MiB  %-12s %-5s %-5s peer %8s us  ours %8s us\n' "$(label "$w")" "${SPEC_PROTO[w]}" \
    "${SPEC_CONNS[w]}x${SPEC_INFLIGHT[w]}" "$(fmt "$(per_mib "${CPU[$w,peer]:--}")")" \
    "$(fmt "$(per_mib "${CPU[$w,ours]:--}")")"
done

for ((w = 0; w < ${#SPEC_NAME[@]}; w++)); do
  read -r metric unit <<<"$(metric_of "${SPEC_NAME[w]}")"
  echo "COMPARE workload=${SPEC_NAME[w]} proto=${SPEC_PROTO[w]} conns=${SPEC_CONNS[w]} inflight=${SPEC_INFLIGHT[w]}" \
    "files=${SPEC_FILES[w]}" "mode=${SPEC_MODE[w]:--}" "big=${SPEC_BIG[w]:-0}" \
    "metric=$metric peer=${RATE[$w,peer]:--} ours=${RATE[$w,ours]:--} ratio=$(ratio "${RATE[$w,ours]:--}" "${RATE[$w,peer]:--}")"
done

if [[ -n $MEMORY ]]; then
  echo
  echo "memory: VmRSS with the UDP workers having served and $IDLE_CONNS idle TCP connections open"
  for kind in "${KINDS[@]}"; do
    printf '  %-5s %8s MiB  (%s threads; after the workloads: VmRSS %s MiB, peak VmHWM %s MiB)\n' "$kind" \
      "${MEM_RSS[$kind]:--}" "${MEM_THREADS[$kind]:--}" \
      "$(vm_field "$(pid_of "$kind" server)" VmRSS)" "$(vm_field "$(pid_of "$kind" server)" VmHWM)"
  done
  for kind in "${KINDS[@]}"; do
    echo "MEMORY server=$kind idle_tcp=$IDLE_CONNS vmrss_mib=${MEM_RSS[$kind]:--} threads=${MEM_THREADS[$kind]:--}"
  done
fi

if [[ -n $MIXED ]]; then
  echo
  echo "mixed load: 100 clients for $MIXED s (50 GETATTR, 25 READ of 8 KiB, 25 READDIRPLUS of rpcload.dir)"
  for kind in "${KINDS[@]}"; do
    printf '  %-5s VmRSS %s MiB, %s threads during the load\n' "$kind" "${MIXED_RSS[$kind]:--}" "${MIXED_THREADS[$kind]:--}"
    for part in getattr read readdirplus; do
      r=$(grep -m1 '^RESULT ' "$WORK/$kind.mixed.$part" 2>/dev/null)
      read -r metric unit <<<"$(metric_of "$part")"
      printf '        %-12s %12s %-10s errors %s  p99 %s us\n' "$part" "$(fmt "$(field "$metric" "$r")")" "$unit" \
        "$(field errors "$r")" "$(fmt "$(field p99_us "$r")")"
      echo "MIXED server=$kind part=$part $metric=$(field "$metric" "$r") errors=$(field errors "$r") p99_us=$(field p99_us "$r")"
    done
  done
fi

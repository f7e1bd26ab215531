# Shared helpers of the end-to-end tests; sourced by every tests/e2e/test_*.sh.
#
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
#   e2e_begin "$@"        # $1 is the zrwinsvr binary; re-runs the script in
#                         # its own network, mount and PID namespaces
#   start_capture         # optional: dumpcap on lo, checked by check_capture
#   start_rpcbind
#   write_registry ['"Name"=dword:00000001' ...]   # extra settings values
#   start_server [start parameters]
#   ... expect_eq / expect_contains / fail ...
#   stop_server; expect_eq "$SERVER_RC" 0 "exit status"
#   check_capture
#   e2e_end               # exits 1 on failure; "N passed, N failed" is the last line
#
# Inside the namespaces lo is up, /run is a private tmpfs (rpcbind keeps its
# socket there), and every process the test starts is ended by PID on exit;
# the PID namespace ends anything left over when the script itself ends.
# Everything waits for a bounded time; the whole script is stopped after
# ZR_E2E_TIMEOUT seconds (default 240). ZR_E2E_KEEP=1 keeps the temporary tree.

set -uo pipefail

E2E_PASSED=0
E2E_FAILED=0
E2E_PIDS=()
SERVER_PID=
SERVER_RC=
RPCBIND_PID=
CAPTURE_PID=
E2E_PCAP=
E2E_TMP=
E2E_REGISTRY=
E2E_ROOT=
ZRWINSVR=

# Loopback address of port 2049 in the universal form rpcinfo -a takes: it
# reaches the server directly, without asking the portmapper.
readonly E2E_UADDR=127.0.0.1.8.1

e2e_begin() {
  if [[ -z ${ZR_E2E_INNER:-} ]]; then
    if [[ $# -lt 1 || ! -x $1 ]]; then
      echo "usage: bash $0 /path/to/zrwinsvr" >&2
      exit 2
    fi
    if [[ $(id -u) -ne 0 ]]; then
      echo "FAIL: end-to-end tests need root for their namespaces" >&2
      exit 1
    fi
    local script server
    script=$(readlink -f "$0")
    server=$(readlink -f "$1")
    shift
    export ZR_E2E_INNER=1
    # The outer timeout is a last resort; the watchdog below ends the test first.
    exec timeout --kill-after=5 $(( ${ZR_E2E_TIMEOUT:-240} + 30 )) \
      unshare --net --mount --propagation private --pid --fork --kill-child --mount-proc \
      bash "$script" "$server" "$@"
  fi
  ZRWINSVR=$1
  trap e2e_cleanup EXIT
  trap 'fail "stopped by a signal"; exit 1' INT TERM HUP
  ( sleep "${ZR_E2E_TIMEOUT:-240}"; echo "FAIL: timed out after ${ZR_E2E_TIMEOUT:-240} s" >&2; kill -TERM $$ ) &
  E2E_WATCHDOG=$!
  ip link set lo up || { echo "FAIL: cannot bring lo up" >&2; exit 1; }
  mount -t tmpfs tmpfs /run || { echo "FAIL: cannot mount a private /run" >&2; exit 1; }
  mkdir -p /run/rpcbind
  E2E_TMP=$(mktemp -d /tmp/zr-e2e.XXXXXX)
  E2E_ROOT=$E2E_TMP/c
  E2E_REGISTRY=$E2E_TMP/registry.reg
  mkdir -p "$E2E_ROOT/zrwinsvr"
}

pass() {
  E2E_PASSED=$((E2E_PASSED + 1))
  echo "ok: $*"
}

fail() {
  E2E_FAILED=$((E2E_FAILED + 1))
  echo "FAIL: $*" >&2
}

# expect_eq ACTUAL EXPECTED WHAT
expect_eq() {
  if [[ $1 == "$2" ]]; then
    pass "$3"
  else
    fail "$3: expected [$2], got [$1]"
  fi
}

# expect_contains TEXT PART WHAT
expect_contains() {
  if [[ $1 == *"$2"* ]]; then
    pass "$3"
  else
    fail "$3: [$2] not in [$1]"
  fi
}

# expect_not_contains TEXT PART WHAT
expect_not_contains() {
  if [[ $1 != *"$2"* ]]; then
    pass "$3"
  else
    fail "$3: unexpected [$2] in [$1]"
  fi
}

# wait_until SECONDS COMMAND...: true as soon as COMMAND succeeds, false
# once SECONDS have passed.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  while ! "$@" >/dev/null 2>&1; do
    ((SECONDS >= deadline)) && return 1
    sleep 0.1
  done
  return 0
}

# rpcinfo, bounded in time: "rpc -p 127.0.0.1", "rpc -u 127.0.0.1 100003 3".
rpc() {
  timeout 15 rpcinfo "$@" 2>&1
}

# The rows "program version protocol port" that rpcbind lists, its own
# (program 100000) left out, sorted.
registered_rows() {
  rpc -p 127.0.0.1 | awk 'NR > 1 && $1 != 100000 { print $1, $2, $3, $4 }' | sort
}

# write_registry [VALUE_LINE...]: the registry file of the server, drive C
# on $E2E_ROOT; extra lines go into the settings key.
write_registry() {
  {
    printf '%s\n' 'REGEDIT4' ''
    printf '%s\n' '[HKEY_LOCAL_MACHINE\SYSTEM\Volumes\C]'
    printf '"Root"="%s"\n' "$E2E_ROOT"
    printf '%s\n' '"FileSystem"="NTFS"' ''
    printf '%s\n' '[HKEY_LOCAL_MACHINE\SYSTEM\EventLog]'
    printf '"File"="%s"\n' "$E2E_TMP/events.log"
    # The clients' uid 1000 and gid 1000 are the Linux accounts 1000 (callers
    # no mapping names are refused).
    printf '\n%s\n' '[HKEY_LOCAL_MACHINE\SOFTWARE\Corvantis\Veltrano\ZODIvivuv\CurrentVersion\UidMapping]'
    printf '%s\n' '"u1000"=hex:e8,03,00,00,01,02,00,00,00,00,00,16,01,00,00,00,e8,03,00,00'
    printf '%s\n' '[HKEY_LOCAL_MACHINE\SOFTWARE\Corvantis\Veltrano\ZODIvivuv\CurrentVersion\GidMapping]'
    printf '%s\n' '"g1000"=hex:e8,03,00,00,01,02,00,00,00,00,00,16,02,00,00,00,e8,03,00,00'
    printf '\n%s\n' '[HKEY_LOCAL_MACHINE\SOFTWARE\Corvantis\Veltrano\ZODIvivuv\CurrentVersion]'
    printf '%s\n' '"Installation Directory"="c:\\zrwinsvr"'
    local line
    for line in "$@"; do printf '%s\n' "$line"; done
  } >"$E2E_REGISTRY"
}

start_rpcbind() {
  rpcbind -f -w >>"$E2E_TMP/rpcbind.log" 2>&1 &
  RPCBIND_PID=$!
  E2E_PIDS+=("$RPCBIND_PID")
  wait_until 10 rpcinfo -p 127.0.0.1 || e2e_abort "rpcbind does not answer"
}

server_answers() {
  rpcinfo -p 127.0.0.1 2>/dev/null | awk '$1 == 100003 { found = 1 } END { exit !found }' &&
    timeout 5 rpcinfo -a "$E2E_UADDR" -T udp 100003 3 &&
    timeout 5 rpcinfo -a "$E2E_UADDR" -T tcp 100003 3
}

# start_server [START_PARAMETER...]: runs zrwinsvr on $E2E_REGISTRY and waits
# until the portmapper lists NFS and NFS answers on both transports.
start_server() {
  [[ -f $E2E_REGISTRY ]] || write_registry
  echo "--- start $(date +%T) $*" >>"$E2E_TMP/server.log"
  ZRWINSVR_REGISTRY=$E2E_REGISTRY "$ZRWINSVR" "$@" >>"$E2E_TMP/server.log" 2>&1 &
  SERVER_PID=$!
  E2E_PIDS+=("$SERVER_PID")
  wait_until 15 server_answers ||
    e2e_abort "server did not come up (registered with the portmapper and answering NULL)"
}

process_gone() {
  ! kill -0 "$1" 2>/dev/null
}

# stop_pid PID SIGNAL SECONDS: sends SIGNAL, waits up to SECONDS for the
# process to end, then kills it. Sets E2E_RC to its exit status.
stop_pid() {
  E2E_RC=
  kill -"$2" "$1" 2>/dev/null || true
  if ! wait_until "$3" process_gone "$1"; then
    kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
    E2E_RC=killed
    return 1
  fi
  wait "$1" 2>/dev/null
  E2E_RC=$?
}

# stop_server: SIGTERM, as the service manager stops the service; sets
# SERVER_RC to the exit status ("killed" when it did not end within 10 s).
stop_server() {
  [[ -n $SERVER_PID ]] || return 0
  stop_pid "$SERVER_PID" TERM 10
  SERVER_RC=$E2E_RC
  SERVER_PID=
}

start_capture() {
  E2E_PCAP=$E2E_TMP/capture.pcap
  # A large kernel buffer: bursts of pipelined 8 KiB replies overflow the
  # default one, and a dropped reply looks like an unanswered call.
  dumpcap -q -B 64 -i lo -f 'port 2049 or port 111' -w "$E2E_PCAP" 2>"$E2E_TMP/dumpcap.log" &
  CAPTURE_PID=$!
  E2E_PIDS+=("$CAPTURE_PID")
  wait_until 10 grep -q 'Capturing on' "$E2E_TMP/dumpcap.log" ||
    e2e_abort "dumpcap did not start: $(cat "$E2E_TMP/dumpcap.log")"
}

# How tshark reads the capture: RPC is recognised by its content before a
# port's dissector is chosen, since clients that run as root send from
# reserved ports that belong to other protocols (639 is MSDP's).
TSHARK_OPTS=(-n -o tcp.try_heuristic_first:TRUE -o udp.try_heuristic_first:TRUE)

# tshark_count FILTER: the number of captured frames matching FILTER
# (two passes, so that calls know their replies).
tshark_count() {
  timeout 60 tshark -2 "${TSHARK_OPTS[@]}" -r "$E2E_PCAP" -Y "$1" -T fields -e frame.number 2>/dev/null | wc -l
}

# The xids of captured RPC calls that no captured reply carries. A frame may
# hold several records, so calls and replies are paired by xid rather than
# by frame.
unanswered_xids() {
  timeout 60 tshark "${TSHARK_OPTS[@]}" -r "$E2E_PCAP" -Y rpc -T fields -e rpc.xid -e rpc.msgtyp 2>/dev/null |
    awk '{ n = split($1, xid, ","); split($2, type, ",")
           for (i = 1; i <= n; i++) if (type[i] == 0) call[xid[i]] = 1; else reply[xid[i]] = 1 }
         END { for (x in call) if (!(x in reply)) printf "%s ", x }'
}

# check_capture [--allow-unanswered]: stops the capture, then expects RPC in
# it, no malformed frame, no expert finding of error level, and (unless
# allowed) a reply to every RPC call.
check_capture() {
  [[ -n $E2E_PCAP ]] || return 0
  if [[ -n $CAPTURE_PID ]]; then
    sleep 0.3  # let the last frames reach the file
    stop_pid "$CAPTURE_PID" INT 10
    CAPTURE_PID=
  fi
  local rpc_frames malformed errors unanswered
  rpc_frames=$(tshark_count 'rpc')
  if ((rpc_frames == 0)); then
    fail "capture holds no RPC frame"
    return
  fi
  malformed=$(tshark_count '_ws.malformed')
  expect_eq "$malformed" 0 "capture: no malformed frame among $rpc_frames RPC frames"
  errors=$(tshark_count '_ws.expert.severity >= error')
  expect_eq "$errors" 0 "capture: no expert finding of error level"
  if [[ ${1:-} != --allow-unanswered ]]; then
    unanswered=$(unanswered_xids)
    expect_eq "$unanswered" "" "capture: every RPC call has a reply"
  fi
  if ((malformed + errors > 0)); then
    timeout 60 tshark -2 "${TSHARK_OPTS[@]}" -r "$E2E_PCAP" -Y '_ws.malformed || _ws.expert.severity >= error' \
      2>/dev/null | head -20 >&2
  fi
}

# The load generator, when it has been built beside the server.
rpcload_path() {
  local dir=${ZR_BUILD_DIR:-$(dirname "$ZRWINSVR")}
  [[ -x $dir/bench/rpcload ]] && echo "$dir/bench/rpcload"
}

# Ends the test; the summary line comes last, from e2e_cleanup.
e2e_end() {
  ((E2E_FAILED == 0))
  exit $?
}

# e2e_abort MESSAGE: a failure that makes the rest of the test pointless.
e2e_abort() {
  fail "$1"
  exit 1
}

e2e_cleanup() {
  local rc=$? pid i
  trap - EXIT INT TERM HUP
  [[ -n ${E2E_WATCHDOG:-} ]] && kill "$E2E_WATCHDOG" 2>/dev/null
  # Newest first: the server before the capture and rpcbind.
  for ((i = ${#E2E_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${E2E_PIDS[i]}
    kill -0 "$pid" 2>/dev/null && stop_pid "$pid" TERM 5
  done
  if ((rc != 0 || E2E_FAILED > 0)) && [[ -n $E2E_TMP && -f $E2E_TMP/server.log ]]; then
    echo "--- server output (last 40 lines):" >&2
    tail -n 40 "$E2E_TMP/server.log" >&2
  fi
  if [[ -n $E2E_TMP && -z ${ZR_E2E_KEEP:-} ]]; then
    rm -rf "$E2E_TMP"
  elif [[ -n $E2E_TMP ]]; then
    echo "kept $E2E_TMP" >&2
  fi
  # An exit that no check explains (a command failed under set -e in a test,
  # say) still counts as a failure.
  ((rc != 0 && E2E_FAILED == 0)) && E2E_FAILED=1
  # And a failed check fails the test however the script ends.
  ((E2E_FAILED > 0 && rc == 0)) && rc=1
  printf '%d passed, %d failed\n' "$E2E_PASSED" "$E2E_FAILED"
  exit "$rc"
}

# A server run under pam_wrapper leaves the copy of the PAM configuration
# that pam_wrapper made in a /tmp/pam.? directory (the server ends with
# _exit, so pam_wrapper's own clean-up never runs). note_pam_dirs before the
# start, remove_new_pam_dirs after the stop: the directories made since and
# mapped by no process go.
note_pam_dirs() { PAM_DIRS_BEFORE=$(ls -d /tmp/pam.? 2>/dev/null || true); }
remove_new_pam_dirs() {
  local d
  for d in /tmp/pam.?; do
    [[ -d $d ]] || continue
    grep -qxF "$d" <<<"${PAM_DIRS_BEFORE:-}" && continue
    grep -qs "$d/" /proc/[0-9]*/maps || rm -rf "$d"
  done
}

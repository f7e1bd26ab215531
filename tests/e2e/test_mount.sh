#!/bin/bash
# The exports file and the MOUNT program seen from real clients: showmount
# lists the exports, MNT over UDP and TCP admits and refuses by the host
# rules (a machine name admits only from that host's own address), the
# mount log records each call, a bad exports file is reported at start and
# the server still serves, printer lines are checked against a real CUPS
# scheduler's queues, and tshark finds nothing malformed.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin "$@"

# The hosts file of this namespace: rpcload's machine name is rpcload.
printf '127.0.0.1 localhost rpcload\n10.9.9.9 ghost\n' >"$E2E_TMP/hosts"
mount --bind "$E2E_TMP/hosts" /etc/hosts || e2e_abort "cannot bind a hosts file over /etc/hosts"

mkdir -p "$E2E_ROOT/pub/sub" "$E2E_ROOT/private" "$E2E_ROOT/claimed" "$E2E_ROOT/My Docs"
cat >"$E2E_ROOT/zrwinsvr/exports" <<'EOF'
# test exports
C:\pub -access=rpcload
C:\private ghost
C:\claimed -access=rpcload[10.9.9.9]
"C:\My Docs" -ro
C:\missing
C:\pub\sub -bogus
EOF

MOUNT_LOG=$E2E_ROOT/zrwinsvr/mount.log

# mnt PROTO PATH: rpcload's MNT (version 3, AUTH_UNIX, machine name
# rpcload); prints "mounted" or the MNT status.
mnt() {
  local rpcload out
  rpcload=$(rpcload_path) || return 1
  out=$(timeout 30 "$rpcload" --proto "$1" --workload getattr --export "$2" --seconds 1 --warmup 0 \
    --calls 1 --retries 2 2>&1)
  if [[ $out == *"mounted $2 "* ]]; then
    echo mounted
  elif [[ $out =~ status\ ([0-9]+) ]]; then
    echo "status ${BASH_REMATCH[1]}"
  else
    echo "unexpected: $out"
  fi
}

# start_cupsd: a CUPS scheduler of this test on a socket of its own, with
# one queue, laser; the server finds it through CUPS_SERVER.
start_cupsd() {
  local d=$E2E_TMP/cups
  mkdir -p "$d"/{spool,cache,state,tmp,log}
  printf '%s\n' "Listen $d/cups.sock" 'LogLevel warn' 'WebInterface No' 'Browsing No' \
    '<Location />' '  Order allow,deny' '  Allow all' '</Location>' >"$d/cupsd.conf"
  printf '%s\n' "ServerRoot $d" "RequestRoot $d/spool" "CacheDir $d/cache" "StateDir $d/state" \
    "TempDir $d/tmp" "ErrorLog $d/log/error_log" "AccessLog $d/log/access_log" "PageLog $d/log/page_log" \
    'FileDevice Yes' 'Sandboxing Relaxed' >"$d/cups-files.conf"
  cupsd -f -c "$d/cupsd.conf" -s "$d/cups-files.conf" >>"$d/log/stderr" 2>&1 &
  E2E_PIDS+=("$!")
  export CUPS_SERVER=$d/cups.sock
  wait_until 10 lpstat -r || e2e_abort "cupsd does not answer: $(cat "$d/log/"* 2>/dev/null)"
  # lpstat may answer before the scheduler takes changes: try the queue
  # until it is added (bounded).
  wait_until 20 lpadmin -p laser -E -v file:/dev/null || e2e_abort "lpadmin cannot add the queue laser"
}

start_capture
start_rpcbind
write_registry
start_server '/l:c:\zrwinsvr\mount.log'

echo "== showmount"
out=$(timeout 15 showmount -e 127.0.0.1 2>&1)
expect_contains "$out" "Export list for 127.0.0.1:" "showmount -e answers"
# Table order (longest NT path first, the file's order among equals), the
# slash form, the hosts of exports not open to everyone.
expect_eq "$(sed 1d <<<"$out" | tr -s ' ')" "/C/private ghost
/C/claimed rpcload
/C/My Docs (everyone)
/C/pub rpcload" "showmount -e lists the directory exports with their hosts (the line with -bogus is not exported)"
out=$(timeout 15 showmount -a 127.0.0.1 2>&1)
expect_eq "$out" "All mount points on 127.0.0.1:" "DUMP: no mounts are kept"

echo "== MNT"
if rpcload_path >/dev/null; then
  for proto in udp tcp; do
    expect_eq "$(mnt $proto /c/pub)" mounted "MNT /c/pub over $proto: rpcload at its own address"
    expect_eq "$(mnt $proto 'c:\pub\sub')" mounted "MNT of a subdirectory over $proto"
    expect_eq "$(mnt $proto /c/missing)" "status 2" "MNT of a directory not exported over $proto: 2"
    expect_eq "$(mnt $proto /c/zrwinsvr)" "status 2" "MNT of an existing directory no export covers over $proto: 2"
    expect_eq "$(mnt $proto /c/private)" "status 13" "MNT from a host not admitted over $proto: 13"
    expect_eq "$(mnt $proto /c/claimed)" "status 13" \
      "MNT naming an admitted host from another address over $proto: 13"
  done
else
  fail "rpcload is not built"
fi

echo "== mount log"
log=$(cat "$MOUNT_LOG" 2>/dev/null)
when='[A-Z][a-z][a-z] [ 0-3][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] [0-9]{4}'
expect_eq "$(grep -cE "^$when - Mount \"/c/pub\" from \"rpcload\" \(127\.0\.0\.1\) success\.$" <<<"$log")" 2 \
  "mount log: the successful mounts"
expect_eq "$(grep -cE "^$when - Mount \"/c/private\" from \"rpcload\" \(127\.0\.0\.1\) access denied\.$" <<<"$log")" 2 \
  "mount log: the refused mounts"
expect_eq "$(wc -l <<<"$log")" 12 "mount log: one line per MNT"

echo "== the exports load's warnings"
events=$(cat "$E2E_TMP/events.log" 2>/dev/null)
expect_contains "$events" 'VIVUVIViziri WARNING 100 c:\\zrwinsvr\\exports line 6: Export Directory not valid - Path not found (Check case of file on disk) : C:\\missing' \
  "event log: the missing directory"
expect_contains "$events" "VIVUVIViziri WARNING 100 c:\\\\zrwinsvr\\\\exports line 7: Export option 'bogus' not valid on Directory: C:\\\\pub\\\\sub - the line is not exported" \
  "event log: the unknown option"

stop_server
expect_eq "$SERVER_RC" 0 "exit status after SIGTERM"

echo "== printers"
if command -v cupsd >/dev/null; then
  start_cupsd
  printf '%s\r\n' 'laser -ro,access=rpcload' 'nosuch' 'C:\pub' >"$E2E_ROOT/zrwinsvr/exports"
  : >"$E2E_TMP/events.log"
  start_server
  events=$(cat "$E2E_TMP/events.log" 2>/dev/null)
  expect_contains "$events" "WARNING 100 c:\\\\zrwinsvr\\\\exports line 1: Export option 'ro' not valid for Printer: LASER" \
    "a queue of the spooler is exported; its directory option is refused"
  expect_contains "$events" "WARNING 100 c:\\\\zrwinsvr\\\\exports line 2: Export Directory not valid - Invalid Printer Queue Name : nosuch" \
    "a queue the spooler does not have: reason 1"
  expect_eq "$(grep -c WARNING <<<"$events")" 2 "no other warning"
  out=$(timeout 15 showmount -e 127.0.0.1 2>&1)
  expect_eq "$(sed 1d <<<"$out" | tr -s ' ')" "/C/pub (everyone)" "EXPORT leaves printers out"
  rpcload_path >/dev/null && expect_eq "$(mnt udp laser)" "status 2" "MNT of a printer queue: 2"
  stop_server
  expect_eq "$SERVER_RC" 0 "exit status after SIGTERM"
else
  fail "cupsd is not installed (Debian cups-daemon)"
fi

echo "== a bad exports file"
printf '# nothing exported\n' >"$E2E_ROOT/zrwinsvr/exports"
start_server
out=$(timeout 15 showmount -e 127.0.0.1 2>&1)
expect_eq "$out" "Export list for 127.0.0.1:" "an empty table lists nothing"
expect_contains "$(cat "$E2E_TMP/server.log")" "Bad or missing EXPORTS file." "start-up reports the bad exports file"
stop_server
expect_eq "$SERVER_RC" 0 "exit status after SIGTERM"

check_capture
e2e_end

#!/usr/bin/env bash
# Builds the server (the server and zrwinsvr-idmap alone, not the tests),
# creates a demo tree once (registry file, drive C:, an export to read and
# one a client may write), starts rpcbind when none runs, and runs the
# server in the foreground. Ctrl-C (or SIGTERM, or `zrwinsvr control 1`)
# stops the server and the rpcbind the demo started: nothing is left
# running. The files of demo/ are made only when missing, so an edited
# exports file or registry stays as it is.
#
#   ZR_DEMO_DIR   the demo tree (default demo/ in the source tree)
#   ZR_BUILD_DIR  the build directory (default build/; one configured
#                 already is only built)
#   ZR_DEMO_DEPS  0: do not install the Debian packages first
#   ZR_JOBS       build jobs (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
DEMO=${ZR_DEMO_DIR:-$ROOT/demo}
BUILD=${ZR_BUILD_DIR:-$ROOT/build}

[ "${ZR_DEMO_DEPS:-1}" = 0 ] || bash scripts/install-deps.sh
[ -f "$BUILD/CMakeCache.txt" ] || cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"${ZR_JOBS:-$(nproc)}" --target zrwinsvr zrwinsvr-idmap
SERVER=$BUILD/zrwinsvr

mkdir -p "$DEMO/c/zrwinsvr" "$DEMO/c/pub/Documents" "$DEMO/c/pub/spool" "$DEMO/c/scratch"
# Clients write here: every account may create files, each removes its own.
chmod 1777 "$DEMO/c/scratch"
[ -e "$DEMO/c/pub/Read Me First.txt" ] || echo "Served by zrwinsvr." > "$DEMO/c/pub/Read Me First.txt"
[ -e "$DEMO/c/pub/Documents/Quarterly Report 2026.txt" ] || echo "numbers" > "$DEMO/c/pub/Documents/Quarterly Report 2026.txt"
EXPORTS=$DEMO/c/zrwinsvr/exports
if [ ! -e "$EXPORTS" ]; then
  cat > "$EXPORTS" <<'EXPORTS'
# path        options
c:\pub        -public,ro
c:\scratch
EXPORTS
fi
REG=$DEMO/registry.reg
if [ ! -e "$REG" ]; then
  cat > "$REG" <<REGFILE
REGEDIT4

[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\C]
"Root"="$DEMO/c"
"FileSystem"="NTFS"

[HKEY_LOCAL_MACHINE\\SYSTEM\\EventLog]
"File"="$DEMO/events.log"

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion]
"Installation Directory"="c:\\\\zrwinsvr"
"ZODIvivuvSpoolDir"="c:\\\\pub\\\\spool"
REGFILE
  # Callers that no mapping names (root squashed to nobody included) act as
  # the Linux account nobody.
  "$BUILD/zrwinsvr-idmap" --registry "$REG" set-default-user nobody
  # Files owned by root show as uid and gid 0 (unmapped owners get ids of
  # their own, counting down from 65533).
  "$BUILD/zrwinsvr-idmap" --registry "$REG" add-user root 0
  "$BUILD/zrwinsvr-idmap" --registry "$REG" add-group root 0
  # The demo client's uid and gid 65534 are the accounts nobody and nogroup,
  # so that the default user has a uid: callers acting as nobody own what
  # they create and may set its mode.
  "$BUILD/zrwinsvr-idmap" --registry "$REG" add-user nobody 65534
  "$BUILD/zrwinsvr-idmap" --registry "$REG" add-group nogroup 65534
fi

if ss -lnu 2>/dev/null | grep -q ':2049 '; then
  echo "demo: port 2049 is taken (a kernel NFS server, or a server already running?); stop it first" >&2
  exit 1
fi
RPCBIND_PID=
SERVER_PID=
stop_all() {
  trap - EXIT INT TERM
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.1; done
  fi
  if [ -n "$RPCBIND_PID" ]; then
    echo "demo: stopping the rpcbind it started"
    kill -TERM "$RPCBIND_PID" 2>/dev/null || true
    wait "$RPCBIND_PID" 2>/dev/null || true
  fi
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if ! rpcinfo -p 127.0.0.1 >/dev/null 2>&1; then
  echo "demo: starting rpcbind (stopped again with the demo)"
  mkdir -p /run/rpcbind
  rpcbind -f -w &
  RPCBIND_PID=$!
  for _ in $(seq 1 50); do rpcinfo -p 127.0.0.1 >/dev/null 2>&1 && break; sleep 0.1; done
fi

cat <<INFO
demo: registry file  $REG
demo: drive C:       $DEMO/c   (exports file $EXPORTS, event log $DEMO/events.log)
demo: exports        c:\\pub (read-only, public) and c:\\scratch (clients may write)
demo: try, in another terminal:
        rpcinfo -p 127.0.0.1
        showmount -e 127.0.0.1
        nfs-ls nfs://127.0.0.1/c/pub
        nfs-cat 'nfs://127.0.0.1/c/pub/Read Me First.txt'
demo: write a file (it appears in $DEMO/c/scratch):
        echo hello > /tmp/hello.txt
        nfs-cp /tmp/hello.txt 'nfs://127.0.0.1/c/scratch/hello.txt?uid=65534&gid=65534'
        nfs-ls 'nfs://127.0.0.1/c/scratch?uid=65534&gid=65534'
      (uid and gid 65534 are mapped to the accounts nobody and nogroup; a
      uid no mapping names acts as the default user, nobody, too)
demo: edit $EXPORTS and reload it with
        $SERVER control 133
demo: counters into c:\\zrwinsvr\\snapdata.txt: $SERVER control 130
demo: status page, once it runs:
        http://127.0.0.1:8049/?token=\$(cat /run/zrwinsvr/status-token)
demo: stop with Ctrl-C (or: $SERVER control 1)
INFO
ZRWINSVR_REGISTRY=$REG "$SERVER" "$@" &
SERVER_PID=$!
# A Ctrl-C reaches the server too (the terminal's process group) and the
# trap above ends the script: the EXIT trap waits for the server and stops
# the rpcbind the demo started. A stop by control code 1 ends it the same.
set +e
wait "$SERVER_PID"
exit $?

#!/usr/bin/env bash
# Builds the server, creates a demo tree (registry file, drive C:, an
# export), starts rpcbind when none runs, and runs the server in the
# foreground. Stop it with Ctrl-C (or SIGTERM).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"

DEMO=$ROOT/demo
mkdir -p "$DEMO/c/zrwinsvr" "$DEMO/c/pub/Documents" "$DEMO/c/pub/spool"
[ -e "$DEMO/c/pub/Read Me First.txt" ] || echo "Served by zrwinsvr." > "$DEMO/c/pub/Read Me First.txt"
[ -e "$DEMO/c/pub/Documents/Quarterly Report 2026.txt" ] || echo "numbers" > "$DEMO/c/pub/Documents/Quarterly Report 2026.txt"
cat > "$DEMO/c/zrwinsvr/exports" <<'EXPORTS'
# path        options
c:\pub        -public
EXPORTS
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
  "$ROOT/build/zrwinsvr-idmap" --registry "$REG" set-default-user nobody
  # Files owned by root show as uid and gid 0 (unmapped owners get ids of
  # their own, counting down from 65533).
  "$ROOT/build/zrwinsvr-idmap" --registry "$REG" add-user root 0
  "$ROOT/build/zrwinsvr-idmap" --registry "$REG" add-group root 0
fi

if ! rpcinfo -p 127.0.0.1 >/dev/null 2>&1; then
  echo "demo: starting rpcbind"
  mkdir -p /run/rpcbind
  rpcbind -w
fi
if ss -lnu 2>/dev/null | grep -q ':2049 '; then
  echo "demo: port 2049 is taken (a kernel NFS server?); stop it first" >&2
  exit 1
fi

cat <<INFO
demo: registry file  $REG
demo: drive C:       $DEMO/c   (exports file c:\\zrwinsvr\\exports, event log $DEMO/events.log)
demo: try, in another terminal:
        rpcinfo -p 127.0.0.1
        rpcinfo -t 127.0.0.1 nfs 3
        showmount -e 127.0.0.1
        nfs-ls nfs://127.0.0.1/c/pub
        nfs-ls 'nfs://127.0.0.1/c/pub/Documents?uid=1000&gid=1000'
        zrwinsvr control 130     (the counters into c:\zrwinsvr\snapdata.txt)
demo: status page, once it runs:
        http://127.0.0.1:8049/?token=\$(cat /run/zrwinsvr/status-token)
demo: stop with Ctrl-C (or: $ROOT/build/zrwinsvr control 1)
INFO
export ZRWINSVR_REGISTRY=$REG
exec "$ROOT/build/zrwinsvr" "$@"

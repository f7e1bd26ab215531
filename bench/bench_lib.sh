# Shared start-up of the benchmark scripts that run one server over one drive
# in a namespace of their own (the script has entered it with unshare).
#
#   bench_inside PREFIX          loopback up, a private /run for rpcbind, WORK a
#                                new directory /var/tmp/PREFIX.XXXXXX, PIDS
#                                empty; at exit everything in PIDS is stopped
#                                and WORK removed (kept when KEEP=1).
#   bench_start_server BINARY    writes $WORK/registry.reg (drive C: at $WORK/c,
#                                installation directory c:\zrwinsvr, the
#                                clients' uid and gid 1000 mapped to the Linux
#                                accounts 1000), starts rpcbind and waits
#                                until it answers, then the server with its
#                                output in $WORK/server.log;
#                                both pids join PIDS, the server's is in
#                                BENCH_SERVER_PID.
BENCH_SERVER_PID=

bench_inside() {
  ip link set lo up
  mount -t tmpfs tmpfs /run && mkdir -p /run/rpcbind
  WORK=$(mktemp -d "/var/tmp/$1.XXXXXX")
  PIDS=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  [[ ${KEEP:-0} == 1 ]] || rm -rf "$WORK"
}

bench_start_server() {
  local binary=$1
  cat >"$WORK/registry.reg" <<REG
REGEDIT4

[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\C]
"Root"="$WORK/c"
"FileSystem"="NTFS"

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion\\UidMapping]
"u1000"=hex:e8,03,00,00,01,02,00,00,00,00,00,16,01,00,00,00,e8,03,00,00
[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion\\GidMapping]
"g1000"=hex:e8,03,00,00,01,02,00,00,00,00,00,16,02,00,00,00,e8,03,00,00

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion]
"Installation Directory"="c:\\\\zrwinsvr"
REG
  rpcbind -f -w &
  PIDS+=($!)
  for _ in $(seq 50); do rpcinfo -p 127.0.0.1 >/dev/null 2>&1 && break; sleep 0.1; done
  ZRWINSVR_REGISTRY=$WORK/registry.reg "$binary" >"$WORK/server.log" 2>&1 &
  BENCH_SERVER_PID=$!
  PIDS+=($BENCH_SERVER_PID)
}

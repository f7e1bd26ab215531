#!/bin/bash
# The server's resident size under a flood of fuzzed calls: the fuzzer's
# seed corpus (real calls of every program and version, from
# build/tests/fuzz_corpus) with bytes flipped, cut short and appended,
# sent over UDP as fast as --rate allows, for --seconds (default 600).
# Prints VmRSS every 30 s, then the first, last and largest figures and the
# growth per minute over the second half (after the caches have filled).
# ZR_FF_SEEDS, a regular expression, keeps only the seeds whose file names
# match (nlm, nfs3-, mount, ...), to find which program's calls grow it.
#   bash bench/fuzz_flood.sh [--seconds S] [--rate CALLS_PER_S] [--server PATH] [--keep]
# Runs the server and rpcbind in a network and mount namespace of their own
# (made by unshare, so nothing is named and nothing outlives the run);
# everything it starts is stopped by PID; the work directory under /var/tmp
# is removed unless --keep.
set -uo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
SECONDS_TOTAL=600
RATE=20000
SERVER=build/zrwinsvr
KEEP=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --seconds) SECONDS_TOTAL=$2; shift 2 ;;
    --rate) RATE=$2; shift 2 ;;
    --server) SERVER=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    *) echo "usage: $0 [--seconds S] [--rate N] [--server PATH] [--keep]" >&2; exit 2 ;;
  esac
done
if [[ -z ${ZR_FF_INNER:-} ]]; then
  export ZR_FF_INNER=1
  exec timeout --kill-after=5 $((SECONDS_TOTAL + 120)) unshare --net --mount --propagation private bash "$0" \
    --seconds "$SECONDS_TOTAL" --rate "$RATE" --server "$SERVER" $([[ $KEEP == 1 ]] && echo --keep)
fi
bench_inside zr-fuzzflood
# The export the corpus's calls name (tests/fuzz/fuzz_server.h): C:\exp with
# a few files, root kept for the corpus's client.
mkdir -p "$WORK/c/zrwinsvr" "$WORK/c/exp/sub" "$WORK/corpus"
echo "some data of a file" >"$WORK/c/exp/file.txt"
echo more >"$WORK/c/exp/other.txt"
printf 'C:\\exp -root=client[127.0.0.1]\n' >"$WORK/c/zrwinsvr/exports"
build/tests/fuzz_corpus "$WORK/corpus" >/dev/null 2>&1 || { echo "fuzz_corpus failed" >&2; exit 1; }
bench_start_server "$SERVER"
SERVER_PID=$BENCH_SERVER_PID
for _ in $(seq 100); do rpcinfo -p 127.0.0.1 2>/dev/null | grep -q 100003 && break; sleep 0.1; done
python3 - "$WORK/corpus" "$SECONDS_TOTAL" "$RATE" "$SERVER_PID" <<'PY'
import os, random, re, socket, sys, time
corpus_dir, total, rate, pid = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
seeds = []
pick = re.compile(os.environ.get("ZR_FF_SEEDS", ""))
for n in sorted(os.listdir(corpus_dir)):
    if not pick.search(n):
        continue
    b = open(os.path.join(corpus_dir, n), "rb").read()
    if len(b) > 1:
        seeds.append(b[1:])  # the first byte chose the fuzzer's transport
rng = random.Random(22)
socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(8)]
for s in socks:
    s.setblocking(False)
    s.connect(("127.0.0.1", 2049))
def rss():
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0
def mutate(b):
    b = bytearray(b)
    b[0:4] = rng.getrandbits(32).to_bytes(4, "big")  # a fresh xid: no reply-cache hit
    for _ in range(rng.randint(0, 8)):
        if not b:
            break
        i = rng.randrange(len(b))
        r = rng.random()
        if r < 0.6:
            b[i] = rng.getrandbits(8)
        elif r < 0.8:
            b[i:i + 4] = rng.getrandbits(32).to_bytes(4, "big")
        elif r < 0.9:
            del b[i:]
        else:
            b += bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 64)))
    return bytes(b)
start = time.time()
next_sample = start
samples = []
sent = 0
while True:
    now = time.time()
    if now - start >= total:
        break
    if now >= next_sample:
        samples.append((now - start, rss()))
        print("t=%4.0fs VmRSS %6d kB calls %d" % (now - start, samples[-1][1], sent), flush=True)
        next_sample += 30
    # A burst of 100 calls, then as long a pause as the rate asks for.
    for _ in range(100):
        s = socks[sent % len(socks)]
        try:
            s.send(mutate(rng.choice(seeds)))
        except (BlockingIOError, ConnectionRefusedError, OSError):
            pass
        sent += 1
        try:
            while True:
                s.recv(65536)
        except (BlockingIOError, ConnectionRefusedError, OSError):
            pass
    lag = sent / rate - (time.time() - start)
    if lag > 0:
        time.sleep(lag)
samples.append((time.time() - start, rss()))
print("t=%4.0fs VmRSS %6d kB calls %d" % (samples[-1][0], samples[-1][1], sent), flush=True)
half = [s for s in samples if s[0] >= total / 2]
slope = 0.0
if len(half) >= 2:
    slope = (half[-1][1] - half[0][1]) / ((half[-1][0] - half[0][0]) / 60.0)
print("calls %d in %.0f s (%.0f/s); VmRSS first %d kB, last %d kB, largest %d kB; second half %+.1f kB/min"
      % (sent, samples[-1][0], sent / samples[-1][0], samples[0][1], samples[-1][1], max(v for _, v in samples), slope))
PY
kill -0 "$SERVER_PID" 2>/dev/null || { echo "the server ended during the flood:"; tail -5 "$WORK/server.log"; exit 1; }

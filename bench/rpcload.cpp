// rpcload: a load generator for ONC RPC servers, on plain sockets.
//
//   rpcload --host 127.0.0.1 --proto tcp|udp --conns N --inflight M --seconds S
//           --workload null|getattr|lookup|lookupmiss|read|write|readdirplus|lock|
//                      create|mkdir|rename|setattr|idle [options]
//
// Each of the N connections (TCP) or sockets (UDP) runs on its own thread and
// keeps M calls in flight: over TCP they are pipelined on the stream with
// record marking, over UDP they are matched to their replies by xid and sent
// again after a bounded timeout. Only calls sent after the warm-up count;
// the run ends at --seconds (or after --calls calls) once the calls in flight
// have been answered. A WRITE run ends with a COMMIT, and its time includes it.
//
// The tree workloads: create makes and removes a file of its own per call in
// flight (CREATE, then REMOVE, over and over: calls/2 pairs), with --mode
// the CREATE sets that mode; mkdir does the same with MKDIR (mode 0755) and
// RMDIR; rename renames a file of its own back and forth (one CREATE first);
// with --in DIR all three work inside DIR instead of the export root; setattr sets the mode
// (0644 and 0640 in turn) and the modification time (the server's) of the
// --file.
//
// Output: human-readable lines, then one line for scripts:
//   RESULT workload=null proto=tcp conns=8 inflight=8 seconds=5.001 calls=... calls_per_s=...
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/rpc_wire.h"

using namespace rpcwire;

namespace {

// The text of an errno value; strerror's buffer is shared by the threads.
std::string errno_text(int e) {
  // The GNU call may fill buf or return a pointer to a constant string, so only the returned
  // pointer is used. It is copied into the std::string before buf goes out of scope.
  char buf[128];
  return strerror_r(e, buf, sizeof buf);  // the GNU form: returns the text
}

// These are wire numbers, and most of them are procedure numbers handed to encode_call_header.
// kNfs3ErrNoent is a reply status, kStableUnstable a WRITE argument, and kNf3Reg and kNf3Dir are
// values of the type attribute. The same small number therefore means different things depending
// on where it is used.
constexpr uint32_t kProgNlm = 100021;
constexpr uint32_t kNlmLock = 2;
constexpr uint32_t kNlmUnlock = 4;
constexpr uint32_t kNfs3Getattr = 1;
constexpr uint32_t kNfs3Setattr = 2;
constexpr uint32_t kNfs3Remove = 12;
constexpr uint32_t kNfs3Rename = 14;
constexpr uint32_t kNfs3Lookup = 3;
constexpr uint32_t kNfs3Read = 6;
constexpr uint32_t kNfs3Write = 7;
constexpr uint32_t kNfs3Create = 8;
constexpr uint32_t kNfs3Mkdir = 9;
constexpr uint32_t kNfs3Rmdir = 13;
constexpr uint32_t kNfs3Readdirplus = 17;
constexpr uint32_t kNfs3Commit = 21;
constexpr uint32_t kNfs3ErrNoent = 2;
constexpr uint32_t kStableUnstable = 0;
constexpr uint32_t kMountMnt = 1;
constexpr uint32_t kMountExport = 5;
constexpr uint32_t kPmapGetport = 3;
constexpr uint32_t kNf3Reg = 1;
constexpr uint32_t kNf3Dir = 2;

// The limit applies to the sum of a record's fragments, 4194304 bytes, both in SyncClient and in
// run_tcp. It is checked before a buffer is grown to the length announced by the peer.
constexpr size_t kMaxRecord = 4u << 20;          // longest reply record accepted
constexpr size_t kUdpReceive = 65536;            // largest datagram
constexpr int64_t kTcpDrainNs = 10'000'000'000;  // wait for replies after the end

// The monotonic clock does not jump when the wall clock is set, so differences between two
// readings can serve as latencies and deadlines. The readings mean nothing outside this host.
int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// ---------------------------------------------------------------- options

enum class Workload {
  Null,
  Getattr,
  Lookup,
  LookupMiss,
  Read,
  Write,
  Readdirplus,
  Lock,
  Create,
  Mkdir,
  Rename,
  Setattr,
  Idle
};

// Several defaults are sentinels that setup resolves later: port 0, mount_port 0, mode -1, auth -1
// and the empty export_path. The object is filled by parse_options and is read-only for the worker
// threads.
struct Options {
  std::string host = "127.0.0.1";
  bool tcp = true;
  int conns = 1;
  int inflight = 1;
  double seconds = 5;
  double warmup = 0.5;
  Workload workload = Workload::Null;
  std::string workload_name = "null";
  uint32_t prog = kProgNfs;
  uint32_t vers = 3;
  int port = 2049;          // 0: ask the portmapper
  int mount_port = 0;       // 0: ask the portmapper, then fall back to --port
  std::string export_path;  // empty: the first export the server lists
  std::string file = "rpcload.dat";
  int files = 1;     // >1: connection i works on --file.(i mod files)
  std::string name;  // LOOKUP target; empty: --file
  std::string dir = "rpcload.dir";
  std::string in;     // create, mkdir, rename: the directory they work in (empty: the root)
  int64_t mode = -1;  // create: the mode the CREATE sets (-1: none)
  uint32_t size = 8192;
  uint64_t file_size = 64ull << 20;
  uint32_t entries = 10000;
  bool prepare = false;
  int timeout_ms = 250;
  int retries = 8;
  uint64_t max_calls = 0;
  uint64_t passes = 0;  // readdirplus: listings per call in flight, then it stops (0: no limit)
  int auth = -1;        // -1: AUTH_NULL for null and idle, AUTH_UNIX otherwise
  uint32_t uid = 0;
  uint32_t gid = 0;
  int server_pid = 0;
};

void usage(FILE* f) {
  std::fprintf(f,
               "usage: rpcload [options]\n"
               "  --host H            server address (default 127.0.0.1)\n"
               "  --proto tcp|udp     transport (default tcp)\n"
               "  --conns N           connections or UDP sockets, one thread each (default 1)\n"
               "  --inflight M        calls in flight per connection or socket (default 1)\n"
               "  --seconds S         measured time (default 5)\n"
               "  --warmup S          time before measuring (default 0.5)\n"
               "  --calls N           stop after N calls in all (default: no limit)\n"
               "  --passes N          readdirplus over TCP: each call in flight stops after N\n"
               "                      whole listings (with --warmup 0, --passes 1 measures a\n"
               "                      first read of a directory the server has not listed)\n"
               "  --workload W        null|getattr|lookup|lookupmiss|read|write|readdirplus|lock|create|\n"
               "                      mkdir|rename|setattr|idle (default null); lookupmiss looks up a name\n"
               "                      that does not exist (NOENT counts as success), as compilers\n"
               "                      probe include paths; create: CREATE and REMOVE pairs of its own\n"
               "                      files; mkdir: MKDIR (mode 0755) and RMDIR pairs; rename: its own\n"
               "                      files renamed back and forth; setattr: the mode and mtime of --file\n"
               "  --mode OCTAL        create: the mode the CREATE sets (default: none set)\n"
               "  --in NAME           create, mkdir, rename: work in the directory NAME of the\n"
               "                      export (default: the export root)\n"
               "  --prog P --vers V   program and version of the null workload (default 100003 3)\n"
               "  --port N            server port (default 2049; 0 asks the portmapper)\n"
               "  --mount-port N      MOUNT port (default: portmapper, else --port)\n"
               "  --export PATH       export to mount (default: the first one listed)\n"
               "  --file NAME         file in the export for read and write (default rpcload.dat)\n"
               "  --files K           read and write K files, NAME.0 .. NAME.K-1, connection i\n"
               "                      on file i mod K, each read or written in sequence (default 1:\n"
               "                      every connection on NAME); readdirplus: K directories,\n"
               "                      --dir.0 .. --dir.K-1, connection i listing i mod K; setattr:\n"
               "                      connection i on file i mod K\n"
               "  --name NAME         name looked up by lookup (default: --file) and by lookupmiss\n"
               "                      (default rpcload.missing)\n"
               "  --dir NAME          directory in the export for readdirplus (default rpcload.dir)\n"
               "  --size N            READ/WRITE transfer and READDIRPLUS reply size (default 8192)\n"
               "  --file-size N       bytes of the file cycled over (default 67108864)\n"
               "  --entries N         entries --prepare puts in --dir (default 10000)\n"
               "  --prepare           create a missing file or directory over NFS first\n"
               "  --timeout-ms N      UDP retransmission timeout (default 250)\n"
               "  --retries N         UDP retransmissions before a call fails (default 8)\n"
               "  --auth none|unix    credential (default: none for null and idle, else unix)\n"
               "  --uid N --gid N     AUTH_UNIX identity (default 0 0)\n"
               "  --server-pid PID    also report the server's CPU time per call\n"
               "The lock workload sends NLM 4 LOCK and UNLOCK of --file in turn: each\n"
               "connection is one lock owner, each call in flight its own range; with\n"
               "--port 0 the lock manager's port comes from the portmapper.\n"
               "The idle workload opens --conns connections, makes one NULL call on each,\n"
               "prints READY and holds them open for --seconds.\n");
}

// Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so "010" is 8. errno is cleared
// first because strtoull reports overflow through it. A leading minus is refused since strtoull
// would negate it into a huge value. A null pointer, as next() gives for a missing value, fails
// here too, and *out is then left untouched.
bool parse_u64(const char* s, uint64_t* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 0);
  if (errno || *end || s[0] == '-') return false;
  *out = v;
  return true;
}

// lo and hi must not be negative, because both are cast to unsigned for the comparison; the
// callers pass a lo of 0 or 1. The range check comes before the narrowing cast, so a value such as
// 4294967297 cannot turn into 1.
bool parse_int(const char* s, int lo, int hi, int* out) {
  uint64_t v;
  if (!parse_u64(s, &v) || v < uint64_t(lo) || v > uint64_t(hi)) return false;
  *out = int(v);
  return true;
}

// Writing the test as !(v >= 0) also turns away NaN, for which every comparison is false. The
// ceiling of one day catches infinity and keeps the later conversion to nanoseconds, at most
// 8.64e13, far inside int64_t.
bool parse_seconds(const char* s, double* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  double v = std::strtod(s, &end);
  if (*end || !(v >= 0) || v > 86400) return false;
  *out = v;
  return true;
}

bool parse_workload(const std::string& s, Workload* w) {
  // Names are compared whole and case matters. A new workload needs a row here, its name in the
  // usage text and in the --workload error message, and its own handling in setup, encode_next and
  // check_results.
  static const struct {
    const char* name;
    Workload w;
  } table[] = {
      {"null", Workload::Null},
      {"getattr", Workload::Getattr},
      {"lookup", Workload::Lookup},
      {"lookupmiss", Workload::LookupMiss},
      {"read", Workload::Read},
      {"write", Workload::Write},
      {"readdirplus", Workload::Readdirplus},
      {"lock", Workload::Lock},
      {"create", Workload::Create},
      {"mkdir", Workload::Mkdir},
      {"rename", Workload::Rename},
      {"setattr", Workload::Setattr},
      {"idle", Workload::Idle},
  };
  for (const auto& e : table) {
    if (s == e.name) {
      *w = e.w;
      return true;
    }
  }
  return false;
}

// Options are handled from left to right, so a repeated one keeps its last value. Checks that
// involve two options wait until the loop is over, because the options may come in any order.
bool parse_options(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    // Accepts --option=value beside --option value. The split is at the first equals sign, so
    // --file=a=b gives the value a=b, and arg is cut down to the bare option name for the
    // comparisons below.
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      has_value = true;
    }
    // Calling this may advance i past the value, so a branch calls it once and keeps the result.
    // With the equals form the pointer refers to value, which lives for one turn of the loop;
    // string options are therefore copied into o.
    auto next = [&]() -> const char* {
      if (has_value) return value.c_str();
      if (i + 1 >= argc) return nullptr;
      return argv[++i];
    };
    // Returns false so that a branch can report the problem and leave parse_options in one
    // statement.
    auto bad = [&](const char* what) {
      std::fprintf(stderr, "rpcload: %s: bad or missing value%s%s\n", arg.c_str(), what[0] ? ": " : "", what);
      return false;
    };
    uint64_t u;
    const char* v;
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      std::exit(0);  // NOLINT(concurrency-mt-unsafe): before any thread starts
    } else if (arg == "--prepare") {
      o->prepare = true;
    } else if (arg == "--host") {
      if (!(v = next())) return bad("");
      o->host = v;
    } else if (arg == "--proto") {
      v = next();
      if (!v || (std::strcmp(v, "tcp") != 0 && std::strcmp(v, "udp") != 0)) return bad("tcp or udp");
      o->tcp = std::strcmp(v, "tcp") == 0;
    } else if (arg == "--conns") {
      if (!parse_int(next(), 1, 65536, &o->conns)) return bad("1..65536");
    } else if (arg == "--inflight") {
      if (!parse_int(next(), 1, 1024, &o->inflight)) return bad("1..1024");
    } else if (arg == "--seconds") {
      if (!parse_seconds(next(), &o->seconds)) return bad("seconds");
    } else if (arg == "--warmup") {
      if (!parse_seconds(next(), &o->warmup)) return bad("seconds");
    } else if (arg == "--passes") {
      if (!parse_u64(next(), &o->passes)) return bad("a count");
    } else if (arg == "--calls") {
      if (!parse_u64(next(), &o->max_calls)) return bad("a count");
    } else if (arg == "--workload") {
      v = next();
      if (!v || !parse_workload(v, &o->workload))
        return bad("null|getattr|lookup|lookupmiss|read|write|readdirplus|lock|create|mkdir|rename|setattr|idle");
      o->workload_name = v;
    } else if (arg == "--prog") {
      if (!parse_u64(next(), &u) || u > 0xFFFFFFFFu) return bad("a program number");
      o->prog = uint32_t(u);
    } else if (arg == "--vers") {
      if (!parse_u64(next(), &u) || u > 0xFFFFFFFFu) return bad("a version number");
      o->vers = uint32_t(u);
    } else if (arg == "--port") {
      if (!parse_int(next(), 0, 65535, &o->port)) return bad("0..65535");
    } else if (arg == "--mount-port") {
      if (!parse_int(next(), 0, 65535, &o->mount_port)) return bad("0..65535");
    } else if (arg == "--export") {
      if (!(v = next())) return bad("");
      o->export_path = v;
    } else if (arg == "--files") {
      uint64_t u;
      if (!parse_u64(next(), &u) || u < 1 || u > 1024) return bad("1 to 1024");
      o->files = int(u);
    } else if (arg == "--file") {
      if (!(v = next()) || !*v) return bad("");
      o->file = v;
    } else if (arg == "--name") {
      if (!(v = next()) || !*v) return bad("");
      o->name = v;
    } else if (arg == "--mode") {
      v = next();
      char* end = nullptr;
      // Base 8 whatever the prefix, so 644 and 0644 both give 420. A missing value yields -1 and
      // leaves end null; the test of v comes first in the next line so that end is not
      // dereferenced then.
      long m = v ? std::strtol(v, &end, 8) : -1;
      if (!v || !*v || *end || m < 0 || m > 07777) return bad("an octal mode");
      o->mode = m;
    } else if (arg == "--in") {
      if (!(v = next()) || !*v) return bad("");
      o->in = v;
    } else if (arg == "--dir") {
      if (!(v = next()) || !*v) return bad("");
      o->dir = v;
    } else if (arg == "--size") {
      if (!parse_u64(next(), &u) || u < 1 || u > (1u << 20)) return bad("1..1048576");
      o->size = uint32_t(u);
    } else if (arg == "--file-size") {
      if (!parse_u64(next(), &u) || u < 1) return bad("bytes");
      o->file_size = u;
    } else if (arg == "--entries") {
      if (!parse_u64(next(), &u) || u > 1000000) return bad("0..1000000");
      o->entries = uint32_t(u);
    } else if (arg == "--timeout-ms") {
      if (!parse_int(next(), 1, 60000, &o->timeout_ms)) return bad("1..60000");
    } else if (arg == "--retries") {
      if (!parse_int(next(), 0, 100, &o->retries)) return bad("0..100");
    } else if (arg == "--auth") {
      v = next();
      if (!v || (std::strcmp(v, "none") != 0 && std::strcmp(v, "unix") != 0)) return bad("none or unix");
      o->auth = std::strcmp(v, "unix") == 0 ? int(kAuthUnix) : int(kAuthNone);
    } else if (arg == "--uid") {
      if (!parse_u64(next(), &u) || u > 0xFFFFFFFFu) return bad("a uid");
      o->uid = uint32_t(u);
    } else if (arg == "--gid") {
      if (!parse_u64(next(), &u) || u > 0xFFFFFFFFu) return bad("a gid");
      o->gid = uint32_t(u);
    } else if (arg == "--server-pid") {
      if (!parse_int(next(), 1, 1 << 30, &o->server_pid)) return bad("a process id");
    } else {
      std::fprintf(stderr, "rpcload: unknown option %s\n", argv[i]);
      usage(stderr);
      return false;
    }
  }
  // Tested after the loop because --proto may follow --size. The margin below the 65507 bytes an
  // IPv4 UDP datagram can carry leaves room for the RPC header, credential, handle and the other
  // arguments.
  if (!o->tcp && o->size > 60000) {
    std::fprintf(stderr, "rpcload: --size above 60000 does not fit a UDP datagram\n");
    return false;
  }
  // The default depends on both --workload and --file, so it can be chosen only once the whole
  // command line has been read.
  if (o->name.empty()) o->name = o->workload == Workload::LookupMiss ? "rpcload.missing" : o->file;
  return true;
}

// ---------------------------------------------------------------- latency

// Log-linear histogram of nanosecond values: exact below 128, otherwise
// 64 buckets per power of two (under 1.6% error). Bounded memory per thread.
class LatencyHistogram {
 public:
  void add(uint64_t ns) {
    ++counts_[index(ns)];
    ++count_;
    max_ = std::max(max_, ns);
  }
  // Bucket boundaries are the same in each histogram, so adding the counts bucket by bucket loses
  // nothing. This lets a worker record into its own histogram without locks, and main combines
  // them after the threads have ended.
  void merge(const LatencyHistogram& o) {
    for (size_t i = 0; i < kBuckets; ++i) counts_[i] += o.counts_[i];
    count_ += o.count_;
    max_ = std::max(max_, o.max_);
  }
  uint64_t count() const { return count_; }
  uint64_t max() const { return max_; }
  // The value below which a fraction p of the samples lie.
  uint64_t percentile(double p) const {
    // An empty histogram reports 0. Otherwise the rank is rounded up, so with 5 samples p = 0.5
    // asks for rank 3, the true median; p = 0 is raised to rank 1.
    if (count_ == 0) return 0;
    uint64_t rank = uint64_t(std::ceil(p * double(count_)));
    if (rank == 0) rank = 1;
    uint64_t seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      // The middle of a bucket can lie above the largest sample: a single sample of 128 falls into
      // the bucket 128..129, whose middle is computed as 129. Capping at max_ returns 128.
      if (seen >= rank) return std::min(middle(i), max_);
    }
    return max_;
  }

 private:
  // Values from 128 up have their highest set bit at position 7 to 63, which makes 57 powers of
  // two with 64 buckets each. The total is 3776, and the largest uint64_t lands in the last
  // bucket, 3775.
  static constexpr size_t kBuckets = 128 + 57 * 64;

  // For 1000 the highest bit is 9 and shift is 3; 1000 >> 3 is 125, which gives bucket 128 + 2 *
  // 64 + 61 = 317, shared by 1000 to 1007. The early return for small values also keeps zero away
  // from __builtin_clzll, whose result is undefined there.
  static size_t index(uint64_t v) {
    if (v < 128) return size_t(v);
    int msb = 63 - __builtin_clzll(v);
    int shift = msb - 6;  // keep the top 7 bits
    return 128 + size_t(shift - 1) * 64 + size_t((v >> shift) - 64);
  }
  // Inverts index() and must change together with it. Bucket 317 gives shift 3 and top 125, so the
  // lower edge is 1000 and the value returned is 1004, half a bucket higher.
  static uint64_t middle(size_t i) {
    if (i < 128) return i;
    size_t shift = (i - 128) / 64 + 1;
    uint64_t top = (i - 128) % 64 + 64;
    return (top << shift) + (uint64_t(1) << shift) / 2;
  }

  // About 30 KB of counters held inside the object, so add() allocates nothing while calls are
  // being timed.
  uint64_t counts_[kBuckets] = {};
  uint64_t count_ = 0;
  uint64_t max_ = 0;
};

// ---------------------------------------------------------------- sockets

class XidSource {
 public:
  // A random start makes it unlikely that a new run repeats the xids of a recent one, which a
  // server's reply cache might answer from memory.
  XidSource() : next_(std::random_device{}()) {}
  // Unique across all connections and sockets of the run: a server's reply
  // cache may key on xid and address alone, without the port.
  uint32_t next() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  // Relaxed increments are enough because callers need distinct numbers and no ordering with other
  // data. The counter wraps from 4294967295 to 0 without harm.
  std::atomic<uint32_t> next_;
};

bool resolve_ipv4(const std::string& host, uint16_t port, sockaddr_in* sa, std::string* err) {
  addrinfo hints{};
  // Restricting the family to AF_INET guarantees that the result is a sockaddr_in, which the
  // fixed-size copy below depends on. The first address returned is used.
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
    *err = "cannot resolve " + host + ": " + gai_strerror(rc);
    return false;
  }
  std::memcpy(sa, res->ai_addr, sizeof(*sa));
  sa->sin_port = htons(port);
  freeaddrinfo(res);
  return true;
}

// A connected socket (TCP with TCP_NODELAY, or a connected UDP socket),
// blocking, or -1 with *err set. The TCP connect waits at most 5 seconds.
int open_socket(const std::string& host, bool tcp, uint16_t port, std::string* err) {
  sockaddr_in sa;
  if (!resolve_ipv4(host, port, &sa, err)) return -1;
  int fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = std::string("socket: ") + errno_text(errno);
    return -1;
  }
  std::string where = host + ":" + std::to_string(port) + (tcp ? "/tcp" : "/udp");
  if (tcp) {
    int one = 1;
    // Without this the kernel could hold back a small call until earlier data is acknowledged, and
    // that delay would be measured as server latency.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The socket is made non-blocking just for the connect, so that poll can bound the wait
    // instead of the kernel's much longer connect timeout.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // Starting from ETIMEDOUT means that a poll which does not report the socket leaves a
      // timeout as the error. Writability alone does not prove a connection, so SO_ERROR is read
      // for the outcome, and it is copied to errno for the message below.
      int soerr = ETIMEDOUT;
      socklen_t len = sizeof(soerr);
      if (poll(&p, 1, 5000) == 1) getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (rc != 0) {
      *err = "connect " + where + ": " + errno_text(errno);
      close(fd);
      return -1;
    }
    // SyncClient needs a blocking socket, since its receive timeout has no effect on a
    // non-blocking one. run_tcp switches its sockets back to non-blocking itself.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  } else {
    // Asks for 4 MiB so that a burst of replies to many calls in flight is less likely to be
    // dropped before the worker reads it. The result is not checked, as the kernel may grant less.
    int buf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    // For UDP this sends nothing. It fixes the peer, so plain send and recv work, datagrams from
    // other addresses are filtered out, and a refused port is reported as ECONNREFUSED.
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      *err = "connect " + where + ": " + errno_text(errno);
      close(fd);
      return -1;
    }
  }
  return fd;
}

// One call at a time, waiting for each reply: used to set a run up (portmapper,
// MOUNT, LOOKUP, preparing files) and for the final COMMIT of a WRITE run.
class SyncClient {
 public:
  // The XidSource is held by reference and must outlive the client. It is shared with the load
  // threads, so set-up calls and measured calls do not reuse each other's xids.
  SyncClient(XidSource& xids, int timeout_ms, int retries) : xids_(xids), timeout_ms_(timeout_ms), retries_(retries) {}
  ~SyncClient() {
    if (fd_ >= 0) close(fd_);
  }
  SyncClient(const SyncClient&) = delete;
  SyncClient& operator=(const SyncClient&) = delete;

  // Must succeed before call() is used. The receive timeout matters to exchange_tcp; exchange_udp
  // keeps its own deadline with poll and receives without waiting.
  bool open(const std::string& host, bool tcp, uint16_t port, std::string* err) {
    tcp_ = tcp;
    fd_ = open_socket(host, tcp, port, err);
    if (fd_ < 0) return false;
    timeval tv{5, 0};  // bounds every receive of a TCP reply
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return true;
  }

  // Sends one call and waits for its reply. True when the reply was accepted
  // with SUCCESS; results() then reads the procedure's results.
  bool call(uint32_t prog, uint32_t vers, uint32_t proc, const Credential& cred,
            const std::function<void(XdrWriter&)>& args, std::string* err) {
    // The message is encoded 4 bytes into the buffer, leaving space for the TCP record mark.
    // exchange_tcp sends from the start and exchange_udp skips those 4 bytes.
    out_.resize(4 + kMaxCall);
    XdrWriter w(out_.data() + 4, kMaxCall);
    uint32_t xid = xids_.next();
    encode_call_header(w, xid, prog, vers, proc, cred);
    if (args) args(w);
    if (!w.ok()) {
      *err = "call too long";
      return false;
    }
    // The mark can be written only now that the length is known. A call of 40 bytes becomes
    // 0x80000028: the top bit says that this is the record's last fragment and the other 31 bits
    // hold the length.
    put_be32(out_.data(), kLastFragment | uint32_t(w.size()));
    bool got = tcp_ ? exchange_tcp(4 + w.size(), xid, err) : exchange_udp(w.size(), xid, err);
    if (!got) return false;
    if (!parse_reply(in_.data(), in_len_, &header_)) {
      *err = "malformed reply";
      return false;
    }
    if (!header_.success()) {
      *err = describe_reply(header_);
      return false;
    }
    return true;
  }

  // The reader points into in_ and uses the offset found by the last successful call(). Results
  // must be consumed before the next call() on this client, which overwrites both.
  XdrReader results() const { return XdrReader(in_.data() + header_.results_offset, in_len_ - header_.results_offset); }

 private:
  // Fits the largest --size of 1 MiB as WRITE data, with 1024 bytes to spare for the header and
  // the other arguments.
  static constexpr size_t kMaxCall = (1u << 20) + 1024;

  bool exchange_tcp(size_t len, uint32_t xid, std::string* err) {
    // On this blocking socket a short count is treated as a failure, because the rest of the
    // record would be missing from the stream. MSG_NOSIGNAL turns a closed connection into an
    // EPIPE error instead of a signal that ends the process.
    if (send(fd_, out_.data(), len, MSG_NOSIGNAL) != ssize_t(len)) {
      *err = std::string("send: ") + errno_text(errno);
      return false;
    }
    for (;;) {  // records with other xids (none expected) are skipped
      in_.clear();
      bool last = false;
      while (!last) {
        uint8_t mark[4];
        if (!read_exact(mark, 4, err)) return false;
        uint32_t frag = get_be32(mark) & ~kLastFragment;
        last = get_be32(mark) & kLastFragment;
        if (in_.size() + frag > kMaxRecord) {
          *err = "reply record too long";
          return false;
        }
        // Fragments are appended one after another, so the parser sees a single contiguous message
        // however the server split it.
        size_t at = in_.size();
        in_.resize(at + frag);
        if (!read_exact(in_.data() + at, frag, err)) return false;
      }
      in_len_ = in_.size();
      if (in_len_ >= 4 && get_be32(in_.data()) == xid) return true;
    }
  }

  // TCP may deliver a record in pieces, hence the loop. A return of 0 means the peer closed, and
  // EAGAIN means SO_RCVTIMEO expired. The 5 seconds apply to each recv, so a slow but steady reply
  // may take longer in total.
  bool read_exact(uint8_t* p, size_t n, std::string* err) {
    while (n > 0) {
      ssize_t got = recv(fd_, p, n, 0);
      if (got <= 0) {
        *err = got == 0 ? "connection closed by server"
                        : (errno == EAGAIN ? "no reply within 5 s" : std::string("recv: ") + errno_text(errno));
        return false;
      }
      p += got;
      n -= size_t(got);
    }
    return true;
  }

  bool exchange_udp(size_t len, uint32_t xid, std::string* err) {
    // Larger than any UDP payload, so a reply is not cut off. The vector keeps this size, and
    // in_len_ holds how much of it the reply fills.
    in_.resize(kUdpReceive);
    // The same bytes with the same xid go out at each attempt, so the server can recognise a
    // repeat and a late answer to an earlier attempt still matches. With the defaults there are 9
    // attempts of 250 ms, about 2.25 s before giving up.
    for (int attempt = 0; attempt <= retries_; ++attempt) {
      send(fd_, out_.data() + 4, len, 0);
      int64_t deadline = now_ns() + int64_t(timeout_ms_) * 1'000'000;
      for (int64_t left; (left = deadline - now_ns()) > 0;) {
        pollfd p{fd_, POLLIN, 0};
        // Adding 1 rounds the wait up; with less than a millisecond left the division gives 0 and
        // the loop would spin. Datagrams with another xid are dropped without extending the
        // deadline.
        if (poll(&p, 1, int(left / 1'000'000) + 1) <= 0) continue;
        ssize_t got = recv(fd_, in_.data(), in_.size(), MSG_DONTWAIT);
        if (got >= 4 && get_be32(in_.data()) == xid) {
          in_len_ = size_t(got);
          return true;
        }
      }
    }
    *err = "no reply after " + std::to_string(retries_ + 1) + " tries";
    return false;
  }

  XidSource& xids_;
  int timeout_ms_;
  int retries_;
  int fd_ = -1;
  bool tcp_ = true;
  std::vector<uint8_t> out_;
  std::vector<uint8_t> in_;
  size_t in_len_ = 0;
  ReplyHeader header_;
};

// ---------------------------------------------------------------- setup

// What the load threads need to build their calls; fixed before they start.
struct Target {
  Workload workload = Workload::Null;
  uint16_t port = 2049;
  uint32_t prog = kProgNfs;
  uint32_t vers = 3;
  Credential cred;
  FileHandle3 root;
  FileHandle3 where;                 // create, mkdir, rename: the directory they work in
  int64_t mode = -1;                 // create: the mode set, or -1
  FileHandle3 object;                // GETATTR, READ and WRITE target; READDIRPLUS directory
  std::vector<FileHandle3> objects;  // with --files: READ and WRITE targets
  std::string name;                  // LOOKUP
  uint32_t size = 8192;
  // For READ and WRITE this is a non-zero multiple of size. take_offset divides by it, and the
  // multiple keeps whole transfers inside the range. Other workloads leave it at 0 and do not take
  // offsets.
  uint64_t span = 0;  // READ and WRITE cycle over [0, span)
  // The payload of the WRITE calls, built once in setup and shared read-only by the threads.
  std::vector<uint8_t> data;
};

// PMAPPROC_GETPORT on the host's portmapper (UDP 111). 0 when not registered.
bool portmap_getport(const Options& o, XidSource& xids, uint32_t prog, uint32_t vers, uint16_t* port,
                     std::string* err) {
  // The query itself goes over UDP even when the load uses TCP; the transport being asked about is
  // an argument. With 3 retries a silent host costs 4 timeouts, about 1 second at the default
  // setting.
  SyncClient pm(xids, o.timeout_ms, 3);
  if (!pm.open(o.host, false, 111, err)) return false;
  uint32_t proto = o.tcp ? kIpprotoTcp : kIpprotoUdp;
  if (!pm.call(
          kProgPortmap, 2, kPmapGetport, Credential{},
          [&](XdrWriter& w) {
            w.u32(prog);
            w.u32(vers);
            w.u32(proto);
            // The port field of the mapping is part of the argument layout but is not used by
            // GETPORT, so it is sent as 0.
            w.u32(0);
          },
          err)) {
    *err = "portmapper: " + *err;
    return false;
  }
  // A port of 0 is passed on as a success here. Callers must test for it, which lets them tell an
  // unregistered program from a portmapper that did not answer.
  XdrReader r = pm.results();
  uint32_t p = r.u32();
  if (!r.ok() || p > 65535) {
    *err = "portmapper: bad GETPORT reply";
    return false;
  }
  *port = uint16_t(p);
  return true;
}

// MOUNT version 3: the first listed export when none is named, then MNT.
bool mount_root(const Options& o, XidSource& xids, Target* t, std::string* err) {
  // Three sources are tried in order: --mount-port, the portmapper, then the NFS port in t->port.
  // setup has to fill in t->port and t->cred before calling this.
  uint16_t port = uint16_t(o.mount_port);
  if (port == 0 && (!portmap_getport(o, xids, kProgMount, 3, &port, err) || port == 0)) {
    port = t->port;  // a server without a portmapper row for MOUNT: try its NFS port
  }
  SyncClient mnt(xids, o.timeout_ms, o.retries);
  if (!mnt.open(o.host, o.tcp, port, err)) return false;
  std::string path = o.export_path;
  if (path.empty()) {
    if (!mnt.call(kProgMount, 3, kMountExport, Credential{}, nullptr, err)) {
      *err = "MOUNT EXPORT: " + *err;
      return false;
    }
    XdrReader r = mnt.results();
    const uint8_t* d;
    uint32_t n;
    // The export list is a chain in which a boolean announces each entry. Reading one boolean and
    // one path is enough for the first export, and the rest of the reply is left unread.
    if (!r.boolean() || !r.opaque(&d, &n, 1024)) {
      *err = "MOUNT EXPORT: the server lists no export; give --export";
      return false;
    }
    path.assign(reinterpret_cast<const char*>(d), n);
  }
  if (!mnt.call(
          kProgMount, 3, kMountMnt, t->cred, [&](XdrWriter& w) { w.string(path); }, err)) {
    *err = "MOUNT MNT " + path + ": " + *err;
    return false;
  }
  XdrReader r = mnt.results();
  uint32_t status = r.u32();
  // The handle follows a zero status. The list of accepted credential flavors after it is not
  // read, so --auth decides the credential whatever the server offers.
  if (status != 0 || !decode_fh3(r, &t->root)) {
    *err = "MOUNT MNT " + path + ": status " + std::to_string(status);
    return false;
  }
  std::printf("mounted %s (MOUNT port %u)\n", path.c_str(), unsigned(port));
  return true;
}

// Small NFS version 3 client for the set-up steps. Each returns the NFS
// status (0 OK), or -1 with *err set when the call itself failed.
class Nfs3Setup {
 public:
  // Both references must outlive this object. Credentials are not copied, so the calls use
  // whatever cred holds at the time.
  Nfs3Setup(SyncClient& c, const Credential& cred) : c_(c), cred_(cred) {}

  // Attributes are decoded only for status 0, as an error reply carries none. The reader remembers
  // running out of data, so checked() can test once at the end for a truncated reply.
  int getattr(const FileHandle3& fh, Fattr3* a, std::string* err) {
    if (!c_.call(
            kProgNfs, 3, kNfs3Getattr, cred_, [&](XdrWriter& w) { encode_fh3(w, fh); }, err))
      return -1;
    XdrReader r = c_.results();
    int status = int(r.u32());
    if (status == 0) *a = decode_fattr3(r);
    return checked(r, status, "GETATTR", err);
  }

  int lookup(const FileHandle3& dir, const std::string& name, FileHandle3* fh, std::string* err) {
    if (!c_.call(
            kProgNfs, 3, kNfs3Lookup, cred_,
            [&](XdrWriter& w) {
              encode_fh3(w, dir);
              w.string(name);
            },
            err))
      return -1;
    XdrReader r = c_.results();
    int status = int(r.u32());
    if (status == 0) decode_fh3(r, fh);
    return checked(r, status, "LOOKUP", err);
  }

  // CREATE (UNCHECKED, mode 0644) or MKDIR (mode 0755); the new handle, by
  // LOOKUP when the reply carries none.
  int make(bool directory, const FileHandle3& dir, const std::string& name, FileHandle3* fh, std::string* err) {
    if (!c_.call(
            kProgNfs, 3, directory ? kNfs3Mkdir : kNfs3Create, cred_,
            [&](XdrWriter& w) {
              encode_fh3(w, dir);
              w.string(name);
              if (!directory) w.u32(0);  // UNCHECKED
              w.boolean(true);           // set mode
              w.u32(directory ? 0755 : 0644);
              w.boolean(false);  // uid
              w.boolean(false);  // gid
              w.boolean(false);  // size
              w.u32(0);          // atime: don't change
              w.u32(0);          // mtime: don't change
            },
            err))
      return -1;
    XdrReader r = c_.results();
    int status = int(r.u32());
    // The handle in the reply is optional and preceded by a flag. The short-circuit order reads
    // the flag only on success and decodes a handle only when the flag says there is one;
    // otherwise the LOOKUP below fetches it.
    bool have_fh = status == 0 && r.boolean() && decode_fh3(r, fh);
    status = checked(r, status, directory ? "MKDIR" : "CREATE", err);
    if (status == 0 && !have_fh) return lookup(dir, name, fh, err);
    return status;
  }

  // Asks for UNSTABLE storage, so the server may answer before the data is on disk. The caller has
  // to follow the last write with commit(), as find_object does.
  int write(const FileHandle3& fh, uint64_t offset, const std::vector<uint8_t>& data, std::string* err) {
    if (!c_.call(
            kProgNfs, 3, kNfs3Write, cred_,
            [&](XdrWriter& w) {
              encode_fh3(w, fh);
              w.u64(offset);
              w.u32(uint32_t(data.size()));
              w.u32(kStableUnstable);
              w.opaque(data.data(), data.size());
            },
            err))
      return -1;
    XdrReader r = c_.results();
    return checked(r, int(r.u32()), "WRITE", err);
  }

  int commit(const FileHandle3& fh, uint8_t verf[8], std::string* err) {
    if (!c_.call(
            kProgNfs, 3, kNfs3Commit, cred_,
            [&](XdrWriter& w) {
              encode_fh3(w, fh);
              // Offset 0 with count 0 asks for everything from the start to the end of the file,
              // so one COMMIT covers all writes made to it.
              w.u64(0);
              w.u32(0);
            },
            err))
      return -1;
    XdrReader r = c_.results();
    int status = int(r.u32());
    // The attributes before and after the operation come with both success and failure, so they
    // are skipped before the status is considered. The verifier is present just on success.
    skip_wcc_data(r);
    if (status == 0 && r.remaining() >= 8) std::memcpy(verf, r.here(), 8);
    return checked(r, status, "COMMIT", err);
  }

 private:
  // Truncation is tested before the status, because a status read from a reply that ended early
  // cannot be relied on. It gives -1, the same as a failed call, while a genuine NFS status is
  // passed through with its text in *err.
  static int checked(const XdrReader& r, int status, const char* what, std::string* err) {
    if (!r.ok()) {
      *err = std::string(what) + ": truncated reply";
      return -1;
    }
    if (status != 0) *err = std::string(what) + ": NFS status " + std::to_string(status);
    return status;
  }

  SyncClient& c_;
  const Credential& cred_;
};

// Byte i is 7 * i + i / 256 modulo 256. The first bytes are 0, 7, 14, and the block at 256 starts
// with 1, so successive 256-byte blocks are shifted against each other instead of repeating.
std::vector<uint8_t> pattern(uint32_t size) {
  std::vector<uint8_t> v(size);
  for (uint32_t i = 0; i < size; ++i) v[i] = uint8_t(i * 7 + (i >> 8));
  return v;
}

// Finds (or, with --prepare, makes) the object of the workload in the export.
bool find_object(const Options& o, Nfs3Setup& nfs, Target* t, const std::string& file, std::string* err) {
  // The workload decides which name counts: --dir for READDIRPLUS, --name for LOOKUP, and the file
  // argument for the others. The result goes into t->object, and for READ into t->span as well,
  // replacing what an earlier call stored there.
  bool directory = t->workload == Workload::Readdirplus;
  const std::string& name = directory ? o.dir : t->workload == Workload::Lookup ? o.name : file;
  int status = nfs.lookup(t->root, name, &t->object, err);
  bool made = false;
  // Only a missing name leads to creation. Other failures, such as a permission error, are
  // reported unchanged even with --prepare.
  if (status == int(kNfs3ErrNoent) && o.prepare) {
    status = nfs.make(directory, t->root, name, &t->object, err);
    made = true;
  }
  if (status != 0) {
    if (status == int(kNfs3ErrNoent)) *err += " (" + name + " is missing; --prepare makes it)";
    return false;
  }
  Fattr3 a;
  if (nfs.getattr(t->object, &a, err) != 0) return false;
  // Catches a name of the wrong type before the load starts, where it would otherwise show up as
  // an error on each call.
  if (a.type != (directory ? kNf3Dir : kNf3Reg)) {
    *err = name + (directory ? " is not a directory" : " is not a regular file");
    return false;
  }
  // Entries are added only to a directory made by this run, named f000000, f000001 and so on. An
  // existing directory is used as it is, whatever --entries says.
  if (directory && made) {
    for (uint32_t i = 0; i < o.entries; ++i) {
      char entry[32];
      std::snprintf(entry, sizeof entry, "f%06u", i);
      FileHandle3 ignored;
      if (nfs.make(false, t->object, entry, &ignored, err) != 0) return false;
    }
    std::printf("prepared %s with %u entries\n", name.c_str(), o.entries);
  }
  if (t->workload == Workload::Read && a.size < o.file_size && o.prepare) {
    std::vector<uint8_t> block = pattern(o.size);
    // Rounds down to a transfer boundary so that a partial last block is rewritten whole. With
    // 20000 bytes present and a size of 8192, writing resumes at 16384.
    uint64_t from = a.size / o.size * o.size;
    for (uint64_t off = from; off < o.file_size; off += o.size) {
      if (nfs.write(t->object, off, block, err) != 0) return false;
    }
    uint8_t verf[8];
    if (nfs.commit(t->object, verf, err) != 0) return false;
    // Whole blocks were written, so the end is rounded up: a --file-size of 20000 with 8192-byte
    // blocks gives 24576. The local size is updated to match, without a second GETATTR.
    a.size = std::max<uint64_t>(a.size, (o.file_size + o.size - 1) / o.size * o.size);
    std::printf("prepared %s with %" PRIu64 " bytes\n", name.c_str(), a.size);
  }
  if (t->workload == Workload::Read) {
    // Drops a partial block at the end, so READs do not run into end of file. A file of 20000
    // bytes with 8192-byte transfers gives a span of 16384; one shorter than a transfer gives 0
    // and is refused.
    t->span = std::min(a.size, o.file_size) / o.size * o.size;
    if (t->span == 0) {
      *err = name + " is shorter than one transfer (" + std::to_string(a.size) + " bytes; --prepare fills it)";
      return false;
    }
  }
  return true;
}

// Resolves everything the load threads need, in dependent steps: credential and port first, then
// MOUNT for the root handle, then the object of the workload. A failure leaves a message in *err
// and ends the run before any load connection is opened.
bool setup(const Options& o, XidSource& xids, Target* t, std::string* err) {
  t->workload = o.workload;
  t->size = o.size;
  t->name = o.name;
  bool plain_null = o.workload == Workload::Null || o.workload == Workload::Idle;
  // An explicit --auth wins. Otherwise the flavor follows the workload, and uid and gid are filled
  // in regardless.
  t->cred.flavor = o.auth >= 0 ? uint32_t(o.auth) : plain_null ? kAuthNone : kAuthUnix;
  t->cred.uid = o.uid;
  t->cred.gid = o.gid;
  t->prog = plain_null ? o.prog : kProgNfs;
  t->vers = plain_null ? o.vers : 3;
  t->port = uint16_t(o.port);
  if (o.port == 0) {
    if (!portmap_getport(o, xids, t->prog, t->vers, &t->port, err)) return false;
    if (t->port == 0) {
      *err = "program " + std::to_string(t->prog) + " version " + std::to_string(t->vers) +
             " is not registered with the portmapper";
      return false;
    }
  }
  if (plain_null) return true;

  if (!mount_root(o, xids, t, err)) return false;
  SyncClient c(xids, o.timeout_ms, o.retries);
  if (!c.open(o.host, o.tcp, t->port, err)) return false;
  Nfs3Setup nfs(c, t->cred);
  Fattr3 root;
  // The attributes are not used further. The call shows early that the server accepts the root
  // handle and the credential on the NFS port.
  if (nfs.getattr(t->root, &root, err) != 0) return false;
  t->where = t->root;
  t->mode = o.mode;
  if (!o.in.empty()) {
    Fattr3 a;
    if (nfs.lookup(t->root, o.in, &t->where, err) != 0 || nfs.getattr(t->where, &a, err) != 0) return false;
    if (a.type != kNf3Dir) {
      *err = o.in + " is not a directory";
      return false;
    }
  }
  switch (o.workload) {
    case Workload::Getattr: t->object = t->root; return true;
    case Workload::Write:
      // At least one transfer, even when --file-size is smaller than --size: 4096 with 8192 gives
      // 0, raised to 1, and so a span of 8192. The file need not have that length yet, since WRITE
      // extends it.
      t->span = std::max<uint64_t>(o.file_size / o.size, 1) * o.size;
      t->data = pattern(o.size);
      [[fallthrough]];
    case Workload::Read:
      if (o.files > 1) {
        // One object per file; each keeps its own span (the shortest wins).
        uint64_t span = UINT64_MAX;
        for (int i = 0; i < o.files; ++i) {
          if (!find_object(o, nfs, t, o.file + "." + std::to_string(i), err)) return false;
          // find_object reuses t->object and t->span, so the handle must be copied and the span
          // folded in before the next file is looked up.
          t->objects.push_back(t->object);
          if (t->workload == Workload::Read) span = std::min(span, t->span);
        }
        // The shortest span is used for all files, so an offset from take_offset lies inside
        // whichever file a connection works on.
        if (t->workload == Workload::Read) t->span = span;
        return true;
      }
      return find_object(o, nfs, t, o.file, err);
    case Workload::Readdirplus:
      if (o.files > 1) {
        // One directory per connection (i mod K): --dir.0 .. --dir.K-1.
        for (int i = 0; i < o.files; ++i) {
          // find_object takes the directory name from the options and not from its file argument,
          // so the numbered name is passed in a changed copy.
          Options one = o;
          one.dir = o.dir + "." + std::to_string(i);
          if (!find_object(one, nfs, t, o.file, err)) return false;
          t->objects.push_back(t->object);
        }
        return true;
      }
      return find_object(o, nfs, t, o.file, err);
    case Workload::Setattr:
      if (o.files > 1) {
        // One file per connection (i mod K): --file.0 .. --file.K-1.
        for (int i = 0; i < o.files; ++i) {
          if (!find_object(o, nfs, t, o.file + "." + std::to_string(i), err)) return false;
          t->objects.push_back(t->object);
        }
        return true;
      }
      return find_object(o, nfs, t, o.file, err);
    case Workload::Lookup: return find_object(o, nfs, t, o.file, err);
    case Workload::Lock: {
      if (!find_object(o, nfs, t, o.file, err)) return false;
      // The lock manager: on the NFS port, or where the portmapper says.
      uint16_t nlm = 0;
      std::string ignored;
      // When the portmapper fails or has no entry, t->port keeps the NFS port. The error text goes
      // to a throwaway string because this case is acceptable. The load connections are opened
      // later, from the port chosen here.
      if (portmap_getport(o, xids, kProgNlm, 4, &nlm, &ignored) && nlm != 0) t->port = nlm;
      t->prog = kProgNlm;
      t->vers = 4;
      std::printf("lock manager on port %u\n", unsigned(t->port));
      return true;
    }
    case Workload::LookupMiss: {
      FileHandle3 fh;
      int status = nfs.lookup(t->root, o.name, &fh, err);
      // The failed LOOKUP is the wanted result here. It has left its status text in *err, which is
      // cleared so that success does not carry a message.
      if (status == int(kNfs3ErrNoent)) {
        err->clear();
        return true;
      }
      if (status == 0) *err = o.name + " exists: lookupmiss needs a missing name";
      return false;
    }
    // CREATE, MKDIR and RENAME arrive here needing nothing but t->where. NULL and idle have
    // already returned above.
    default: return true;
  }
}

// ---------------------------------------------------------------- the load

struct Slot {
  // Set when a call is sent and cleared by its reply, or over UDP when the retries run out. A slot
  // carries one call at a time, and xid, sent and counted describe that call.
  bool busy = false;
  bool counted = false;  // sent after the warm-up
  uint32_t xid = 0;
  int tries = 0;
  // Time of the first transmission. Retransmissions do not touch it, so the latency of a UDP call
  // includes the timeouts it waited through.
  int64_t sent = 0;
  int64_t deadline = 0;
  uint64_t offset = 0;      // READ and WRITE
  int lane = 0;             // the connection: with --files, its file
  int index = 0;            // the slot's place on its connection (its own names)
  // Advances when a reply reports success, so a step that failed is attempted again before the
  // cycle goes on.
  uint64_t phase = 0;       // create, rename, setattr: the slot's next step
  uint64_t cookie = 0;      // READDIRPLUS position
  bool lock_ready = false;  // LOCK: the slot's own range is chosen
  bool locked = false;      // LOCK: the last call sent was a LOCK
  uint64_t lock_offset = 0;
  uint64_t passes = 0;  // READDIRPLUS listings completed
  uint8_t cookieverf[8] = {};
  std::vector<uint8_t> call;  // UDP: kept for retransmission
  size_t call_len = 0;
};

struct WorkerStats {
  // A worker thread writes to its own WorkerStats, so plain integers are enough; main adds them up
  // after the join. calls, bytes, entries, listings and latency cover calls sent after the
  // warm-up, while errors, retransmits and strays include the warm-up too.
  uint64_t calls = 0;
  uint64_t errors = 0;
  uint64_t retransmits = 0;
  uint64_t strays = 0;  // replies to no call in flight (late duplicates)
  uint64_t bytes = 0;
  uint64_t entries = 0;
  uint64_t listings = 0;
  int64_t last_done = 0;
  bool have_verf = false;
  uint8_t verf[8] = {};
  LatencyHistogram latency;
  std::string first_error;

  // Keeps the text of the first error and counts the later ones, since one cause often fails a
  // great many calls.
  void error(const std::string& what) {
    ++errors;
    if (first_error.empty()) first_error = what;
  }
};

// The shared state of a run; the workers read it and count calls in it.
struct Run {
  const Options& opt;
  const Target& target;
  XidSource& xids;
  // Both times are set by main before the worker threads start and do not change afterwards, so
  // they need no atomics.
  int64_t measure_from = 0;
  int64_t stop_at = 0;
  std::atomic<uint64_t> issued{0};
  std::atomic<uint64_t> next_offset{0};
  // With --files: the next offset of each connection in its own file.
  std::unique_ptr<std::atomic<uint64_t>[]> lane_offsets;

  Run(const Options& o, const Target& t, XidSource& x)
      : opt(o), target(t), xids(x), lane_offsets(new std::atomic<uint64_t>[size_t(o.conns)]) {
    for (int i = 0; i < o.conns; ++i) lane_offsets[size_t(i)] = 0;
  }

  // A true result with --calls set uses up one call of the budget, so the caller has to be ready
  // to send. The counter may go past max_calls as several threads probe it; what matters is the
  // value each one got back. Calls sent during the warm-up draw on the same budget.
  bool may_issue(int64_t now) {
    if (now >= stop_at) return false;
    return opt.max_calls == 0 || issued.fetch_add(1, std::memory_order_relaxed) < opt.max_calls;
  }
  // The counter keeps growing and the remainder wraps it: with size 8192 and span 24576 the
  // offsets run 0, 8192, 16384, 0. Without --files all connections share one counter and so divide
  // the file among themselves; with it, each connection walks its file independently.
  uint64_t take_offset(int lane) {
    std::atomic<uint64_t>& next = target.objects.empty() ? next_offset : lane_offsets[size_t(lane)];
    return next.fetch_add(target.size, std::memory_order_relaxed) % target.span;
  }
  // With 3 files, connections 0, 3 and 6 work on file 0. setup fills the objects list just when
  // --files is above 1.
  const FileHandle3& object_of(int lane) const {
    return target.objects.empty() ? target.object : target.objects[size_t(lane) % target.objects.size()];
  }
};

// Called for the workloads that encode_next has not already handled, so the default stands for
// READDIRPLUS. A new workload needs its own case here or it would be sent as READDIRPLUS.
uint32_t nfs3_procedure(Workload w) {
  switch (w) {
    case Workload::Getattr: return kNfs3Getattr;
    case Workload::Lookup:
    case Workload::LookupMiss: return kNfs3Lookup;
    case Workload::Read: return kNfs3Read;
    case Workload::Write: return kNfs3Write;
    case Workload::Setattr: return kNfs3Setattr;
    default: return kNfs3Readdirplus;
  }
}

// The name of a slot's own file in the export root (create, rename).
std::string slot_name(const Slot& s, char suffix) {
  // Process id, connection and slot keep names apart between two runs on one host and between
  // calls in flight. Process 1234, connection 0, slot 3 gives rl1234.0.3.c for CREATE.
  char buf[64];
  std::snprintf(buf, sizeof buf, "rl%d.%d.%d.%c", int(getpid()), s.lane, s.index, suffix);
  return buf;
}

// A sattr3 that sets the mode (when mode >= 0) and nothing else.
void encode_sattr3_mode(XdrWriter& w, int64_t mode) {
  // The flag itself is a word on the wire, so the structure is 6 words long without a mode and 7
  // with one.
  w.boolean(mode >= 0);
  if (mode >= 0) w.u32(uint32_t(mode));
  for (int i = 0; i < 5; ++i) w.u32(0);  // uid, gid, size, atime, mtime: not set
}

// CREATE UNCHECKED (with --mode's sattr3), MKDIR, REMOVE, RMDIR, RENAME
// (after the header), in the workload's directory.
void encode_tree_call(XdrWriter& w, const Target& t, Slot& s, uint32_t xid) {
  if (t.workload == Workload::Create || t.workload == Workload::Mkdir) {
    // Even phases make the name and odd ones remove it. The phase moves only on success, so a
    // REMOVE is not sent before its CREATE was confirmed, and the slot needs just one name.
    bool make = s.phase % 2 == 0;
    bool dir = t.workload == Workload::Mkdir;
    uint32_t proc = dir ? (make ? kNfs3Mkdir : kNfs3Rmdir) : (make ? kNfs3Create : kNfs3Remove);
    encode_call_header(w, xid, kProgNfs, 3, proc, t.cred);
    encode_fh3(w, t.where);
    w.string(slot_name(s, dir ? 'd' : 'c'));
    // The creation mode is an argument of CREATE alone; MKDIR goes straight from the name to the
    // attributes. REMOVE and RMDIR end after the name.
    if (make && !dir) w.u32(0);  // UNCHECKED
    if (make) encode_sattr3_mode(w, dir ? 0755 : t.mode);
  } else if (s.phase == 0) {
    encode_call_header(w, xid, kProgNfs, 3, kNfs3Create, t.cred);
    encode_fh3(w, t.where);
    w.string(slot_name(s, 'a'));
    w.u32(0);
    encode_sattr3_mode(w, -1);
  } else {
    // Phase 0 created the a name, so phase 1 renames a to b, phase 2 renames b to a, and so on.
    // Waiting for a successful reply before moving on ensures that the source name exists.
    bool forth = s.phase % 2 == 1;
    encode_call_header(w, xid, kProgNfs, 3, kNfs3Rename, t.cred);
    encode_fh3(w, t.where);
    w.string(slot_name(s, forth ? 'a' : 'b'));
    encode_fh3(w, t.where);
    w.string(slot_name(s, forth ? 'b' : 'a'));
  }
}

// Encodes the next call of a slot into buf; its length, or 0 if it did not fit.
size_t encode_next(Run& run, Slot& s, uint8_t* buf, size_t cap) {
  const Target& t = run.target;
  XdrWriter w(buf, cap);
  // A fresh xid per encoded call; a UDP retransmission resends the stored bytes and does not come
  // through here.
  s.xid = run.xids.next();
  if (t.workload == Workload::Null || t.workload == Workload::Idle) {
    encode_call_header(w, s.xid, t.prog, t.vers, 0, t.cred);
    return w.ok() ? w.size() : 0;
  }
  if (t.workload == Workload::Lock) {
    // NLM 4 LOCK and UNLOCK in turn; the owner is the connection.
    if (!s.lock_ready) {
      // The same ranges for the same owner in every run: a lock that an
      // earlier run left behind is then the owner's own.
      uint64_t nth = run.lane_offsets[size_t(s.lane)].fetch_add(1, std::memory_order_relaxed);
      // Ranges start 128 bytes apart and are 64 long, so neighbours do not touch. Connection 2
      // with nth 3 gets (8192 + 3) * 128 = 1048960. The factor 4096 exceeds the limit of 1024
      // calls in flight, which keeps connections apart. The lane counter is free for this use
      // because LOCK takes no file offsets.
      s.lock_offset = (uint64_t(s.lane) * 4096 + nth) * 128;
      s.lock_ready = true;
    }
    // Flipped when the call is encoded and not when it is answered, so LOCK and UNLOCK alternate
    // even after an error.
    s.locked = !s.locked;
    encode_call_header(w, s.xid, kProgNlm, 4, s.locked ? kNlmLock : kNlmUnlock, t.cred);
    uint32_t cookie = s.xid;
    w.opaque(&cookie, 4);
    if (s.locked) {
      // With blocking off, the server refuses a conflicting lock at once. That appears as a
      // non-zero NLM status instead of a later callback, which this program does not listen for.
      w.u32(0);  // block
      w.u32(1);  // exclusive
    }
    // The fields of the lock follow in protocol order: caller name, file handle, owner, svid,
    // offset and length. The owner and svid depend on the connection number alone, so all slots of
    // a connection act as one owner.
    std::string owner = "rpcload." + std::to_string(s.lane);
    w.string("rpcload");
    w.opaque(t.object.data, t.object.len);
    w.opaque(owner.data(), uint32_t(owner.size()));
    w.u32(uint32_t(s.lane + 1));  // svid
    w.u64(s.lock_offset);
    w.u64(64);
    if (s.locked) {
      w.u32(0);  // reclaim
      w.u32(1);  // state
    }
    return w.ok() ? w.size() : 0;
  }
  if (t.workload == Workload::Create || t.workload == Workload::Mkdir || t.workload == Workload::Rename) {
    encode_tree_call(w, t, s, s.xid);
    return w.ok() ? w.size() : 0;
  }
  // Every NFS workload starts with a handle: LOOKUP's directory is the root.
  encode_call_header(w, s.xid, kProgNfs, 3, nfs3_procedure(t.workload), t.cred);
  bool by_name = t.workload == Workload::Lookup || t.workload == Workload::LookupMiss;
  encode_fh3(w, by_name ? t.root : run.object_of(s.lane));
  switch (t.workload) {
    case Workload::Lookup:
    case Workload::LookupMiss: w.string(t.name); break;
    case Workload::Read:
    case Workload::Write:
      // An offset is consumed for each call encoded. It is not given back if the call fails, so
      // the sequence simply moves on.
      s.offset = run.take_offset(s.lane);
      w.u64(s.offset);
      w.u32(t.size);
      if (t.workload == Workload::Write) {
        w.u32(kStableUnstable);
        w.opaque(t.data.data(), t.data.size());
      }
      break;
    case Workload::Setattr:
      w.u32(1);  // mode
      // Alternating between two modes makes successive successful calls from a slot change the
      // attribute, so the server cannot treat them as having nothing to do.
      w.u32(s.phase % 2 ? 0640 : 0644);
      w.u32(0);  // uid, gid, size: not set
      w.u32(0);
      w.u32(0);
      w.u32(0);  // atime: not set
      w.u32(1);  // mtime: the server's time
      w.u32(0);  // no guard
      break;
    case Workload::Readdirplus:
      // Cookie 0 with a zero verifier starts a listing. Later calls must send back the verifier
      // that came with the cookie, or the server may reject the position.
      w.u64(s.cookie);
      w.fixed(s.cookieverf, 8);
      w.u32(t.size);  // dircount
      w.u32(t.size);  // maxcount
      break;
    default: break;
  }
  return w.ok() ? w.size() : 0;
}

// What one reply brought.
struct Outcome {
  std::string error;  // empty: the call succeeded
  uint64_t bytes = 0;
  uint64_t entries = 0;
  bool listing_done = false;
};

// Reads the results of a SUCCESS reply to slot s and moves the slot on
// (a READDIRPLUS listing continues from the last cookie).
Outcome check_results(const Target& t, Slot& s, XdrReader r, WorkerStats& st) {
  // The reader is taken by value, so parsing here does not disturb the caller. An empty error in
  // the result is what on_reply takes as success.
  Outcome out;
  if (t.workload == Workload::Null || t.workload == Workload::Idle) return out;
  if (t.workload == Workload::Lock) {
    r.skip_opaque(1024);  // cookie
    uint32_t nlm_status = r.u32();
    if (!r.ok())
      out.error = "short NLM reply";
    else if (nlm_status != 0)
      out.error = "NLM status " + std::to_string(nlm_status);
    return out;
  }
  uint32_t status = r.u32();
  if (t.workload == Workload::LookupMiss) {
    // The answer wanted is NOENT; the name turning up is an error.
    if (r.ok() && status != kNfs3ErrNoent)
      out.error = "LOOKUP of the missing name: NFS status " + std::to_string(status);
    return out;
  }
  if (r.ok() && status != 0) {
    out.error = "NFS status " + std::to_string(status);
    // The position may be what the server objected to, for example a stale cookie. Starting over
    // keeps the slot from repeating the same refused call until the end of the run.
    if (t.workload == Workload::Readdirplus) s.cookie = 0, std::memset(s.cookieverf, 0, 8);
    return out;
  }
  if (t.workload == Workload::Create || t.workload == Workload::Mkdir || t.workload == Workload::Rename ||
      t.workload == Workload::Setattr) {
    // The status is enough for these procedures; the attributes and handles after it are left
    // unread.
    ++s.phase;  // the next step of the slot's cycle
    return out;
  }
  switch (t.workload) {
    case Workload::Getattr: r.skip(kFattr3Size); break;
    case Workload::Lookup: {
      FileHandle3 fh;
      decode_fh3(r, &fh);
      break;
    }
    case Workload::Read: {
      skip_post_op_attr(r);
      uint32_t count = r.u32();
      bool eof = r.boolean();
      const uint8_t* data;
      uint32_t len;
      if (r.opaque(&data, &len, t.size) && len != count) out.error = "READ count and data length differ";
      // Fewer bytes than asked for are accepted only together with end of file, since otherwise
      // the call would have moved less data than the run assumes.
      if (r.ok() && count < t.size && !eof) out.error = "short READ without eof";
      out.bytes = count;
      break;
    }
    case Workload::Write: {
      skip_wcc_data(r);
      uint32_t count = r.u32();
      r.u32();  // committed
      if (r.ok() && r.remaining() >= 8) {
        // The worker's first verifier is kept, and main compares it with the one returned by
        // COMMIT. A server that lost unstable data in a restart answers with a different verifier.
        if (!st.have_verf) std::memcpy(st.verf, r.here(), 8), st.have_verf = true;
        r.skip(8);
      }
      if (r.ok() && count != t.size) out.error = "short WRITE (" + std::to_string(count) + " bytes)";
      out.bytes = count;
      break;
    }
    case Workload::Readdirplus: {
      skip_post_op_attr(r);
      if (r.remaining() >= 8) std::memcpy(s.cookieverf, r.here(), 8);
      r.skip(8);
      uint64_t last_cookie = s.cookie;
      // A boolean precedes each entry and a false one ends the list, after which comes the eof
      // flag read below. An entry is counted only once it has been read completely.
      while (r.ok() && r.boolean()) {
        r.u64();              // fileid
        r.skip_opaque(4096);  // name
        last_cookie = r.u64();
        skip_post_op_attr(r);
        if (r.boolean()) r.skip_opaque(64);  // handle
        if (r.ok()) ++out.entries;
      }
      bool eof = r.boolean();
      // A truncated reply leaves s.cookie where it was, so the slot asks again from the same
      // place, and the error is set after the switch.
      if (!r.ok()) break;
      if (eof) {
        s.cookie = 0;
        std::memset(s.cookieverf, 0, 8);
        out.listing_done = true;
      } else if (out.entries == 0) {
        // Without a new cookie the next call would ask for the same position again and could go on
        // that way forever. It is counted as an error and the listing starts over.
        out.error = "READDIRPLUS returned no entry and no eof";
        s.cookie = 0;
        std::memset(s.cookieverf, 0, 8);
      } else {
        s.cookie = last_cookie;
      }
      break;
    }
    default: break;
  }
  // A more specific message set above is kept; this one covers replies that ended early without
  // another complaint.
  if (!r.ok() && out.error.empty()) out.error = "truncated results";
  return out;
}

// Accounts one reply (whole RPC message) to the call in flight with its xid.
void on_reply(Run& run, std::vector<Slot>& slots, int& busy, const uint8_t* msg, size_t len, int64_t now,
              WorkerStats& st) {
  ReplyHeader h;
  if (!parse_reply(msg, len, &h)) {
    // Without a header no xid is known, so no slot can be released. Over UDP the call is sent
    // again on its timeout, and over TCP it stays in flight.
    st.error("malformed reply");
    return;
  }
  Slot* s = nullptr;
  for (Slot& c : slots) {
    // An idle slot still holds its last xid, so busy must be tested too. Otherwise a duplicate of
    // an answered reply would be accounted twice and take busy below the real number of calls in
    // flight.
    if (c.busy && c.xid == h.xid) {
      s = &c;
      break;
    }
  }
  if (!s) {
    ++st.strays;
    return;
  }
  s->busy = false;
  --busy;
  Outcome out;
  if (!h.success()) {
    out.error = describe_reply(h);
  } else {
    out = check_results(run.target, *s, XdrReader(msg + h.results_offset, len - h.results_offset), st);
  }
  if (!out.error.empty()) {
    // Returns before the warm-up test, so errors count from the first call on, and a failed call
    // adds neither to calls nor to the latencies.
    st.error(out.error);
    return;
  }
  // Listings finished during the warm-up count toward --passes, unlike st.listings below, which
  // covers measured calls.
  s->passes += out.listing_done;
  if (!s->counted) return;
  ++st.calls;
  st.bytes += out.bytes;
  st.entries += out.entries;
  st.listings += out.listing_done;
  st.latency.add(uint64_t(now - s->sent));
  st.last_done = now;
}

int poll_timeout_ms(const Run& run, int64_t now, int64_t wake) {
  // Before the end of the run the wait is cut short at stop_at; afterwards wake alone decides.
  // Rounding up turns 2.5 ms into 3, and the clamp turns a moment already past into 0 and limits
  // the wait to 100 ms.
  int64_t until = std::min(wake, run.stop_at > now ? run.stop_at : wake);
  int64_t ms = (until - now) / 1'000'000 + 1;
  return int(std::clamp<int64_t>(ms, 0, 100));
}

// One TCP connection: up to M calls pipelined on the stream.
void run_tcp(Run& run, int fd, int lane, WorkerStats& st) {
  // Room for the payload of a WRITE plus the header, credential, handle and other arguments. A
  // call that still does not fit makes encode_next return 0.
  const size_t max_call = run.target.size + 1024;
  std::vector<Slot> slots(size_t(run.opt.inflight));
  for (size_t i = 0; i < slots.size(); ++i) slots[i].lane = lane, slots[i].index = int(i);
  // Holds encoded records not yet taken by the kernel, with out_done marking how far sending has
  // got. A record may be half sent when the loop comes round, so new calls are appended behind it.
  std::vector<uint8_t> out;
  size_t out_done = 0;
  std::vector<uint8_t> in(std::max<size_t>(256 << 10, 4 * max_call));
  size_t in_len = 0;
  std::vector<uint8_t> record;  // a reply in several fragments
  int busy = 0;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  for (;;) {
    int64_t now = now_ns();
    bool passes_done = run.opt.passes != 0;
    for (Slot& s : slots) {
      if (run.opt.passes && s.passes < run.opt.passes) passes_done = false;
      // may_issue stands last because it uses up one call of the --calls budget; a busy slot, or
      // one that has finished its passes, must not reach it.
      if (s.busy || (run.opt.passes && s.passes >= run.opt.passes) || !run.may_issue(now)) continue;
      size_t at = out.size();
      // Space for the longest possible call is added first and trimmed once the real length is
      // known. The address is computed afresh for each call, as resizing may move the buffer.
      out.resize(at + 4 + max_call);
      size_t len = encode_next(run, s, out.data() + at + 4, max_call);
      if (len == 0) {
        out.resize(at);
        st.error("call does not fit");
        continue;
      }
      put_be32(out.data() + at, kLastFragment | uint32_t(len));
      out.resize(at + 4 + len);
      s.busy = true;
      s.sent = now;
      s.counted = now >= run.measure_from;
      ++busy;
    }
    while (out_done < out.size()) {
      ssize_t n = send(fd, out.data() + out_done, out.size() - out_done, MSG_NOSIGNAL);
      // A full socket buffer ends the loop with data left over; poll then also waits for POLLOUT
      // and sending resumes on the next turn.
      if (n <= 0) break;
      out_done += size_t(n);
    }
    if (out_done == out.size()) out.clear(), out_done = 0;
    // Each normal way out requires busy to be 0, so calls in flight are still answered after the
    // time, the call budget or the passes are used up.
    if (busy == 0 && now >= run.stop_at) break;
    if (busy == 0 && run.opt.max_calls && run.issued.load() >= run.opt.max_calls) break;
    if (busy == 0 && passes_done) break;
    // Bounds the wait for a server that has stopped answering. Whatever is still in flight after
    // the grace period is counted as one error per call.
    if (now > run.stop_at + kTcpDrainNs) {
      for (int i = 0; i < busy; ++i) st.error("no reply within 10 s of the end");
      break;
    }
    // POLLOUT is requested only with data waiting. An idle socket is nearly always writable, so
    // asking without need would make poll return at once and the loop spin.
    pollfd p{fd, short(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
    poll(&p, 1, poll_timeout_ms(run, now, now + 100'000'000));

    bool closed = false;
    for (;;) {
      // Reading goes on until the socket is empty, so the buffer may fill within one turn. It is
      // doubled because recv with a length of 0 would return 0 and look like a closed connection.
      if (in_len == in.size()) in.resize(in.size() * 2);
      ssize_t n = recv(fd, in.data() + in_len, in.size() - in_len, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        closed = true;
        break;
      }
      if (n < 0) break;
      in_len += size_t(n);
    }
    // Read once for the whole batch, so replies received together get the same completion time,
    // and the time spent parsing earlier ones is not added to the later ones.
    now = now_ns();
    size_t pos = 0;
    bool bad = false;
    while (in_len - pos >= 4) {
      uint32_t mark = get_be32(in.data() + pos);
      size_t frag = mark & ~kLastFragment;
      // Includes what earlier fragments have collected in record, so a long chain of small
      // fragments meets the same limit as one large fragment.
      if (frag + record.size() > kMaxRecord) {
        bad = true;
        break;
      }
      // The fragment is not complete yet. The buffer is enlarged to hold it with its mark, pos
      // stays in front of the mark, and parsing resumes there after more data has arrived.
      if (in_len - pos - 4 < frag) {
        if (4 + frag > in.size()) in.resize(4 + frag);
        break;
      }
      const uint8_t* data = in.data() + pos + 4;
      // The usual reply in a single fragment is parsed in place without a copy. Fragments are
      // gathered in record otherwise, which is cleared after the last one so that the next reply
      // starts empty.
      if ((mark & kLastFragment) && record.empty()) {
        on_reply(run, slots, busy, data, frag, now, st);
      } else {
        record.insert(record.end(), data, data + frag);
        if (mark & kLastFragment) {
          on_reply(run, slots, busy, record.data(), record.size(), now, st);
          record.clear();
        }
      }
      pos += 4 + frag;
    }
    // Moves the unparsed tail to the front, where the next recv appends to it. With 1000 bytes
    // read and 960 parsed, 40 bytes move and in_len becomes 40.
    if (pos) std::memmove(in.data(), in.data() + pos, in_len - pos), in_len -= pos;
    if (bad) {
      // After refusing a record the position of the next mark in the stream is lost, so the
      // connection is given up as if it had been closed.
      st.error("reply record longer than " + std::to_string(kMaxRecord) + " bytes");
      closed = true;
    }
    if (closed) {
      // One error for each unanswered call. A connection that closes with nothing in flight counts
      // as an error only before stop_at, because after that it has nothing left to do.
      for (int i = 0; i < busy; ++i) st.error("connection closed by server with calls in flight");
      if (busy == 0 && now < run.stop_at) st.error("connection closed by server");
      break;
    }
  }
}

// One UDP socket: up to M calls outstanding, matched by xid, sent again
// after --timeout-ms, given up after --retries retransmissions.
void run_udp(Run& run, int fd, int lane, WorkerStats& st) {
  const size_t max_call = run.target.size + 1024;
  const int64_t timeout = int64_t(run.opt.timeout_ms) * 1'000'000;
  std::vector<Slot> slots(size_t(run.opt.inflight));
  for (size_t i = 0; i < slots.size(); ++i) slots[i].lane = lane, slots[i].index = int(i);
  // A slot has a buffer of its own, because a call must stay unchanged until it is answered in
  // case it has to be sent again.
  for (Slot& s : slots) s.call.resize(max_call);
  std::vector<uint8_t> in(kUdpReceive);
  int busy = 0;

  for (;;) {
    int64_t now = now_ns();
    for (Slot& s : slots) {
      if (s.busy || !run.may_issue(now)) continue;
      s.call_len = encode_next(run, s, s.call.data(), s.call.size());
      if (s.call_len == 0) {
        st.error("call does not fit");
        continue;
      }
      send(fd, s.call.data(), s.call_len, 0);  // a lost call is sent again below
      s.busy = true;
      s.sent = now;
      s.counted = now >= run.measure_from;
      s.tries = 1;
      s.deadline = now + timeout;
      ++busy;
    }
    if (busy == 0 && (now >= run.stop_at || (run.opt.max_calls && run.issued.load() >= run.opt.max_calls))) break;
    int64_t wake = now + 100'000'000;
    // Finds the earliest deadline in flight, so that poll returns in time to retransmit even if no
    // datagram arrives.
    for (const Slot& s : slots) {
      if (s.busy) wake = std::min(wake, s.deadline);
    }
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, poll_timeout_ms(run, now, wake));
    for (;;) {
      ssize_t n = recv(fd, in.data(), in.size(), MSG_DONTWAIT);
      // The error belongs to an earlier send that the host rejected. Receiving it also clears it,
      // so reading can go on to datagrams queued behind it.
      if (n < 0 && errno == ECONNREFUSED) continue;  // nobody listens yet: retransmits decide
      if (n < 0) break;
      on_reply(run, slots, busy, in.data(), size_t(n), now_ns(), st);
    }
    now = now_ns();
    for (Slot& s : slots) {
      if (!s.busy || s.deadline > now) continue;
      // tries counts the first transmission too. With 8 retries the slot is sent 9 times and given
      // up when the ninth wait runs out; the message then reports 9 tries. A reply that comes
      // later still finds no busy slot and is counted as a stray.
      if (s.tries > run.opt.retries) {
        s.busy = false;
        --busy;
        st.error("no reply after " + std::to_string(s.tries) + " tries");
        if (run.target.workload == Workload::Readdirplus) s.cookie = 0, std::memset(s.cookieverf, 0, 8);
        continue;
      }
      // The stored bytes keep their xid, so an answer to either copy completes the call. Only the
      // deadline is renewed, and sent stays as it was.
      send(fd, s.call.data(), s.call_len, 0);
      ++s.tries;
      ++st.retransmits;
      s.deadline = now + timeout;
    }
  }
}

// utime + stime of a process in microseconds, from /proc/PID/stat; -1 if unknown.
int64_t process_cpu_us(int pid) {
  if (pid <= 0) return -1;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = std::fopen(path, "r");
  if (!f) return -1;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The last closing parenthesis is searched for, since the name may itself contain parentheses.
  // Counting fields from there is independent of what the process is called.
  const char* p = std::strrchr(buf, ')');  // the command name may hold spaces
  if (!p) return -1;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name: state(3) ... utime(14) stime(15).
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return -1;
  // The kernel reports clock ticks; at 100 ticks per second, 250 ticks are 2500000 microseconds.
  return int64_t((utime + stime) * 1'000'000ull / uint64_t(sysconf(_SC_CLK_TCK)));
}

// The idle workload: N connections, one NULL call each, then held open.
int run_idle(const Options& o, XidSource& xids, const Target& t) {
  // SyncClient cannot be copied or moved, so the vector holds pointers. The connections stay open
  // for as long as the vector lives, that is until this function returns.
  std::vector<std::unique_ptr<SyncClient>> held;
  for (int i = 0; i < o.conns; ++i) {
    auto c = std::make_unique<SyncClient>(xids, o.timeout_ms, o.retries);
    std::string err;
    if (!c->open(o.host, o.tcp, t.port, &err) || !c->call(t.prog, t.vers, 0, t.cred, nullptr, &err)) {
      std::fprintf(stderr, "rpcload: connection %d: %s\n", i + 1, err.c_str());
      return 1;
    }
    held.push_back(std::move(c));
  }
  // Printed after the last connection has been answered and flushed at once, so a script reading
  // the output can begin its own measurements on this line.
  std::printf("READY %d %s connections open\n", o.conns, o.tcp ? "tcp" : "udp");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  std::printf("RESULT workload=idle proto=%s conns=%d seconds=%.3f\n", o.tcp ? "tcp" : "udp", o.conns, o.seconds);
  return 0;
}

void print_report(const Options& o, const WorkerStats& total, double elapsed, int64_t server_cpu_us) {
  // A run whose elapsed time is zero reports rates of 0 instead of dividing by it.
  double calls_per_s = elapsed > 0 ? double(total.calls) / elapsed : 0;
  double mib_per_s = elapsed > 0 ? double(total.bytes) / double(1 << 20) / elapsed : 0;
  double entries_per_s = elapsed > 0 ? double(total.entries) / elapsed : 0;
  auto us = [&](double p) { return double(total.latency.percentile(p)) / 1000.0; };
  double max_us = double(total.latency.max()) / 1000.0;
  const char* proto = o.tcp ? "tcp" : "udp";

  std::printf("%s over %s to %s, %d x %d in flight, %.3f s measured\n", o.workload_name.c_str(), proto, o.host.c_str(),
              o.conns, o.inflight, elapsed);
  std::printf("  calls        %12" PRIu64 "  %12.1f calls/s\n", total.calls, calls_per_s);
  if (o.workload == Workload::Read || o.workload == Workload::Write)
    std::printf("  data         %12.1f MiB  %8.1f MiB/s\n", double(total.bytes) / double(1 << 20), mib_per_s);
  if (o.workload == Workload::Readdirplus)
    std::printf("  entries      %12" PRIu64 "  %12.1f entries/s (%" PRIu64 " whole listings)\n", total.entries,
                entries_per_s, total.listings);
  std::printf("  latency us   p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n", us(0.50), us(0.90), us(0.99), max_us);
  std::printf("  errors %" PRIu64 "  retransmits %" PRIu64 "  stray replies %" PRIu64 "\n", total.errors,
              total.retransmits, total.strays);
  // Stays -1 when the server's CPU time is unknown or no call was counted. The RESULT line then
  // prints -1.0, so its set of fields is the same in every run.
  double cpu_per_call = -1;
  if (server_cpu_us >= 0 && total.calls) {
    cpu_per_call = double(server_cpu_us) / double(total.calls);
    std::printf("  server CPU   %.1f us per call\n", cpu_per_call);
  }
  if (!total.first_error.empty()) std::printf("  first error: %s\n", total.first_error.c_str());
  // Scripts read this line as name=value pairs, so names and units are an interface. pairs_per_s
  // is half the call rate for any workload, and is meaningful where two calls make one cycle, such
  // as create and remove.
  std::printf("RESULT workload=%s proto=%s conns=%d inflight=%d seconds=%.3f calls=%" PRIu64
              " calls_per_s=%.1f mib_per_s=%.2f entries_per_s=%.1f errors=%" PRIu64 " retransmits=%" PRIu64
              " p50_us=%.1f p90_us=%.1f p99_us=%.1f max_us=%.1f server_cpu_us_per_call=%.1f pairs_per_s=%.1f\n",
              o.workload_name.c_str(), proto, o.conns, o.inflight, elapsed, total.calls, calls_per_s, mib_per_s,
              entries_per_s, total.errors, total.retransmits, us(0.50), us(0.90), us(0.99), max_us, cpu_per_call,
              calls_per_s / 2);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, &o)) return 1;
  // Line buffering makes the output appear as it is produced even when it goes to a pipe or a
  // file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  XidSource xids;
  Target t;
  std::string err;
  if (!setup(o, xids, &t, &err)) {
    std::fprintf(stderr, "rpcload: %s\n", err.c_str());
    return 1;
  }
  if (o.workload == Workload::Idle) return run_idle(o, xids, t);

  // All connections are opened one after another before the clock starts, so connecting is not
  // part of the measured time and a failure ends the run before any load is sent.
  std::vector<int> fds;
  for (int i = 0; i < o.conns; ++i) {
    int fd = open_socket(o.host, o.tcp, t.port, &err);
    if (fd < 0) {
      std::fprintf(stderr, "rpcload: connection %d: %s\n", i + 1, err.c_str());
      for (int f : fds) close(f);
      return 1;
    }
    fds.push_back(fd);
  }
  // Connected in advance as well, so that the COMMIT at the end, whose time is measured, does not
  // include a connect. Other workloads leave it unopened.
  SyncClient committer(xids, o.timeout_ms, o.retries);
  if (o.workload == Workload::Write && !committer.open(o.host, o.tcp, t.port, &err)) {
    std::fprintf(stderr, "rpcload: %s\n", err.c_str());
    return 1;
  }

  Run run(o, t, xids);
  int64_t start = now_ns();
  run.measure_from = start + int64_t(o.warmup * 1e9);
  run.stop_at = run.measure_from + int64_t(o.seconds * 1e9);
  // Sized in full before the threads start. They hold references to the elements, so the vector
  // must not grow afterwards.
  std::vector<WorkerStats> stats(fds.size());
  std::vector<std::thread> threads;
  int64_t cpu_before = -1;
  // A separate thread takes the sample so that no worker is held up at the moment measuring
  // begins. cpu_before is read only after this thread has been joined, which makes the plain
  // variable sufficient.
  std::thread cpu_probe([&] {  // samples the server's CPU time when measuring starts
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<int64_t>(run.measure_from - now_ns(), 0)));
    cpu_before = process_cpu_us(o.server_pid);
  });
  for (size_t i = 0; i < fds.size(); ++i) {
    threads.emplace_back([&, i] {
      if (o.tcp)
        run_tcp(run, fds[i], int(i), stats[i]);
      else
        run_udp(run, fds[i], int(i), stats[i]);
    });
  }
  for (auto& th : threads) th.join();
  cpu_probe.join();
  for (int f : fds) close(f);

  WorkerStats total;
  // The measured interval ends with the latest counted reply and not at stop_at, so calls answered
  // after the stop are matched by the time they took.
  int64_t end = run.measure_from;
  for (const WorkerStats& s : stats) {
    total.calls += s.calls;
    total.errors += s.errors;
    total.retransmits += s.retransmits;
    total.strays += s.strays;
    total.bytes += s.bytes;
    total.entries += s.entries;
    total.listings += s.listings;
    total.latency.merge(s.latency);
    end = std::max(end, s.last_done);
    if (total.first_error.empty()) total.first_error = s.first_error;
  }
  if (o.workload == Workload::Write && total.calls) {
    Nfs3Setup nfs(committer, t.cred);
    uint8_t verf[8] = {};
    bool committed = true;
    // Every file written is committed, one after the other.
    size_t n = t.objects.empty() ? 1 : std::min(t.objects.size(), fds.size());
    // Only files that some connection wrote to are committed: with 4 files and 2 connections n is
    // 2, and object_of maps 0 and 1 to those files. The loop stops at the first failure.
    for (size_t i = 0; i < n && committed; ++i) {
      if (nfs.commit(run.object_of(int(i)), verf, &err) != 0) {
        total.error(err);
        committed = false;
      }
    }
    if (committed) {
      // Moves the end of the measurement past the COMMIT, so the reported rate includes the cost
      // of bringing the data to stable storage.
      end = now_ns();
      for (const WorkerStats& s : stats) {
        // A changed verifier tells that the server may have lost writes it had acknowledged
        // before. It adds one error for each worker whose first verifier differs.
        if (s.have_verf && std::memcmp(s.verf, verf, 8) != 0) total.error("write verifier changed before COMMIT");
      }
    }
  }
  // Without a counted call there is no last reply to measure to, so the requested time is reported
  // instead.
  double elapsed = total.calls ? double(end - run.measure_from) / 1e9 : o.seconds;
  int64_t cpu_after = process_cpu_us(o.server_pid);
  // Both samples must have succeeded, otherwise -1 marks the value as unknown. The second one is
  // taken after the COMMIT, so a WRITE run includes the server's work for it.
  int64_t server_cpu = cpu_before >= 0 && cpu_after >= 0 ? cpu_after - cpu_before : -1;
  print_report(o, total, elapsed, server_cpu);
  // Exit status 2 marks a run that took place but had errors or completed nothing; 1 is used above
  // for bad options and failed set-up, and 0 means no error was counted.
  if (total.calls == 0) {
    std::fprintf(stderr, "rpcload: no call completed%s%s\n", total.first_error.empty() ? "" : ": ",
                 total.first_error.c_str());
    return 2;
  }
  return total.errors ? 2 : 0;
}

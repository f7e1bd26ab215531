// A PCNFSD client over UDP, for the end-to-end tests and the benchmarks.
//
//   pcnfsd_call [--host H] [--port N] [--machine NAME] [--uid N] COMMAND ARGS...
//
// Calls carry an AUTH_UNIX credential from NAME (default pcclient) with uid
// N (default 0) and gid 0.
//
// Commands (version 2 unless said; each prints one line of the answer, or
// "error: ..." and exits 1 when no well-formed reply came):
//   auth USER PASSWORD             status uid gid extra-gids... home=DIR
//   auth1 USER PASSWORD            (version 1) status uid gid
//   pr_init PRINTER                status spool-directory
//   pr_start PRINTER FILE          status
//   pr_start1 PRINTER FILE         (version 1) status
//   pr_list                        the printer names, one per line
//   pr_queue PRINTER USER MINE     status just_yours length shown, then a line
//                                  "job POSITION ID SIZE USER FILE" per job
//   pr_status PRINTER              status available printing length needs "text"
//   auth-flood RATE SECONDS        sends RATE failing AUTH calls a second for
//                                  SECONDS seconds (one socket per call, no
//                                  retransmission), then prints
//                                  "RESULT auth_sent=N answered=M"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/rpc_wire.h"

namespace {

using rpcwire::XdrReader;
using rpcwire::XdrWriter;

// Turns one command line into an RPC call and prints the decoded answer. `main` reads the options
// into a `Target`, and the branch for the command packs its arguments with `args_of` and hands
// them to `call`. That function sends and resends until a matching reply arrives and gives back
// only the result bytes. The branch then decodes these with an `XdrReader` in exactly the order
// they were encoded, since XDR carries no field names or types. `auth_flood` goes round `call`
// because it must keep many calls outstanding at once.
constexpr uint32_t kProgPcnfsd = 150001;

struct Target {
  std::string host = "127.0.0.1";
  int port = 2049;
  std::string machine = "pcclient";
  uint32_t uid = 0;
};

// XORs each byte with 0x5B, the form in which user names and passwords travel in the
// authentication calls: "a" (0x61) becomes ":" (0x3A). Applying it twice gives back the input, and
// the length does not change.
std::string scrambled(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(c ^ 0x5B);
  return out;
}

// Makes an unconnected UDP socket and fills `*to` for the caller's `sendto`. The host must be a
// dotted IPv4 address, as `inet_pton` looks up no names. Returns -1 on failure with nothing left
// open; otherwise the caller owns the descriptor.
int open_socket(const Target& t, sockaddr_in* to) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  *to = sockaddr_in{};
  to->sin_family = AF_INET;
  to->sin_port = htons(static_cast<uint16_t>(t.port));
  if (inet_pton(AF_INET, t.host.c_str(), &to->sin_addr) != 1) {
    close(fd);
    return -1;
  }
  return fd;
}

// One call with up to three tries of 3 s; the reply's results, or false.
bool call(const Target& t, uint32_t vers, uint32_t proc, const std::vector<uint8_t>& args, std::vector<uint8_t>* out,
          int tries = 3, int wait_ms = 3000) {
  static uint32_t xid = static_cast<uint32_t>(getpid()) << 16;
  uint8_t buf[9000];
  XdrWriter w(buf, sizeof buf);
  rpcwire::Credential cred;
  cred.flavor = rpcwire::kAuthUnix;
  cred.machine = t.machine;
  cred.uid = t.uid;
  uint32_t my_xid = ++xid;
  rpcwire::encode_call_header(w, my_xid, kProgPcnfsd, vers, proc, cred);
  w.fixed(args.data(), args.size());
  if (!w.ok()) return false;
  sockaddr_in to;
  int fd = open_socket(t, &to);
  if (fd < 0) return false;
  bool got = false;
  for (int i = 0; i < tries && !got; ++i) {
    sendto(fd, buf, w.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    while (!got && poll(&p, 1, wait_ms) == 1) {
      uint8_t in[9000];
      ssize_t n = recv(fd, in, sizeof in, 0);
      rpcwire::ReplyHeader h;
      if (n <= 0 || !rpcwire::parse_reply(in, static_cast<size_t>(n), &h) || h.xid != my_xid) continue;
      if (!h.success()) {
        std::fprintf(stderr, "error: %s\n", rpcwire::describe_reply(h).c_str());
        close(fd);
        return false;
      }
      out->assign(in + h.results_offset, in + n);
      got = true;
    }
  }
  close(fd);
  return got;
}

// Encodes all strings first and then the integers of `tail`, so it fits only argument lists in
// that order. The buffer is cut to the bytes written.
std::vector<uint8_t> args_of(const std::vector<std::string>& strings, const std::vector<uint32_t>& tail = {}) {
  std::vector<uint8_t> b(4096);
  XdrWriter w(b.data(), b.size());
  for (const std::string& s : strings) w.string(s);
  for (uint32_t v : tail) w.u32(v);
  b.resize(w.size());
  return b;
}

// Reads one string and copies it out of the reply. A string that is truncated or longer than 4096
// bytes gives "" and leaves the reader not ok, so later reads yield zeros.
std::string text(XdrReader& r) {
  const uint8_t* p;
  uint32_t n;
  if (!r.opaque(&p, &n, 4096)) return "";
  return std::string(reinterpret_cast<const char*>(p), n);
}

int usage() {
  std::fprintf(stderr, "usage: pcnfsd_call [--host H] [--port N] [--machine NAME] [--uid N] COMMAND ARGS...\n");
  return 2;
}

int auth_flood(const Target& t, double rate, double seconds) {
  // Calls go out on a fixed schedule; answers are collected on the side
  // until a grace period after the last call.
  const auto start = std::chrono::steady_clock::now();
  // A rate of 200 for 5 seconds makes 1000 calls; call 50 is due 0.25 s after the start.
  const int total = static_cast<int>(rate * seconds);
  std::vector<int> fds;
  std::vector<uint8_t> args = args_of({"pc", scrambled("nosuchuser"), scrambled("wrong"), ""});
  int answered = 0;
  // Waits up to `timeout_ms` for answers, then counts and closes the sockets that have one and
  // keeps the others in `fds`. Having a socket per call means the reply needs no xid matching.
  auto collect = [&](int timeout_ms) {
    std::vector<pollfd> ps;
    for (int fd : fds) ps.push_back({fd, POLLIN, 0});
    if (ps.empty() || poll(ps.data(), ps.size(), timeout_ms) <= 0) return;
    std::vector<int> left;
    for (size_t i = 0; i < ps.size(); ++i) {
      if (ps[i].revents & POLLIN) {
        uint8_t in[512];
        if (recv(ps[i].fd, in, sizeof in, 0) > 0) ++answered;
        close(ps[i].fd);
      } else {
        left.push_back(ps[i].fd);
      }
    }
    fds = left;
  };
  for (int i = 0; i < total; ++i) {
    auto due = start +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(i / rate));
    while (std::chrono::steady_clock::now() < due) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
      // Waiting for the next due time is spent collecting, which also frees descriptors during the
      // run. The minimum of 1 ms stands in for a remainder that rounds down to 0.
      collect(static_cast<int>(std::max<int64_t>(1, left.count())));
    }
    uint8_t buf[512];
    XdrWriter w(buf, sizeof buf);
    rpcwire::Credential cred;
    cred.flavor = rpcwire::kAuthUnix;
    cred.machine = t.machine;
    rpcwire::encode_call_header(w, 0x70000000u + static_cast<uint32_t>(i), kProgPcnfsd, 2, 13, cred);
    w.fixed(args.data(), args.size());
    sockaddr_in to;
    int fd = open_socket(t, &to);
    if (fd < 0) continue;
    sendto(fd, buf, w.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    fds.push_back(fd);
  }
  // Waits at most 10 s for stragglers and ends sooner once each socket has been answered.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fds.empty() && std::chrono::steady_clock::now() < end) collect(100);
  for (int fd : fds) close(fd);
  std::printf("RESULT auth_sent=%d answered=%d\n", total, answered);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Target t;
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-' && argv[i][1] == '-'; i += 2) {
    std::string o = argv[i];
    if (o == "--host")
      t.host = argv[i + 1];
    else if (o == "--port")
      t.port = std::atoi(argv[i + 1]);
    else if (o == "--machine")
      t.machine = argv[i + 1];
    else if (o == "--uid")
      t.uid = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    else
      return usage();
  }
  if (i >= argc) return usage();
  std::string cmd = argv[i++];
  std::vector<std::string> a(argv + i, argv + argc);
  std::vector<uint8_t> res;
  auto need = [&](size_t n) { return a.size() == n; };
  auto fail = [] {
    std::fprintf(stderr, "error: no answer\n");
    return 1;
  };

  if (cmd == "auth-flood" && need(2)) return auth_flood(t, std::atof(a[0].c_str()), std::atof(a[1].c_str()));
  if ((cmd == "auth" || cmd == "auth1") && need(2)) {
    bool v1 = cmd == "auth1";
    std::vector<uint8_t> args =
        v1 ? args_of({scrambled(a[0]), scrambled(a[1])}) : args_of({"pc", scrambled(a[0]), scrambled(a[1]), ""});
    if (!call(t, v1 ? 1 : 2, v1 ? 1 : 13, args, &res)) return fail();
    XdrReader r(res.data(), res.size());
    uint32_t st = r.u32();
    if (st != 0) {
      std::printf("%u\n", st);
      return 0;
    }
    uint32_t uid = r.u32(), gid = r.u32();
    std::printf("%u %u %u", st, uid, gid);
    if (!v1) {
      uint32_t n = r.u32();
      for (uint32_t k = 0; k < n && k < 32; ++k) std::printf(" %u", r.u32());
      std::printf(" home=%s", text(r).c_str());
    }
    std::printf("\n");
    return 0;
  }
  if (cmd == "pr_init" && need(1)) {
    if (!call(t, 2, 2, args_of({t.machine, a[0], ""}), &res)) return fail();
    XdrReader r(res.data(), res.size());
    uint32_t st = r.u32();
    std::printf("%u %s\n", st, text(r).c_str());
    return 0;
  }
  if ((cmd == "pr_start" || cmd == "pr_start1") && need(2)) {
    bool v1 = cmd == "pr_start1";
    std::vector<uint8_t> args =
        v1 ? args_of({t.machine, a[0], "user", a[1], ""}) : args_of({t.machine, a[0], "user", a[1], "", "1", ""});
    if (!call(t, v1 ? 1 : 2, 3, args, &res)) return fail();
    XdrReader r(res.data(), res.size());
    std::printf("%u\n", r.u32());
    return 0;
  }
  if (cmd == "pr_list" && need(0)) {
    if (!call(t, 2, 4, {}, &res)) return fail();
    XdrReader r(res.data(), res.size());
    text(r);
    while (r.ok() && r.u32() == 1) {
      std::string name = text(r);
      text(r);
      text(r);
      text(r);
      std::printf("%s\n", name.c_str());
    }
    return 0;
  }
  if (cmd == "pr_queue" && need(3)) {
    if (!call(t, 2, 5, args_of({a[0], t.machine, a[1]}, {static_cast<uint32_t>(std::atoi(a[2].c_str())), 0}), &res))
      return fail();
    XdrReader r(res.data(), res.size());
    uint32_t st = r.u32();
    std::string comment = text(r);
    uint32_t yours = r.u32(), len = r.u32(), shown = r.u32();
    std::printf("%u %u %u %u\n", st, yours, len, shown);
    while (r.ok() && r.u32() == 1) {
      uint32_t pos = r.u32();
      std::string id = text(r), size = text(r), status = text(r), sys = text(r), user = text(r), file = text(r);
      text(r);
      std::printf("job %u %s %s %s %s\n", pos, id.c_str(), size.c_str(), user.c_str(), file.c_str());
    }
    return 0;
  }
  if (cmd == "pr_status" && need(1)) {
    if (!call(t, 2, 6, args_of({a[0], ""}), &res)) return fail();
    XdrReader r(res.data(), res.size());
    uint32_t st = r.u32(), avail = r.u32(), printing = r.u32(), len = r.u32(), needs = r.u32();
    std::string status = text(r), comment = text(r);
    std::printf("%u %u %u %u %u \"%s\" \"%s\"\n", st, avail, printing, len, needs, status.c_str(), comment.c_str());
    return 0;
  }
  return usage();
}

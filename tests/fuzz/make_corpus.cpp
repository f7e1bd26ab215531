// Writes the fuzzer's seed corpus: real calls of every program and version
// (NFS 2 and 3, MOUNT 1 and 3, NLM 1, 3 and 4, NSM 1, PCNFSD 1 and 2), one
// file each, the first byte choosing the transport as fuzz_dispatch reads
// it. The handles in them are the export's and its files', asked of a
// server built as the fuzzer builds its own (tests/fuzz/fuzz_server.h).
//   fuzz_corpus <directory>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "rpc/rpc_server.h"
#include "tests/fuzz/fuzz_server.h"
#include "tests/support/rpc_client.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testrpc::get32;
using testrpc::put32;

// Starts a live server and asks it over RPC for the handles of the export, its file and its
// directory, then lays down one file per seed call with those handles built into the arguments.
// Args appends XDR pieces in call order, and Corpus wraps the finished arguments in a call and
// saves it behind a transport byte. The seeds are only written, never sent, so a REMOVE and a
// RENAME can both name other.txt. At the end a second server must accept the same handles,
// otherwise the run fails.
constexpr uint32_t NFS = 100003, MOUNT = 100005, NLM = 100021, NSM = 100024, PCNFSD = 150001;
// The account that fuzz_server.h maps to the owner of the files. Calls with other ids would be
// refused before they reach the operations.
constexpr uint32_t UID = 1000, GID = 100;

// XDR pieces of the arguments.
struct Args {
  // Stays a multiple of four bytes long as long as each piece does, and the padding in opaque
  // relies on that.
  Bytes b;
  Args& u32(uint32_t v) {
    put32(b, v);
    return *this;
  }
  // High word first, as XDR orders a 64-bit value: u64(5) appends 0 and then 5.
  Args& u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v)); }
  // Variable-length data: the length, the bytes, then zeros up to a word boundary. The length
  // counts only the real bytes, so "ck" takes eight bytes: a length of 2, two characters and two
  // zeros. An empty string is just the zero length.
  Args& opaque(const void* p, size_t n) {
    put32(b, static_cast<uint32_t>(n));
    const uint8_t* c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
    while (b.size() % 4) b.push_back(0);
    return *this;
  }
  Args& str(const std::string& s) { return opaque(s.data(), s.size()); }
  // Fixed-length data has no length word and gets no padding here, so the caller must pass whole
  // words: 8-byte verifiers, 16-byte private data, 32-byte handles.
  Args& fixed(const Bytes& f) {
    b.insert(b.end(), f.begin(), f.end());
    return *this;
  }
  // A version 3 handle is variable-length, so its 32 bytes follow a length word. Version 2 calls
  // use fixed() for the same handle.
  Args& fh3(const Bytes& h) { return opaque(h.data(), h.size()); }
  // sattr3 with nothing set; sattr (version 2) likewise (all ones).
  Args& sattr3() {
    // One "not set" flag for each of mode, uid, gid, size, atime and mtime. An unset field has no
    // value after its flag.
    for (int i = 0; i < 6; ++i) u32(0);
    return *this;
  }
  Args& sattr2() {
    // Mode, uid, gid, size and two words for each of the two times. Version 2 has no flags, so all
    // ones marks a field to leave alone.
    for (int i = 0; i < 8; ++i) u32(0xFFFFFFFF);
    return *this;
  }
};

// Names, numbers and stores the seeds. The call ids count up from a fixed start, so they do not
// vary from run to run.
class Corpus {
 public:
  // The result of mkdir is not looked at: an existing directory is fine, and files of the same
  // name in it are overwritten. Parent directories are not created.
  explicit Corpus(std::string dir) : dir_(std::move(dir)) { mkdir(dir_.c_str(), 0755); }
  void add(const std::string& name, uint32_t prog, uint32_t vers, uint32_t proc, const Args& a) {
    // The id is raised before use, so the first seed carries 0x5eed0001.
    Bytes call = testrpc::make_call(++xid_, prog, vers, proc, a.b, UID, GID);
    // Transport byte 0 has its low bit clear, which fuzz_dispatch takes as UDP. The -tcp copy
    // holds the same call bytes behind a 1. No record mark is needed, because the fuzz target puts
    // the bytes straight into the receive area.
    write(name, 0, call);
    // The NFS 3 calls once more as TCP records would bring them.
    if (prog == NFS && vers == 3) write(name + "-tcp", 1, call);
  }
  // Counts files, so an NFS 3 call counts twice.
  int count() const { return count_; }

 private:
  void write(const std::string& name, uint8_t transport, const Bytes& call) {
    // Binary mode keeps the call bytes as they are. The stream closes when the function returns,
    // which completes the file.
    std::ofstream out(dir_ + "/" + name, std::ios::binary);
    out.put(static_cast<char>(transport));
    out.write(reinterpret_cast<const char*>(call.data()), static_cast<std::streamsize>(call.size()));
    ++count_;
  }
  std::string dir_;
  uint32_t xid_ = 0x5eed0000;
  int count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  fuzzsrv::FuzzServer server;
  ServerContext& ctx = server.ctx();
  // Port 0 lets the system pick a free port, which is read back below once the socket is bound.
  ctx.rpc.transport.port = 0;
  ctx.rpc.transport.open_udp_socket();
  ctx.rpc.transport.start_server_threads();
  uint16_t port = ctx.rpc.transport.udp_bound_port();
  if (port == 0) {
    fprintf(stderr, "no UDP socket on loopback\n");
    return 1;
  }
  uint32_t xid = 1;
  // Captures port by reference on purpose: when port is later set to the second server's, the same
  // lambda talks to that one. Each question uses a new client and a new call id.
  auto ask = [&](uint32_t prog, uint32_t vers, uint32_t proc, const Args& a) {
    testrpc::Client c(false, port);
    return c.call(testrpc::make_call(xid++, prog, vers, proc, a.b, UID, GID));
  };

  // The export's handle (MOUNT 3), then its file's and directory's (LOOKUP 3).
  Bytes mnt = ask(MOUNT, 3, 1, Args().str("/c/exp"));
  // With an empty verifier the RPC reply header takes 24 bytes, so the status is at 24, the
  // handle's length at 28 and the handle itself at 32 to 63. The size is tested first so that
  // get32 never reads past a short or empty reply.
  if (mnt.size() < 64 || get32(mnt, 24) != 0 || get32(mnt, 28) != 32) {
    fprintf(stderr, "MOUNT of /c/exp failed\n");
    return 1;
  }
  Bytes root(mnt.begin() + 32, mnt.begin() + 64);
  // A LOOKUP 3 reply begins like the MOUNT 3 one, with status, handle length and handle, so the
  // same offsets apply. A failure ends the program, since seeds without valid handles would be of
  // little use.
  auto lookup = [&](const std::string& name) {
    Bytes r = ask(NFS, 3, 3, Args().fh3(root).str(name));
    if (r.size() < 64 || get32(r, 24) != 0 || get32(r, 28) != 32) {
      fprintf(stderr, "LOOKUP of %s failed\n", name.c_str());
      exit(1);
    }
    return Bytes(r.begin() + 32, r.begin() + 64);
  };
  Bytes file = lookup("file.txt"), sub = lookup("sub");
  // The handles have been copied out by now, and writing the seeds needs no server.
  ctx.rpc.transport.close_udp_socket();
  ctx.rpc.transport.close_tcp();

  Corpus c(argv[1]);
  // The cookie verifier of a directory listing that starts from the beginning, eight bytes without
  // a length.
  const Bytes verf(8, 0);
  // NFS 3.
  c.add("nfs3-null", NFS, 3, 0, Args());
  c.add("nfs3-getattr", NFS, 3, 1, Args().fh3(file));
  c.add("nfs3-setattr", NFS, 3, 2, Args().fh3(file).u32(1).u32(0644).sattr3().u32(0));
  c.add("nfs3-lookup", NFS, 3, 3, Args().fh3(root).str("file.txt"));
  // Asks for all six access bits at once, from read (0x01) to execute (0x20).
  c.add("nfs3-access", NFS, 3, 4, Args().fh3(file).u32(0x3F));
  c.add("nfs3-readlink", NFS, 3, 5, Args().fh3(file));
  c.add("nfs3-read", NFS, 3, 6, Args().fh3(file).u64(0).u32(4096));
  // The count of 4 must agree with the length that str() writes before the data. Stability 0 is an
  // unstable write, while the next seed's 2 asks for the data to be on disk before the reply.
  c.add("nfs3-write", NFS, 3, 7, Args().fh3(file).u64(5).u32(4).u32(0).str("DATA"));
  c.add("nfs3-write-filesync", NFS, 3, 7, Args().fh3(file).u64(0).u32(4).u32(2).str("data"));
  c.add("nfs3-create", NFS, 3, 8, Args().fh3(root).str("new.txt").u32(0).sattr3());
  // Mode 2, exclusive, carries an eight-byte verifier where the unchecked create above has
  // attributes.
  c.add("nfs3-create-exclusive", NFS, 3, 8, Args().fh3(root).str("excl.txt").u32(2).fixed(Bytes(8, 7)));
  c.add("nfs3-mkdir", NFS, 3, 9, Args().fh3(root).str("newdir").sattr3());
  // Version 3 puts the attributes before the link's target; version 2 below has the target first.
  c.add("nfs3-symlink", NFS, 3, 10, Args().fh3(root).str("link").sattr3().str("file.txt"));
  // Type 7 is a FIFO, which takes attributes but no device numbers.
  c.add("nfs3-mknod", NFS, 3, 11, Args().fh3(root).str("fifo").u32(7).sattr3());
  c.add("nfs3-remove", NFS, 3, 12, Args().fh3(root).str("other.txt"));
  c.add("nfs3-rmdir", NFS, 3, 13, Args().fh3(root).str("sub"));
  c.add("nfs3-rename", NFS, 3, 14, Args().fh3(root).str("other.txt").fh3(sub).str("moved.txt"));
  c.add("nfs3-link", NFS, 3, 15, Args().fh3(file).fh3(sub).str("hard.txt"));
  c.add("nfs3-readdir", NFS, 3, 16, Args().fh3(root).u64(0).fixed(verf).u32(4096));
  // The first limit covers the names and cookies alone, the second the whole reply with attributes
  // and handles.
  c.add("nfs3-readdirplus", NFS, 3, 17, Args().fh3(root).u64(0).fixed(verf).u32(1024).u32(8192));
  c.add("nfs3-fsstat", NFS, 3, 18, Args().fh3(root));
  c.add("nfs3-fsinfo", NFS, 3, 19, Args().fh3(root));
  c.add("nfs3-pathconf", NFS, 3, 20, Args().fh3(root));
  // A count of 0 means from the offset to the end of the file.
  c.add("nfs3-commit", NFS, 3, 21, Args().fh3(file).u64(0).u32(0));
  // NFS 2: the same objects, handles of 32 bytes without a length.
  c.add("nfs2-null", NFS, 2, 0, Args());
  c.add("nfs2-getattr", NFS, 2, 1, Args().fixed(file));
  c.add("nfs2-setattr", NFS, 2, 2, Args().fixed(file).sattr2());
  c.add("nfs2-root", NFS, 2, 3, Args());
  c.add("nfs2-lookup", NFS, 2, 4, Args().fixed(root).str("file.txt"));
  c.add("nfs2-readlink", NFS, 2, 5, Args().fixed(file));
  // Offset, count and a total count, each one word: version 2 has no 64-bit offsets.
  c.add("nfs2-read", NFS, 2, 6, Args().fixed(file).u32(0).u32(4096).u32(0));
  c.add("nfs2-writecache", NFS, 2, 7, Args());
  // Three words come before the data, the begin offset, the offset and the total count. Only the
  // middle one places the write.
  c.add("nfs2-write", NFS, 2, 8, Args().fixed(file).u32(0).u32(0).u32(0).str("data"));
  c.add("nfs2-create", NFS, 2, 9, Args().fixed(root).str("new2.txt").sattr2());
  c.add("nfs2-remove", NFS, 2, 10, Args().fixed(root).str("other.txt"));
  c.add("nfs2-rename", NFS, 2, 11, Args().fixed(root).str("other.txt").fixed(sub).str("moved2.txt"));
  c.add("nfs2-link", NFS, 2, 12, Args().fixed(file).fixed(sub).str("hard2.txt"));
  c.add("nfs2-symlink", NFS, 2, 13, Args().fixed(root).str("link2").str("file.txt").sattr2());
  c.add("nfs2-mkdir", NFS, 2, 14, Args().fixed(root).str("newdir2").sattr2());
  c.add("nfs2-rmdir", NFS, 2, 15, Args().fixed(root).str("sub"));
  c.add("nfs2-readdir", NFS, 2, 16, Args().fixed(root).u32(0).u32(4096));
  c.add("nfs2-statfs", NFS, 2, 17, Args().fixed(root));
  // MOUNT 1 and 3.
  for (uint32_t v : {1u, 3u}) {
    std::string m = "mount" + std::to_string(v) + "-";
    c.add(m + "null", MOUNT, v, 0, Args());
    c.add(m + "mnt", MOUNT, v, 1, Args().str("/c/exp"));
    // The same export in the Windows spelling, to reach the other form of path.
    c.add(m + "mnt-backslash", MOUNT, v, 1, Args().str("c:\\exp"));
    c.add(m + "dump", MOUNT, v, 2, Args());
    c.add(m + "umnt", MOUNT, v, 3, Args().str("/c/exp"));
    c.add(m + "umntall", MOUNT, v, 4, Args());
    c.add(m + "export", MOUNT, v, 5, Args());
  }
  // NLM 1 and 3 (32-bit ranges) and 4 (64-bit ranges), on the export's file.
  for (uint32_t v : {1u, 3u, 4u}) {
    std::string n = "nlm" + std::to_string(v) + "-";
    // Takes its argument by value and returns a copy, so the callers' cookie stays unchanged. It
    // appends the lock itself: caller, handle, owner, process id, then offset 0 and length 100 in
    // the width of the version. What goes before or after the lock differs by procedure and is
    // left to the call sites.
    auto lock = [&](Args a) {
      a.str("client").opaque(file.data(), file.size()).str("owner@client").u32(4242);
      return v == 4 ? a.u64(0).u64(100) : a.u32(0).u32(100);
    };
    Args cookie = Args().str("ck");
    c.add(n + "null", NLM, v, 0, Args());
    c.add(n + "test", NLM, v, 1, lock(Args(cookie).u32(1)));
    // Before the lock come block (0) and exclusive (1), after it reclaim (0) and the caller's
    // state number (3).
    c.add(n + "lock", NLM, v, 2, lock(Args(cookie).u32(0).u32(1)).u32(0).u32(3));
    c.add(n + "cancel", NLM, v, 3, lock(Args(cookie).u32(0).u32(1)));
    c.add(n + "unlock", NLM, v, 4, lock(Args(cookie)));
    c.add(n + "granted", NLM, v, 5, lock(Args(cookie).u32(1)));
    // The message forms take the arguments of their plain twins, numbered five higher: 1 becomes
    // 6, 2 becomes 7 and 4 becomes 9.
    c.add(n + "test-msg", NLM, v, 6, lock(Args(cookie).u32(1)));
    c.add(n + "lock-msg", NLM, v, 7, lock(Args(cookie).u32(0).u32(1)).u32(0).u32(3));
    c.add(n + "unlock-msg", NLM, v, 9, lock(Args(cookie)));
    c.add(n + "test-res", NLM, v, 11, Args(cookie).u32(0));
    // Procedures 20 to 23 do not exist in version 1.
    if (v >= 3) {
      // share: cookie, {caller, fh, owner, mode, access}, reclaim
      Args share = Args(cookie).str("client").opaque(file.data(), file.size()).str("owner@client").u32(0).u32(1);
      c.add(n + "share", NLM, v, 20, Args(share).u32(0));
      c.add(n + "unshare", NLM, v, 21, Args(share).u32(0));
      c.add(n + "nm-lock", NLM, v, 22, lock(Args(cookie).u32(0).u32(1)).u32(0).u32(3));
      c.add(n + "free-all", NLM, v, 23, Args().str("client").u32(3));
    }
  }
  // NSM 1.
  Args my_id = Args().str("localhost").u32(NLM).u32(4).u32(16);
  c.add("nsm1-null", NSM, 1, 0, Args());
  c.add("nsm1-stat", NSM, 1, 1, Args().str("client"));
  // The callback identity goes in bare, as a structure has no length in XDR, followed by 16
  // private bytes. UNMON takes the same without the private bytes.
  c.add("nsm1-mon", NSM, 1, 2, Args().str("client").fixed(my_id.b).fixed(Bytes(16, 1)));
  c.add("nsm1-unmon", NSM, 1, 3, Args().str("client").fixed(my_id.b));
  c.add("nsm1-unmon-all", NSM, 1, 4, Args(my_id));
  c.add("nsm1-simu-crash", NSM, 1, 5, Args());
  c.add("nsm1-notify", NSM, 1, 6, Args().str("client").u32(5));
  // PCNFSD 1 and 2.
  c.add("pcnfsd1-null", PCNFSD, 1, 0, Args());
  c.add("pcnfsd1-auth", PCNFSD, 1, 1, Args().str("user").str("password"));
  c.add("pcnfsd1-pr-init", PCNFSD, 1, 2, Args().str("client").str("printer"));
  c.add("pcnfsd1-pr-start", PCNFSD, 1, 3, Args().str("client").str("printer").str("user").str("job").str(""));
  c.add("pcnfsd2-null", PCNFSD, 2, 0, Args());
  c.add("pcnfsd2-info", PCNFSD, 2, 1, Args().str("2").str(""));
  c.add("pcnfsd2-pr-init", PCNFSD, 2, 2, Args().str("client").str("printer").str(""));
  c.add("pcnfsd2-pr-start", PCNFSD, 2, 3, Args().str("client").str("printer").str("user").str("job").str("").str(""));
  c.add("pcnfsd2-pr-list", PCNFSD, 2, 4, Args().str(""));
  c.add("pcnfsd2-pr-queue", PCNFSD, 2, 5, Args().str("printer").str("").str("").u32(0).u32(0).str(""));
  c.add("pcnfsd2-pr-status", PCNFSD, 2, 6, Args().str("printer").str(""));
  c.add("pcnfsd2-pr-cancel", PCNFSD, 2, 7, Args().str("client").str("printer").str("user").str("1").str(""));
  c.add("pcnfsd2-mapid", PCNFSD, 2, 12, Args().str("").u32(1).u32(0).u32(1000).str(""));
  c.add("pcnfsd2-auth", PCNFSD, 2, 13, Args().str("client").str("user").str("password").str(""));
  c.add("pcnfsd2-alert", PCNFSD, 2, 14, Args().str("client").str("printer").str("user").str("text"));
  // The fuzzer's server is a fresh one: the handles must hold there too,
  // before any MOUNT of it.
  fuzzsrv::FuzzServer fresh;
  ServerContext& f = fresh.ctx();
  f.rpc.transport.port = 0;
  f.rpc.transport.open_udp_socket();
  f.rpc.transport.start_server_threads();
  // From here on ask() reaches the fresh server.
  port = f.rpc.transport.udp_bound_port();
  int stale = 0;
  // Covers each of the three handles and both encodings. GETATTR is procedure 1 in both versions,
  // so one call form serves.
  for (const auto& [vers, h] : {std::pair{3u, Args().fh3(file)}, {3u, Args().fh3(sub)}, {2u, Args().fixed(root)}}) {
    Bytes r = ask(NFS, vers, 1, h);
    // A missing or cut-off reply counts as stale too, not just an error status.
    if (r.size() < 28 || get32(r, 24) != 0) ++stale;
  }
  f.rpc.transport.close_udp_socket();
  f.rpc.transport.close_tcp();
  if (stale) {
    // The seeds are already on disk at this point, so only the exit status tells a caller not to
    // use them.
    fprintf(stderr, "%d of the corpus's handles do not hold on a fresh server\n", stale);
    return 1;
  }
  printf("%d seed calls in %s\n", c.count(), argv[1]);
  return 0;
}

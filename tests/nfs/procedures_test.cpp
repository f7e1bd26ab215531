// The NFS procedures through the real transports: a server started over
// temporary directories, mounted with MNT, and called as a client would.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "fs/name_map.h"

#include "host/program_handlers.h"
#include "host/server_context.h"
#include "host/startup.h"
#include "identity/call_record.h"
#include "tests/support/rpc_client.h"

using testrpc::Client;
using testrpc::get32;
using testrpc::make_call;
using testrpc::put32;

namespace {

// Each test gets a server of its own over a fresh directory, whose c subdirectory plays drive C.
// Requests go over UDP, and handles are kept as the raw 32 bytes, so that tests can alter them.
class Procedures : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zrnfsXXXXXX";
    // mkdtemp fills in the X's inside tmpl, which therefore has to be a writable array; dir_ takes
    // a copy.
    dir_ = mkdtemp(tmpl);
    // secret lies beside pub and is in no export, so a path that climbs out of pub would have
    // something to find.
    std::system(("mkdir -p " + dir_ + "/c/zrwinsvr " + dir_ + "/c/pub/sub " + dir_ + "/c/secret").c_str());
    std::ofstream(dir_ + "/c/pub/file.txt") << "12345";
    std::ofstream(dir_ + "/c/zrwinsvr/exports") << "C:\\pub -public\n";
    // The registry puts drive C's root at the c directory and the installation directory at the
    // one holding exports, and gives uid 1000 a mapping. The tests use 1000 as the admitted user
    // and other uids as unmapped ones.
    std::ofstream(dir_ + "/reg.reg") << "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\C]\n\"Root\"=\"" << dir_
                                     << "/c\"\n\"FileSystem\"=\"NTFS\"\n[HKEY_LOCAL_MACHINE\\SYSTEM\\EventLog]\n"
                                     << "\"File\"=\"" << dir_ << "/events.log\"\n"
                                     << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\"
                                        "CurrentVersion]\n\"Installation Directory\"=\"c:\\\\zrwinsvr\"\n"
                                     << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\"
                                        "CurrentVersion\\UidMapping]\n\"u1000\"=hex:e8,03,00,00,01,02,00,00,00,00,00,"
                                        "16,01,00,00,00,e8,03,00,00\n";
    ctx_ = std::make_unique<ServerContext>(dir_ + "/reg.reg");
    // Port 0 lets the system pick a free port, which is read back after the start.
    ctx_->rpc.transport.port = 0;
    // Port 1 in place of the usual 111 keeps the test away from the host's own portmapper.
    ctx_->rpc.transport.portmapper.sin_port = htons(1);
    // params() is virtual, and SetUp runs on the finished object, so a derived fixture's options
    // are in force at this start.
    ASSERT_EQ(host::initialize_server(*ctx_, params(), false), 0);
    port_ = ctx_->rpc.transport.udp_bound_port();
    ASSERT_NE(port_, 0);
    root_ = mount("/c/pub");
  }
  void TearDown() override {
    // The server is stopped before its context is destroyed, and the directory goes last, when
    // nothing serves from it.
    host::service_control(*ctx_, platform::SERVICE_CONTROL_STOP);
    ctx_.reset();
    std::system(("rm -rf " + dir_).c_str());
  }
  virtual std::string params() { return ""; }

  std::vector<uint8_t> call(uint32_t vers, uint32_t proc, const std::vector<uint8_t>& args, long uid = 1000) {
    Client c(false, port_);
    // Returns the whole reply: the RPC accept status is at 20 and the procedure's own status at
    // 24.
    return c.call(make_call(++xid_, 100003, vers, proc, args, uid, 1000));
  }
  std::vector<uint8_t> mount(const std::string& path) {
    std::vector<uint8_t> a;
    put32(a, static_cast<uint32_t>(path.size()));
    for (char ch : path) a.push_back(static_cast<uint8_t>(ch));
    while (a.size() % 4) a.push_back(0);
    Client c(false, port_);
    auto r = c.call(make_call(++xid_, 100005, 3, 1, a, 1000, 1000));
    EXPECT_EQ(get32(r, 24), 0u) << path;
    // A failed mount still gives 32 bytes, so that code copying a handle out of the result stays
    // within it.
    if (r.size() < 64) return std::vector<uint8_t>(32, 0);
    return std::vector<uint8_t>(r.begin() + 32, r.begin() + 64);
  }
  static std::vector<uint8_t> fh3(const std::vector<uint8_t>& h) {
    std::vector<uint8_t> a;
    // Version 3's form of a handle, length first; version 2 calls pass the 32 bytes as they are.
    put32(a, 32);
    a.insert(a.end(), h.begin(), h.end());
    return a;
  }
  static void name(std::vector<uint8_t>& a, const std::string& n) {
    // An XDR string: length, characters, zeros up to a multiple of 4.
    put32(a, static_cast<uint32_t>(n.size()));
    for (char ch : n) a.push_back(static_cast<uint8_t>(ch));
    while (a.size() % 4) a.push_back(0);
  }

  std::string dir_;
  std::unique_ptr<ServerContext> ctx_;
  uint16_t port_ = 0;
  uint32_t xid_ = 100;
  std::vector<uint8_t> root_;
};

TEST_F(Procedures, GetattrOfTheRootPublicHandleAndForgedHandles) {
  auto r = call(3, 1, fh3(root_));
  // Status 4 and fattr3 84; the type is the first word of the attributes.
  ASSERT_EQ(r.size(), 24u + 88);
  EXPECT_EQ(get32(r, 24), 0u);
  EXPECT_EQ(get32(r, 28), 2u);  // NF3DIR
  // The zero-length handle stands for the public export's root.
  std::vector<uint8_t> pub;
  put32(pub, 0);
  auto p = call(3, 1, pub);
  EXPECT_EQ(get32(p, 24), 0u);
  EXPECT_EQ(get32(p, 24 + 4 + 60), get32(r, 24 + 4 + 60));  // the same fileid
  // Version 2: the all-zero handle is the public handle.
  auto p2 = call(2, 1, std::vector<uint8_t>(32, 0));
  EXPECT_EQ(get32(p2, 24), 0u);
  // A handle for a directory outside every export is stale, whatever its bytes.
  std::vector<uint8_t> forged = root_;
  for (int i = 4; i < 12; ++i) forged[i] = 0;  // dir_node = root_node = 0: the drive root
  EXPECT_EQ(get32(call(3, 1, fh3(forged)), 24), 70u);
  std::vector<uint8_t> bad = root_;
  // The file name in a handle starts at byte 12; this puts ".." and its terminating zero there,
  // which must not lead to the parent directory.
  memcpy(&bad[12], "..", 3);
  EXPECT_EQ(get32(call(3, 1, fh3(bad)), 24), 70u);
  // A handle of another length is no handle of ours.
  std::vector<uint8_t> short_fh;
  put32(short_fh, 8);
  for (int i = 0; i < 8; ++i) short_fh.push_back(1);
  // The short handle decodes properly, so the answer is an NFS status (stale), not an RPC error.
  EXPECT_EQ(get32(call(3, 1, short_fh), 24), 70u);
}

TEST_F(Procedures, LookupNamesAndPathSyntax) {
  // NTFS without lower-casing: a name in another case is another name (it
  // could be created beside file.txt under a generated name).
  struct Case {
    const char* name;
    uint32_t status;
  } cases[] = {{"file.txt", 0}, {"FILE.TXT", 2}, {"missing", 2}, {"sub\\..\\..\\secret", 2},
               {"..", 0},       {"a/b", 2},      {"c:x", 2},     {"", 2}};
  for (const auto& k : cases) {
    auto a = fh3(root_);
    name(a, k.name);
    auto r = call(3, 3, a);
    EXPECT_EQ(get32(r, 24), k.status) << k.name;
    // Handle and attributes on success; the directory's attributes always.
    EXPECT_EQ(r.size(), 24u + (k.status == 0 ? 216 : 92)) << k.name;
    EXPECT_EQ(get32(r, r.size() - 88), 1u) << k.name;
    EXPECT_EQ(get32(r, r.size() - 84), 2u) << k.name;  // NF3DIR
  }
}

// A listing's names, read through every reply of READDIR (v2: version 2;
// plus: READDIRPLUS).
std::vector<std::string> parse_names(const std::vector<uint8_t>& r, int version, bool plus, bool* eof,
                                     uint64_t* last_cookie) {
  // An error status returns no names and leaves *eof and *last_cookie as they were, so a caller
  // has to check for an empty result that is not the end.
  std::vector<std::string> names;
  size_t p = 24;
  if (r.size() < p + 4 || get32(r, p) != 0) return names;
  p += 4;
  if (version == 3) {
    if (get32(r, p)) p += 84;  // directory attributes
    p += 4 + 8;                // cookie verifier
  }
  // A nonzero word stands before each entry and a 0 ends the list. The loop stops on that 0, which
  // puts the eof word at p + 4.
  while (p + 4 <= r.size() && get32(r, p)) {
    p += 4 + (version == 3 ? 8 : 4);  // value follows, fileid
    uint32_t len = get32(r, p);
    p += 4;
    if (p + len > r.size()) break;
    names.emplace_back(reinterpret_cast<const char*>(&r[p]), len);
    // Steps over the name and its padding: a length of 5 moves p by 8.
    p += (len + 3) & ~3u;
    *last_cookie = version == 3 ? (uint64_t{get32(r, p)} << 32 | get32(r, p + 4)) : get32(r, p);
    p += version == 3 ? 8 : 4;
    // READDIRPLUS adds attributes and a handle to each entry, either of which may be left out with
    // a 0 flag.
    if (plus) {
      bool attrs = get32(r, p) != 0;
      p += 4 + (attrs ? 84 : 0);
      bool handle = get32(r, p) != 0;
      p += 4 + (handle ? 4 + 32 : 0);
    }
  }
  *eof = p + 8 <= r.size() && get32(r, p + 4) == 1;
  return names;
}

TEST_F(Procedures, MappedNamesInLookupsAndListings) {
  // Files stored by hand under the names the name map gives them.
  fs::NfsFileHandle root;
  memcpy(&root, root_.data(), 32);
  std::unique_ptr<rpc::RpcRequest, void (*)(void*)> record(
      static_cast<rpc::RpcRequest*>(calloc(1, sizeof(rpc::RpcRequest))), &free);
  rpc::RpcRequest* req = record.get();
  ctx_->rpc.bind(req);
  std::ofstream(dir_ + "/c/pub/readme") << "lower";
  const char* mapped[] = {"a:b", "x*y", "trailing.", "...", "README", "hello.txt ", "ZRMAPTBL.IDX"};
  for (const char* n : mapped) {
    ASSERT_EQ(fs::map_name(root, n, true, identity::record_call(req)), nullptr) << n;
    uint32_t st = 0;
    const char* g = fs::add_name_mapping(root, n, &st, identity::record_call(req));
    ASSERT_NE(g, nullptr) << n;
    std::ofstream(dir_ + "/c/pub/" + g) << n;
  }
  auto lookup3 = [&](const std::string& n, std::vector<uint8_t>* fh) {
    auto a = fh3(root_);
    name(a, n);
    auto r = call(3, 3, a);
    if (fh && r.size() >= 24 + 40) fh->assign(r.begin() + 32, r.begin() + 64);
    return get32(r, 24);
  };
  for (const char* n : mapped) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> fh;
    ASSERT_EQ(lookup3(n, &fh), 0u);
    // READ of 64 bytes at 0 gives the client's name back.
    auto a = fh3(fh);
    put32(a, 0);
    put32(a, 0);
    put32(a, 64);
    auto r = call(3, 6, a);
    ASSERT_EQ(get32(r, 24), 0u);
    uint32_t len = get32(r, 24 + 4 + 4 + 84 + 8);
    ASSERT_EQ(len, strlen(n));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[24 + 4 + 4 + 84 + 12]), len), n);
    // Version 2 finds it too.
    std::vector<uint8_t> a2 = root_;
    name(a2, n);
    EXPECT_EQ(get32(call(2, 4, a2), 24), 0u);
  }
  EXPECT_EQ(lookup3("readme", nullptr), 0u);
  // The server's own names and names NT would store otherwise name nothing.
  for (const char* n : {"ZRMAPFL", "zrmapflm", "zrmaptbl.idx", "file.txt.", "file.txt ", "trailing", "Readme", "a:c"})
    EXPECT_EQ(lookup3(n, nullptr), 2u) << n;

  std::set<std::string> want = {".", "..", "file.txt", "sub", "readme"};
  for (const char* n : mapped) want.insert(n);
  struct Listing {
    uint32_t version, proc;
    bool plus;
  } listings[] = {{2, 16, false}, {3, 16, false}, {3, 17, true}};
  for (const Listing& l : listings) {
    SCOPED_TRACE(l.proc + 100 * l.version);
    std::set<std::string> seen;
    uint64_t cookie = 0;
    bool eof = false;
    for (int replies = 0; !eof && replies < 50; ++replies) {
      std::vector<uint8_t> a = l.version == 2 ? root_ : fh3(root_);
      if (l.version == 3) put32(a, static_cast<uint32_t>(cookie >> 32));
      put32(a, static_cast<uint32_t>(cookie));
      if (l.version == 3) {
        put32(a, 0);
        put32(a, 0);
      }
      put32(a, 400);  // small replies: the listing takes several
      if (l.plus) put32(a, 1200);
      auto r = call(l.version, l.proc, a);
      auto names = parse_names(r, static_cast<int>(l.version), l.plus, &eof, &cookie);
      ASSERT_FALSE(names.empty() && !eof);
      for (auto& n : names) EXPECT_TRUE(seen.insert(n).second) << "listed twice: " << n;
    }
    EXPECT_TRUE(eof);
    EXPECT_EQ(seen, want);
  }
}

TEST_F(Procedures, FixedAnswersAndUnknownProcedures) {
  // PATHCONF, FSINFO and FSSTAT: the object's attributes (84 bytes) first.
  auto pc = call(3, 20, fh3(root_));
  ASSERT_EQ(pc.size(), 24u + 32 + 84);
  EXPECT_EQ(get32(pc, 28), 1u);
  EXPECT_EQ(get32(pc, 36 + 84), 1024u);  // name_max
  EXPECT_EQ(get32(pc, 52 + 84), 1u);     // case_preserving
  auto mk = call(3, 11, fh3(root_));
  ASSERT_EQ(mk.size(), 24u + 12);
  EXPECT_EQ(get32(mk, 24), 10004u);
  EXPECT_EQ(get32(call(3, 22, fh3(root_)), 20), 3u);  // PROC_UNAVAIL
  EXPECT_EQ(get32(call(2, 18, root_), 20), 3u);
  auto st = call(2, 17, root_);
  ASSERT_EQ(st.size(), 24u + 24);
  EXPECT_EQ(get32(st, 28), 8192u);  // tsize
  auto fi = call(3, 19, fh3(root_));
  ASSERT_EQ(fi.size(), 24u + 56 + 84);
  EXPECT_EQ(get32(fi, 32 + 84), 8192u);  // rtmax
  EXPECT_EQ(get32(fi, 24 + 52 + 84), 27u);
  auto fs = call(3, 18, fh3(root_));
  ASSERT_EQ(fs.size(), 24u + 60 + 84);
  auto acc = fh3(root_);
  put32(acc, 0x3F);
  auto ac = call(3, 4, acc);
  ASSERT_EQ(ac.size(), 24u + 96);
  EXPECT_EQ(get32(ac, 24), 0u);
  EXPECT_EQ(get32(ac, 28), 1u);  // the root's attributes
  EXPECT_EQ(get32(ac, 32), 2u);
  EXPECT_EQ(get32(ac, 116) & 0x3u, 0x3u);  // read and lookup on the root
}

TEST_F(Procedures, SquashedRootIsCheckedAndRefusedWithoutAMapping) {
  // Root is squashed (no root= on the export); LOOKUP needs admission,
  // which an unmapped uid without a default user does not get, whoever
  // the caller.
  auto a = fh3(root_);
  name(a, "file.txt");
  // 13 is NFS3ERR_ACCES. The request is the same each time and only the uid changes, so the
  // success for 1000 shows that the mapping decides.
  EXPECT_EQ(get32(call(3, 3, a, 0), 24), 13u);
  EXPECT_EQ(get32(call(3, 3, a, 4242), 24), 13u);
  EXPECT_EQ(get32(call(3, 3, a, 0xFFFFFFFF), 24), 13u);
  EXPECT_EQ(get32(call(3, 3, a, 1000), 24), 0u);  // mapped
}

// The same server started with a transfer size of 4096; the base SetUp picks the option up through
// params().
class SmallTransfers : public Procedures {
  std::string params() override { return "/t:4096"; }
};

TEST_F(SmallTransfers, FsinfoAndStatfsReportTheTransferSize) {
  auto fi = call(3, 19, fh3(root_));
  for (int w : {0, 1, 3, 4, 6}) EXPECT_EQ(get32(fi, 32 + 84 + 4 * w), 4096u) << w;
  EXPECT_EQ(get32(call(2, 17, root_), 28), 4096u);
}

}  // namespace

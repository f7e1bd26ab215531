// Changing the tree through the real transports: CREATE, MKDIR, SYMLINK,
// REMOVE, RMDIR, RENAME, LINK and SETATTR of both versions, checked
// against what the exported directories then hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/program_handlers.h"
#include "host/server_context.h"
#include "host/startup.h"
#include "tests/support/rpc_client.h"

using testrpc::Client;
using testrpc::get32;
using testrpc::make_call;
using testrpc::put32;

namespace {

using Bytes = std::vector<uint8_t>;

// A sattr3 with only the given items set.
struct Sattr {
  long mode = -1, uid = -1, gid = -1;
  long long size = -1;
  long mtime_s = -1, mtime_ns = 0;
};

class TreeChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zrtreeXXXXXX";
    dir_ = mkdtemp(tmpl);
    std::system(("mkdir -p " + dir_ + "/c/zrwinsvr " + dir_ + "/c/pub " + dir_ + "/d/fat").c_str());
    std::ofstream(dir_ + "/c/zrwinsvr/exports") << "C:\\pub -root=client[127.0.0.1]\nD:\\fat\n";
    // The export belongs to uid 1000, who works in it.
    std::system(("chown 1000:100 " + dir_ + "/c/pub && chmod 0777 " + dir_ + "/d/fat").c_str());
    // uids 0, 1000 and 2000 map to those Linux accounts, gid 100 to 100; the
    // client's root stays root on C:.
    std::ofstream(dir_ + "/reg.reg")
        << "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\C]\n\"Root\"=\"" << dir_
        << "/c\"\n\"FileSystem\"=\"NTFS\"\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\D]\n\"Root\"=\"" << dir_
        << "/d\"\n\"FileSystem\"=\"FAT\"\n[HKEY_LOCAL_MACHINE\\SYSTEM\\EventLog]\n"
        << "\"File\"=\"" << dir_ << "/events.log\"\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion]\n"
        << "\"Installation Directory\"=\"c:\\\\zrwinsvr\"\n\"CheckHardLinks\"=dword:00000001\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion\\UidMapping]\n"
        << "\"u1000\"=hex:e8,03,00,00,01,02,00,00,00,00,00,16,01,00,00,00,e8,03,00,00\n"
        << "\"root\"=hex:00,00,00,00,01,02,00,00,00,00,00,16,01,00,00,00,00,00,00,00\n"
        << "\"u2000\"=hex:d0,07,00,00,01,02,00,00,00,00,00,16,01,00,00,00,d0,07,00,00\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion\\GidMapping]\n"
        << "\"g100\"=hex:64,00,00,00,01,02,00,00,00,00,00,16,02,00,00,00,64,00,00,00\n";
    start();
  }
  void start() {
    ctx_ = std::make_unique<ServerContext>(dir_ + "/reg.reg");
    ctx_->rpc.transport.port = 0;
    ctx_->rpc.transport.portmapper.sin_port = htons(1);
    ASSERT_EQ(host::initialize_server(*ctx_, "", false), 0);
    port_ = ctx_->rpc.transport.udp_bound_port();
    ASSERT_NE(port_, 0);
    root_ = mount("/c/pub");
  }
  void restart() {
    host::service_control(*ctx_, platform::SERVICE_CONTROL_STOP);
    ctx_.reset();
    start();
  }
  void TearDown() override {
    host::service_control(*ctx_, platform::SERVICE_CONTROL_STOP);
    ctx_.reset();
    std::system(("rm -rf " + dir_).c_str());
  }

  Bytes call(uint32_t vers, uint32_t proc, const Bytes& args, long uid = 1000, long gid = 100) {
    Client c(false, port_);
    return c.call(make_call(++xid_, 100003, vers, proc, args, uid, gid));
  }
  Bytes mount(const std::string& path) {
    Bytes a;
    name(a, path);
    Client c(false, port_);
    auto r = c.call(make_call(++xid_, 100005, 3, 1, a, 1000, 100));
    EXPECT_EQ(get32(r, 24), 0u) << path;
    if (r.size() < 64) return Bytes(32, 0);
    return Bytes(r.begin() + 32, r.begin() + 64);
  }
  static Bytes fh3(const Bytes& h) {
    Bytes a;
    put32(a, 32);
    a.insert(a.end(), h.begin(), h.end());
    return a;
  }
  static void name(Bytes& a, const std::string& n) {
    put32(a, static_cast<uint32_t>(n.size()));
    for (char ch : n) a.push_back(static_cast<uint8_t>(ch));
    while (a.size() % 4) a.push_back(0);
  }
  static Bytes dirop(const Bytes& dir, const std::string& n) {
    Bytes a = fh3(dir);
    name(a, n);
    return a;
  }
  static void sattr3(Bytes& a, const Sattr& s) {
    for (long v : {s.mode, s.uid, s.gid}) {
      put32(a, v >= 0);
      if (v >= 0) put32(a, static_cast<uint32_t>(v));
    }
    put32(a, s.size >= 0);
    if (s.size >= 0) {
      put32(a, static_cast<uint32_t>(s.size >> 32));
      put32(a, static_cast<uint32_t>(s.size));
    }
    put32(a, 0);  // atime: don't change
    put32(a, s.mtime_s >= 0 ? 2 : 0);
    if (s.mtime_s >= 0) {
      put32(a, static_cast<uint32_t>(s.mtime_s));
      put32(a, static_cast<uint32_t>(s.mtime_ns));
    }
  }
  static Bytes handle_at(const Bytes& r, size_t at) {
    return r.size() >= at + 32 ? Bytes(r.begin() + at, r.begin() + at + 32) : Bytes(32, 0);
  }
  // CREATE3 with a mode; the reply.
  Bytes create3(const std::string& n, uint32_t how, const Sattr& s = {}, const char* verf = "verifier",
                long uid = 1000) {
    Bytes a = dirop(root_, n);
    put32(a, how);
    if (how == 2)
      a.insert(a.end(), verf, verf + 8);
    else
      sattr3(a, s);
    return call(3, 8, a, uid);
  }
  // RENAME3 within the export root, tried again while a read holds the
  // file (the platform refuses to rename a file open without delete
  // sharing); the last status.
  uint32_t rename_retried(const std::string& from, const std::string& to) {
    Bytes args = dirop(root_, from);
    Bytes t = dirop(root_, to);
    args.insert(args.end(), t.begin(), t.end());
    uint32_t status = 1;
    for (int tries = 0; tries < 2000 && status != 0; ++tries) status = get32(call(3, 14, args), 24);
    return status;
  }
  Bytes lookup3(const Bytes& dir, const std::string& n) {
    auto r = call(3, 3, dirop(dir, n));
    return get32(r, 24) == 0 ? handle_at(r, 32) : Bytes();
  }
  std::string read3(const Bytes& fh, uint32_t* status = nullptr, long uid = 1000) {
    Bytes a = fh3(fh);
    put32(a, 0);
    put32(a, 0);
    put32(a, 4096);
    auto r = call(3, 6, a, uid);
    if (status) *status = get32(r, 24);
    if (get32(r, 24) != 0 || r.size() < 128) return "<error>";
    return std::string(r.begin() + 128, r.begin() + 128 + get32(r, 124));
  }
  uint32_t write3(const Bytes& fh, const std::string& data, long uid = 1000) {
    Bytes a = fh3(fh);
    put32(a, 0);
    put32(a, 0);
    put32(a, static_cast<uint32_t>(data.size()));
    put32(a, 2);
    name(a, data);
    return get32(call(3, 7, a, uid), 24);
  }
  uint32_t setattr3(const Bytes& fh, const Sattr& s, long uid = 1000) {
    Bytes a = fh3(fh);
    sattr3(a, s);
    put32(a, 0);
    auto r = call(3, 2, a, uid);
    // wcc_data: before and after on success.
    EXPECT_EQ(r.size(), 24u + (get32(r, 24) == 0 ? 120 : get32(r, 28) ? 32 : 12));
    return get32(r, 24);
  }
  // GETATTR3: the fattr3 words from result word 1.
  Bytes getattr3(const Bytes& fh) { return call(3, 1, fh3(fh)); }

  std::string host_file(const std::string& rel) {
    std::ifstream f(dir_ + "/" + rel, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return f ? ss.str() : "<missing>";
  }
  // A file of uid 1000's on the host.
  void put(const std::string& rel, const std::string& data) {
    std::ofstream(dir_ + "/" + rel, std::ios::binary) << data;
    EXPECT_EQ(chown((dir_ + "/" + rel).c_str(), 1000, 100), 0);
  }
  bool host_exists(const std::string& rel) {
    struct stat st;
    return lstat((dir_ + "/" + rel).c_str(), &st) == 0;
  }

  std::string dir_;
  std::unique_ptr<ServerContext> ctx_;
  uint16_t port_ = 0;
  std::atomic<uint32_t> xid_{100};  // calls may come from several threads
  Bytes root_;
};

TEST_F(TreeChanges, CreateModesAndTheExclusiveVerifier) {
  put("c/pub/old.txt", "old data");
  // UNCHECKED opens an existing file without truncating it.
  auto u = create3("old.txt", 0);
  ASSERT_EQ(u.size(), 24u + 248);
  EXPECT_EQ(get32(u, 24), 0u);
  EXPECT_EQ(host_file("c/pub/old.txt"), "old data");
  // GUARDED of an existing name: EXIST and the directory's wcc data.
  auto g = create3("old.txt", 1);
  EXPECT_EQ(get32(g, 24), 17u);
  EXPECT_EQ(g.size(), 24u + 120);
  // A new file, with the sattr's size and mode applied and the caller as owner.
  auto n = create3("new.txt", 1, Sattr{.mode = 0640});
  ASSERT_EQ(get32(n, 24), 0u);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/c/pub/new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(get32(n, 84), 1000u);  // fattr3 uid in the reply
  // EXCLUSIVE: the same verifier again succeeds (a retransmission), another
  // one is refused; the reply carries the attributes too.
  auto e1 = create3("excl", 2, {}, "ABCDEFGH");
  ASSERT_EQ(e1.size(), 24u + 248);
  EXPECT_EQ(get32(e1, 24), 0u);
  EXPECT_EQ(get32(e1, 68), 1u);
  EXPECT_EQ(get32(e1, 84), 1000u);  // owned by the caller
  EXPECT_EQ(get32(create3("excl", 2, {}, "ABCDEFGH"), 24), 0u);
  EXPECT_EQ(get32(create3("excl", 2, {}, "abcdefgh"), 24), 17u);
  // The verifier is kept in the file itself: also after a restart.
  restart();
  auto e2 = create3("excl", 2, {}, "ABCDEFGH");
  EXPECT_EQ(get32(e2, 24), 0u);
  EXPECT_EQ(handle_at(e2, 36), handle_at(e1, 36));
  // A client that then sets the real times and mode (as clients do).
  EXPECT_EQ(setattr3(handle_at(e2, 36), Sattr{.mode = 0600, .mtime_s = 1000000000}), 0u);
  EXPECT_EQ(get32(create3("excl", 2, {}, "ABCDEFGH"), 24), 17u);
}

TEST_F(TreeChanges, RemoveAndRmdir) {
  std::system(("mkdir -p " + dir_ + "/c/pub/full/x " + dir_ + "/c/pub/indexonly " + dir_ + "/c/pub/empty").c_str());
  std::system(("chown -R 1000:100 " + dir_ + "/c/pub").c_str());
  put("c/pub/ro.txt", "ro");
  put("c/pub/indexonly/ZRMAPTBL.IDX", "");
  // READONLY is lifted first: a read-only file is removed.
  Bytes ro = lookup3(root_, "ro.txt");
  ASSERT_EQ(setattr3(ro, Sattr{.mode = 0444}), 0u);
  put("c/pub/dosro", "ro");
  ASSERT_EQ(setxattr((dir_ + "/c/pub/dosro").c_str(), "user.DOSATTRIB", "0x1", 3, 0), 0);
  struct Case {
    uint32_t proc;  // 12 REMOVE, 13 RMDIR
    const char* name;
    uint32_t status;
    bool gone;
  } cases[] = {
      {12, "ro.txt", 0, true}, {12, "dosro", 0, true},     {12, "missing", 2, true}, {12, "full", 21, false},
      {13, "full", 66, false}, {13, "indexonly", 0, true}, {13, "empty", 0, true},   {13, "missing", 2, true},
  };
  put("c/pub/file", "f");
  for (const auto& k : cases) {
    auto r = call(3, k.proc, dirop(root_, k.name));
    EXPECT_EQ(r.size(), 24u + 120) << k.name;  // the directory's wcc data
    EXPECT_EQ(get32(r, 24), k.status) << k.proc << " " << k.name;
    EXPECT_EQ(!host_exists(std::string("c/pub/") + k.name), k.gone) << k.name;
  }
  EXPECT_EQ(get32(call(3, 13, dirop(root_, "file")), 24), 20u);  // RMDIR of a file: NOTDIR
  // Version 2 answers with the status alone.
  auto r2 = call(2, 10, [&] {
    Bytes a = root_;
    name(a, "file");
    return a;
  }());
  EXPECT_EQ(r2.size(), 24u + 4);
  EXPECT_EQ(get32(r2, 24), 0u);
  EXPECT_FALSE(host_exists("c/pub/file"));
}

TEST_F(TreeChanges, RenameOverAFileKeepsTheOldHandleWorking) {
  put("c/pub/a", "content of a");
  put("c/pub/b", "content of b");
  Bytes a = lookup3(root_, "a");
  ASSERT_EQ(read3(a), "content of a");
  auto rename3 = [&](const std::string& from, const std::string& to) {
    Bytes args = dirop(root_, from);
    Bytes t = dirop(root_, to);
    args.insert(args.end(), t.begin(), t.end());
    auto r = call(3, 14, args);
    EXPECT_EQ(r.size(), 24u + 4 + 2 * 116);
    return get32(r, 24);
  };
  EXPECT_EQ(rename3("a", "b"), 0u);
  EXPECT_EQ(host_file("c/pub/b"), "content of a");
  EXPECT_FALSE(host_exists("c/pub/a"));
  // The old handle still reaches the file through the alias ring.
  EXPECT_EQ(read3(a), "content of a");
  // Onto itself: nothing changes.
  EXPECT_EQ(rename3("b", "b"), 0u);
  EXPECT_EQ(host_file("c/pub/b"), "content of a");
  // With CheckHardLinks, onto another link of the same file: both names stay.
  ASSERT_EQ(link((dir_ + "/c/pub/b").c_str(), (dir_ + "/c/pub/b2").c_str()), 0);
  EXPECT_EQ(rename3("b", "b2"), 0u);
  EXPECT_TRUE(host_exists("c/pub/b"));
  EXPECT_TRUE(host_exists("c/pub/b2"));
  EXPECT_EQ(rename3("missing", "x"), 2u);
  // A failed rename leaves the target as it was: a directory cannot
  // replace a file.
  std::system(("mkdir " + dir_ + "/c/pub/dir && chown 1000 " + dir_ + "/c/pub/dir").c_str());
  EXPECT_EQ(rename3("dir", "b"), 13u);
  EXPECT_EQ(host_file("c/pub/b"), "content of a");
}

// An old handle read while its file is renamed finds the file at one name
// or the other, never neither: neither between the rename and its alias
// record, nor while the rename's own open holds the file (also when that
// rename is refused because a read holds the file and is tried again).
TEST_F(TreeChanges, OldHandleReadDuringItsRenameFindsTheFile) {
  constexpr int kFiles = 150, kReaders = 3;
  std::vector<Bytes> handles(kFiles);
  std::atomic<int> current{-1};
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t)
    readers.emplace_back([&] {
      while (!done.load()) {
        int i = current.load();
        if (i < 0) {
          std::this_thread::yield();
          continue;
        }
        uint32_t status = 0;
        std::string got = read3(handles[size_t(i)], &status);
        reads.fetch_add(1);
        if (status != 0 || got != "file " + std::to_string(i)) failures.fetch_add(1);
      }
    });
  for (int i = 0; i < kFiles; ++i) {
    std::string from = "r" + std::to_string(i), to = "s" + std::to_string(i);
    put("c/pub/" + from, "file " + std::to_string(i));
    handles[size_t(i)] = lookup3(root_, from);
    ASSERT_FALSE(handles[size_t(i)].empty());
    current.store(i);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    ASSERT_EQ(rename_retried(from, to), 0u) << from;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  done.store(true);
  for (std::thread& r : readers) r.join();
  EXPECT_GT(reads.load(), kFiles);
  EXPECT_EQ(failures.load(), 0) << "of " << reads.load() << " reads";
}

// Renames of different files run side by side: each old handle still
// reads its own file while the others move.
TEST_F(TreeChanges, RenamesOfSeveralFilesAtOnceKeepEveryOldHandleReading) {
  constexpr int kFiles = 4, kRounds = 60;
  std::vector<Bytes> handles(kFiles);
  for (int k = 0; k < kFiles; ++k) {
    put("c/pub/m" + std::to_string(k), "file " + std::to_string(k));
    handles[size_t(k)] = lookup3(root_, "m" + std::to_string(k));
    ASSERT_FALSE(handles[size_t(k)].empty());
  }
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, reads{0}, rename_failures{0};
  std::string first_failure;
  std::vector<std::thread> threads;
  for (int k = 0; k < kFiles; ++k)
    threads.emplace_back([&, k] {
      while (!done.load()) {
        uint32_t status = 0;
        std::string got = read3(handles[size_t(k)], &status);
        reads.fetch_add(1);
        if (status != 0 || got != "file " + std::to_string(k)) {
          if (failures.fetch_add(1) == 0) first_failure = std::to_string(status) + " '" + got + "'";
        }
      }
    });
  std::vector<std::thread> renamers;
  for (int k = 0; k < kFiles; ++k)
    renamers.emplace_back([&, k] {
      std::string names[2] = {"m" + std::to_string(k), "n" + std::to_string(k)};
      for (int i = 0; i < kRounds; ++i) {
        if (rename_retried(names[i % 2], names[(i + 1) % 2]) != 0) rename_failures.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  for (std::thread& r : renamers) r.join();
  done.store(true);
  for (std::thread& r : threads) r.join();
  EXPECT_EQ(rename_failures.load(), 0);
  EXPECT_GT(reads.load(), kFiles * 10);
  EXPECT_EQ(failures.load(), 0) << "of " << reads.load() << " reads, first: " << first_failure;
  for (int k = 0; k < kFiles; ++k) EXPECT_EQ(host_file("c/pub/m" + std::to_string(k)), "file " + std::to_string(k));
}

// A read of the target that opens it while a rename replaces it must not
// leave the replaced file cached under the target's handle: a read made
// after the rename has answered reads the file that took the name.
TEST_F(TreeChanges, ReadAfterARenameOverTheTargetReadsTheNewFile) {
  constexpr int kRounds = 150;
  put("c/pub/t", "round -1");
  Bytes target = lookup3(root_, "t");
  ASSERT_FALSE(target.empty());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) read3(target);
  });
  int stale = 0;
  std::string first;
  for (int i = 0; i < kRounds; ++i) {
    put("c/pub/x", "round " + std::to_string(i));
    ASSERT_EQ(rename_retried("x", "t"), 0u);
    std::string got = read3(target);
    if (got != "round " + std::to_string(i) && stale++ == 0) first = "round " + std::to_string(i) + ": '" + got + "'";
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(stale, 0) << "first " << first;
}

TEST_F(TreeChanges, LinkReplacesAnotherFileAndRefusesItsOwnName) {
  put("c/pub/src", "source");
  put("c/pub/other", "other");
  Bytes src = lookup3(root_, "src");
  auto link3 = [&](const std::string& to) {
    Bytes a = fh3(src);
    Bytes t = dirop(root_, to);
    a.insert(a.end(), t.begin(), t.end());
    auto r = call(3, 15, a);
    EXPECT_EQ(r.size(), 24u + 208);
    return get32(r, 24);
  };
  EXPECT_EQ(link3("new"), 0u);
  EXPECT_EQ(host_file("c/pub/new"), "source");
  EXPECT_EQ(link3("other"), 0u);  // replaces it
  EXPECT_EQ(host_file("c/pub/other"), "source");
  EXPECT_EQ(link3("new"), 22u);  // already a link of the file
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/c/pub/src").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 3u);
}

TEST_F(TreeChanges, SetattrSizeTimesModeAndOwner) {
  put("c/pub/f", "0123456789");
  Bytes f = lookup3(root_, "f");
  EXPECT_EQ(setattr3(f, Sattr{.size = 4}), 0u);
  EXPECT_EQ(host_file("c/pub/f"), "0123");
  // Half a second in nanoseconds is half a second.
  EXPECT_EQ(setattr3(f, Sattr{.mtime_s = 1500000000, .mtime_ns = 500000000}), 0u);
  auto g = getattr3(f);
  EXPECT_EQ(get32(g, 24 + 4 + 68), 1500000000u);
  EXPECT_EQ(get32(g, 24 + 4 + 72), 500000000u);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/c/pub/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  // Mode on NTFS lands in the descriptor and in the POSIX mode.
  EXPECT_EQ(setattr3(f, Sattr{.mode = 0604}), 0u);
  ASSERT_EQ(stat((dir_ + "/c/pub/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  EXPECT_EQ(get32(getattr3(f), 24 + 8), 0604u);
  // A non-root owner asking for a new owner changes the rest but not the owner.
  EXPECT_EQ(setattr3(f, Sattr{.mode = 0644, .uid = 2000}), 0u);
  auto g2 = getattr3(f);
  EXPECT_EQ(get32(g2, 24 + 8), 0644u);
  EXPECT_EQ(get32(g2, 24 + 16), 1000u);
  // Root gives it away (the export names the client's root).
  EXPECT_EQ(setattr3(f, Sattr{.uid = 2000}, 0), 0u);
  EXPECT_EQ(get32(getattr3(f), 24 + 16), 2000u);
  ASSERT_EQ(stat((dir_ + "/c/pub/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 2000u);
  // Now uid 1000 is no owner: SETATTR is refused.
  EXPECT_EQ(setattr3(f, Sattr{.mode = 0777}), 13u);
}

TEST_F(TreeChanges, SetattrOfTimesAndModeTogether) {
  put("c/pub/t", "data");
  const std::string host = dir_ + "/c/pub/t";
  ASSERT_EQ(setxattr(host.c_str(), "user.DOSATTRIB", "0x1", 3, 0), 0);  // READONLY
  Bytes f = lookup3(root_, "t");
  // The times of a READONLY file are set without lifting the attribute, and
  // a mode that POSIX says alone leaves no stored descriptor.
  EXPECT_EQ(setattr3(f, Sattr{.mode = 0440, .mtime_s = 1600000000}), 0u);
  struct stat st;
  ASSERT_EQ(stat(host.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0440u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  char v[64] = {};
  EXPECT_EQ(getxattr(host.c_str(), "user.DOSATTRIB", v, sizeof v), 3);
  EXPECT_STREQ(v, "0x1");  // untouched
  EXPECT_EQ(getxattr(host.c_str(), "user.NTSECURITY", nullptr, 0), -1);
  EXPECT_EQ(get32(getattr3(f), 24 + 8), 0440u);
  // Version 2 answers with the attributes the change left (READONLY goes
  // with a write bit), as GETATTR then reads them.
  Bytes s2 = f;
  put32(s2, 0604);
  for (int i = 0; i < 7; ++i) put32(s2, 0xFFFFFFFF);
  auto r2 = call(2, 2, s2);
  ASSERT_EQ(r2.size(), 24u + 72);
  EXPECT_EQ(get32(r2, 24), 0u);
  EXPECT_EQ(get32(r2, 32) & 0777, 0604u);
  EXPECT_EQ(get32(r2, 40), 1000u);
  EXPECT_EQ(get32(getattr3(f), 24 + 8), 0604u);
  EXPECT_EQ(getxattr(host.c_str(), "user.DOSATTRIB", v, sizeof v), 24);
  EXPECT_STREQ(v, "0x0");  // the text before the versioned info
  // A file that is gone: STALE, though the reply carries no attributes.
  ASSERT_EQ(unlink(host.c_str()), 0);
  EXPECT_EQ(setattr3(f, Sattr{.mode = 0644}, 0), 70u);
}

TEST_F(TreeChanges, ModeOnFatIsTheReadOnlyAttribute) {
  Bytes fat = mount("/d/fat");
  Bytes a = dirop(fat, "f.txt");
  put32(a, 1);
  sattr3(a, Sattr{.mode = 0444});
  auto r = call(3, 8, a);
  ASSERT_EQ(get32(r, 24), 0u);
  Bytes f = handle_at(r, 36);
  // A file without write bits is READONLY: GETATTR reports no write bit.
  EXPECT_EQ(get32(getattr3(f), 24 + 8) & 0222, 0u);
  EXPECT_EQ(setattr3(f, Sattr{.mode = 0644}), 0u);
  EXPECT_NE(get32(getattr3(f), 24 + 8) & 0200, 0u);
  // LINK off NTFS is not supported.
  Bytes l = fh3(f);
  Bytes t = dirop(fat, "g.txt");
  l.insert(l.end(), t.begin(), t.end());
  auto lr = call(3, 15, l);
  EXPECT_EQ(get32(lr, 24), 10004u);
  EXPECT_EQ(lr.size(), 24u + 16);  // NOTSUPP: nothing read
}

TEST_F(TreeChanges, SymlinkThenReadlinkAndMkdir) {
  Bytes a = dirop(root_, "link");
  sattr3(a, {});
  name(a, "target/of/the/link");
  auto r = call(3, 10, a);
  ASSERT_EQ(r.size(), 24u + 248);
  ASSERT_EQ(get32(r, 24), 0u);
  EXPECT_EQ(get32(r, 68), 1u);
  EXPECT_EQ(get32(r, 72), 5u);  // the link's attributes: NF3LNK
  Bytes l = handle_at(r, 36);
  auto g = getattr3(l);
  EXPECT_EQ(get32(g, 28), 5u);  // NF3LNK
  auto rl = call(3, 5, fh3(l));
  ASSERT_EQ(get32(rl, 24), 0u);
  EXPECT_EQ(std::string(rl.begin() + 120, rl.begin() + 120 + get32(rl, 116)), "target/of/the/link");
  // SYMLINK of an existing name fails.
  EXPECT_EQ(get32(call(3, 10, a), 24), 17u);

  Bytes m = dirop(root_, "sub");
  sattr3(m, Sattr{.mode = 0750});
  auto mr = call(3, 9, m);
  ASSERT_EQ(mr.size(), 24u + 248);
  ASSERT_EQ(get32(mr, 24), 0u);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/c/pub/sub").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(get32(call(3, 9, m), 24), 17u);
  // Version 2 MKDIR and CREATE answer with handle and attributes.
  Bytes v2 = root_;
  name(v2, "v2dir");
  for (int i = 0; i < 8; ++i) put32(v2, 0xFFFFFFFF);
  auto m2 = call(2, 14, v2);
  EXPECT_EQ(m2.size(), 24u + 104);
  EXPECT_EQ(get32(m2, 24), 0u);
  EXPECT_TRUE(host_exists("c/pub/v2dir"));
}

// A handle carries its file's name: after a rename the old handle follows
// the alias ring to the file in every procedure that resolves it (LINK
// with an old handle is what cthon's nfsidem does), in both versions; once
// the file is gone the answer is STALE, never NOENT.
TEST_F(TreeChanges, HandlesOfARenamedFileFollowItThenGoStale) {
  std::system(("mkdir " + dir_ + "/c/pub/dir && chown 1000:100 " + dir_ + "/c/pub/dir").c_str());
  put("c/pub/foo", "content");
  Bytes foo = lookup3(root_, "foo"), dir = lookup3(root_, "dir");
  Bytes ra = dirop(root_, "foo"), to = dirop(dir, "bar");
  ra.insert(ra.end(), to.begin(), to.end());
  ASSERT_EQ(get32(call(3, 14, ra), 24), 0u);
  ASSERT_TRUE(host_exists("c/pub/dir/bar"));
  auto access3 = [&](const Bytes& fh) {
    Bytes a = fh3(fh);
    put32(a, 0x1F);
    return get32(call(3, 4, a), 24);
  };
  auto link3 = [&](const Bytes& fh, const std::string& n) {
    Bytes a = fh3(fh), d = dirop(root_, n);
    a.insert(a.end(), d.begin(), d.end());
    return get32(call(3, 15, a), 24);
  };
  auto link2 = [&](const Bytes& fh, const std::string& n) {
    Bytes a = fh, d = root_;
    name(d, n);
    a.insert(a.end(), d.begin(), d.end());
    return get32(call(2, 12, a), 24);
  };
  auto commit3 = [&](const Bytes& fh) {
    Bytes a = fh3(fh);
    put32(a, 0);
    put32(a, 0);
    put32(a, 0);
    return get32(call(3, 21, a), 24);
  };
  auto g = getattr3(foo);
  ASSERT_EQ(get32(g, 24), 0u);
  EXPECT_EQ(get32(g, 24 + 4 + 24), 7u);  // the file's size
  EXPECT_EQ(get32(call(2, 1, foo), 24), 0u);
  EXPECT_EQ(access3(foo), 0u);
  EXPECT_EQ(read3(foo), "content");
  EXPECT_EQ(write3(foo, "CONTENT"), 0u);
  EXPECT_EQ(commit3(foo), 0u);
  EXPECT_EQ(setattr3(foo, Sattr{.mode = 0640}), 0u);
  EXPECT_EQ(link3(foo, "linked3"), 0u);
  EXPECT_EQ(link2(foo, "linked2"), 0u);
  EXPECT_EQ(host_file("c/pub/linked2"), "CONTENT");
  // Renamed again: the ring leads on through both renames.
  Bytes rb = dirop(dir, "bar"), to2 = dirop(root_, "baz");
  rb.insert(rb.end(), to2.begin(), to2.end());
  ASSERT_EQ(get32(call(3, 14, rb), 24), 0u);
  EXPECT_EQ(read3(foo), "CONTENT");
  // The file gone: STALE everywhere, the client looks the name up again.
  for (const char* n : {"c/pub/baz", "c/pub/linked2", "c/pub/linked3"}) ASSERT_EQ(unlink((dir_ + "/" + n).c_str()), 0);
  EXPECT_EQ(get32(getattr3(foo), 24), 70u);
  EXPECT_EQ(access3(foo), 70u);
  EXPECT_EQ(link3(foo, "again"), 70u);
  EXPECT_EQ(link2(foo, "again"), 70u);
  uint32_t status = 0;
  read3(foo, &status);
  EXPECT_EQ(status, 70u);
}

// Every change answers with what the changed objects were before (size
// and times, as GETATTR reported them just before) and their attributes
// after (as GETATTR reports them just after), so that the client need not
// ask again.
TEST_F(TreeChanges, ChangesAnswerWithTheAttributesBeforeAndAfter) {
  std::system(("mkdir " + dir_ + "/c/pub/sub && chown 1000:100 " + dir_ + "/c/pub/sub").c_str());
  Bytes sub = lookup3(root_, "sub");
  // The wcc_data at `at` of reply r against GETATTR replies before and after.
  auto check_wcc = [&](const Bytes& r, size_t at, const Bytes& before, const Bytes& after, const char* what) {
    ASSERT_GE(r.size(), at + 116) << what;
    EXPECT_EQ(get32(r, at), 1u) << what;
    for (size_t i = 0; i < 8; i += 4) EXPECT_EQ(get32(r, at + 4 + i), get32(before, 28 + 20 + i)) << what << " size";
    for (size_t i = 0; i < 16; i += 4)
      EXPECT_EQ(get32(r, at + 12 + i), get32(before, 28 + 68 + i)) << what << " mtime, ctime";
    EXPECT_EQ(get32(r, at + 28), 1u) << what;
    EXPECT_EQ(Bytes(r.begin() + long(at) + 32, r.begin() + long(at) + 116), Bytes(after.begin() + 28, after.end()))
        << what << " after";
  };
  auto dir_before = getattr3(root_);
  auto created = create3("f", 1, Sattr{.mode = 0644});
  ASSERT_EQ(get32(created, 24), 0u);
  Bytes f = handle_at(created, 36);
  check_wcc(created, 24 + 4 + 40 + 88, dir_before, getattr3(root_), "CREATE");
  auto f_now = getattr3(f);
  EXPECT_EQ(Bytes(created.begin() + 72, created.begin() + 156), Bytes(f_now.begin() + 28, f_now.end()));

  auto file_before = getattr3(f);
  Bytes sa = fh3(f);
  sattr3(sa, Sattr{.size = 5});
  put32(sa, 0);
  auto set = call(3, 2, sa);
  ASSERT_EQ(get32(set, 24), 0u);
  check_wcc(set, 28, file_before, getattr3(f), "SETATTR");

  dir_before = getattr3(root_);
  auto sub_before = getattr3(sub);
  Bytes ra = dirop(root_, "f"), to = dirop(sub, "g");
  ra.insert(ra.end(), to.begin(), to.end());
  auto moved = call(3, 14, ra);
  ASSERT_EQ(get32(moved, 24), 0u);
  check_wcc(moved, 28, dir_before, getattr3(root_), "RENAME from");
  check_wcc(moved, 28 + 116, sub_before, getattr3(sub), "RENAME to");

  Bytes g = lookup3(sub, "g");
  dir_before = getattr3(root_);
  Bytes la = fh3(g), ld = dirop(root_, "g2");
  la.insert(la.end(), ld.begin(), ld.end());
  auto linked = call(3, 15, la);
  ASSERT_EQ(get32(linked, 24), 0u);
  EXPECT_EQ(get32(linked, 28), 1u);
  EXPECT_EQ(get32(linked, 32 + 8), 2u);  // the file's link count
  check_wcc(linked, 28 + 88, dir_before, getattr3(root_), "LINK");

  sub_before = getattr3(sub);
  auto removed = call(3, 12, dirop(sub, "g"));
  ASSERT_EQ(get32(removed, 24), 0u);
  check_wcc(removed, 28, sub_before, getattr3(sub), "REMOVE");
  // A failed REMOVE still tells what the directory is.
  sub_before = getattr3(sub);
  auto missing = call(3, 12, dirop(sub, "g"));
  ASSERT_EQ(get32(missing, 24), 2u);
  check_wcc(missing, 28, sub_before, getattr3(sub), "REMOVE of nothing");
  std::system(("mkdir " + dir_ + "/c/pub/sub/d").c_str());
  sub_before = getattr3(sub);
  auto rmdir = call(3, 13, dirop(sub, "d"));
  ASSERT_EQ(get32(rmdir, 24), 0u);
  check_wcc(rmdir, 28, sub_before, getattr3(sub), "RMDIR");

  // Listings carry the directory's attributes before their entries.
  for (uint32_t proc : {16u, 17u}) {
    Bytes ra3 = fh3(root_);
    for (uint32_t w : {0u, 0u, 0u, 0u}) put32(ra3, w);  // cookie, verifier
    if (proc == 17) put32(ra3, 4096);                   // dircount
    put32(ra3, 4096);
    auto listed = call(3, proc, ra3);
    ASSERT_EQ(get32(listed, 24), 0u) << proc;
    EXPECT_EQ(get32(listed, 28), 1u) << proc;
    // As GETATTR reports them, but the access time (the listing may move it).
    auto now = getattr3(root_);
    EXPECT_EQ(Bytes(listed.begin() + 32, listed.begin() + 92), Bytes(now.begin() + 28, now.begin() + 88)) << proc;
    EXPECT_EQ(Bytes(listed.begin() + 100, listed.begin() + 116), Bytes(now.begin() + 96, now.end())) << proc;
  }
}

// FSSTAT, FSINFO, PATHCONF and COMMIT carry the attributes of the object
// they name (as GETATTR reports them), so that the client need not ask.
TEST_F(TreeChanges, VolumeAndCommitRepliesCarryTheObjectsAttributes) {
  auto created = create3("c", 1, Sattr{.mode = 0644});
  ASSERT_EQ(get32(created, 24), 0u);
  Bytes f = handle_at(created, 36);
  Bytes wa = fh3(f);
  for (uint32_t w : {0u, 0u, 3u, 0u, 3u}) put32(wa, w);  // offset, count 3, UNSTABLE, 3 bytes
  put32(wa, 0x61626300);
  ASSERT_EQ(get32(call(3, 7, wa), 24), 0u);
  Bytes ca = fh3(f);
  for (uint32_t w : {0u, 0u, 0u}) put32(ca, w);  // offset, count
  struct Case {
    uint32_t proc;
    Bytes object;
    Bytes args;
    size_t attributes_at;  // the post_op_attr's boolean
  } cases[] = {{18, root_, fh3(root_), 28},
               {19, root_, fh3(root_), 28},
               {20, root_, fh3(root_), 28},
               {20, f, fh3(f), 28},
               {21, f, ca, 32}};
  for (const Case& k : cases) {
    auto r = call(3, k.proc, k.args);
    ASSERT_EQ(get32(r, 24), 0u) << k.proc;
    if (k.proc == 21) {
      EXPECT_EQ(get32(r, 28), 0u) << "COMMIT: no attributes before";
    }
    const size_t at = k.attributes_at;
    ASSERT_GE(r.size(), at + 88) << k.proc;
    EXPECT_EQ(get32(r, at), 1u) << k.proc;
    auto now = getattr3(k.object);
    // All but the access time.
    EXPECT_EQ(Bytes(r.begin() + long(at) + 4, r.begin() + long(at) + 64), Bytes(now.begin() + 28, now.begin() + 88))
        << k.proc;
    EXPECT_EQ(Bytes(r.begin() + long(at) + 72, r.begin() + long(at) + 88), Bytes(now.begin() + 96, now.end()))
        << k.proc;
  }
  // What follows the attributes is where it was: FSINFO's rtmax, COMMIT's verifier.
  auto info = call(3, 19, fh3(root_));
  EXPECT_GT(get32(info, 28 + 88), 0u);
  auto committed = call(3, 21, ca);
  auto written = call(3, 7, wa);
  EXPECT_EQ(Bytes(committed.begin() + 24 + 4 + 4 + 88, committed.end()), Bytes(written.end() - 8, written.end()));
}

// Link texts come back whole: version 2 up to its 1,024-byte paths,
// version 3 up to the transfer size. SYMLINK refuses a longer text, and a
// host link too long for version 2 is refused rather than cut.
TEST_F(TreeChanges, LinkTextsComeBackWholeOrAreRefused) {
  auto text = [](size_t n) {
    std::string t;
    while (t.size() < n) t += "dir" + std::to_string(t.size()) + "/";
    return t.substr(0, n);
  };
  auto readlink = [&](uint32_t vers, const Bytes& fh, uint32_t* status) {
    auto r = call(vers, 5, vers == 3 ? fh3(fh) : fh);
    *status = get32(r, 24);
    size_t at = vers == 3 ? 24 + 4 + 88 : 24 + 4;  // status, post_op_attr
    if (*status != 0 || r.size() < at + 4) return std::string("<error>");
    return std::string(r.begin() + long(at) + 4, r.begin() + long(at) + 4 + get32(r, at));
  };
  auto lookup2 = [&](const std::string& n) {
    Bytes a = root_;
    name(a, n);
    auto r = call(2, 4, a);
    return get32(r, 24) == 0 ? handle_at(r, 28) : Bytes();
  };
  struct Case {
    uint32_t vers;
    size_t length;
    uint32_t status;
  } cases[] = {{2, 200, 0}, {2, 1024, 0}, {2, 1025, 63}, {3, 200, 0}, {3, 4095, 0}, {3, 8192, 0}, {3, 8193, 63}};
  for (const Case& k : cases) {
    std::string n = "l" + std::to_string(k.vers) + "_" + std::to_string(k.length), t = text(k.length);
    Bytes a;
    uint32_t status;
    if (k.vers == 3) {
      a = dirop(root_, n);
      sattr3(a, {});
      name(a, t);
      status = get32(call(3, 10, a), 24);
    } else {
      a = root_;
      name(a, n);
      name(a, t);
      for (int i = 0; i < 8; ++i) put32(a, 0xFFFFFFFF);
      status = get32(call(2, 13, a), 24);
    }
    EXPECT_EQ(status, k.status) << n;
    if (k.status != 0) {
      EXPECT_FALSE(host_exists("c/pub/" + n)) << n;
      continue;
    }
    Bytes fh = k.vers == 3 ? lookup3(root_, n) : lookup2(n);
    EXPECT_EQ(readlink(k.vers, fh, &status), t) << n;
    EXPECT_EQ(host_file("c/pub/" + n), t) << n;
  }
  // A host link longer than version 2 can carry: whole in version 3,
  // NAMETOOLONG in version 2.
  const std::string host_target = text(2000);
  ASSERT_EQ(symlink(host_target.c_str(), (dir_ + "/c/pub/hostlink").c_str()), 0);
  uint32_t status;
  EXPECT_EQ(readlink(3, lookup3(root_, "hostlink"), &status), host_target);
  EXPECT_EQ(readlink(2, lookup2("hostlink"), &status), "<error>");
  EXPECT_EQ(status, 63u);
}

}  // namespace

namespace {

TEST_F(TreeChanges, EveryCallerIsCheckedAndTheOwnerKeepsReadingAndWriting) {
  put("c/pub/mine", "private");
  ASSERT_EQ(chmod((dir_ + "/c/pub/mine").c_str(), 0600), 0);
  Bytes f = lookup3(root_, "mine");
  uint32_t status = 0;
  // Another mapped user is neither owner nor group: refused, whatever the offset.
  read3(f, &status, 2000);
  EXPECT_EQ(status, 13u);
  EXPECT_EQ(write3(f, "x", 2000), 13u);
  // Uids no mapping names are refused (there is no default user).
  for (long uid : {4242L, 0xFFFFFFFFL}) {
    read3(f, &status, uid);
    EXPECT_EQ(status, 13u) << uid;
    EXPECT_EQ(get32(call(3, 3, dirop(root_, "mine"), uid), 24), 13u) << uid;
  }
  // The owner takes every permission away and still reads and writes.
  EXPECT_EQ(setattr3(f, Sattr{.mode = 0}), 0u);
  EXPECT_EQ(read3(f, &status), "private");
  EXPECT_EQ(write3(f, "PRIVATE"), 0u);
  EXPECT_EQ(host_file("c/pub/mine"), "PRIVATE");
  // A handle of a file that is gone is stale, not refused.
  ASSERT_EQ(get32(call(3, 12, dirop(root_, "mine")), 24), 0u);
  read3(f, &status, 2000);
  EXPECT_EQ(status, 70u);
}

}  // namespace

namespace {

// A handle carries the short name made for its file; a file the host then
// makes under that literal name (either case) does not take the handle.
TEST_F(TreeChanges, AHostFileNamedLikeAShortNameTakesNoHandle) {
  put("c/pub/Another Long Name.txt", "the long file");
  Bytes h = lookup3(root_, "Another Long Name.txt");
  ASSERT_EQ(h.size(), 32u);
  ASSERT_EQ(strcasecmp(reinterpret_cast<const char*>(h.data()) + 12, "anothe~1.txt"), 0);
  for (const char* literal : {"ANOTHE~1.TXT", "anothe~1.txt"}) {
    SCOPED_TRACE(literal);
    put(std::string("c/pub/") + literal, "the host's file");
    EXPECT_EQ(read3(h), "the long file");
    EXPECT_EQ(write3(h, "THE"), 0u);
    EXPECT_EQ(host_file("c/pub/Another Long Name.txt"), "THE long file");
    EXPECT_EQ(host_file(std::string("c/pub/") + literal), "the host's file");
    put("c/pub/Another Long Name.txt", "the long file");
    ASSERT_EQ(unlink((dir_ + "/c/pub/" + literal).c_str()), 0);
  }
}

// A directory whose name index holds all the mapped names it can: a CREATE
// of a name that needs one answers "too many links" (31), not "no space"
// (the disk is not full) nor "name too long"; v2 says the same. Names that
// need no mapping are still created.
TEST_F(TreeChanges, CreatePastTheNameIndexLimitIsTooManyLinks) {
  std::system(("mkdir -p " + dir_ + "/c/pub/full && chown 1000:100 " + dir_ + "/c/pub/full").c_str());
  auto le = [](uint32_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
    return b;
  };
  std::string idx;
  const uint32_t cap = 0x7FFF;
  for (int i = 0; i < 32; ++i) {
    std::string name = "n:" + std::to_string(i);
    uint32_t off = static_cast<uint32_t>(idx.size());
    idx += le(off + 8 + cap) + le(cap) + name + std::string(cap - name.size(), '\0');
  }
  std::ofstream(dir_ + "/c/pub/full/ZRMAPTBL.IDX", std::ios::binary) << idx;
  Bytes full = lookup3(root_, "full");
  ASSERT_EQ(full.size(), 32u);
  Bytes a = dirop(full, "needs:mapping");
  put32(a, 0);
  sattr3(a, {});
  EXPECT_EQ(get32(call(3, 8, a), 24), 31u);
  Bytes a2 = full;
  name(a2, "also:mapped");
  for (int i = 0; i < 8; ++i) put32(a2, 0xFFFFFFFF);
  EXPECT_EQ(get32(call(2, 9, a2), 24), 31u);
  a = dirop(full, "plain.txt");
  put32(a, 0);
  sattr3(a, {});
  EXPECT_EQ(get32(call(3, 8, a), 24), 0u);
}

// Another caller who sends the same name and verifier replays nothing: it
// gets EXIST before and after the first caller's writes, and the file stays
// the first caller's.
TEST_F(TreeChanges, AnExclusiveCreateReplayedByAnotherUserIsExist) {
  ASSERT_EQ(chmod((dir_ + "/c/pub").c_str(), 0777), 0);  // bob may create there too
  ASSERT_EQ(get32(create3("mine", 2, {}, "ALICEVER"), 24), 0u);
  EXPECT_EQ(get32(create3("mine", 2, {}, "ALICEVER", 2000), 24), 17u);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/c/pub/mine").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  // The same caller sending it again is the replay it is.
  EXPECT_EQ(get32(create3("mine", 2, {}, "ALICEVER"), 24), 0u);
  ASSERT_EQ(stat((dir_ + "/c/pub/mine").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
}

// In a sticky directory (1777, as /tmp) one may remove, rename or replace
// only one's own entries, unless the directory is one's own or one is root.
TEST_F(TreeChanges, StickyDirectoryEntriesBelongToTheirOwners) {
  std::system(("mkdir -p " + dir_ + "/c/pub/tmp/alicedir && chmod 1777 " + dir_ + "/c/pub/tmp").c_str());
  for (const char* f : {"tmp/alice.txt", "tmp/alice2.txt", "tmp/alice3.txt"}) put(std::string("c/pub/") + f, "a");
  ASSERT_EQ(chown((dir_ + "/c/pub/tmp/alicedir").c_str(), 1000, 100), 0);
  put("c/pub/tmp/bob.txt", "b");
  put("c/pub/tmp/bob2.txt", "b");
  ASSERT_EQ(chown((dir_ + "/c/pub/tmp/bob.txt").c_str(), 2000, 100), 0);
  ASSERT_EQ(chown((dir_ + "/c/pub/tmp/bob2.txt").c_str(), 2000, 100), 0);
  Bytes tmp = lookup3(root_, "tmp");
  ASSERT_EQ(tmp.size(), 32u);
  auto rename = [&](const char* from, const char* to) {
    Bytes a = dirop(tmp, from);
    Bytes b = dirop(tmp, to);
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  Bytes v2_remove = tmp;
  name(v2_remove, "alice.txt");
  struct Case {
    const char* what;
    uint32_t vers, proc;
    Bytes args;
    long uid;
    uint32_t status;
    const char* still_there;
  };
  const Case cases[] = {
      {"bob removes alice's file", 3, 12, dirop(tmp, "alice.txt"), 2000, 1, "alice.txt"},
      {"bob removes alice's file (v2)", 2, 10, v2_remove, 2000, 1, "alice.txt"},
      {"bob removes alice's directory", 3, 13, dirop(tmp, "alicedir"), 2000, 1, "alicedir"},
      {"bob renames alice's file", 3, 14, rename("alice.txt", "mine.txt"), 2000, 1, "alice.txt"},
      {"bob renames his file over alice's", 3, 14, rename("bob.txt", "alice.txt"), 2000, 1, "bob.txt"},
      {"bob removes his own file", 3, 12, dirop(tmp, "bob2.txt"), 2000, 0, nullptr},
      {"alice renames her own file", 3, 14, rename("alice2.txt", "alice4.txt"), 1000, 0, "alice4.txt"},
      {"root removes alice's file", 3, 12, dirop(tmp, "alice3.txt"), 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get32(call(c.vers, c.proc, c.args, c.uid), 24), c.status) << c.what;
    if (c.still_there) {
      EXPECT_TRUE(host_exists(std::string("c/pub/tmp/") + c.still_there)) << c.what;
    }
  }
  // The directory's owner may remove what others left in it.
  ASSERT_EQ(chown((dir_ + "/c/pub/tmp").c_str(), 2000, 100), 0);
  EXPECT_EQ(get32(call(3, 12, dirop(tmp, "alice.txt"), 2000), 24), 0u);
  EXPECT_FALSE(host_exists("c/pub/tmp/alice.txt"));
}

TEST_F(TreeChanges, AnExclusiveCreateSentAgainOverUdpIsAnsweredFromTheReplyCache) {
  Bytes a = dirop(root_, "once");
  put32(a, 2);
  a.insert(a.end(), {'v', 'e', 'r', 'i', 'f', 'y', '0', '1'});
  Bytes msg = make_call(++xid_, 100003, 3, 8, a, 1000, 100);
  Client c(false, port_);
  Bytes first = c.call(msg);
  ASSERT_EQ(first.size(), 24u + 248);
  ASSERT_EQ(get32(first, 24), 0u);
  // Were the call run again, the verifier in the file would no longer
  // match: the same xid is answered with the first reply all the same.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/c/pub/once").c_str(), times, 0), 0);
  Bytes again = c.call(msg);
  EXPECT_EQ(again, first);
  // A new call (another xid) with the same arguments is run: EXIST.
  EXPECT_EQ(get32(call(3, 8, a), 24), 17u);
}

}  // namespace

namespace {

TEST_F(TreeChanges, RemoveOfAFileJustReadClosesItsCachedOpen) {
  std::system(("mkdir " + dir_ + "/c/pub/d && chown 1000:100 " + dir_ + "/c/pub/d").c_str());
  put("c/pub/d/f", "data");
  Bytes d = lookup3(root_, "d");
  Bytes f = lookup3(d, "f");
  EXPECT_EQ(read3(f), "data");
  EXPECT_EQ(get32(call(3, 12, dirop(d, "f")), 24), 0u);
  EXPECT_FALSE(host_exists("c/pub/d/f"));
  // Made over NFS and written (the write leaves the file open in the cache).
  Bytes a = dirop(d, "g");
  put32(a, 0);
  sattr3(a, Sattr{.mode = 0660});
  auto r = call(3, 8, a);
  ASSERT_EQ(get32(r, 24), 0u);
  EXPECT_EQ(write3(handle_at(r, 36), "written"), 0u);
  EXPECT_EQ(get32(call(3, 12, dirop(d, "g")), 24), 0u);
  EXPECT_FALSE(host_exists("c/pub/d/g"));
}

}  // namespace

namespace {

TEST_F(TreeChanges, RenameOntoAMappedNameWhoseFileIsGoneKeepsItsRecord) {
  // "a:b" cannot be stored as it is: CREATE gives it a generated name.
  auto c = create3("a:b", 1);
  ASSERT_EQ(get32(c, 24), 0u);
  std::string generated;
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/c/pub"))
    if (e.path().filename().string().rfind("ZRMAPFL", 0) == 0) generated = e.path().filename().string();
  ASSERT_FALSE(generated.empty());
  // Its file disappears behind the server's back; the record stays.
  ASSERT_EQ(unlink((dir_ + "/c/pub/" + generated).c_str()), 0);
  put("c/pub/x", "renamed");
  Bytes args = dirop(root_, "x");
  Bytes t = dirop(root_, "a:b");
  args.insert(args.end(), t.begin(), t.end());
  ASSERT_EQ(get32(call(3, 14, args), 24), 0u);
  // The file took the generated name and is found under the client's name.
  EXPECT_EQ(host_file("c/pub/" + generated), "renamed");
  Bytes ab = lookup3(root_, "a:b");
  ASSERT_FALSE(ab.empty());
  EXPECT_EQ(read3(ab), "renamed");
}

}  // namespace

// The attribute cache never serves a stale answer: a local program changes
// files behind the server's back (stored attributes, stored times, stored
// descriptors, POSIX mode, owner, size, times, links, the inode behind a
// name), also right after the server read them, within one timestamp tick,
// and every answer, of GETATTR and of the entries of READDIRPLUS replies, is
// compared with what a server without a cache says.
//
// ZR_NO_STALE_ROUNDS sets the number of rounds (default 3000); the full run
// is 100,000 rounds in a sanitizer build:
//   cmake -S . -B build-asan -G Ninja -DZR_SANITIZE=ON && cmake --build build-asan -j8 --target test_fs
//   ZR_NO_STALE_ROUNDS=100000 build-asan/tests/test_fs --gtest_filter='AttributeCache*'
#include "fs/attribute_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "fs/attributes.h"
#include "fs/lookup.h"
#include "fs/security_changes.h"
#include "platform/security/file_security.h"
#include "tests/support/server_fixture.h"

namespace {

// A stored descriptor as the server writes it, for a local program to copy.
std::string descriptor_bytes(const std::string& linux_path) {
  char buf[4096];
  ssize_t n = getxattr(linux_path.c_str(), platform::kSecurityXattrName, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class AttributeCache : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // The server without a cache worth the name: its own context over the
    // same drives, its cache emptied before every answer.
    fresh_ = std::make_unique<ServerContext>(dir_ + "/registry.reg");
    fresh_->volume_flags = ctx_->volume_flags;
    fresh_req_ = static_cast<rpc::RpcRequest*>(calloc(1, sizeof(rpc::RpcRequest)));
    fresh_->rpc.bind(fresh_req_);
  }
  void TearDown() override {
    free(fresh_req_);
    fresh_.reset();
    ServerFixture::TearDown();
  }

  // What GETATTR reports of `path` through `ctx` (false: no attributes).
  static bool answer(ServerContext& ctx, rpc::RpcRequest* req, const std::string& path, fs::ObjectAttributes* out) {
    fs::FileAttributes a;
    fs::SecurityMode sec;
    if (fs::get_attributes(ctx, path.c_str(), &a, &sec) != 0) return false;
    fs::NfsFileHandle h = root_handle(3);
    *out = fs::describe_attributes(a, &h, path.c_str(), identity::record_call(req), &sec);
    return true;
  }
  bool cached_answer(const std::string& path, fs::ObjectAttributes* out) { return answer(*ctx_, req_, path, out); }
  bool fresh_answer(const std::string& path, fs::ObjectAttributes* out) {
    fresh_->attribute_cache.clear();
    return answer(*fresh_, fresh_req_, path, out);
  }

  static std::string differences(const fs::ObjectAttributes& a, const fs::ObjectAttributes& b) {
    std::string d;
    auto cmp = [&](const char* name, uint64_t x, uint64_t y) {
      if (x != y) d += std::string(name) + " " + std::to_string(x) + " != " + std::to_string(y) + "; ";
    };
    cmp("type", a.type, b.type);
    cmp("mode", a.mode, b.mode);
    cmp("perm", a.perm_bits, b.perm_bits);
    cmp("uid", a.uid, b.uid);
    cmp("gid", a.gid, b.gid);
    cmp("nlink", a.nlink, b.nlink);
    cmp("size", a.size, b.size);
    cmp("fileid", a.fileid, b.fileid);
    cmp("atime", a.atime.seconds * 1000000ull + a.atime.useconds, b.atime.seconds * 1000000ull + b.atime.useconds);
    cmp("mtime", a.mtime.seconds * 1000000ull + a.mtime.useconds, b.mtime.seconds * 1000000ull + b.mtime.useconds);
    cmp("ctime", a.ctime.seconds * 1000000ull + a.ctime.useconds, b.ctime.seconds * 1000000ull + b.ctime.useconds);
    return d;
  }

  // Maps uid and gid to SIDs of their own in both servers' maps.
  void map_ids(uint32_t uid, uint32_t gid) {
    platform::Sid u, g;
    ASSERT_TRUE(platform::Sid::from_string("S-1-5-21-5-5-5-" + std::to_string(uid), &u));
    ASSERT_TRUE(platform::Sid::from_string("S-1-5-21-5-5-6-" + std::to_string(gid), &g));
    for (ServerContext* c : {ctx_.get(), fresh_.get()}) {
      platform::CriticalSectionLock l(c->identity->lock());
      c->identity->add_uid_mapping(uid, u);
      c->identity->add_gid_mapping(gid, g);
    }
  }

  // The kinds of change a local program makes behind the server's back.
  enum Change {
    DOS,
    DOS_REMOVED,
    TIMES,
    DESCRIPTOR,
    DESCRIPTOR_REMOVED,
    CHMOD,
    CHOWN,
    SIZE,
    MTIME,
    LINK,
    REPLACED,
    NONE,
    KINDS
  };
  // Descriptors for the local program to copy, written by the server.
  void make_donor_descriptors() {
    for (uint32_t mode : {0600u, 0644u, 0755u, 0070u}) {
      std::string name = "donor" + std::to_string(mode);
      write_file("c/" + name, "");
      map_ids(1000 + mode, 2000 + mode);
      ctx_->fs_env->security_changes->write_security(("c:\\" + name).c_str(), 1000 + mode, 2000 + mode, mode, 0);
      descriptors_.push_back(descriptor_bytes(linux_path("c/" + name)));
      ASSERT_FALSE(descriptors_.back().empty());
    }
  }
  // The donors, and directory `rel` with files f0 ... f<files - 1> and a
  // subdirectory sub, for a local program to change.
  void make_changing_tree(const std::string& rel, int files) {
    make_donor_descriptors();
    mkdir_p(rel);
    for (int i = 0; i < files; ++i) write_file(rel + "/f" + std::to_string(i), "x");
    mkdir_p(rel + "/sub");
  }
  static long no_stale_rounds() {
    const char* env_rounds = std::getenv("ZR_NO_STALE_ROUNDS");
    return env_rounds ? std::atol(env_rounds) : 3000;
  }
  // Changes the file `rel` (below c/) as a local program would: `kind`, with
  // the random value `r` choosing the details.
  void change_behind(const std::string& rel, int kind, uint32_t r) {
    const std::string lp = linux_path("c/" + rel);
    switch (kind) {
      case DOS: {
        static const char* values[] = {"0x1", "0x2", "0x4", "0x20", "0x5", "0x0"};
        const char* v = values[r % 6];
        ASSERT_EQ(setxattr(lp.c_str(), "user.DOSATTRIB", v, strlen(v), 0), 0);
        break;
      }
      case DOS_REMOVED: {
        removexattr(lp.c_str(), "user.DOSATTRIB");
        break;
      }
      case TIMES: {
        unsigned char b[8];
        uint64_t ft = 116444736000000000ULL + uint64_t{r} * 10000000ULL;
        for (int k = 0; k < 8; ++k) b[k] = static_cast<unsigned char>(ft >> (8 * k));
        ASSERT_EQ(setxattr(lp.c_str(), "user.NTTIMES", b, 8, 0), 0);
        break;
      }
      case DESCRIPTOR: {
        const std::string& d = descriptors_[r % descriptors_.size()];
        ASSERT_EQ(setxattr(lp.c_str(), platform::kSecurityXattrName, d.data(), d.size(), 0), 0);
        break;
      }
      case DESCRIPTOR_REMOVED: {
        removexattr(lp.c_str(), platform::kSecurityXattrName);
        break;
      }
      case CHMOD: {
        ASSERT_EQ(chmod(lp.c_str(), r & 0777), 0);
        break;
      }
      case CHOWN: {
        ASSERT_EQ(chown(lp.c_str(), 100 + r % 5, 200 + (r >> 8) % 5), 0);
        break;
      }
      case SIZE: {
        ASSERT_EQ(truncate(lp.c_str(), r % 100000), 0);
        break;
      }
      case MTIME: {
        struct timespec ts[2] = {{static_cast<time_t>(r % 2000000000), static_cast<long>(r % 1000000000)},
                                 {static_cast<time_t>(r % 1000000000), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, lp.c_str(), ts, 0), 0);
        break;
      }
      case LINK: {
        std::string extra = lp + ".link";
        if (link(lp.c_str(), extra.c_str()) != 0) {
          ASSERT_EQ(unlink(extra.c_str()), 0);
        }
        break;
      }
      case REPLACED: {
        // Another inode under the same name, with attributes of its own.
        std::string tmp = lp + ".new";
        write_file("c/" + rel + ".new", std::string(r % 50, 'y'));
        setxattr(tmp.c_str(), "user.DOSATTRIB", "0x1", 3, 0);
        ASSERT_EQ(rename(tmp.c_str(), lp.c_str()), 0);
        break;
      }
      default: break;
    }
  }

  std::unique_ptr<ServerContext> fresh_;
  rpc::RpcRequest* fresh_req_ = nullptr;
  std::vector<std::string> descriptors_;
};

TEST_F(AttributeCache, AnEntryIsUsedOnlyWhileTheChangeTimeHoldsAndOnceItIsOldEnough) {
  write_file("c/f", "data");
  fs::ObjectAttributes a;
  // Just written: too recent to be kept.
  ASSERT_TRUE(cached_answer("c:\\f", &a));
  EXPECT_EQ(ctx_->attribute_cache.stats().entries, 0u);
  std::this_thread::sleep_for(std::chrono::nanoseconds(platform::timestamp_granularity_ns() + 2000000));
  ASSERT_TRUE(cached_answer("c:\\f", &a));
  EXPECT_EQ(ctx_->attribute_cache.stats().entries, 1u);
  auto before = ctx_->attribute_cache.stats();
  ASSERT_TRUE(cached_answer("c:\\f", &a));
  EXPECT_EQ(ctx_->attribute_cache.stats().hits, before.hits + 1);
  // Marked read-only and hidden from outside at once, within the tick.
  ASSERT_EQ(setxattr(linux_path("c/f").c_str(), "user.DOSATTRIB", "0x3", 3, 0), 0);
  ASSERT_TRUE(cached_answer("c:\\f", &a));
  EXPECT_EQ(a.mode, fs::MODE_HIDDEN);
  EXPECT_EQ(a.perm_bits & 0222, 0u);
}

TEST_F(AttributeCache, CachedAnswersAgreeWithFreshReadsWhileALocalProgramChangesEverything) {
  const long rounds = no_stale_rounds();
  constexpr int kFiles = 400;
  make_changing_tree("c/t", kFiles);

  std::mt19937 rng(12345);
  long compared = 0, hits_before = static_cast<long>(ctx_->attribute_cache.stats().hits);
  for (long round = 0; round < rounds; ++round) {
    const int i = static_cast<int>(rng() % kFiles);
    const std::string rel = "t/f" + std::to_string(i), nt = "c:\\t\\f" + std::to_string(i);
    const std::string lp = linux_path("c/" + rel);
    fs::ObjectAttributes before;
    ASSERT_TRUE(cached_answer(nt, &before));  // the server reads (and may keep) the file
    const int kind = static_cast<int>(rng() % KINDS);
    const uint32_t r = static_cast<uint32_t>(rng());
    change_behind(rel, kind, r);  // right away: within the tick of that read
    fs::ObjectAttributes cached, fresh;
    ASSERT_TRUE(cached_answer(nt, &cached)) << nt;
    ASSERT_TRUE(fresh_answer(nt, &fresh)) << nt;
    ASSERT_EQ(differences(cached, fresh), "") << "round " << round << " change " << kind << " of " << nt;
    ++compared;
    // Now and then a pause, so that files age past the tick and their
    // entries are kept (and then have to be seen through).
    if (round % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(compared, rounds);
  // The rounds did meet kept entries.
  if (rounds >= 1000) {
    EXPECT_GT(static_cast<long>(ctx_->attribute_cache.stats().hits), hits_before);
  }
}

TEST_F(AttributeCache, DescriptorAnswersFollowTheIdentityMaps) {
  write_file("c/g", "");
  map_ids(1500, 1600);
  ctx_->fs_env->security_changes->write_security("c:\\g", 1500, 1600, 0640, 0);
  std::this_thread::sleep_for(std::chrono::nanoseconds(platform::timestamp_granularity_ns() + 2000000));
  fs::ObjectAttributes a, b;
  ASSERT_TRUE(cached_answer("c:\\g", &a));
  ASSERT_TRUE(cached_answer("c:\\g", &a));
  EXPECT_EQ(a.uid, 1500u);
  // The owner's SID gets another uid: the kept answer no longer counts.
  platform::Sid sid;
  {
    platform::CriticalSectionLock g(ctx_->identity->lock());
    const platform::Sid* s = ctx_->identity->sid_for_uid(1500);
    ASSERT_NE(s, nullptr);
    sid = *s;
    ctx_->identity->add_uid_mapping(4242, sid);
  }
  ASSERT_TRUE(cached_answer("c:\\g", &b));
  EXPECT_EQ(b.uid, 4242u);
}

// What one READDIRPLUS reply lists: every entry's name and attributes.
class ListedEntries : public fs::DirEntryWriter {
 public:
  explicit ListedEntries(size_t room) : room_(room) {}
  struct Listed {
    std::string name;
    bool has_attributes;
    fs::ObjectAttributes attributes;
  };
  bool wants_attributes() const override { return true; }
  bool fits(uint32_t) override { return entries.size() < room_; }
  void add(uint32_t, uint32_t, const char* name, uint32_t name_length, const fs::ObjectAttributes* attributes,
           const fs::NfsFileHandle*) override {
    entries.push_back(Listed{std::string(name, name_length), attributes != nullptr,
                             attributes ? *attributes : fs::ObjectAttributes{}});
  }
  void finish(uint32_t last_cookie, bool end) override {
    cookie = last_cookie;
    eof = end;
  }
  std::vector<Listed> entries;
  uint32_t cookie = 0;
  bool eof = false;

 private:
  size_t room_;
};

// The listing path: a local program changes the entries of a directory
// between READDIRPLUS calls, the entries just listed among them (within the
// tick of the server's read), and every entry a reply lists agrees with
// what a server without a cache says of it right after that reply. Run
// with the change watch (entries proven by the kernel's events, no stat)
// and without it (a stat per entry proves the kept half).
class ListedEntriesTest : public AttributeCache, public ::testing::WithParamInterface<bool> {
 protected:
  // Lists c/l in replies of 1 to 24 entries for `rounds` calls; between
  // them `change` alters a few entries (by name), and every listed entry is
  // compared with a fresh read.
  template <class Change>
  void list_while_changing(long rounds, int files, Change&& change) {
    const fs::NfsFileHandle dir = dir_handle(3, {"l"});
    std::mt19937 rng(4242);
    uint32_t cookie = 0;
    long compared = 0;
    for (long round = 0; round < rounds; ++round) {
      ListedEntries reply(1 + rng() % 24);
      ASSERT_EQ(fs::read_directory(dir, cookie, reply, identity::record_call(req_)), 0u) << "round " << round;
      cookie = reply.eof ? 0 : reply.cookie;
      for (const auto& e : reply.entries) {
        if (e.name == "." || e.name == ".." || !e.has_attributes) continue;
        fs::ObjectAttributes fresh;
        // A name the local program has taken away since is not compared.
        if (!fresh_answer("c:\\l\\" + e.name, &fresh)) continue;
        ASSERT_EQ(differences(e.attributes, fresh), "") << "round " << round << " entry " << e.name;
        ++compared;
      }
      // Between the calls: one or two of the entries just listed, and one
      // anywhere in the directory.
      std::vector<std::string> targets;
      for (int k = 0; k < 2 && !reply.entries.empty(); ++k) {
        const std::string& n = reply.entries[rng() % reply.entries.size()].name;
        if (n.size() > 1 && n[0] == 'f' && n.find('.') == std::string::npos) targets.push_back(n);
      }
      targets.push_back("f" + std::to_string(rng() % files));
      for (const std::string& n : targets) change(n, static_cast<uint32_t>(rng()));
      if (round % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(compared, rounds);
  }
  // With the watch, unchanged entries were proven without a stat; without
  // it never. (A process that may not mark file systems has no watch.)
  void expect_proofs(long rounds, uint64_t proven_before) {
    const uint64_t proven = ctx_->attribute_cache.stats().proven - proven_before;
    if (!GetParam() || !ctx_->nt->change_watch().active()) {
      EXPECT_EQ(proven, 0u);
    } else if (rounds >= 1000) {
      EXPECT_GT(proven, 0u);
    }
  }
  void SetUp() override {
    AttributeCache::SetUp();
    if (!GetParam()) ctx_->nt->change_watch().turn_off();
  }
};

TEST_P(ListedEntriesTest, AgreeWithFreshReadsWhileALocalProgramChangesThem) {
  const long rounds = no_stale_rounds();
  constexpr int kFiles = 120;
  make_changing_tree("c/l", kFiles);
  // Aged, so that the first pass keeps what it reads.
  std::this_thread::sleep_for(std::chrono::nanoseconds(platform::timestamp_granularity_ns() + 2000000));
  const uint64_t hits_before = ctx_->attribute_cache.stats().hits + ctx_->attribute_cache.stats().proven;
  const uint64_t proven_before = ctx_->attribute_cache.stats().proven;
  list_while_changing(rounds, kFiles, [&](const std::string& n, uint32_t r) {
    change_behind("l/" + n, static_cast<int>(r % KINDS), r / KINDS);
  });
  // The listings did meet kept entries.
  if (rounds >= 1000) {
    EXPECT_GT(ctx_->attribute_cache.stats().hits + ctx_->attribute_cache.stats().proven, hits_before);
  }
  expect_proofs(rounds, proven_before);
}

// Another process changes the entries: it writes, changes modes and stored
// attributes, renames another file over a name, truncates through a hard
// link, and writes through a shared mapping, one it maps and unmaps and
// one it keeps mapped across listings (no event tells of those writes).
// The child makes only system calls, on paths the test gives it.
class ChangingChild {
 public:
  enum Kind : int32_t { WRITE, CHMOD, SETXATTR, RENAME_OVER, TRUNCATE_LINK, MMAP_WRITE, HOLD_MAP, HELD_WRITE, KINDS };
  struct Command {
    int32_t kind;
    uint32_t r;
    char path[512];
  };
  ChangingChild() {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(to[1]);
      ::close(from[0]);
      serve(to[0], from[1]);
      _exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    to_ = to[1];
    from_ = from[0];
  }
  ~ChangingChild() {
    ::close(to_);
    ::close(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }
  // Runs one change in the child and waits until it is done.
  bool run(Kind kind, uint32_t r, const std::string& path) {
    Command c{};
    c.kind = kind;
    c.r = r;
    snprintf(c.path, sizeof c.path, "%s", path.c_str());
    char done = 0;
    return write(to_, &c, sizeof c) == static_cast<ssize_t>(sizeof c) && read(from_, &done, 1) == 1 && done == 1;
  }

 private:
  static void serve(int in, int out) {
    Command c;
    void* held = nullptr;
    int held_fd = -1;
    while (read(in, &c, sizeof c) == static_cast<ssize_t>(sizeof c)) {
      char other[600];
      bool ok = true;
      switch (c.kind) {
        case WRITE: {
          int fd = open(c.path, O_WRONLY);
          char b[64] = {};
          ok = fd >= 0 && pwrite(fd, b, 1 + c.r % 64, c.r % 4096) > 0;
          if (fd >= 0) ::close(fd);
          break;
        }
        case CHMOD: ok = chmod(c.path, c.r & 0777) == 0; break;
        case SETXATTR: {
          static const char* values[] = {"0x1", "0x2", "0x4", "0x20", "0x0"};
          ok = setxattr(c.path, "user.DOSATTRIB", values[c.r % 5], 3, 0) == 0;
          break;
        }
        case RENAME_OVER: {
          snprintf(other, sizeof other, "%s.new", c.path);
          int fd = open(other, O_WRONLY | O_CREAT | O_TRUNC, 0644);
          char b[64] = {};
          ok = fd >= 0 && write(fd, b, c.r % 64) >= 0;
          if (fd >= 0) ::close(fd);
          ok = ok && rename(other, c.path) == 0;
          break;
        }
        case TRUNCATE_LINK: {
          snprintf(other, sizeof other, "%s.hl", c.path);
          ok = link(c.path, other) == 0 && truncate(other, c.r % 10000) == 0 && unlink(other) == 0;
          break;
        }
        case MMAP_WRITE: {
          int fd = open(c.path, O_RDWR);
          ok = fd >= 0 && ftruncate(fd, 8192) == 0;
          void* m = ok ? mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
          if (fd >= 0) ::close(fd);  // the mapping keeps the file
          if (m != MAP_FAILED) {
            static_cast<char*>(m)[c.r % 8192] = static_cast<char>(c.r);
            munmap(m, 8192);
          }
          break;
        }
        case HOLD_MAP: {
          if (held) munmap(held, 8192);
          held = nullptr;
          held_fd = open(c.path, O_RDWR);
          ok = held_fd >= 0 && ftruncate(held_fd, 8192) == 0;
          void* m = ok ? mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, held_fd, 0) : MAP_FAILED;
          if (held_fd >= 0) ::close(held_fd);
          held = m == MAP_FAILED ? nullptr : m;
          break;
        }
        case HELD_WRITE: {
          // Written back first, so that this write faults and moves the
          // modification time, as the next stat will see.
          if (held) {
            msync(held, 8192, MS_SYNC);
            static_cast<char*>(held)[c.r % 8192] = static_cast<char>(c.r | 1);
          }
          break;
        }
        default: break;
      }
      char done = ok ? 1 : 2;
      if (write(out, &done, 1) != 1) break;
    }
    if (held) munmap(held, 8192);
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

TEST_P(ListedEntriesTest, AgreeWithFreshReadsWhileAnotherProcessChangesThem) {
  const long rounds = no_stale_rounds();
  constexpr int kFiles = 60;
  mkdir_p("c/l");
  for (int i = 0; i < kFiles; ++i) write_file("c/l/f" + std::to_string(i), "x");
  std::this_thread::sleep_for(std::chrono::nanoseconds(platform::timestamp_granularity_ns() + 2000000));
  ChangingChild child;
  ASSERT_TRUE(child.started());
  // One file stays mapped in the child throughout, and is written through
  // the mapping between listings.
  ASSERT_TRUE(child.run(ChangingChild::HOLD_MAP, 0, linux_path("c/l/f0")));
  const uint64_t proven_before = ctx_->attribute_cache.stats().proven;
  list_while_changing(rounds, kFiles, [&](const std::string& n, uint32_t r) {
    const auto kind = static_cast<ChangingChild::Kind>(r % ChangingChild::KINDS);
    if (kind == ChangingChild::HOLD_MAP) return;  // f0 stays the mapped one
    // A write through the kept mapping past the end of its file would kill
    // the child (SIGBUS): the mapped file is not shortened.
    if (kind == ChangingChild::TRUNCATE_LINK && n == "f0") return;
    ASSERT_TRUE(child.run(kind, r / ChangingChild::KINDS, linux_path("c/l/" + n))) << kind << " " << n;
  });
  expect_proofs(rounds, proven_before);
}

INSTANTIATE_TEST_SUITE_P(AttributeCache, ListedEntriesTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("ChangeWatch") : std::string("StatEveryEntry");
                         });

// The cache on its own: bounded, and what it gives back is what was stored
// last for that object, through growth, eviction, forgetting and changed
// change times.
TEST(AttributeCacheTable, KeepsAtMostItsCapacityAndGivesBackWhatWasStoredLast) {
  for (size_t capacity : {size_t{1}, size_t{64}, size_t{1000}}) {
    fs::AttributeCache cache(capacity);
    std::map<std::pair<uint64_t, uint64_t>, fs::CachedAttributes> last;
    std::mt19937 rng(7);
    const int64_t later = platform::realtime_now_ns();
    for (int round = 0; round < 20000; ++round) {
      fs::CachedAttributes e;
      e.dev = 1 + rng() % 2;
      e.ino = rng() % (capacity * 3 + 5);
      e.ctime_sec = 1000 + rng() % 3;
      e.ctime_nsec = 1 + rng() % 2;
      e.stored.stored_attributes = static_cast<uint32_t>(rng());
      const auto key = std::make_pair(e.dev, e.ino);
      switch (rng() % 4) {
        case 0:
        case 1:
          ASSERT_TRUE(cache.store(e, later));
          last[key] = e;
          break;
        case 2:
          cache.forget(e.dev, e.ino);
          last.erase(key);
          break;
        default: {
          fs::CachedAttributes got;
          if (cache.find(e.dev, e.ino, e.ctime_sec, e.ctime_nsec, &got)) {
            ASSERT_TRUE(last.count(key)) << "round " << round;
            const fs::CachedAttributes& want = last[key];
            ASSERT_EQ(got.dev, want.dev);
            ASSERT_EQ(got.ino, want.ino);
            ASSERT_EQ(got.ctime_sec, e.ctime_sec);
            ASSERT_EQ(got.ctime_nsec, e.ctime_nsec);
            ASSERT_EQ(got.stored.stored_attributes, want.stored.stored_attributes) << "round " << round;
          } else if (last.count(key) && (last[key].ctime_sec != e.ctime_sec || last[key].ctime_nsec != e.ctime_nsec)) {
            last.erase(key);  // another change time: the entry went
          }
        }
      }
      ASSERT_LE(cache.stats().entries, std::max<size_t>(capacity, 64));
    }
  }
}

}  // namespace

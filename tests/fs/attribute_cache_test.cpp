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
//   ZR_NO_STALE_ROUNDS=100000 build-asan/tests/test_fs --gtest_filter='AttributeCache.*'
#include "fs/attribute_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "fs/attributes.h"
#include "fs/lookup.h"
#include "identity/security_mode.h"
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
    *out = fs::describe_attributes(a, &h, path.c_str(), req, &sec);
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
      identity::write_security(*ctx_->security, "c:\\" + name, 1000 + mode, 2000 + mode, mode, 0);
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
  identity::write_security(*ctx_->security, "c:\\g", 1500, 1600, 0640, 0);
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
// what a server without a cache says of it right after that reply.
TEST_F(AttributeCache, ListedEntriesAgreeWithFreshReadsWhileALocalProgramChangesThem) {
  const long rounds = no_stale_rounds();
  constexpr int kFiles = 120;
  make_changing_tree("c/l", kFiles);
  // Aged, so that the first pass keeps what it reads.
  std::this_thread::sleep_for(std::chrono::nanoseconds(platform::timestamp_granularity_ns() + 2000000));
  const fs::NfsFileHandle dir = dir_handle(3, {"l"});
  std::mt19937 rng(4242);
  uint32_t cookie = 0;
  long compared = 0, hits_before = static_cast<long>(ctx_->attribute_cache.stats().hits);
  for (long round = 0; round < rounds; ++round) {
    ListedEntries reply(1 + rng() % 24);
    ASSERT_EQ(fs::read_directory(dir, cookie, reply, req_), 0u) << "round " << round;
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
    targets.push_back("f" + std::to_string(rng() % kFiles));
    for (const std::string& n : targets) change_behind("l/" + n, static_cast<int>(rng() % KINDS), rng());
    if (round % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(compared, rounds);
  // The listings did meet kept entries.
  if (rounds >= 1000) {
    EXPECT_GT(static_cast<long>(ctx_->attribute_cache.stats().hits), hits_before);
  }
}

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

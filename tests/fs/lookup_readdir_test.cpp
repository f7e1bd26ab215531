// LOOKUP and directory listings over real directories: cookies, restarts,
// the synthesised dot entries, lower-case names and the WebNFS path.
#include "fs/lookup.h"

#include <set>

#include "fs/attributes.h"
#include "fs/nfs_status.h"
#include "rpc/xdr.h"
#include "tests/support/nfs_wire.h"
#include "tests/support/server_fixture.h"

namespace {

struct Entry {
  uint32_t fileid;
  std::string name;
  uint32_t cookie;
  bool has_handle = false;
  fs::NfsFileHandle handle{};
};

struct Listing {
  std::vector<Entry> entries;
  bool eof = false;
};

// Parses what nfs_readdir wrote.
Listing parse(const uint8_t* p, long n, int mode) {
  Listing l;
  rpc::XdrReader r(p, static_cast<size_t>(n));
  for (;;) {
    uint32_t follows = r.get_or_zero();
    if (!follows) break;
    Entry e;
    if (mode) r.get_or_zero();
    e.fileid = r.get_or_zero();
    const uint8_t* name = nullptr;
    uint32_t len = 0;
    if (!r.get_opaque(&name, &len, 1024)) break;
    e.name.assign(reinterpret_cast<const char*>(name), len);
    if (mode) r.get_or_zero();
    e.cookie = r.get_or_zero();
    if (mode == 3) {
      if (r.get_or_zero()) r.skip(FATTR3_SIZE);
      if (r.get_or_zero()) {
        const uint8_t* fh = nullptr;
        if (!r.get_opaque(&fh, &len, 64) || len != 32) break;
        memcpy(&e.handle, fh, 32);
        e.has_handle = true;
      }
    }
    l.entries.push_back(e);
    if (!r.ok()) break;
  }
  l.eof = r.get_or_zero() == 1;
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
  return l;
}

class Listings : public ServerFixture {
 protected:
  Listing list(const fs::NfsFileHandle& dir, uint32_t cookie, uint32_t count, int mode) {
    uint8_t out[9000];
    long n = nfs_readdir(dir, cookie, count, out, sizeof out, mode, identity::record_call(req_));
    EXPECT_GE(n, 0);
    return n < 0 ? Listing{} : parse(out, n, mode);
  }
  // Reads a whole directory through as many replies as it takes.
  std::vector<Entry> list_all(const fs::NfsFileHandle& dir, uint32_t count, int mode, int* replies) {
    std::vector<Entry> all;
    uint32_t cookie = 0;
    *replies = 0;
    for (int guard = 0; guard < 10000; ++guard) {
      Listing l = list(dir, cookie, count, mode);
      ++*replies;
      all.insert(all.end(), l.entries.begin(), l.entries.end());
      if (l.eof || l.entries.empty()) break;
      cookie = l.entries.back().cookie;
    }
    return all;
  }
};

TEST_F(Listings, DriveRootStartsWithSynthesisedDotEntries) {
  write_file("c/a.txt", "1");
  fs::NfsFileHandle root = root_handle(3);
  Listing l = list(root, 0, 8192, 1);
  ASSERT_GE(l.entries.size(), 3u);
  EXPECT_EQ(l.entries[0].name, ".");
  EXPECT_EQ(l.entries[0].cookie, 1u);
  EXPECT_EQ(l.entries[1].name, "..");
  EXPECT_TRUE(l.eof);
  EXPECT_EQ(l.entries.back().cookie, fs::COOKIE_END);
  std::set<std::string> names;
  for (auto& e : l.entries) names.insert(e.name);
  EXPECT_TRUE(names.count("a.txt"));
  EXPECT_TRUE(names.count("zrwinsvr"));
  // Asking with COOKIE_END: nothing more.
  Listing end = list(root, fs::COOKIE_END, 8192, 1);
  EXPECT_TRUE(end.entries.empty());
  EXPECT_TRUE(end.eof);
}

TEST_F(Listings, LargeDirectoryInManyRepliesEveryEntryOnce) {
  mkdir_p("c/big");
  for (int i = 0; i < 600; ++i) write_file("c/big/Entry Number " + std::to_string(i) + ".txt", "");
  fs::NfsFileHandle big = dir_handle(3, {"big"});
  for (int mode : {0, 1, 3}) {
    int replies = 0;
    auto all = list_all(big, 2048, mode, &replies);
    std::set<std::string> names;
    for (auto& e : all) names.insert(e.name);
    EXPECT_EQ(all.size(), 602u) << mode;  // ., .. and the files, each once
    EXPECT_EQ(names.size(), 602u) << mode;
    EXPECT_GT(replies, 5) << mode;
    EXPECT_TRUE(names.count("Entry Number 7.txt")) << mode;  // long names keep their case
  }
  // READDIRPLUS handles carry the short name and resolve back.
  Listing l = list(big, 0, 8192, 3);
  for (auto& e : l.entries) {
    if (e.name[0] == '.') continue;
    ASSERT_TRUE(e.has_handle);
    EXPECT_EQ(strlen(e.handle.name) <= 12, true);
    const char* p = identity::record_path(e.handle, req_);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(fs::file_id(*ctx_, p), e.fileid);
    break;
  }
}

TEST_F(Listings, RestartAfterTheScanWasClosedResumesAtTheCookie) {
  mkdir_p("c/r");
  for (int i = 0; i < 100; ++i) write_file("c/r/f" + std::to_string(i), "");
  fs::NfsFileHandle r = dir_handle(3, {"r"});
  Listing first = list(r, 0, 1024, 1);
  ASSERT_FALSE(first.eof);
  uint32_t next = first.entries.back().cookie;
  // The continuation names the entry whose file id is the cookie.
  fs::close_idle_dir_scans(*ctx_);
  Listing again = list(r, next, 1024, 1);
  ASSERT_FALSE(again.entries.empty());
  EXPECT_EQ(again.entries[0].fileid, next);
}

// A listing never ends before its last entry: listings come in cookie
// order, so a listing that lost its scan (the server restarted, or the
// scan went) resumes at its cookie, also when the entry the cookie names
// has gone meanwhile (as `rm -rf` removes what it listed): at the first
// entry after it.
TEST_F(Listings, ListingsResumeAtTheirCookiesPlaceEvenWhenItsEntryIsGone) {
  mkdir_p("c/r");
  for (int i = 0; i < 120; ++i) write_file("c/r/File number " + std::to_string(i), "");
  fs::NfsFileHandle r = dir_handle(3, {"r"});
  struct Case {
    const char* what;
    int mode;
    bool delete_listed;  // rm -rf: what was listed is removed before the next call
    bool lose_scan;      // the scan is closed (the 30-second tick) or taken by other listings
  } cases[] = {
      {"v2 rm -rf", 0, true, true},     {"v3 rm -rf", 1, true, true},       {"plus rm -rf", 3, true, true},
      {"v3 scan lost", 1, false, true}, {"plus scan kept", 3, true, false},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 120; ++i) write_file("c/r/File number " + std::to_string(i), "");
    std::set<std::string> seen;
    uint32_t cookie = 0;
    bool eof = false;
    for (int guard = 0; guard < 1000 && !eof; ++guard) {
      Listing l = list(r, cookie, 1024, c.mode);
      ASSERT_FALSE(l.entries.empty() && !l.eof) << c.what;
      for (const Entry& e : l.entries) {
        seen.insert(e.name);
        if (c.delete_listed && e.name[0] != '.') unlink(linux_path("c/r/" + e.name).c_str());
      }
      eof = l.eof;
      if (eof) break;
      cookie = l.entries.back().cookie;
      if (c.delete_listed) {
        // Also the entry the cookie names, the next one to be listed.
        for (int i = 0; i < 120; ++i) {
          std::string n = "File number " + std::to_string(i);
          if (!seen.count(n) && fs::file_id(*ctx_, ("c:\\r\\" + n).c_str()) == cookie) {
            unlink(linux_path("c/r/" + n).c_str());
            seen.insert(n);
          }
        }
      }
      if (c.lose_scan) {
        fs::close_idle_dir_scans(*ctx_);
        // And the slots taken by listings of other directories.
        for (int k = 0; k < fs::DIR_SCANS; ++k) {
          mkdir_p("c/o" + std::to_string(k));
          list(dir_handle(3, {("o" + std::to_string(k)).c_str()}), 0, 1024, 1);
        }
      }
    }
    EXPECT_TRUE(eof) << c.what;
    EXPECT_EQ(seen.size(), 122u) << c.what;  // every file, and "." and ".."
  }
  // Resumed without any scan at the cookie of a file removed meanwhile
  // (as after a restart): the listing goes on with the entries whose
  // cookies come after it, in every version.
  for (int i = 0; i < 120; ++i) write_file("c/r/File number " + std::to_string(i), "");
  int replies = 0;
  std::vector<Entry> named;
  for (const Entry& e : list_all(r, 8192, 1, &replies))
    if (e.name[0] != '.') named.push_back(e);
  ASSERT_EQ(named.size(), 120u);
  EXPECT_TRUE(std::is_sorted(named.begin(), named.end(),
                             [](const Entry& a, const Entry& b) { return a.fileid < b.fileid; }));  // cookie order
  ASSERT_EQ(unlink(linux_path("c/r/" + named[60].name).c_str()), 0);
  for (int mode : {0, 1, 3}) {
    fs::close_idle_dir_scans(*ctx_);
    Listing rest = list(r, named[60].fileid, 8192, mode);
    ASSERT_FALSE(rest.entries.empty()) << mode;
    EXPECT_EQ(rest.entries[0].name, named[61].name) << mode;
  }
}

TEST_F(Listings, FatNamesInLowerCaseAndNotADirectory) {
  write_file("d/README.TXT", "x");
  Listing l = list(root_handle(4), 0, 8192, 0);
  bool found = false;
  for (auto& e : l.entries) found = found || e.name == "readme.txt";
  EXPECT_TRUE(found);
  fs::NfsFileHandle file = *fs::child_handle(root_handle(4), "README.TXT", identity::record_call(req_));
  uint8_t out[64];
  EXPECT_EQ(nfs_readdir(file, 0, 8192, out, sizeof out, 0, identity::record_call(req_)), -20);
}

TEST_F(Listings, TwentyBusyScansAtMostThenTryAgainLater) {
  mkdir_p("c/s");
  for (int i = 0; i < 50; ++i) write_file("c/s/f" + std::to_string(i), "");
  fs::NfsFileHandle s = dir_handle(3, {"s"});
  for (int i = 0; i < fs::DIR_SCANS; ++i) ctx_->dir_scans.scans[i].flags = fs::SCAN_OPEN | fs::SCAN_BUSY;
  uint8_t out[2048];
  // The directory is there: never NFSERR_STALE, but "try again later".
  EXPECT_EQ(nfs_readdir(s, 0, 1024, out, sizeof out, 1, identity::record_call(req_)),
            -static_cast<long>(NFS3ERR_JUKEBOX));
  ctx_->dir_scans.scans[5].flags = 0;
  EXPECT_GT(nfs_readdir(s, 0, 1024, out, sizeof out, 1, identity::record_call(req_)), 0);
  for (auto& sc : ctx_->dir_scans.scans) sc.flags = 0;
}

TEST_F(Listings, LookupOfNamesDotsAndWebNfsPaths) {
  mkdir_p("c/pub/Sub Directory");
  write_file("c/pub/Sub Directory/x.txt", "12345");
  fs::NfsFileHandle pub = dir_handle(3, {"pub"});
  pub.set_root_node(pub.get_dir_node());
  fs::NfsFileHandle out;
  uint8_t attrs[FATTR3_SIZE];
  char name[64] = "Sub Directory";
  ASSERT_EQ(fs::nfs_lookup(pub, name, &out, attrs, 3, req_), 0u);
  EXPECT_EQ(out.is_directory, 1);
  EXPECT_STREQ(out.name, "subdir~1");
  strcpy(name, "missing");
  EXPECT_EQ(fs::nfs_lookup(pub, name, &out, attrs, 3, req_), 2u);
  // ".." of the export root is the export root itself.
  strcpy(name, "..");
  ASSERT_EQ(fs::nfs_lookup(pub, name, &out, attrs, 3, req_), 0u);
  EXPECT_EQ(out.get_dir_node(), pub.get_dir_node());
  // The public root takes a WebNFS path, "%xx" decoded.
  fs::NfsFileHandle pubroot = pub;
  pubroot.is_public = 1;
  strcpy(name, "Sub%20Directory/x.txt");
  ASSERT_EQ(fs::nfs_lookup(pubroot, name, &out, attrs, 3, req_), 0u);
  EXPECT_EQ(rpc::xdr_get_long(attrs + 24), 5u);  // the size of x.txt
  EXPECT_EQ(out.is_public, 0);
  // A decoded backslash is not path syntax: not found.
  strcpy(name, "Sub Directory%5Cx.txt");
  EXPECT_EQ(fs::nfs_lookup(pubroot, name, &out, attrs, 3, req_), 2u);
}

}  // namespace

#include "platform/security/file_security.h"

namespace {

class PlusAttributes : public Listings {};

// READDIRPLUS takes an entry's security from the scan only where no
// descriptor is stored; either way it reports what GETATTR reports.
TEST_F(PlusAttributes, SameModeOwnerAndGroupAsGetattr) {
  mkdir_p("c/m");
  write_file("c/m/plain", "x");
  write_file("c/m/stored", "y");
  ASSERT_EQ(chown(linux_path("c/m/plain").c_str(), 1000, 50), 0);
  ASSERT_EQ(chmod(linux_path("c/m/plain").c_str(), 0640), 0);
  // A descriptor with more than the mode bits say, so that it stays stored.
  platform::SecurityDescriptor sd = platform::synthesize_security(1000, 50, 0600);
  ASSERT_TRUE(sd.present_dacl()->append(platform::make_ace(
      platform::ACCESS_ALLOWED_ACE_TYPE, 0, platform::FILE_GENERIC_READ, platform::administrators_sid())));
  ASSERT_TRUE(platform::write_file_security(linux_path("c/m/stored"), platform::ALL_SECURITY_INFORMATION, sd));
  ASSERT_EQ(chmod(linux_path("c/m/stored").c_str(), 0644), 0);  // a local chmod: the descriptor still rules
  fs::NfsFileHandle m = dir_handle(3, {"m"});
  uint8_t out[9000];
  long n = nfs_readdir(m, 0, 8192, out, sizeof out, 3, identity::record_call(req_));
  ASSERT_GT(n, 0);
  // Walk the raw entries and compare each fattr3's mode, uid and gid.
  rpc::XdrReader r(out, static_cast<size_t>(n));
  int compared = 0;
  while (r.get_or_zero()) {
    r.get_or_zero();
    r.get_or_zero();
    const uint8_t* name;
    uint32_t len = 0;
    ASSERT_TRUE(r.get_opaque(&name, &len, 255));
    std::string nm(reinterpret_cast<const char*>(name), len);
    r.skip(8);
    ASSERT_EQ(r.get_or_zero(), 1u);
    const uint8_t* fa = r.here();
    r.skip(FATTR3_SIZE);
    ASSERT_EQ(r.get_or_zero(), 1u);
    r.skip_opaque(64);
    if (nm[0] == '.') continue;
    std::string path = "c:\\m\\" + nm;
    fs::FileAttributes a;
    ASSERT_EQ(fs::get_attributes(*ctx_, path.c_str(), &a), 0);
    fs::NfsFileHandle h = m;
    uint8_t direct[FATTR3_SIZE];
    encode_fattr3(direct, a, &h, path.c_str(), req_);
    for (int word : {1, 3, 4}) EXPECT_EQ(rpc::xdr_get_long(fa + 4 * word), rpc::xdr_get_long(direct + 4 * word)) << nm;
    EXPECT_EQ(rpc::xdr_get_long(fa + 4), nm == "plain" ? 0640u : 0600u);
    ++compared;
  }
  EXPECT_EQ(compared, 2);
}

}  // namespace

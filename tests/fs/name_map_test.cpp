// The name map over real directories: the index file byte for byte, the
// generated names, case clashes, reuse of freed records, the server's own
// names, and damaged indexes.
#include "fs/name_map.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "fs/nfs_status.h"
#include "fs/request_work.h"
#include "platform/files/nt_file_system.h"
#include "tests/support/server_fixture.h"

namespace {

using fs::NameMapWork;
using fs::NfsFileHandle;

std::string le(uint32_t v) {
  std::string s(4, 0);
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
// One index record: header and name with its zero, padded to `capacity`.
std::string record(uint32_t offset, const std::string& name, uint32_t capacity = 0, bool free = false) {
  if (!capacity) capacity = static_cast<uint32_t>(name.size() + 1);
  std::string body = name + std::string(capacity - name.size(), '\0');
  body.resize(capacity);
  return le(offset + 8 + capacity) + le(capacity | (free ? fs::MAP_FREE : 0)) + body;
}

class NameMap : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    mkdir_p("c/dir");
    dir_ = dir_handle(3, {"dir"});
  }
  void TearDown() override {
    fs::close_map_index(*ctx_);
    ServerFixture::TearDown();
  }
  std::string map(const char* name, bool for_create, const NfsFileHandle* dir = nullptr) {
    const char* r = fs::map_name(dir ? *dir : dir_, name, for_create, identity::record_call(req_));
    return r ? r : "<none>";
  }
  std::string add(const char* name, uint32_t* status = nullptr, const NfsFileHandle* dir = nullptr) {
    uint32_t st = 0;
    const char* r = fs::add_name_mapping(dir ? *dir : dir_, name, &st, identity::record_call(req_));
    if (status) *status = r ? 0 : st;
    return r ? r : "<none>";
  }
  // What CREATE does: the NT name, a new mapping when needed, the file.
  std::string create(const char* name) {
    std::string nt = map(name, true);
    if (nt == "<none>") nt = add(name);
    if (nt != "<none>") write_file("c/dir/" + nt, name);
    return nt;
  }
  std::string long_name(const char* generated) {
    const char* r = fs::mapped_long_name(dir_, generated, identity::record_call(req_));
    return r ? r : "<none>";
  }
  std::string index_bytes(const std::string& dir = "c/dir") {
    std::ifstream f(linux_path(dir + "/ZRMAPTBL.IDX"), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool index_exists() {
    struct stat st;
    return stat(linux_path("c/dir/ZRMAPTBL.IDX").c_str(), &st) == 0;
  }
  void write_index(const std::string& bytes) {
    fs::close_map_index(*ctx_);
    write_file("c/dir/ZRMAPTBL.IDX", bytes);
  }

  // A further record bound to the same server: another request.
  rpc::RpcRequest* another_request() {
    auto* r = static_cast<rpc::RpcRequest*>(calloc(1, sizeof(rpc::RpcRequest)));
    ctx_->rpc.bind(r);
    more_.emplace_back(r, &free);
    return r;
  }
  NameMapWork& w() { return identity::record_work(req_).map_work; }

  std::vector<std::unique_ptr<rpc::RpcRequest, void (*)(void*)>> more_;
  NfsFileHandle dir_{};
};

TEST(GeneratedNames, BothWays) {
  struct Case {
    uint32_t offset;
    const char* name;
  } cases[] = {{0, "ZRMAPFL"},        {9, "ZRMAPFLJ"},         {31, "ZRMAPFL5"},
               {32, "ZRMAPFLA.B"},    {40, "ZRMAPFLI.B"},      {1023, "ZRMAPFL5.5"},
               {1024, "ZRMAPFLA.AB"}, {32768, "ZRMAPFLA.AAB"}, {(1u << 20) - 1, "ZRMAPFL5.555"}};
  for (const Case& c : cases) {
    char out[13];
    ASSERT_TRUE(fs::generated_name(c.offset, out)) << c.offset;
    EXPECT_STREQ(out, c.name);
    uint32_t back = 99;
    EXPECT_TRUE(fs::generated_offset(c.name, &back)) << c.name;
    EXPECT_EQ(back, c.offset);
  }
  char out[13] = "untouched";
  EXPECT_FALSE(fs::generated_name(1u << 20, out));  // no 8.3 name for it
  EXPECT_STREQ(out, "untouched");
  uint32_t off = 0;
  EXPECT_TRUE(fs::generated_offset("zrmapfli.b", &off));
  EXPECT_EQ(off, 40u);
  for (const char* bad : {"ZRMAPFLJK", "ZRMAPFLJ.", "ZRMAPFL6", "ZRMAPFLA.A", "ZRMAPFLA.BCDE", "ZRMAPF", "README",
                          "ZRMAPFLJ.B~", "ZRMAPFLA"})
    EXPECT_FALSE(fs::generated_offset(bad, &off)) << bad;
}

TEST(GeneratedNames, WhatNeedsMapping) {
  for (const char* n : {"a:b", "x*y", "a/b", "a\\b", "a=b", "a>b", "a<b", "a|b", "what?", "report.", "...", "....",
                        "hello.txt ", "ZRMAPTBL.IDX", "zrmaptbl.idx", "ZRMAPFL", "zrmapflj", "ZRMAPFLower.txt"})
    EXPECT_TRUE(fs::needs_mapping(n)) << n;
  for (const char* n : {"", ".", "..", "a\"b", "readme", "README", ".profile", "a.b.c", "ZRMAPTBL", "a b"})
    EXPECT_FALSE(fs::needs_mapping(n)) << n;
}

TEST_F(NameMap, ColonInAnEmptyDirectoryMakesTheIndexAtOffsetZero) {
  EXPECT_EQ(map("a:b", true), "<none>");
  EXPECT_FALSE(index_exists());  // a look-up writes nothing
  EXPECT_EQ(add("a:b"), "ZRMAPFL");
  EXPECT_EQ(w().map_offset, 0u);
  EXPECT_EQ(w().map_added, 1u);
  EXPECT_EQ(index_bytes(), std::string("\x0c\0\0\0\x04\0\0\0a:b\0", 12));
  uint32_t attrs = ctx_->nt->get_file_attributes("c:\\dir\\ZRMAPTBL.IDX");
  EXPECT_TRUE(attrs & platform::FILE_ATTRIBUTE_HIDDEN);
  // A second name follows at offset 12 (M).
  EXPECT_EQ(add("x*y"), "ZRMAPFLM");
  EXPECT_EQ(index_bytes(), record(0, "a:b") + record(12, "x*y"));
  EXPECT_EQ(map("a:b", false), "ZRMAPFL");
  EXPECT_EQ(w().map_hit, 1u);
  EXPECT_EQ(w().map_offset, 0u);
  EXPECT_EQ(map("x*y", false), "ZRMAPFLM");
  EXPECT_EQ(w().map_offset, 12u);
  EXPECT_EQ(map("a:c", false), "<none>");
  EXPECT_EQ(w().map_hit, 0u);
  EXPECT_EQ(long_name("ZRMAPFL"), "a:b");
  EXPECT_EQ(long_name("zrmapflm"), "x*y");
  EXPECT_EQ(long_name("ZRMAPFLZ"), "<none>");  // beyond the end
  EXPECT_EQ(long_name("ZRMAPFLB"), "<none>");  // not a record boundary: no zero-free read
}

TEST_F(NameMap, CaseClashWithAndWithoutLowerVolumes) {
  write_file("c/dir/readme", "lower");
  EXPECT_EQ(map("readme", true), "readme");
  // NTFS, names kept in their case: README is another file, under a generated name.
  EXPECT_EQ(map("README", true), "<none>");
  EXPECT_EQ(create("README"), "ZRMAPFL");
  EXPECT_EQ(map("README", false), "ZRMAPFL");
  EXPECT_EQ(map("readme", false), "readme");
  EXPECT_EQ(map("Readme", false), "<none>");  // NT would match readme: not this name
  EXPECT_EQ(long_name("ZRMAPFL"), "README");

  // With the drive's names in lower case the same CREATE opens the existing readme.
  ctx_->volume_flags.set_lower_case(3);
  mkdir_p("c/low");
  NfsFileHandle low = dir_handle(3, {"low"});
  write_file("c/low/readme", "lower");
  EXPECT_EQ(map("README", true, &low), "README");
  EXPECT_EQ(map("README", false, &low), "README");
  // And on a FAT volume (no long names).
  mkdir_p("d/fat");
  write_file("d/fat/readme", "lower");
  NfsFileHandle fat = dir_handle(4, {"fat"});
  EXPECT_EQ(map("README", true, &fat), "README");
}

TEST_F(NameMap, FreedRecordIsReusedUnderTheSameName) {
  EXPECT_EQ(create("a:b"), "ZRMAPFL");
  EXPECT_EQ(create("long:name"), "ZRMAPFLM");  // offset 12, capacity 10
  EXPECT_EQ(create("c:d"), "ZRMAPFL4");        // offset 30
  // REMOVE of a:b: its record is freed after the file is gone.
  EXPECT_EQ(map("a:b", false), "ZRMAPFL");
  ASSERT_EQ(unlink(linux_path("c/dir/ZRMAPFL").c_str()), 0);
  fs::free_name_mapping(identity::record_call(req_));
  EXPECT_EQ(map("a:b", false), "<none>");
  EXPECT_EQ(long_name("ZRMAPFL"), "<none>");
  std::string freed = index_bytes();
  EXPECT_EQ(freed.substr(0, 8), le(12) + le(4 | fs::MAP_FREE));
  // The next name that fits takes the record and its generated name.
  EXPECT_EQ(create("e:f"), "ZRMAPFL");
  EXPECT_EQ(w().map_offset, 0u);
  EXPECT_EQ(index_bytes().substr(0, 12), record(0, "e:f"));
  EXPECT_EQ(map("e:f", false), "ZRMAPFL");
  EXPECT_EQ(long_name("ZRMAPFL"), "e:f");
}

TEST_F(NameMap, SmallestFreeRecordThatFitsWins) {
  // Free records of capacity 10, 5, 5 and 3: a 3-byte name takes the first 5;
  // its zero ends it and the old tail stays behind.
  std::string idx = record(0, "abcdefgh:", 10, true);
  idx += record(18, "old:y", 5, true);
  idx += record(31, "ab:d", 5, true);
  idx += record(44, "q:", 3, true);
  write_index(idx);
  EXPECT_EQ(add("x:y"), "ZRMAPFLS");  // offset 18
  EXPECT_EQ(w().map_offset, 18u);
  std::string now = index_bytes();
  EXPECT_EQ(now.size(), idx.size());  // nothing appended
  EXPECT_EQ(now.substr(18, 13), le(31) + le(5) + std::string("x:y\0y", 5));
  // A 9-byte name fits only the capacity-10 record; a 10-byte one nothing.
  EXPECT_EQ(add("123456:89"), "ZRMAPFL");
  EXPECT_EQ(add("123456:890"), "ZRMAPFLX.B");  // appended at 55
  EXPECT_EQ(index_bytes().size(), idx.size() + 19);
}

TEST_F(NameMap, DotsQuotesAndTheServersOwnNames) {
  EXPECT_EQ(map(".", true), ".");
  EXPECT_EQ(map("..", false), "..");
  EXPECT_EQ(map("", false), "");
  EXPECT_EQ(create("report."), "ZRMAPFL");
  EXPECT_EQ(create("..."), "ZRMAPFLQ");  // offset 16
  EXPECT_EQ(map("report.", false), "ZRMAPFL");
  EXPECT_EQ(map("report", false), "<none>");  // NT would find report. as report
  // A double quote goes to NT as it is (which then refuses it).
  EXPECT_EQ(map("say\"hi\"", true), "say\"hi\"");
  EXPECT_FALSE(index_exists() && index_bytes().find("say") != std::string::npos);

  // The index and the generated files are never reached by their own names.
  EXPECT_EQ(map("ZRMAPTBL.IDX", false), "<none>");
  EXPECT_EQ(map("zrmaptbl.idx", false), "<none>");
  EXPECT_EQ(map("ZRMAPFL", false), "<none>");
  EXPECT_EQ(map("zrmapflq", false), "<none>");
  EXPECT_EQ(map("ZRMAPTBL.IDX", true), "<none>");
  EXPECT_EQ(map("ZRMAPFL", true), "<none>");
  // A client may still have files by those names: they are mapped.
  EXPECT_EQ(create("ZRMAPTBL.IDX"), "ZRMAPFL2");  // offset 28
  EXPECT_EQ(map("ZRMAPTBL.IDX", false), w().name_buffer);
  EXPECT_NE(std::string(w().name_buffer), "ZRMAPTBL.IDX");
  std::string g = create("zrmapfl");
  EXPECT_EQ(g, "ZRMAPFLR.B");  // offset 49
  EXPECT_EQ(map("zrmapfl", false), g);
  EXPECT_EQ(long_name(map("zrmapfl", false).c_str()), "zrmapfl");
}

TEST_F(NameMap, FilesNoLiveRecordClaimsAreFoundAndNeverHandedOutAgain) {
  // a:b's record was freed while its file ZRMAPFL stayed.
  write_index(record(0, "a:b", 0, true));
  write_file("c/dir/ZRMAPFL", "old");
  EXPECT_EQ(long_name("ZRMAPFL"), "<none>");    // listed under its generated name
  EXPECT_EQ(map("ZRMAPFL", false), "ZRMAPFL");  // and found by it
  EXPECT_EQ(map("ZRMAPFL", true), "<none>");    // a new file of that name is mapped
  // The freed record fits c:d, but its name still has a file.
  EXPECT_EQ(add("c:d"), "ZRMAPFLM");
  EXPECT_EQ(index_bytes(), record(0, "a:b", 0, true) + record(12, "c:d"));
  EXPECT_EQ(map("ZRMAPFLM", false), "<none>");  // a live record's file: never by its name

  // The index lost, its files kept: a new index steps over their names.
  ASSERT_EQ(unlink(linux_path("c/dir/ZRMAPTBL.IDX").c_str()), 0);
  fs::close_map_index(*ctx_);
  write_file("c/dir/ZRMAPFLM", "older");
  EXPECT_EQ(map("zrmapflm", false), "<none>");  // NTFS keeps the case: another name
  EXPECT_EQ(map("ZRMAPFLM", false), "ZRMAPFLM");
  EXPECT_EQ(add("e:f"), "ZRMAPFLY");  // offsets 0 and 12 are taken
  EXPECT_EQ(index_bytes(), record(0, "", 4, true) + record(12, "", 4, true) + record(24, "e:f"));
  EXPECT_EQ(map("e:f", false), "ZRMAPFLY");
  // The index and the server's names of other forms stay out of reach.
  EXPECT_EQ(map("ZRMAPTBL.IDX", false), "<none>");
  write_file("c/dir/ZRMAPFLower.txt", "local");
  EXPECT_EQ(map("ZRMAPFLower.txt", false), "ZRMAPFLower.txt");  // not of the generated form
  EXPECT_EQ(map("ZRMAPFLower.txt", true), "<none>");
}

TEST_F(NameMap, TrailingDotOrBlankFindsItsMappedFileOrNothing) {
  write_file("c/dir/hello.txt", "plain");
  for (const char* n : {"hello.txt.", "hello.txt ", "hello.txt. "}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(map(n, false), "<none>");
    EXPECT_EQ(map(n, true), "<none>");  // never hello.txt itself
  }
  std::string g = create("hello.txt ");
  EXPECT_EQ(g, "ZRMAPFL");
  EXPECT_EQ(map("hello.txt ", false), "ZRMAPFL");
  EXPECT_EQ(map("hello.txt.", false), "<none>");
  EXPECT_EQ(map("hello.txt", false), "hello.txt");
}

TEST_F(NameMap, LongNamesAreRefusedBeforeAnythingIsWritten) {
  std::string n131 = std::string(130, 'x') + ":";
  std::string n132 = std::string(131, 'x') + ":";
  uint32_t st = 0;
  EXPECT_EQ(add(n132.c_str(), &st), "<none>");
  EXPECT_EQ(st, NFSERR_NAMETOOLONG);
  EXPECT_FALSE(index_exists());
  EXPECT_EQ(add(n131.c_str(), &st), "ZRMAPFL");
  EXPECT_EQ(map(n131.c_str(), false), "ZRMAPFL");
  EXPECT_EQ(long_name("ZRMAPFL"), n131);
  EXPECT_EQ(add(n132.c_str(), &st), "<none>");
  EXPECT_EQ(index_bytes().size(), 8 + 132u);
  // A plain long name needs no record: NT holds it as it is.
  std::string plain(200, 'p');
  EXPECT_EQ(map(plain.c_str(), true), plain);
}

TEST_F(NameMap, OneRecordPerNameEvenWhenAddedTwice) {
  EXPECT_EQ(add("a:b"), "ZRMAPFL");
  EXPECT_EQ(w().map_added, 1u);
  // Another request's map_name missed before the first add: its add finds
  // the record instead of writing a second one, and its undo frees nothing.
  rpc::RpcRequest* other_req = another_request();
  NameMapWork& other = identity::record_work(other_req).map_work;
  uint32_t st = 0;
  const char* g = fs::add_name_mapping(dir_, "a:b", &st, identity::record_call(other_req));
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(g, "ZRMAPFL");
  EXPECT_EQ(other.map_added, 0u);
  EXPECT_EQ(other.map_hit, 1u);
  fs::undo_name_mapping(identity::record_call(other_req));
  EXPECT_EQ(map("a:b", false), "ZRMAPFL");
  EXPECT_EQ(index_bytes(), record(0, "a:b"));
  // The adding request's undo does free it.
  fs::add_name_mapping(dir_, "c:d", &st, identity::record_call(req_));
  fs::undo_name_mapping(identity::record_call(req_));
  EXPECT_EQ(map("c:d", false), "<none>");
  // A later operation on the same record that only finds the name (a second
  // CREATE of it, refused because it exists) undoes nothing: what the first
  // one added stays.
  EXPECT_EQ(add("e:f"), "ZRMAPFLM");  // the freed record at 12 fits
  write_file("c/dir/ZRMAPFLM", "e:f");
  EXPECT_EQ(map("e:f", true), "ZRMAPFLM");
  fs::undo_name_mapping(identity::record_call(req_));
  EXPECT_EQ(map("e:f", false), "ZRMAPFLM");
  EXPECT_EQ(long_name("ZRMAPFLM"), "e:f");
}

TEST_F(NameMap, RequestsAddingAtOnceGetOneRecordPerName) {
  // Eight requests create the same 40 names at the same moment, each with
  // its own work fields: every name ends with one record, all agree on it.
  constexpr int kThreads = 8, kNames = 40;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  std::vector<rpc::RpcRequest*> reqs;
  for (int t = 0; t < kThreads; ++t) reqs.push_back(another_request());
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      rpc::RpcRequest* req = reqs[t];
      for (int i = 0; i < kNames; ++i) {
        std::string n = "n:" + std::to_string((i + t * 5) % kNames);
        const char* g = fs::map_name(dir_, n.c_str(), true, identity::record_call(req));
        uint32_t st = 0;
        if (!g) g = fs::add_name_mapping(dir_, n.c_str(), &st, identity::record_call(req));
        got[t].push_back(n + "=" + (g ? g : "<none>"));
      }
    });
  for (auto& th : threads) th.join();
  std::set<std::string> pairs;
  for (auto& v : got) pairs.insert(v.begin(), v.end());
  EXPECT_EQ(pairs.size(), size_t{kNames});  // one generated name per name
  std::string idx = index_bytes();
  size_t records = 0;
  for (size_t off = 0; off + 8 <= idx.size(); ++records) {
    uint32_t next = 0;
    memcpy(&next, idx.data() + off, 4);  // little-endian, as this machine
    ASSERT_GT(next, off);
    off = next;
  }
  EXPECT_EQ(records, size_t{kNames});
}

TEST_F(NameMap, FullIndexRefusesAdditions) {
  // 32 live records of the largest capacity: the index passes 2^20 bytes.
  std::string idx;
  const uint32_t cap = fs::MAP_CAPACITY_MASK;
  for (int i = 0; i < 32; ++i) idx += record(static_cast<uint32_t>(idx.size()), "n:" + std::to_string(i), cap);
  ASSERT_GT(idx.size(), size_t{1} << 20);
  write_index(idx);
  uint32_t st = 0;
  EXPECT_EQ(add("a:b", &st), "<none>");
  EXPECT_EQ(st, NFSERR_MLINK);  // no more names here; the disk is not full
  EXPECT_EQ(index_bytes().size(), idx.size());
  char last[13];
  ASSERT_TRUE(fs::generated_name(31 * (8 + cap), last));
  EXPECT_EQ(map("n:31", false), last);
  EXPECT_EQ(strlen(last), 12u);  // still 8.3
  // A name recorded already is still found, never recorded twice.
  std::string found = map("n:5", false);
  EXPECT_EQ(add("n:5", &st), found);
  EXPECT_EQ(index_bytes().size(), idx.size());
}

TEST_F(NameMap, DamagedIndexEndsLookupsAndRefusesAdditions) {
  std::string good = record(0, "a:b");
  struct Case {
    const char* what;
    std::string tail;  // bytes after the sound first record (offset 12)
  } cases[] = {
      {"next_offset not moving forward", le(12) + le(4) + std::string("c:d\0", 4)},
      {"next_offset pointing back", le(0) + le(4) + std::string("c:d\0", 4)},
      {"next_offset disagreeing with the capacity", le(12 + 8 + 40) + le(4) + std::string("c:d\0", 4)},
      {"record running past the end", le(12 + 8 + 100) + le(100) + std::string("c:d\0", 4)},
      {"torn header", std::string("\x20\0\0\0\x04", 5)},
      {"upper capacity bits set", le(24) + le(0x10004) + std::string("c:d\0", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_index(good + c.tail);
    EXPECT_EQ(map("a:b", false), "ZRMAPFL");  // records before the damage still count
    EXPECT_EQ(map("c:d", false), "<none>");
    EXPECT_EQ(map("e:f", false), "<none>");
    uint32_t st = 0;
    EXPECT_EQ(add("e:f", &st), "<none>");
    EXPECT_EQ(st, NFSERR_NAMETOOLONG);
    EXPECT_EQ(index_bytes(), good + c.tail);  // untouched
  }
  // A record whose name has no zero within the 140 bytes read: never read
  // past the record buffer, never returned.
  write_index(le(8 + 200) + le(200) + std::string(200, 'z'));
  EXPECT_EQ(long_name("ZRMAPFL"), "<none>");
  EXPECT_EQ(map(std::string(131, 'z').c_str(), false), "<none>");
  // A freed record may not be freed into something else.
  write_index(good);
  w().map_dir_handle = dir_;
  w().map_offset = 4;  // not a record
  fs::free_name_mapping(identity::record_call(req_));
  EXPECT_EQ(index_bytes(), good);
}

TEST_F(NameMap, IndexesOfTwoDirectoriesAndTheCachedHandle) {
  mkdir_p("c/other");
  NfsFileHandle other = dir_handle(3, {"other"});
  EXPECT_EQ(add("a:b"), "ZRMAPFL");
  EXPECT_EQ(add("x:y", nullptr, &other), "ZRMAPFL");
  EXPECT_EQ(add("c:d"), "ZRMAPFLM");
  EXPECT_EQ(map("x:y", false, &other), "ZRMAPFL");
  EXPECT_EQ(map("x:y", false), "<none>");
  EXPECT_EQ(index_bytes("c/other"), record(0, "x:y"));
  {
    // The cached handle serves the directory used last, and another's
    // index replaces it; a directory without an index has none.
    platform::CriticalSectionLock g(ctx_->sync.fs_locks.map_lock);
    platform::NtHandle h = fs::open_map_index(other, identity::record_call(req_));
    EXPECT_NE(h, platform::INVALID_HANDLE_VALUE);
    EXPECT_EQ(fs::open_map_index(other, identity::record_call(req_)), h);
    EXPECT_EQ(ctx_->name_map.index_handle, h);
    EXPECT_EQ(fs::open_map_index(root_handle(3), identity::record_call(req_)), platform::INVALID_HANDLE_VALUE);
    EXPECT_NE(fs::open_map_index(dir_, identity::record_call(req_)), platform::INVALID_HANDLE_VALUE);
    EXPECT_EQ(w().map_dir_handle, dir_);
  }
  // RMDIR closes the cached handle before the directory goes.
  EXPECT_NE(ctx_->name_map.index_handle, platform::INVALID_HANDLE_VALUE);
  fs::close_map_index(*ctx_);
  EXPECT_EQ(ctx_->name_map.index_handle, platform::INVALID_HANDLE_VALUE);
  ASSERT_EQ(unlink(linux_path("c/other/ZRMAPTBL.IDX").c_str()), 0);
  ASSERT_EQ(rmdir(linux_path("c/other").c_str()), 0);
  EXPECT_EQ(map("c:d", false), "ZRMAPFLM");
  // A drive root has its own index too.
  NfsFileHandle root = root_handle(3);
  EXPECT_EQ(add("r:t", nullptr, &root), "ZRMAPFL");
  EXPECT_EQ(index_bytes("c"), record(0, "r:t"));
}

}  // namespace

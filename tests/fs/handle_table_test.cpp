// The handle table and its state file.
#include "fs/handle_table.h"

#include "platform/nt_errors.h"
#include "platform/system_calls.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

namespace {

// The tests of damaged state files name the core's types unqualified.
using namespace fs;

class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zrhtXXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/ZRKSTATE.SAV";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::vector<uint8_t> bytes() {
    std::ifstream in(path_, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // The next number the file's witness says was given (see load_handle_state).
  void set_witness(uint32_t next) {
    uint8_t b[4] = {static_cast<uint8_t>(next), static_cast<uint8_t>(next >> 8), static_cast<uint8_t>(next >> 16),
                    static_cast<uint8_t>(next >> 24)};
    ASSERT_EQ(setxattr(path_.c_str(), "user.zrwinsvr.next_node", b, 4, 0), 0);
  }
  off_t size() {
    struct stat st;
    return stat(path_.c_str(), &st) == 0 ? st.st_size : -1;
  }
  std::string dir_, path_;
  platform::Gate gate_;
  struct rlimit saved_nofile_ {};
};

TEST_F(StateFile, NodesPersistInRecordOrderWithScrambledNames) {
  {
    fs::HandleTable t(gate_);
    ASSERT_EQ(t.load_handle_state(path_), 1);  // created
    EXPECT_EQ(t.find_or_add_node(0, "users")->node, 1u);
    EXPECT_EQ(t.find_or_add_node(1, "pub")->node, 2u);
    EXPECT_EQ(t.find_or_add_node(0, "users")->node, 1u);  // found, not added
    EXPECT_EQ(t.find_or_add_node(2, "progra~1")->node, 3u);
  }
  auto b = bytes();
  ASSERT_EQ(b.size(), (9u + 6) + (9 + 4) + (9 + 9));
  EXPECT_EQ(b[0], 0xF4);
  EXPECT_EQ(b[1], 0x4D);
  EXPECT_EQ(b[2], 0xAB);
  EXPECT_EQ(b[3], 0x54);
  EXPECT_EQ(b[8], 6);                                                                      // "users" and its zero
  EXPECT_EQ(std::string(b.begin() + 9, b.begin() + 14).find("users"), std::string::npos);  // scrambled

  fs::HandleTable t(gate_);
  ASSERT_EQ(t.load_handle_state(path_), 1);
  EXPECT_EQ(t.next_node(), 4u);
  std::string p;
  ASSERT_TRUE(t.node_path(3, &p));
  EXPECT_EQ(p, "users\\pub\\progra~1\\");
  EXPECT_EQ(t.find_or_add_node(1, "pub")->node, 2u);
  p.clear();
  EXPECT_FALSE(t.node_path(99, &p));  // unknown: stale, never a shorter path
}

TEST_F(StateFile, DamagedTailIsCutAndNoNumberItMayHaveHeldIsGivenAgain) {
  {
    fs::HandleTable t(gate_);
    t.load_handle_state(path_);
    t.find_or_add_node(0, "a");
    t.find_or_add_node(1, "b");
    t.find_or_add_node(2, "c");
  }
  off_t two_records = (9 + 2) * 2;
  // A crash cut the third record short before it was on disk (the witness
  // still says 3): no handle carries its number, which goes to the next new
  // directory.
  ASSERT_EQ(truncate(path_.c_str(), two_records + 5), 0);
  set_witness(3);
  {
    fs::HandleTable t(gate_);
    ASSERT_EQ(t.load_handle_state(path_), 1);
    EXPECT_EQ(size(), two_records);
    EXPECT_EQ(t.next_node(), 3u);
    EXPECT_NE(t.load_damage().find("offset 22"), std::string::npos) << t.load_damage();
    EXPECT_EQ(t.find_or_add_node(2, "other")->node, 3u);
  }
  // Damage after sound records: a bad marker, a bad length, a name without
  // its zero, a parent that is not older than its child. The load stops at
  // the last sound record; the damaged bytes could hold one record per 10,
  // so that many numbers are skipped and the file is filled up with filler
  // records to the first new one. The fillers name nothing.
  auto sound = bytes();
  struct Case {
    std::vector<uint8_t> tail;
    uint32_t next;
    const char* why;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 2}, 5, "no record marker"},
      {{0xF4, 0x4D, 0xAB, 0x54, 0, 0, 0, 0, 14}, 4, "name length"},
      {{0xF4, 0x4D, 0xAB, 0x54, 0, 0, 0, 0, 0}, 4, "name length"},
      {{0xF4, 0x4D, 0xAB, 0x54, 0, 0, 0, 0, 2, 'x' ^ STATE_SCRAMBLE_START, 'y' ^ 'x'}, 5, "without its end"},
      {{0xF4, 0x4D, 0xAB, 0x54, 9, 0, 0, 0, 2, 'x' ^ STATE_SCRAMBLE_START, 'x'}, 5, "parent"},
      {std::vector<uint8_t>(1000, 0x55), 104, "no record marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(sound.data()), static_cast<long>(sound.size()));
    out.write(reinterpret_cast<const char*>(c.tail.data()), static_cast<long>(c.tail.size()));
    out.close();
    set_witness(4);
    {
      HandleTable t(gate_);
      ASSERT_EQ(t.load_handle_state(path_), 1);
      EXPECT_EQ(t.next_node(), c.next);
      EXPECT_NE(t.load_damage().find("offset 37"), std::string::npos) << t.load_damage();
      EXPECT_NE(t.load_damage().find(c.why), std::string::npos) << t.load_damage();
      EXPECT_EQ(size(), static_cast<off_t>(sound.size() + (c.next - 4) * STATE_RECORD_MIN));
      std::string p;
      for (uint32_t n = 4; n < c.next; ++n) EXPECT_FALSE(t.node_path(n, &p)) << n;
      EXPECT_EQ(t.find_or_add_node(3, "new")->node, c.next);
    }
    // The repaired file loads sound, its positions still its numbers.
    HandleTable t(gate_);
    ASSERT_EQ(t.load_handle_state(path_), 1);
    EXPECT_EQ(t.load_damage(), "");
    EXPECT_EQ(t.next_node(), c.next + 1);
    std::string p;
    ASSERT_TRUE(t.node_path(c.next, &p));
    EXPECT_EQ(p, "a\\b\\other\\new\\");
  }
}

// A node whose record cannot be made durable is never handed out, and
// nothing of it is kept: the next node that can be written gets its number.
TEST_F(StateFile, NodeIsAddedOnlyWhenItsRecordIsOnDisk) {
  HandleTable t(gate_);
  ASSERT_EQ(t.load_handle_state(path_), 1);
  ASSERT_EQ(t.find_or_add_node(0, "a")->node, 1u);
  const off_t one = size();
  std::vector<uint8_t> before;
  struct Case {
    const char* what;
    std::function<void()> spoil, mend;
    uint32_t error;
  } cases[] = {
      {"the file is gone", [&] { unlink(path_.c_str()); },
       [&] {
         std::ofstream(path_, std::ios::binary)
             .write(reinterpret_cast<const char*>(before.data()), static_cast<long>(before.size()));
       },
       platform::ERROR_WRITE_FAULT},
      {"the disk is full (file size limit)",
       [&] {
         signal(SIGXFSZ, SIG_IGN);
         struct rlimit r {
           static_cast<rlim_t>(one), RLIM_INFINITY
         };
         setrlimit(RLIMIT_FSIZE, &r);
       },
       [&] {
         struct rlimit r {
           RLIM_INFINITY, RLIM_INFINITY
         };
         setrlimit(RLIMIT_FSIZE, &r);
         signal(SIGXFSZ, SIG_DFL);
       },
       platform::ERROR_DISK_FULL},
      {"out of descriptors",
       [&] {
         struct rlimit r {
           3, 4096
         };
         getrlimit(RLIMIT_NOFILE, &saved_nofile_);
         r.rlim_max = saved_nofile_.rlim_max;
         setrlimit(RLIMIT_NOFILE, &r);
       },
       [&] { setrlimit(RLIMIT_NOFILE, &saved_nofile_); }, platform::ERROR_TOO_MANY_OPEN_FILES},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    before = bytes();
    c.spoil();
    platform::set_last_error(0);
    const HandleEntry* e = t.find_or_add_node(1, "b");
    uint32_t err = platform::get_last_error();
    c.mend();
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(t.find_node(1, "b"), nullptr);  // nothing kept
    EXPECT_EQ(t.next_node(), 2u);
    EXPECT_EQ(bytes(), before);  // nothing half-written stays
  }
  // The first truly written record is node 2, at position 2, as a reload shows.
  ASSERT_EQ(t.find_or_add_node(1, "b")->node, 2u);
  HandleTable again(gate_);
  ASSERT_EQ(again.load_handle_state(path_), 1);
  EXPECT_EQ(again.next_node(), 3u);
}

// Requests adding nodes at the same time share fsyncs: every node is
// distinct, every record is on disk when its node is given, and a reload
// finds them all under their numbers.
TEST_F(StateFile, ConcurrentNewNodesShareOneFsync) {
  using platform::FaultAction;
  using platform::FaultRule;
  using platform::FileFault;
  HandleTable t(gate_);
  ASSERT_EQ(t.load_handle_state(path_), 1);
  constexpr int kThreads = 16;
  std::vector<uint32_t> nodes(kThreads, 0);
  std::atomic<int> synced_records_missing{0};
  uint64_t flushes = 0;
  {
    // The first fsync is slow, so that the other requests write their
    // records meanwhile and wait for the next one together.
    std::atomic<bool> first{true};
    FileFault observe(
        FaultRule{platform::kFlushes, "ZRKSTATE.SAV", 0, -1, FaultAction::kPass, 0, 0, [&](const platform::FaultSite&) {
                    if (first.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                  }});
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        const std::string name = "d" + std::to_string(i);
        const HandleEntry* e = t.find_or_add_node(0, name.c_str());
        if (!e) return;
        nodes[static_cast<size_t>(i)] = e->node;
        // Given only once its record is in the file.
        if (size() < static_cast<off_t>(e->node) * 12) synced_records_missing++;
      });
    for (std::thread& th : threads) th.join();
    flushes = observe.seen();
  }
  std::vector<uint32_t> sorted = nodes;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(sorted[static_cast<size_t>(i)], static_cast<uint32_t>(i + 1));
  EXPECT_EQ(synced_records_missing.load(), 0);
  EXPECT_LT(flushes, static_cast<uint64_t>(kThreads / 2));
  HandleTable again(gate_);
  ASSERT_EQ(again.load_handle_state(path_), 1);
  EXPECT_EQ(again.next_node(), static_cast<uint32_t>(kThreads + 1));
  for (int i = 0; i < kThreads; ++i) {
    const std::string name = "d" + std::to_string(i);
    const HandleEntry* e = again.find_node(0, name.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->node, nodes[static_cast<size_t>(i)]);
  }
}

// The state file's own calls fail (the disk full, an I/O error, a flush
// that failed, an open refused): no node is added, nothing half-written
// stays, the error says which, and the next record goes where this one
// would have. A read error at load leaves the file as it is.
TEST_F(StateFile, FailingCallsOfTheStateFileAddNothingAndSayWhy) {
  using platform::FaultAction;
  using platform::FaultRule;
  using platform::FileFault;
  HandleTable t(gate_);
  ASSERT_EQ(t.load_handle_state(path_), 1);
  ASSERT_EQ(t.find_or_add_node(0, "a")->node, 1u);
  const platform::SysCallSet open_call = platform::sys_call_bit(platform::SysCall::kOpenat);
  struct Case {
    const char* what;
    platform::SysCallSet calls;
    int err;
    uint32_t error;
  } cases[] = {
      {"write ENOSPC", platform::kDataWrites, ENOSPC, platform::ERROR_DISK_FULL},
      {"write EIO", platform::kDataWrites, EIO, platform::ERROR_WRITE_FAULT},
      {"fsync ENOSPC", platform::kFlushes, ENOSPC, platform::ERROR_DISK_FULL},
      {"fsync EIO", platform::kFlushes, EIO, platform::ERROR_WRITE_FAULT},
      {"open EIO", open_call, EIO, platform::ERROR_WRITE_FAULT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> before = bytes();
    platform::set_last_error(0);
    const HandleEntry* e;
    {
      FileFault fault(FaultRule{c.calls, "zrkstate.sav", 0, -1, FaultAction::kFail, c.err, 0, {}});
      e = t.find_or_add_node(1, "b");
      EXPECT_EQ(fault.failures(), 1);
    }
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(platform::get_last_error(), c.error);
    EXPECT_EQ(t.find_node(1, "b"), nullptr);
    EXPECT_EQ(bytes(), before);
  }
  ASSERT_EQ(t.find_or_add_node(1, "b")->node, 2u);
  const std::vector<uint8_t> sound = bytes();
  {
    FileFault fault(FaultRule{
        platform::sys_call_bit(platform::SysCall::kPread), "ZRKSTATE.SAV", 0, -1, FaultAction::kFail, EIO, 0, {}});
    HandleTable unread(gate_);
    EXPECT_EQ(unread.load_handle_state(path_), -2);
  }
  EXPECT_EQ(bytes(), sound);
  HandleTable again(gate_);
  ASSERT_EQ(again.load_handle_state(path_), 1);
  EXPECT_EQ(again.load_damage(), "");
  EXPECT_EQ(again.next_node(), 3u);
}

// A record torn by a crash (the write reported whole, a part on disk) is
// cut at the next load, and its number is not given again.
TEST_F(StateFile, TornRecordIsCutAndItsNumberSkipped) {
  {
    HandleTable t(gate_);
    ASSERT_EQ(t.load_handle_state(path_), 1);
    ASSERT_EQ(t.find_or_add_node(0, "a")->node, 1u);
    platform::FileFault fault(
        platform::FaultRule{platform::kDataWrites, "ZRKSTATE.SAV", 0, 1, platform::FaultAction::kTear, 0, 5, {}});
    ASSERT_EQ(t.find_or_add_node(1, "b")->node, 2u);
  }
  EXPECT_EQ(size(), 11 + 5);  // the record of "a", five bytes of "b"'s
  HandleTable t(gate_);
  ASSERT_EQ(t.load_handle_state(path_), 1);
  EXPECT_NE(t.load_damage().find("damaged at offset 11 (a record cut short)"), std::string::npos) << t.load_damage();
  EXPECT_EQ(t.find_node(1, "b"), nullptr);
  EXPECT_EQ(t.find_or_add_node(1, "b")->node, 3u);
}

// A symbolic link where the state file belongs is never followed.
TEST_F(StateFile, LinkInItsPlaceIsNotFollowed) {
  std::ofstream(dir_ + "/victim", std::ios::binary) << "keep";
  ASSERT_EQ(symlink((dir_ + "/victim").c_str(), path_.c_str()), 0);
  HandleTable t(gate_);
  EXPECT_EQ(t.load_handle_state(path_), -2);
  std::ifstream in(dir_ + "/victim", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

// Records lost from the end at a record boundary (a file cut short, or an
// older copy written over it) leave a sound file; the witness tells how far
// the numbers went, and none of them is given again.
TEST_F(StateFile, RecordsLostFromTheEndAreKnownByTheWitness) {
  {
    HandleTable t(gate_);
    t.load_handle_state(path_);
    for (uint32_t i = 0; i < 10; ++i) t.find_or_add_node(i, ("d" + std::to_string(i)).c_str());
  }
  ASSERT_EQ(truncate(path_.c_str(), 4 * 12), 0);  // four records of 12 bytes stay
  {
    HandleTable t(gate_);
    ASSERT_EQ(t.load_handle_state(path_), 1);
    EXPECT_NE(t.load_damage().find("offset 48 after 4 records, but node numbers up to 10"), std::string::npos)
        << t.load_damage();
    EXPECT_EQ(t.next_node(), 11u);
    EXPECT_EQ(t.find_or_add_node(0, "x")->node, 11u);
  }
  {
    HandleTable t(gate_);
    ASSERT_EQ(t.load_handle_state(path_), 1);
    EXPECT_EQ(t.load_damage(), "");
    EXPECT_EQ(t.next_node(), 12u);
    std::string p;
    EXPECT_TRUE(t.node_path(11, &p));
    EXPECT_EQ(p, "x\\");
  }
  // A witness that is itself damaged (far beyond any loss) is not believed:
  // the repair would fill gigabytes. Then nothing says how far the numbers
  // went, and the margin of a file without its witness is kept back.
  set_witness(0xF0000000u);
  HandleTable t(gate_);
  ASSERT_EQ(t.load_handle_state(path_), 1);
  EXPECT_NE(t.load_damage().find("implausible"), std::string::npos) << t.load_damage();
  EXPECT_EQ(t.next_node(), 12u + 65536);
  EXPECT_LT(size(), 1000 + 65536 * 10);
}

// A state file put back by a plain copy has no witness. Cut inside its last
// record, or older than the numbers given since, it must still give no
// number again: a handle of an old directory would reach a new one.
TEST_F(StateFile, CopyWithoutItsWitnessGivesNoNumberAgain) {
  auto plain_copy = [&](const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream(to + ".tmp", std::ios::binary) << in.rdbuf();
    ASSERT_EQ(rename((to + ".tmp").c_str(), to.c_str()), 0);
  };
  const std::string older = dir_ + "/older";
  {
    HandleTable t(gate_);
    t.load_handle_state(path_);
    for (uint32_t i = 0; i < 4; ++i) t.find_or_add_node(i, ("d" + std::to_string(i)).c_str());
    plain_copy(path_, older);
    for (uint32_t i = 4; i < 10; ++i) t.find_or_add_node(i, ("d" + std::to_string(i)).c_str());
  }
  struct Case {
    const char* what;
    std::function<void()> damage;
  } cases[] = {
      {"a copy cut inside its last record",
       [&] {
         plain_copy(path_, path_);
         ASSERT_EQ(truncate(path_.c_str(), 10 * 12 - 5), 0);  // less than a record lost
       }},
      {"an older copy put back", [&] { plain_copy(older, path_); }},
  };
  const std::string kept = dir_ + "/kept";
  plain_copy(path_, kept);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plain_copy(kept, path_);
    c.damage();
    HandleTable t(gate_);
    ASSERT_EQ(t.load_handle_state(path_), 1);
    EXPECT_NE(t.load_damage().find("does not say how far"), std::string::npos) << t.load_damage();
    EXPECT_GT(t.next_node(), 10u);
    EXPECT_GT(t.find_or_add_node(0, "new")->node, 10u);
  }
}

TEST_F(StateFile, LaterRecordOfAnEqualKeyWinsByNameBothNodesResolve) {
  std::vector<uint8_t> file;
  for (int i = 0; i < 2; ++i) {
    uint8_t rec[9 + 4] = {0xF4, 0x4D, 0xAB, 0x54, 0, 0, 0, 0, 4, 's', 'r', 'c', 0};
    fs::scramble_state_name(rec + 9, 4);
    file.insert(file.end(), rec, rec + sizeof rec);
  }
  std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), 26);
  fs::HandleTable t(gate_);
  ASSERT_EQ(t.load_handle_state(path_), 1);
  EXPECT_EQ(t.find_or_add_node(0, "src")->node, 2u);
  std::string p;
  EXPECT_TRUE(t.node_path(1, &p));
  EXPECT_EQ(p, "src\\");
}

TEST_F(StateFile, LoopingChainIsRefused) {
  // Node 1 claims to live in node 1: a damaged file must not hang a lookup.
  uint8_t rec[9 + 2] = {0xF4, 0x4D, 0xAB, 0x54, 1, 0, 0, 0, 2, 'l', 0};
  fs::scramble_state_name(rec + 9, 2);
  std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(rec), sizeof rec);
  fs::HandleTable t(gate_);
  ASSERT_EQ(t.load_handle_state(path_), 1);
  std::string p;
  EXPECT_FALSE(t.node_path(1, &p));
}

TEST_F(StateFile, UncreatableFileIsMinusTwo) {
  fs::HandleTable t(gate_);
  EXPECT_EQ(t.load_handle_state(dir_ + "/missing-dir/ZRKSTATE.SAV"), -2);
}

TEST(ShortNames, LowerCaseStopsAtTheEleventhCharacter) {
  char a[13] = "LONGFI~1.TXT";
  fs::lower_short_name(a);
  EXPECT_STREQ(a, "longfi~1.txT");
  char b[13] = "PROGRA~1";
  fs::lower_short_name(b);
  EXPECT_STREQ(b, "progra~1");
}

TEST(ManyNodes, TreesStayBalancedAndSearchable) {
  platform::Gate gate;
  fs::HandleTable t(gate);
  for (uint32_t i = 0; i < 20000; ++i) {
    char name[13];
    snprintf(name, sizeof name, "d%u", i % 997);
    ASSERT_EQ(t.find_or_add_node(i / 997, name)->node, i + 1);
  }
  fs::HandleEntry e;
  ASSERT_TRUE(t.lookup_node(12345, &e));
  EXPECT_EQ(e.parent, 12344u / 997);
}

}  // namespace

// The handle table and its state file.
#include "fs/handle_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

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
  off_t size() {
    struct stat st;
    return stat(path_.c_str(), &st) == 0 ? st.st_size : -1;
  }
  std::string dir_, path_;
  platform::Gate gate_;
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
  EXPECT_EQ(b[8], 6);  // "users" and its zero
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

TEST_F(StateFile, DamagedTailIsCutAndItsNumberReused) {
  {
    fs::HandleTable t(gate_);
    t.load_handle_state(path_);
    t.find_or_add_node(0, "a");
    t.find_or_add_node(1, "b");
    t.find_or_add_node(2, "c");
  }
  off_t two_records = (9 + 2) * 2;
  // A crash cut the third record short.
  ASSERT_EQ(truncate(path_.c_str(), two_records + 5), 0);
  {
    fs::HandleTable t(gate_);
    ASSERT_EQ(t.load_handle_state(path_), 1);
    EXPECT_EQ(size(), two_records);
    EXPECT_EQ(t.next_node(), 3u);
    EXPECT_EQ(t.find_or_add_node(2, "other")->node, 3u);
  }
  // Garbage after sound records: a bad marker, a bad length, a name
  // without its zero. Each stops the load at the last sound record.
  auto sound = bytes();
  std::vector<std::vector<uint8_t>> tails = {
      {0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 2},
      {0xF4, 0x4D, 0xAB, 0x54, 0, 0, 0, 0, 14},
      {0xF4, 0x4D, 0xAB, 0x54, 0, 0, 0, 0, 0},
      {0xF4, 0x4D, 0xAB, 0x54, 0, 0, 0, 0, 2, 'x' ^ fs::STATE_SCRAMBLE_START, 'y' ^ 'x'},
  };
  for (const auto& tail : tails) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(sound.data()), static_cast<long>(sound.size()));
    out.write(reinterpret_cast<const char*>(tail.data()), static_cast<long>(tail.size()));
    out.close();
    fs::HandleTable t(gate_);
    ASSERT_EQ(t.load_handle_state(path_), 1);
    EXPECT_EQ(size(), static_cast<off_t>(sound.size()));
    EXPECT_EQ(t.next_node(), 4u);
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

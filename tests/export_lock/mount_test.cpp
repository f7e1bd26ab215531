// The MOUNT program: MNT's handles and access decisions, the mount log,
// the EXPORT list, DUMP, UMNT and the RPC errors.
#include <regex>

#include "tests/export_lock/exports_fixture.h"

namespace exports_test {
namespace {

using testrpc::get32;

class Mount : public ExportsFixture {
 protected:
  void SetUp() override {
    ExportsFixture::SetUp();
    for (const char* d : {"c/pub/sub", "c/pub/private/x", "c/users/pub", "c/a/b"}) mkdir_p(d);
    write_file("c/file.txt", "x");
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::stringstream ss(file_text("c/zrwinsvr/mount.log"));
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
  }
};

// The node form of a directory as MNT gives it: root_node = dir_node.
fs::NfsFileHandle mounted(fs::NfsFileHandle h, uint8_t read_only) {
  memcpy(h.root_node, h.dir_node, 4);
  h.read_only = read_only;
  return h;
}

TEST_F(Mount, MntRepliesWithTheMountedDirectoryInBothLayouts) {
  ASSERT_EQ(load("C:\\pub -ro\n"), 0);
  fs::NfsFileHandle want = mounted(dir_handle(3, {"pub", "sub"}), 1);
  auto r1 = mount_call(1, 1, xdr_string("/c/pub/sub"), "beta", "10.1.2.4");
  ASSERT_EQ(r1.size(), 24u + 36u);
  EXPECT_EQ(get32(r1, 24), 0u);
  EXPECT_EQ(memcmp(r1.data() + 28, &want, 32), 0);
  auto r3 = mount_call(3, 1, xdr_string("c:\\PUB\\sub"), "beta", "10.1.2.4");
  ASSERT_EQ(r3.size(), 24u + 48u);
  EXPECT_EQ(get32(r3, 24), 0u);
  EXPECT_EQ(get32(r3, 28), 32u);
  EXPECT_EQ(memcmp(r3.data() + 32, &want, 32), 0);
  EXPECT_EQ(get32(r3, 64), 1u);  // one flavor: AUTH_UNIX
  EXPECT_EQ(get32(r3, 68), 1u);
  // The export root itself: the export's root handle, read_only set.
  fs::NfsFileHandle root;
  ASSERT_EQ(mnt("/c/pub", "beta", "10.1.2.4", &root), 0u);
  fs::NfsFileHandle expect_root = entries()[0]->root_handle;
  expect_root.read_only = 1;
  EXPECT_EQ(root, expect_root);
  // Failure: the status alone.
  auto bad = mount_call(3, 1, xdr_string("/c/users"), "beta", "10.1.2.4");
  ASSERT_EQ(bad.size(), 28u);
  EXPECT_EQ(get32(bad, 24), 2u);
  auto bad1 = mount_call(1, 1, xdr_string("/c/users"), "beta", "10.1.2.4");
  ASSERT_EQ(bad1.size(), 28u);
}

TEST_F(Mount, PathsThatNameNoExportedDirectoryGiveNoent) {
  ASSERT_EQ(load("C:\\pub\n"), 0);
  for (const char* p :
       {"C:\\", "/c", "/c/users", "/c/missing", "/c/file.txt", "/c/pub/../users", "laser", "c:\\pu*", "", "/", "/cx"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(mnt(p, "beta", "10.1.2.4"), 2u);
  }
  EXPECT_EQ(mnt(std::string("/c/pub\0/x", 9), "beta", "10.1.2.4"), 2u);
  // A drive root export covers the whole drive unless a longer one does.
  ASSERT_EQ(load("C:\\ -ro\nC:\\pub\n"), 0);
  fs::NfsFileHandle h;
  ASSERT_EQ(mnt("/c/users/pub", "beta", "10.1.2.4", &h), 0u);
  EXPECT_EQ(h.read_only, 1);
  ASSERT_EQ(mnt("/c/pub/sub", "beta", "10.1.2.4", &h), 0u);
  EXPECT_EQ(h.read_only, 0);
}

// Host names resolve through the hosts file of the fixture.
TEST_F(Mount, AccessDecisions) {
  if (!under_hosts_file()) return;
  ASSERT_EQ(load("C:\\pub\n"
                 "C:\\pub\\private -access=alpha\n"
                 "C:\\users -rw=alpha\n"
                 "C:\\users\\pub gamma[10.1.2.200]\n"
                 "C:\\a -access=alpha\n"
                 "C:\\a\\b ghost[10.1.2.9]\n"),
            0);
  struct Case {
    const char* path;
    const char* machine;  // nullptr: AUTH_NULL
    const char* from;
    uint32_t status;
    uint8_t read_only;
  };
  const Case cases[] = {
      // The longer export is found first, and the search stops there.
      {"/c/pub/private/x", "beta", "10.1.2.4", 13, 0},
      {"/c/pub/private/x", "alpha", "10.1.2.3", 0, 0},
      {"/c/pub/sub", "beta", "10.1.2.4", 0, 0},
      // A machine name admits only from an address of that host.
      {"/c/pub/private", "alpha", "10.1.2.4", 13, 0},
      {"/c/pub/private", nullptr, "10.1.2.3", 13, 0},
      {"/c/pub", nullptr, "10.9.9.9", 0, 0},
      // rw=: alpha read-write, everyone else read-only.
      {"/c/users", "alpha", "10.1.2.3", 0, 0},
      {"/c/users", "ALPHA", "10.1.2.3", 0, 0},
      {"/c/users", "beta", "10.1.2.4", 0, 1},
      {"/c/users", "alpha", "10.1.2.4", 0, 1},
      {"/c/users", nullptr, "10.1.2.3", 0, 1},
      // A bracketed address is the host's address.
      {"/c/users/pub", "gamma", "10.1.2.200", 0, 0},
      {"/c/users/pub", "gamma", "10.1.2.201", 13, 0},
      {"/c/a/b", "ghost", "10.1.2.9", 0, 0},
      {"/c/a/b", "ghost", "10.1.2.3", 13, 0},
      // A machine name whose look-up gives alpha selects alpha, still only
      // from alpha's address.
      {"/c/a", "alpha-gw", "10.1.2.3", 0, 0},
      {"/c/a", "alpha-gw", "10.1.2.4", 13, 0},
      {"/c/a", "unknown", "10.1.2.3", 13, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + (c.machine ? c.machine : "AUTH_NULL") + " " + c.from);
    fs::NfsFileHandle h{};
    ASSERT_EQ(mnt(c.path, c.machine, c.from, &h), c.status);
    if (c.status == 0) {
      EXPECT_EQ(h.read_only, c.read_only);
      EXPECT_EQ(h.get_root_node(), h.get_dir_node());
    }
  }
}

TEST_F(Mount, MountLogLines) {
  ASSERT_EQ(load("C:\\pub\nC:\\users -access=alpha[10.1.2.3]\n"), 0);
  mnt("/c/pub/sub", "beta", "10.1.2.4");
  mnt("/c/users", "beta", "10.1.2.200");
  mnt("/c/missing", nullptr, "192.168.0.1");
  mount_call(3, 3, xdr_string("/c/pub/sub"), "beta", "10.1.2.4");
  // Text a client chose cannot make a line of its own, nor end a field.
  mnt("/c/x\n"
      "Jan  1 00:00:00 2000 - Mount \"/c/pub\" from \"alpha\" (10.1.2.3) success.",
      "ev\"il\r", "10.6.6.6");
  mount_call(1, 3, xdr_string("\x1b[2J"), nullptr, "10.6.6.6");
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 6u);
  const std::string when = "[A-Z][a-z]{2} [ 0-3][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}";
  const char* rest[] = {
      " - Mount \"/c/pub/sub\" from \"beta\" \\(10\\.1\\.2\\.4\\) success\\.",
      " - Mount \"/c/users\" from \"beta\" \\(10\\.1\\.2\\.200\\) access denied\\.",
      " - Mount \"/c/missing\" from \"Unknown\" \\(192\\.168\\.0\\.1\\) access denied\\.",
      " - Unmount \"/c/pub/sub\" from \"beta\" \\(10\\.1\\.2\\.4\\)",
      (" - Mount \"/c/x\\\\x0aJan  1 00:00:00 2000 - Mount \\\\x22/c/pub\\\\x22 from \\\\x22alpha\\\\x22 "
       "\\(10\\.1\\.2\\.3\\) success\\.\" from \"ev\\\\x22il\\\\x0d\" \\(10\\.6\\.6\\.6\\) access denied\\."),
      " - Unmount \"\\\\x1b\\[2J\" from \"Unknown\" \\(10\\.6\\.6\\.6\\)",
  };
  for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(std::regex_match(lines[i], std::regex(when + rest[i]))) << lines[i];
  // Without /l: nothing is logged.
  ctx_->settings.mount_log_path.clear();
  mnt("/c/pub", "beta", "10.1.2.4");
  EXPECT_EQ(log_lines().size(), 6u);
}

// The exports list: TRUE, dirpath, groups, FALSE per entry; FALSE at the end.
struct Listed {
  std::string dir;
  std::vector<std::string> groups;
  bool operator==(const Listed& o) const { return dir == o.dir && groups == o.groups; }
};
bool parse_exports(const std::vector<uint8_t>& r, std::vector<Listed>* out) {
  size_t at = 24;
  auto str = [&](std::string* s) {
    uint32_t n = get32(r, at);
    if (n > 1024 || at + 4 + n > r.size()) return false;
    s->assign(reinterpret_cast<const char*>(r.data() + at + 4), n);
    at += 4 + ((n + 3) & ~3u);
    return true;
  };
  for (;;) {
    uint32_t more = get32(r, at);
    at += 4;
    if (more == 0) return at == r.size();
    if (more != 1) return false;
    Listed l;
    if (!str(&l.dir)) return false;
    for (;;) {
      uint32_t g = get32(r, at);
      at += 4;
      if (g == 0) break;
      if (g != 1) return false;
      std::string name;
      if (!str(&name)) return false;
      l.groups.push_back(name);
    }
    out->push_back(l);
  }
}

TEST_F(Mount, ExportListInTableOrderInSlashFormWithGroups) {
  ASSERT_EQ(load("C:\\pub -rw=alpha\n/c/users -access=alpha:beta[10.1.2.4] -root=gamma\nC:\\ -ro\n"
                 "D:\\ -lower\nnosuchqueue\n"),
            0);
  for (uint32_t proc : {5u, 6u}) {
    for (uint32_t vers : {1u, 3u}) {
      auto r = mount_call(vers, proc, {}, nullptr, "10.1.2.4");
      std::vector<Listed> got;
      ASSERT_TRUE(parse_exports(r, &got));
      std::vector<Listed> want = {{"/c/users", {"beta", "alpha"}}, {"/C/pub", {}}, {"/C", {}}, {"/d", {}}};
      EXPECT_EQ(got, want);
    }
  }
}

TEST_F(Mount, ExportListOfAPrinterOnlyTableIsASingleFalse) {
  // (No spooler queue exists here to load a printer line from.)
  auto* printer = new ExportEntry();
  printer->path = "laser";
  memset(printer->queue_name, 0, sizeof printer->queue_name);
  strcpy(printer->queue_name, "LASER");
  printer->nt_path = "laser";
  printer->flags = EXP_EVERYONE | EXP_PRINTER;
  printer->hosts = nullptr;
  printer->root_hosts = nullptr;
  printer->next = nullptr;
  ctx_->exports->first = printer;
  auto r = mount_call(3, 5, {}, nullptr, "10.1.2.4");
  ASSERT_EQ(r.size(), 28u);
  EXPECT_EQ(get32(r, 24), 0u);
}

TEST_F(Mount, ExportListEndsAtTheLastWholeEntryThatFits) {
  // Twelve exports of about 1000 characters each: more than the reply area.
  std::string base = "c";
  for (int i = 0; i < 4; ++i) base += "/" + std::string(240, static_cast<char>('k' + i));
  std::string text;
  for (int i = 0; i < 12; ++i) {
    std::string leaf = "d" + std::to_string(10 + i);
    mkdir_p(base + "/" + leaf);
    text += "/" + base + "/" + leaf + " -access=alpha:beta\n";
  }
  ASSERT_EQ(load(text), 0);
  ASSERT_EQ(entries().size(), 12u);
  auto r = mount_call(3, 5, {}, nullptr, "10.1.2.4");
  ASSERT_LE(r.size(), rpc::REPLY_AREA_SIZE);
  std::vector<Listed> got;
  ASSERT_TRUE(parse_exports(r, &got));
  // Each entry takes 4 + 976 + 12 + 16 + 4 bytes: eight fit in 8348.
  ASSERT_EQ(got.size(), 8u);
  for (const Listed& l : got) EXPECT_EQ(l.groups, (std::vector<std::string>{"beta", "alpha"}));
  EXPECT_EQ(got[7].dir, "/" + base + "/d17");
  // One entry too large for the area on its own ends the list before it.
  std::string hosts;
  for (int i = 0; i < 800; ++i) hosts += (i ? ":" : "") + std::string("host") + std::to_string(i);
  ASSERT_EQ(load("C:\\pub\\sub -access=" + hosts + "\nC:\\pub\n"), 0);
  r = mount_call(3, 5, {}, nullptr, "10.1.2.4");
  ASSERT_EQ(r.size(), 28u);
  EXPECT_EQ(get32(r, 24), 0u);
}

TEST_F(Mount, OtherProceduresErrorsAndCounters) {
  ASSERT_EQ(load("C:\\pub\n"), 0);
  const rpc::ServerStatistics& st = ctx_->rpc.stats;
  EXPECT_EQ(mount_call(3, 0, {}, nullptr, "10.1.2.4").size(), 24u);
  auto dump = mount_call(1, 2, {}, nullptr, "10.1.2.4");
  ASSERT_EQ(dump.size(), 28u);
  EXPECT_EQ(get32(dump, 24), 0u);
  EXPECT_EQ(mount_call(3, 4, {}, nullptr, "10.1.2.4").size(), 24u);
  EXPECT_EQ(mount_call(3, 3, xdr_string("/c/pub"), nullptr, "10.1.2.4").size(), 24u);
  // Version 2 and unknown procedures.
  auto v2 = mount_call(2, 1, xdr_string("/c/pub"), nullptr, "10.1.2.4");
  ASSERT_EQ(v2.size(), 32u);
  EXPECT_EQ(get32(v2, 20), 2u);  // PROG_MISMATCH
  EXPECT_EQ(get32(v2, 24), 1u);
  EXPECT_EQ(get32(v2, 28), 3u);
  auto unknown = mount_call(3, 7, {}, nullptr, "10.1.2.4");
  ASSERT_EQ(unknown.size(), 24u);
  EXPECT_EQ(get32(unknown, 20), 3u);  // PROC_UNAVAIL
  // Truncated or overlong dirpaths are garbage.
  std::vector<uint8_t> cut = {0, 0, 0, 20, '/', 'c', '/', 'p'};
  std::vector<uint8_t> none;
  for (uint32_t proc : {1u, 3u}) {
    for (const auto& args : {cut, none, xdr_string(std::string(1025, 'a'))}) {
      auto r = mount_call(3, proc, args, "beta", "10.1.2.4");
      ASSERT_EQ(r.size(), 24u);
      EXPECT_EQ(get32(r, 20), 4u);  // GARBAGE_ARGS
    }
  }
  EXPECT_EQ(mnt(std::string(1024, 'a'), "beta", "10.1.2.4"), 2u);
  mnt("/c/pub", "beta", "10.1.2.4");
  mount_call(1, 5, {}, nullptr, "10.1.2.4");
  mount_call(1, 6, {}, nullptr, "10.1.2.4");
  EXPECT_EQ(st.get(rpc::STAT_NULL), 1u);
  EXPECT_EQ(st.get(rpc::STAT_DUMP), 1u);
  EXPECT_EQ(st.get(rpc::STAT_UMNTALL), 1u);
  EXPECT_EQ(st.get(rpc::STAT_UMNT), 4u);  // garbage calls count as dispatched
  EXPECT_EQ(st.get(rpc::STAT_MNT), 5u);
  EXPECT_EQ(st.get(rpc::STAT_EXPORT), 2u);
}

}  // namespace
}  // namespace exports_test

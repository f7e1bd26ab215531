// The registry file: parsing, value order, types, atomic rewrite.
#include "platform/system/registry.h"

#include "platform/system_calls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

// Writes registry text to a file in a temporary directory, loads it through the Registry class and
// checks the values, the errors and the file left on disk. A successful set or delete is saved at
// once, so a second object loaded from the same path shows what was really written. Tests rely on
// this to compare memory with disk and to let two objects edit one file. The directory is made
// anew for each test and removed after it.
class RegistryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zrregXXXXXX";
    dir_ = mkdtemp(tmpl);
    // Only the path is set here; the file does not exist until a test writes it.
    path_ = dir_ + "/r.reg";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  // Reads the raw text past the Registry class, to check how keys are spelled on disk.
  std::string read() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_, path_;
};

TEST_F(RegistryFile, ParsesEveryFormAndKeepsValueOrder) {
  // Covers CRLF line ends, a comment, escaped quotes and backslashes, a hex value continued on a
  // second line, a typed hex value, and "@" for the default value.
  std::ofstream(path_) << "REGEDIT4\r\n\r\n; a comment\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test]\r\n"
                          "\"Zeta\"=\"c:\\\\dir \\\"q\\\"\"\r\n"
                          "\"alpha\"=dword:0000002a\r\n"
                          "\"Bin\"=hex:01,02,\\\r\n  ff\r\n"
                          "\"Multi\"=hex(7):61,00,62,00,00,00\r\n"
                          "@=\"default\"\r\n";
  platform::Registry reg(path_);
  std::string err;
  ASSERT_TRUE(reg.load(&err)) << err;
  std::string s;
  // Key and value names are found in any case, HKLM stands for the full root name, and a closing
  // backslash on the key, as below, does no harm.
  ASSERT_TRUE(reg.query_string("HKLM\\software\\test", "zeta", &s));
  EXPECT_EQ(s, "c:\\dir \"q\"");
  uint32_t d;
  ASSERT_TRUE(reg.query_dword("HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\", "ALPHA", &d));
  EXPECT_EQ(d, 42u);
  platform::RegValue v;
  ASSERT_TRUE(reg.query_value("HKLM\\SOFTWARE\\Test", "Bin", &v));
  EXPECT_EQ(v.type, platform::REG_BINARY);
  // The backslash after "02," joins the next line, so ff is the third byte of the same value.
  EXPECT_EQ(v.data, (std::vector<uint8_t>{1, 2, 0xff}));
  ASSERT_TRUE(reg.query_value("HKLM\\SOFTWARE\\Test", "Multi", &v));
  EXPECT_EQ(v.type, platform::REG_MULTI_SZ);
  auto values = reg.enum_values("HKLM\\SOFTWARE\\Test");
  ASSERT_EQ(values.size(), 5u);
  EXPECT_EQ(values[0].name, "Zeta");
  EXPECT_EQ(values[1].name, "alpha");
  // The default value, written "@", has an empty name and keeps its place as the last of the five.
  EXPECT_EQ(values[4].name, "");
  // No section names this key; it exists because Test lies below it.
  EXPECT_TRUE(reg.key_exists("HKLM\\SOFTWARE"));
  EXPECT_EQ(reg.enum_subkeys("HKLM\\SOFTWARE"), std::vector<std::string>{"Test"});

  // A rewrite reads back the same values in the same order.
  ASSERT_TRUE(reg.set_dword("HKLM\\SOFTWARE\\Test", "alpha", 7));
  // Loaded from disk with no save call in between, so set_dword itself must have written the file.
  // alpha must still be second, not moved to the end by its change.
  platform::Registry again(path_);
  ASSERT_TRUE(again.load());
  auto v2 = again.enum_values("HKLM\\SOFTWARE\\Test");
  ASSERT_EQ(v2.size(), 5u);
  for (size_t i = 0; i < v2.size(); ++i) EXPECT_EQ(v2[i].name, values[i].name);
  ASSERT_TRUE(again.query_dword("HKLM\\SOFTWARE\\Test", "alpha", &d));
  EXPECT_EQ(d, 7u);
  ASSERT_TRUE(again.query_string("HKLM\\SOFTWARE\\Test", "Zeta", &s));
  EXPECT_EQ(s, "c:\\dir \"q\"");
}

TEST_F(RegistryFile, DamagedFilesAreRefusedWithTheLine) {
  // One fault each: an unclosed key, a value before any key, a dword of nine digits, hex that is
  // no hex, a broken name and an unknown type. In the fifth the name ends at the second quote, as
  // "x=", and a y follows where "=" is due.
  const char* bad[] = {
      "REGEDIT4\n[HKLM\\A\n",
      "REGEDIT4\n\"x\"=\"y\"\n",
      "REGEDIT4\n[HKLM\\A]\n\"x\"=dword:123456789\n",
      "REGEDIT4\n[HKLM\\A]\n\"x\"=hex:zz\n",
      "REGEDIT4\n[HKLM\\A]\n\"x=\"y\"\n",
      "REGEDIT4\n[HKLM\\A]\n\"x\"=what\n",
  };
  for (const char* text : bad) {
    std::ofstream(path_) << text;
    platform::Registry reg(path_);
    std::string err;
    EXPECT_FALSE(reg.load(&err)) << text;
    EXPECT_NE(err.find("line"), std::string::npos) << err;
  }
}

TEST_F(RegistryFile, WritesReplaceTheFileWholeAndKeepItsMode) {
  std::ofstream(path_) << "REGEDIT4\n[HKLM\\A]\n\"v\"=\"1\"\n";
  chmod(path_.c_str(), 0640);
  platform::Registry reg(path_);
  ASSERT_TRUE(reg.load());
  ino_t before;
  struct stat st;
  stat(path_.c_str(), &st);
  before = st.st_ino;
  ASSERT_TRUE(reg.set_string("HKLM\\A\\B", "w", "2"));
  stat(path_.c_str(), &st);
  EXPECT_NE(st.st_ino, before);  // renamed into place, not rewritten in place
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_NE(read().find("[HKEY_LOCAL_MACHINE\\A\\B]"), std::string::npos);
  ASSERT_TRUE(reg.delete_key("HKLM\\A"));
  EXPECT_FALSE(reg.key_exists("HKLM\\A\\B"));
  // No temporary file is left behind, and no lock.
  EXPECT_EQ(std::system(("test $(ls -A " + dir_ + " | wc -l) -eq 1").c_str()), 0);
}

TEST_F(RegistryFile, ChangesOfAnotherEditorAreKept) {
  std::ofstream(path_) << "REGEDIT4\n[HKLM\\A]\n\"v\"=\"1\"\n";
  // Both load before either writes, so the server's copy lacks the tool's key when the server
  // saves.
  platform::Registry server(path_), tool(path_);
  ASSERT_TRUE(server.load());
  ASSERT_TRUE(tool.load());
  ASSERT_TRUE(tool.set_string("HKLM\\A\\UidMapping", "alice", "x"));
  // The server writes back from its older copy: the tool's value survives.
  ASSERT_TRUE(server.set_dword("HKLM\\A", "Priority", 50));
  platform::Registry check(path_);
  ASSERT_TRUE(check.load());
  std::string v;
  EXPECT_TRUE(check.query_string("HKLM\\A\\UidMapping", "alice", &v));
  uint32_t d;
  EXPECT_TRUE(check.query_dword("HKLM\\A", "Priority", &d));
  // The server's own memory has gained the tool's value too, without another load.
  EXPECT_TRUE(server.query_string("HKLM\\A\\UidMapping", "alice", &v));
}

// A file another editor left damaged (or that can no longer be read) is
// not written over from the server's copy: the editor's text stays for it
// to mend, and the server's write fails.
TEST_F(RegistryFile, ADamagedEditIsNotWrittenOver) {
  std::ofstream(path_) << "REGEDIT4\n[HKLM\\A]\n\"v\"=\"1\"\n";
  platform::Registry server(path_);
  ASSERT_TRUE(server.load());
  const std::string edit = "REGEDIT4\n[HKLM\\A]\n\"v\"=\"1\"\n\"w\"=dword:123456789\n";
  std::ofstream(path_) << edit;
  EXPECT_FALSE(server.set_dword("HKLM\\A", "Priority", 50));
  EXPECT_FALSE(server.create_key("HKLM\\B"));
  EXPECT_EQ(read(), edit);
  std::string v;
  EXPECT_TRUE(server.query_string("HKLM\\A", "v", &v));  // what was in force stays
  // Mended, it is written again.
  std::ofstream(path_) << "REGEDIT4\n[HKLM\\A]\n\"v\"=\"2\"\n";
  EXPECT_TRUE(server.set_dword("HKLM\\A", "Priority", 50));
  EXPECT_NE(read().find("\"v\"=\"2\""), std::string::npos);
}

// A write of the registry file that fails (the disk full, an I/O error in
// the write, the flush or the rename) is reported and leaves the file as it
// was, with no temporary file beside it.
TEST_F(RegistryFile, FailedWritesLeaveTheFileAsItWas) {
  using platform::sys_call_bit;
  using platform::SysCall;
  const std::string text = "REGEDIT4\n[HKLM\\A]\n\"v\"=\"1\"\n";
  std::ofstream(path_) << text;
  struct Case {
    const char* what;
    platform::SysCallSet calls;
    int err;
  } cases[] = {
      {"write ENOSPC", platform::kDataWrites, ENOSPC},
      {"write EIO", platform::kDataWrites, EIO},
      {"fsync EIO", platform::kFlushes, EIO},
      {"fsync ENOSPC", platform::kFlushes, ENOSPC},
      {"rename EIO", sys_call_bit(SysCall::kRenameat2), EIO},
      {"open ENOSPC", sys_call_bit(SysCall::kOpenat), ENOSPC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::Registry reg(path_);
    ASSERT_TRUE(reg.load());
    struct stat before {
    }, after{};
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    {
      // Any of the registry's files: the lock, the temporary file, the rename.
      platform::FileFault fault(platform::FaultRule{c.calls, "", 0, -1, platform::FaultAction::kFail, c.err, 0, {}});
      EXPECT_FALSE(reg.set_string("HKLM\\A", "w", "2"));
      EXPECT_GE(fault.failures(), 1);
    }
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read(), text);
    EXPECT_EQ(std::system(("test $(ls -A " + dir_ + " | wc -l) -eq 1").c_str()), 0);
  }
}

// The administrator's file: a write changes the lines of the value written
// and nothing else. Comments, blank lines, order, spelling, line ends and
// the final newline stay; a new value goes at the end of its key's section.
TEST_F(RegistryFile, AWriteChangesOnlyItsValuesLine) {
  const std::string key = "HKLM\\SOFTWARE\\Zr";
  const std::string head =
      "REGEDIT4\n"
      "; the server's settings\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zr]\n"
      "\"installation directory\"=\"c:\\zrwinsvr\"\n"
      "\n"
      "\"priority\" = dword:00000032   \n"
      "; drives below\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\C]\n"
      "\"Root\"=\"/srv\"";  // no final newline
  struct Case {
    const char* what;
    std::function<bool(platform::Registry&)> change;
    std::string after;  // the whole file afterwards
  };
  const Case cases[] = {
      {"the same value again: nothing is written",
       [&](platform::Registry& r) { return r.set_dword(key, "Priority", 50); }, head},
      {"a new value: its line ends its key's section, in the key's order",
       [&](platform::Registry& r) { return r.set_dword(key, "Refresh", 2); },
       "REGEDIT4\n; the server's settings\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zr]\n"
       "\"installation directory\"=\"c:\\zrwinsvr\"\n\n\"priority\" = dword:00000032   \n"
       "\"Refresh\"=dword:00000002\n"
       "; drives below\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\C]\n\"Root\"=\"/srv\""},
      {"a changed value: its line only, its name as the file spells it",
       [&](platform::Registry& r) { return r.set_dword(key, "PRIORITY", 100); },
       "REGEDIT4\n; the server's settings\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zr]\n"
       "\"installation directory\"=\"c:\\zrwinsvr\"\n\n\"priority\"=dword:00000064\n"
       "; drives below\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\C]\n\"Root\"=\"/srv\""},
      {"a value of the last key: the last line gets its newline",
       [&](platform::Registry& r) { return r.set_string("HKLM\\SYSTEM\\Volumes\\C", "FileSystem", "NTFS"); },
       head + "\n\"FileSystem\"=\"NTFS\"\n"},
      // ... not at the end, where what an administrator appends would fall in.
      {"a new key goes right after the REGEDIT4 line",
       [&](platform::Registry& r) { return r.set_string("HKLM\\SOFTWARE\\Zr\\UidMapping", "kim", "x"); },
       "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zr\\UidMapping]\n\"kim\"=\"x\"\n\n" + head.substr(9)},
      {"a value deleted: its line goes", [&](platform::Registry& r) { return r.delete_value(key, "priority"); },
       "REGEDIT4\n; the server's settings\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zr]\n"
       "\"installation directory\"=\"c:\\zrwinsvr\"\n\n"
       "; drives below\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\C]\n\"Root\"=\"/srv\""},
      {"a key deleted: its lines go, the comments stay",
       [&](platform::Registry& r) { return r.delete_key("HKLM\\SOFTWARE"); },
       "REGEDIT4\n; the server's settings\n\n; drives below\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\C]\n"
       "\"Root\"=\"/srv\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    { std::ofstream(path_, std::ios::trunc | std::ios::binary) << head; }
    struct stat st;
    stat(path_.c_str(), &st);
    ino_t before = st.st_ino;
    platform::Registry reg(path_);
    ASSERT_TRUE(reg.load());
    ASSERT_TRUE(c.change(reg));
    EXPECT_EQ(read(), c.after);
    stat(path_.c_str(), &st);
    if (c.after == head) {
      EXPECT_EQ(st.st_ino, before);  // not even rewritten
    }
    // What was written reads back as the registry holds it.
    platform::Registry again(path_);
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.serialize(), reg.serialize());
  }
  // No lock or temporary file beside the administrator's file.
  EXPECT_EQ(std::system(("test $(ls -A " + dir_ + " | wc -l) -eq 1").c_str()), 0);
}

// A key the server adds does not catch what an administrator appends to
// the section that ends the file.
TEST_F(RegistryFile, AValueAppendedAfterTheServersKeyStaysInItsSection) {
  std::ofstream(path_) << "REGEDIT4\n\n[HKLM\\Settings]\n\"Refresh\"=dword:00000002\n";
  platform::Registry server(path_);
  ASSERT_TRUE(server.load());
  ASSERT_TRUE(server.create_key("HKLM\\Software\\Token"));
  std::ofstream(path_, std::ios::app) << "\"MetricsPort\"=dword:00002382\n";
  platform::Registry reg(path_);
  ASSERT_TRUE(reg.load());
  uint32_t port = 0;
  EXPECT_TRUE(reg.query_dword("HKLM\\Settings", "MetricsPort", &port));
  EXPECT_EQ(port, 9090u);
  EXPECT_TRUE(reg.key_exists("HKLM\\Software\\Token"));
}

TEST_F(RegistryFile, CrLfFilesGetCrLfLines) {
  std::ofstream(path_, std::ios::binary) << "REGEDIT4\r\n\r\n[HKLM\\A]\r\n\"v\"=\"1\"\r\n";
  platform::Registry reg(path_);
  ASSERT_TRUE(reg.load());
  ASSERT_TRUE(reg.set_dword("HKLM\\A", "n", 1));
  ASSERT_TRUE(reg.set_string("HKLM\\A", "v", "2"));
  EXPECT_EQ(read(), "REGEDIT4\r\n\r\n[HKLM\\A]\r\n\"v\"=\"2\"\r\n\"n\"=dword:00000001\r\n");
}

// A single backslash before a character that is no escape is taken as
// written, and said once; \\ and \" stay escapes.
TEST_F(RegistryFile, ASingleBackslashIsKeptAndToldOnce) {
  std::ofstream(path_) << "REGEDIT4\n[HKLM\\A]\n\"dir\"=\"c:\\zrwinsvr\"\n\"new\"=\"c:\\new\\\\x \\\"q\\\"\"\n"
                          "\"other\"=\"d:\\spool\"\n";
  platform::Registry reg(path_);
  ASSERT_TRUE(reg.load());
  std::string s;
  ASSERT_TRUE(reg.query_string("HKLM\\A", "dir", &s));
  EXPECT_EQ(s, "c:\\zrwinsvr");
  ASSERT_TRUE(reg.query_string("HKLM\\A", "new", &s));
  EXPECT_EQ(s, "c:\\new\\x \"q\"");
  EXPECT_NE(reg.literal_backslash_note().find("line 3: a single backslash"), std::string::npos)
      << reg.literal_backslash_note();
  EXPECT_TRUE(reg.load_warnings().empty());
  // A value written back is escaped in full; the others keep their text.
  ASSERT_TRUE(reg.set_string("HKLM\\A", "dir", "c:\\zr"));
  EXPECT_EQ(read(),
            "REGEDIT4\n[HKLM\\A]\n\"dir\"=\"c:\\\\zr\"\n\"new\"=\"c:\\new\\\\x \\\"q\\\"\"\n"
            "\"other\"=\"d:\\spool\"\n");
  // A line break in a text is written in the hex(1) form.
  ASSERT_TRUE(reg.set_string("HKLM\\A", "two", "a\nb"));
  platform::Registry again(path_);
  ASSERT_TRUE(again.load());
  ASSERT_TRUE(again.query_value("HKLM\\A", "two", nullptr));
  EXPECT_NE(read().find("\"two\"=hex(1):61,0a,62,00"), std::string::npos);
}

TEST_F(RegistryFile, AMissingHeaderIsTold) {
  std::ofstream(path_) << "[HKLM\\A]\n\"v\"=\"1\"\n";
  platform::Registry reg(path_);
  ASSERT_TRUE(reg.load());
  auto w = reg.load_warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("line 1: the file does not begin with REGEDIT4"), std::string::npos) << w[0];
  std::ofstream(path_, std::ios::trunc) << "REGEDIT4\n[HKLM\\A]\n";
  ASSERT_TRUE(reg.load());
  EXPECT_TRUE(reg.load_warnings().empty());
}

}  // namespace

// The fault seam: a rule picks the Nth call of a kind on one file and makes
// it fail, lose its effect or tear; the file layer's own calls (the C
// run-time streams included) meet it as the system's would.
#include "platform/system_calls.h"

#include <fcntl.h>
#include <unistd.h>

#include "fs_fixture.h"

using namespace platform;
using namespace fs_test;

namespace {

class SystemCalls : public FsFixture {
 protected:
  // Writes "0", "1", ... "9" one call each at the end of `name` below the
  // base directory through the table, and returns what each call answered.
  std::vector<ssize_t> write_digits(const std::string& name) {
    int fd = os::open((base_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    std::vector<ssize_t> r;
    for (char c = '0'; c <= '9'; ++c) {
      char two[2] = {c, c};
      r.push_back(os::write(fd, two, 2));
    }
    EXPECT_EQ(os::fsync(fd), fsync_answer_);
    ::close(fd);
    return r;
  }
  int fsync_answer_ = 0;
};

TEST_F(SystemCalls, TheNthWriteOfOneFileFailsIsLostOrTears) {
  struct Case {
    const char* what;
    FaultAction action;
    const char* file;  // the rule's file
    const char* expect;
    ssize_t third;  // what the third write answered
  } cases[] = {
      {"fails", FaultAction::kFail, "a.dat", "0011445566778899", -1},
      {"is lost", FaultAction::kLose, "a.dat", "0011445566778899", 2},
      {"tears after one byte", FaultAction::kTear, "A.DAT", "001123445566778899", 2},
      {"another file's rule leaves it", FaultAction::kFail, "b.dat", "00112233445566778899", 2},
      {"observes only", FaultAction::kPass, "a.dat", "00112233445566778899", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink((base_ + "/a.dat").c_str());
    FaultRule rule;
    rule.calls = kDataWrites;
    rule.file = c.file;
    rule.after = 2;  // the third and the fourth
    rule.count = 2;
    rule.action = c.action;
    rule.err = ENOSPC;
    rule.keep = 1;
    std::vector<ssize_t> answers;
    {
      FileFault fault(rule);
      answers = write_digits("a.dat");
      const bool mine = std::string(c.file) != "b.dat";
      EXPECT_EQ(fault.seen(), mine ? 10u : 0u);
      EXPECT_EQ(fault.failures(), mine && c.action != FaultAction::kPass ? 2 : 0);
    }
    EXPECT_EQ(read_linux(base_ + "/a.dat"), c.expect);  // the fourth write met the third's fate
    EXPECT_EQ(answers[2], c.third);
    if (c.third < 0) {
      EXPECT_EQ(answers[3], -1);
    }
    EXPECT_EQ(answers[4], 2);  // the fault gave its two
  }
}

TEST_F(SystemCalls, FlushesRenamesAndTheFileLayerMeetTheirRules) {
  // An fsync of one file fails; another file's passes.
  {
    FileFault fault(FaultRule{kFlushes, "a.dat", 0, -1, FaultAction::kFail, EIO, 0, {}});
    fsync_answer_ = -1;
    write_digits("a.dat");
    fsync_answer_ = 0;
    write_digits("b.dat");
    EXPECT_EQ(fault.failures(), 1);
  }
  // A rename is matched by its new name, and lost: both names stay as they were.
  {
    FileFault fault(FaultRule{sys_call_bit(SysCall::kRenameat2), "c.dat", 0, -1, FaultAction::kLose, 0, 0, {}});
    EXPECT_EQ(os::rename((base_ + "/a.dat").c_str(), (base_ + "/c.dat").c_str()), 0);
    EXPECT_EQ(::access((base_ + "/a.dat").c_str(), F_OK), 0);
    EXPECT_NE(::access((base_ + "/c.dat").c_str(), F_OK), 0);
  }
  // The file layer's calls on an NT path, a stream's writes among them, go
  // through the table; the observer names each one's file.
  std::vector<std::string> seen;
  {
    FaultRule rule{kChanges | sys_call_bit(SysCall::kOpenat2), "", 0, -1, FaultAction::kPass, 0, 0, {}};
    rule.observe = [&](const FaultSite& s) { seen.push_back(std::string(sys_call_name(s.call)) + " " + s.path); };
    FileFault fault(rule);
    FILE* f = fs_->crt_fopen("c:\\stat.dat", "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("host", f);
    std::fclose(f);
  }
  EXPECT_EQ(read_linux(lpath("stat.dat")), "host");
  auto has = [&](const std::string& what) {
    for (const std::string& s : seen)
      if (s == what) return true;
    return false;
  };
  EXPECT_TRUE(has("openat2 " + lpath("stat.dat"))) << testing::PrintToString(seen);
  EXPECT_TRUE(has("write " + lpath("stat.dat"))) << testing::PrintToString(seen);
  // A stream write that fails reports itself at the flush.
  {
    FileFault fault(FaultRule{kDataWrites, "stat.dat", 0, -1, FaultAction::kFail, ENOSPC, 0, {}});
    FILE* f = fs_->crt_fopen("c:\\stat.dat", "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("more", f);
    EXPECT_NE(std::fflush(f), 0);
    std::fclose(f);
    EXPECT_GE(fault.failures(), 1);
  }
  EXPECT_EQ(read_linux(lpath("stat.dat")), "host");
}

}  // namespace

// user.DOSATTRIB in the form SMB servers on Linux keep it, the forms they
// wrote before, and the plain hex text this server wrote before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fs_fixture.h"
#include "platform/files/file_info.h"

using namespace platform;
using namespace fs_test;

namespace {

std::string hex_bytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

DosInfo parse(const std::string& v) {
  return parse_dos_info(reinterpret_cast<const unsigned char*>(v.data()), v.size());
}

TEST(DosAttrib, ReadsEveryForm) {
  constexpr uint64_t kCreated = 0x01dd9be159bba1eeULL;
  struct Case {
    const char* what;
    std::string value;
    bool present;
    uint32_t attributes;
    uint64_t creation;
  } cases[] = {
      // What smbd 4.17 wrote after `setmode +rhs`: empty text, version 5.
      {"v5, empty text", hex_bytes("00000500050000001100000027000000eea1bb59e19bdd01"), true, 0x27, kCreated},
      // The info's attributes beat the text.
      {"v5 with text", hex_bytes("3078323100000500050000001100000023000000eea1bb59e19bdd01"), true, 0x23, kCreated},
      {"v5, creation not valid", hex_bytes("3078323100000500050000000100000023000000eea1bb59e19bdd01"), true, 0x23, 0},
      {"v5, attributes not valid", hex_bytes("3078323100000500050000001000000023000000eea1bb59e19bdd01"), true, 0x21,
       kCreated},
      {"v4", hex_bytes("307832300000040004000000110000000200000000000000000000002200000000000000"), true, 0x02, 0x22},
      {"v3",
       hex_bytes("30783230000003000300000011000000060000000000000000000000000000000000000000000000"
                 "3300000000000000000000000000000000"),
       true, 0x06, 0x33},
      {"v1",
       hex_bytes("307832300000010001000000010000000000000000000000000000000000000000000000"
                 "44000000000000000000000000000000"),
       true, 0x01, 0x44},
      {"plain hex text", "0x23", true, 0x23, 0},
      {"hex text with NUL only", std::string("0x2\0", 4), true, 0x02, 0},
      {"unknown version: the text stands", hex_bytes("307832300000090009000000ffffffff"), true, 0x20, 0},
      {"levels differ", hex_bytes("3078323000000500040000001100000027000000eea1bb59e19bdd01"), true, 0x20, 0},
      {"v5 cut short", hex_bytes("3078323000000500050000001100000027"), true, 0x20, 0},
      {"garbage", "\x01\x02garbage", false, 0, 0},
      {"empty", "", false, 0, 0},
  };
  // Every cut of every value reads as some value or none, never past its end
  // (the sanitizer build tells).
  for (const Case& c : cases)
    for (size_t n = 0; n < c.value.size(); ++n) {
      std::vector<unsigned char> cut(c.value.begin(), c.value.begin() + static_cast<long>(n));
      (void)parse_dos_info(cut.data(), cut.size());
    }
  for (const Case& c : cases) {
    DosInfo d = parse(c.value);
    EXPECT_EQ(d.present, c.present) << c.what;
    EXPECT_EQ(d.attributes, c.attributes) << c.what;
    EXPECT_EQ(d.creation, c.creation) << c.what;
  }
}

TEST(DosAttrib, WritesVersionFiveWithTheText) {
  unsigned char b[kDosInfoMax];
  size_t n = format_dos_info(0x27, 0x01dd9be159bba1eeULL, b);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), n),
            hex_bytes("3078323700000500050000001100000027000000eea1bb59e19bdd01"));
  // A longer text (no pad after the version): the info still starts at 12.
  n = format_dos_info(0x200, 0, b);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), n),
            hex_bytes("30783230300005000500000001000000000200000000000000000000"));
  EXPECT_LE(format_dos_info(0xFFFFFFFF, ~0ULL, b), kDosInfoMax);
  DosInfo d = parse_dos_info(b, format_dos_info(0xFFFFFFFF, ~0ULL, b));
  EXPECT_EQ(d.attributes, 0xFFFFFFFFu);
  EXPECT_EQ(d.creation, ~0ULL);
}

class DosAttribFiles : public FsFixture {};

TEST_F(DosAttribFiles, ChangesKeepWhatOthersStored) {
  write_file(lpath("f.txt"), "x");
  const std::string p = lpath("f.txt");
  // An SMB server's value: READONLY, ARCHIVE and OFFLINE (0x1000), a creation time.
  std::string v = hex_bytes("00000500050000001100000021100000eea1bb59e19bdd01");
  ASSERT_EQ(::setxattr(p.c_str(), "user.DOSATTRIB", v.data(), v.size(), 0), 0);
  EXPECT_EQ(fs_->get_file_attributes("c:\\f.txt"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
  ASSERT_TRUE(fs_->set_file_attributes("c:\\f.txt", FILE_ATTRIBUTE_HIDDEN));
  DosInfo d = parse(xattr(p, "user.DOSATTRIB"));
  EXPECT_EQ(d.attributes, 0x1002u);
  EXPECT_EQ(d.creation, 0x01dd9be159bba1eeULL);
  // The creation time is read from there, and SetFileTime writes it there,
  // taking the place of an older one kept in user.NTTIMES.
  NtHandle h = open("c:\\f.txt", GENERIC_READ | FILE_WRITE_ATTRIBUTES, kShareAll, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  uint64_t c = 0;
  ASSERT_TRUE(fs_->get_file_time(h, &c, nullptr, nullptr));
  EXPECT_EQ(c, 0x01dd9be159bba1eeULL);
  const uint64_t older = 0x01d0000000000000ULL, newer = 0x01d5000000000000ULL;
  ASSERT_EQ(::setxattr(p.c_str(), "user.NTTIMES", &older, 8, 0), 0);
  ASSERT_TRUE(fs_->get_file_time(h, &c, nullptr, nullptr));
  EXPECT_EQ(c, 0x01dd9be159bba1eeULL);
  ASSERT_TRUE(fs_->set_file_time(h, &newer, nullptr, nullptr));
  fs_->close_handle(h);
  d = parse(xattr(p, "user.DOSATTRIB"));
  EXPECT_EQ(d.attributes, 0x1002u);
  EXPECT_EQ(d.creation, newer);
  EXPECT_EQ(::getxattr(p.c_str(), "user.NTTIMES", nullptr, 0), -1);
  // A value of the plain hex text keeps working, and one older creation
  // time in user.NTTIMES still counts while user.DOSATTRIB has none.
  write_file(lpath("old.txt"), "x");
  ASSERT_EQ(::setxattr(lpath("old.txt").c_str(), "user.DOSATTRIB", "0x7", 3, 0), 0);
  ASSERT_EQ(::setxattr(lpath("old.txt").c_str(), "user.NTTIMES", &older, 8, 0), 0);
  FileStatInformation info{};
  ASSERT_EQ(fs_->query_information_by_name("c:\\old.txt", &info), STATUS_SUCCESS);
  EXPECT_EQ(info.file_attributes, 7u);
  EXPECT_EQ(static_cast<uint64_t>(info.creation_time), older);
}

}  // namespace

// A lease another process holds on a file (as an SMB server with kernel
// oplocks holds one for its client's oplock): the server's open breaks it
// and waits until the holder gave it up, so it sees what the holder's
// client wrote; it neither fails nor goes round the lease.
int g_lease_fd = -1, g_lease_pipe = -1;
void give_up_lease(int) {
  const char b = 'x';
  ::usleep(100000);  // the client flushes what it cached
  ::pwrite(g_lease_fd, "flushed", 7, 0);
  ::fcntl(g_lease_fd, F_SETLEASE, F_UNLCK);
  (void)!::write(g_lease_pipe, &b, 1);
}

TEST_F(DosAttribFiles, OpensBreakLeasesOfOthers) {
  write_file(lpath("leased.txt"), "cached!");
  for (const bool for_write : {true, false}) {
    int ready[2], broken[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(broken), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A write lease, broken by any open; the holder writes before giving
      // it up, as a client's cached writes reach the file.
      g_lease_fd = ::open(lpath("leased.txt").c_str(), O_RDWR);
      g_lease_pipe = broken[1];
      struct sigaction sa {};
      sa.sa_handler = give_up_lease;
      ::sigaction(SIGIO, &sa, nullptr);
      const char ok = ::fcntl(g_lease_fd, F_SETLEASE, F_WRLCK) == 0 ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      for (int i = 0; i < 100; ++i) ::usleep(100000);
      ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    NtHandle h = open("c:\\leased.txt", for_write ? kRW : GENERIC_READ, kShareAll, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << for_write;
    // The holder gave the lease up before the open returned.
    struct pollfd p {
      broken[0], POLLIN, 0
    };
    EXPECT_EQ(::poll(&p, 1, 0), 1) << for_write;
    char buf[8] = {};
    uint32_t got = 0;
    const uint64_t at = 0;
    EXPECT_TRUE(fs_->read_file(h, buf, 7, &got, &at));
    EXPECT_STREQ(buf, "flushed") << for_write;
    fs_->close_handle(h);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], broken[0], broken[1]}) ::close(fd);
    write_file(lpath("leased.txt"), "cached!");
  }
}

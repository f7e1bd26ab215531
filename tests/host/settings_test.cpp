// Start parameters, settings with their defaults, derived paths, priority.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "export_lock/nsm.h"
#include "host/server_context.h"
#include "host/settings.h"
#include "host/startup.h"

using namespace host;

namespace {

// Covers the way from start parameters and registry values to a server that runs or refuses to
// start. The first two tests call the parser and the priority mapping directly. The RegistryDir
// tests write a registry file into a temporary directory, build a Registry or a ServerContext on
// its path, and compare derived paths, values written back, messages and sockets. The file has to
// be written before the ServerContext is built, because registry_error is already looked at right
// after construction.
TEST(StartParameters, TransferSizeBoundsAndUsage) {
  struct Case {
    const char* words;
    ParamResult result;
    uint32_t transfer;
  } cases[] = {
      {"/t:512", ParamResult::ok, 512},
      {"/T:8192", ParamResult::ok, 8192},
      {"/t:511", ParamResult::bad_transfer_size, 8192},
      {"/t:8193", ParamResult::bad_transfer_size, 8192},
      {"/t:", ParamResult::bad_transfer_size, 8192},
      {"/t:99999999999999999999", ParamResult::bad_transfer_size, 8192},
      {"/x", ParamResult::usage, 8192},
      {"/l", ParamResult::usage, 8192},
      {"/t", ParamResult::usage, 8192},
      {"plain /h   /H", ParamResult::ok, 8192},
      {"   /t:4096    ignored", ParamResult::ok, 4096},
      {"", ParamResult::ok, 8192},
  };
  for (const auto& c : cases) {
    Settings s;
    EXPECT_EQ(parse_start_parameters(c.words, &s), c.result) << c.words;
    if (c.result == ParamResult::ok) {
      EXPECT_EQ(s.transfer_size, c.transfer) << c.words;
    }
  }
  // The path keeps its own colon and its case; only the first colon separates it from the option
  // letter.
  Settings s;
  ASSERT_EQ(parse_start_parameters("/L:c:\\logs\\mount.log", &s), ParamResult::ok);
  EXPECT_EQ(s.mount_log_path, "c:\\logs\\mount.log");
}

// The class is the value divided by 33 without remainder: 32 / 33 is 0 and gives 19, 65 / 33 is 1
// and gives 0, 66 to 131 give 2 or 3 and both mean -10, and 132 / 33 is 4 and has no class.
// 0x80000000, negative if it were read as signed, must not land in the lowest class.
TEST(Priority, ClassesByThirtyThree) {
  EXPECT_EQ(priority_nice_value(0), 19);
  EXPECT_EQ(priority_nice_value(32), 19);
  EXPECT_EQ(priority_nice_value(33), 0);
  EXPECT_EQ(priority_nice_value(65), 0);
  EXPECT_EQ(priority_nice_value(66), -10);
  EXPECT_EQ(priority_nice_value(100), -10);
  EXPECT_EQ(priority_nice_value(131), -10);
  EXPECT_EQ(priority_nice_value(132), NO_PRIORITY_CLASS);
  EXPECT_EQ(priority_nice_value(0x80000000u), NO_PRIORITY_CLASS);
}

class RegistryDir : public ::testing::Test {
 protected:
  // mkdtemp replaces the Xs in place, so the template has to be a writable array and not a string
  // literal.
  void SetUp() override {
    char tmpl[] = "/tmp/zrhostXXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/reg.reg";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  // Opening the stream truncates the file, so each call replaces the earlier contents. The
  // temporary stream is closed at the end of the statement, before a Registry or ServerContext
  // reads the file.
  void write(const std::string& text) { std::ofstream(path_) << "REGEDIT4\n\n" << text; }
  std::string drive_c() {
    return "[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\C]\n\"Root\"=\"" + dir_ + "/c\"\n\"FileSystem\"=\"NTFS\"\n\n";
  }
  std::string dir_, path_;
};

TEST_F(RegistryDir, DerivedPaths) {
  struct Case {
    const char* values;
    const char* spool;
    const char* help;
    const char* snapshot;
  } cases[] = {
      {"", "c:\\spool", "zrstatus.hlp", "snapdata.txt"},
      {"\"ZODIvivuvSpoolDir\"=\"d:\\\\jobs\\\\\"\n", "d:\\jobs", "zrstatus.hlp", "snapdata.txt"},
      {"\"Installation Directory\"=\"c:\\\\srv\"\n", "c:\\srv\\spool", "c:\\srv\\zrstatus.hlp",
       "c:\\srv\\snapdata.txt"},
      {"\"Installation Directory\"=\"c:\\\\srv\\\\\"\n", "c:\\srv\\spool", "c:\\srv\\zrstatus.hlp",
       "c:\\srv\\\\snapdata.txt"},
      {"\"Installation Directory\"=\"c\"\n", "c\\spool", "czrstatus.hlp", "c\\snapdata.txt"},
  };
  for (const auto& c : cases) {
    write(std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion]\n") + c.values);
    platform::Registry reg(path_);
    ASSERT_TRUE(reg.load());
    Settings s;
    read_settings(reg, &s);
    EXPECT_EQ(spool_directory_path(reg), c.spool) << c.values;
    EXPECT_EQ(s.help_path, c.help) << c.values;
    EXPECT_EQ(s.snapshot_path, c.snapshot) << c.values;
  }
}

TEST_F(RegistryDir, StartWritesRefreshAndPriorityBackAndDisableLockDDropsNlm) {
  // Only the installation directory is made here; the spool directory and the state file checked
  // below have to come from the start itself.
  std::system(("mkdir -p " + dir_ + "/c/zr").c_str());
  write(drive_c() +
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion]\n"
        "\"Installation Directory\"=\"c:\\\\zr\"\n"
        "\"DisableLockD\"=dword:00000001\n");
  ServerContext ctx(path_);
  ctx.rpc.transport.port = 0;
  ctx.rpc.transport.portmapper.sin_port = htons(1);  // nobody listens there
  ASSERT_EQ(host::initialize_server(ctx, "", false), 0);
  // A second Registry reads the file again, so the values must have reached the disk and not just
  // the context's own copy.
  platform::Registry reg(path_);
  ASSERT_TRUE(reg.load());
  uint32_t refresh = 0, priority = 0;
  EXPECT_TRUE(reg.query_dword(host::SETTINGS_KEY, "Refresh", &refresh));
  EXPECT_TRUE(reg.query_dword(host::SETTINGS_KEY, "Priority", &priority));
  EXPECT_EQ(refresh, 2u);
  EXPECT_EQ(priority, 50u);
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 0);  // normal class
  EXPECT_EQ(ctx.rpc.stats.get(rpc::STAT_PRIORITY), 50u);
  for (int i = 0; i < rpc::REGISTRATION_ROWS; ++i) EXPECT_NE(ctx.rpc.transport.rows()[i].program, htonl(rpc::PROG_NLM));
  // The spool directory and the state file exist.
  struct stat st;
  EXPECT_EQ(stat((dir_ + "/c/zr/spool").c_str(), &st), 0);
  EXPECT_EQ(stat((dir_ + "/c/zr/ZRKSTATE.SAV").c_str(), &st), 0);
  host::service_control(ctx, platform::SERVICE_CONTROL_STOP);
  EXPECT_TRUE(ctx.stopped.load());
  EXPECT_EQ(ctx.rpc.transport.udp_socket(), -1);
}

TEST_F(RegistryDir, MissingInstallationDirectoryOrStateFileStopsTheStart) {
  struct Case {
    std::string settings;
    std::string message;
  } cases[] = {
      {"",
       "Missing registry key 'SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion\\Installation "
       "Directory'\nServer not loaded."},
      {"\"Installation Directory\"=\"c:\\\\nowhere\\\\deeper\"\n",
       "Unable to create 'c:\\nowhere\\deeper\\ZRKSTATE.SAV'\nServer not loaded."},
  };
  for (const auto& c : cases) {
    write(drive_c() + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion]\n" + c.settings);
    ServerContext ctx(path_);
    ctx.rpc.transport.port = 0;
    ctx.rpc.transport.portmapper.sin_port = htons(1);
    std::vector<std::string> shown;
    ctx.message_boxes->add_sink([&](const std::string&, const std::string& text) { shown.push_back(text); });
    // The start returns 0 here as well, so the refusal shows only in the message and in the absent
    // socket.
    ASSERT_EQ(host::initialize_server(ctx, "", false), 0);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], c.message);
    EXPECT_EQ(ctx.rpc.transport.udp_socket(), -1);  // nothing is served
    // The close posted to the control window (after the first refresh
    // command) stops the service.
    platform::Msg m;
    // At most four messages are handled, and stopped is tested before get_message so that the loop
    // asks for no further message after the stop.
    for (int n = 0; n < 4 && !ctx.stopped.load() && ctx.loop.get_message(&m); ++n) ctx.loop.dispatch_message(m);
    EXPECT_TRUE(ctx.stopped.load());
  }
}

TEST_F(RegistryDir, BadStartParametersStopBeforeAnySocket) {
  // This registry also lacks the installation directory, which would give a message and a result
  // of 0; the -2 and -3 show that the parameters are judged first.
  write("");
  ServerContext ctx(path_);
  EXPECT_EQ(host::initialize_server(ctx, "/t:8193", false), -2);
  EXPECT_EQ(ctx.rpc.transport.udp_socket(), -1);
  EXPECT_EQ(host::initialize_server(ctx, "/bogus", false), -3);
}

// ServiceHostName is the name of restart notices and lock callbacks; a value
// that is no host name stops the start with the file and value named.
TEST_F(RegistryDir, ServiceHostNameNamesTheNotices) {
  // An empty value counts as none. Refused are a space, a leading hyphen, 256 characters where a
  // host name may have 255, and a value that is not a string.
  struct Case {
    std::string value;  // the line, empty: none
    std::string name;   // the name the status monitor uses, "*": the host's
    bool refused;
  } cases[] = {
      {"", "*", false},
      {"\"ServiceHostName\"=\"\"", "*", false},
      {"\"ServiceHostName\"=\"10.99.0.100\"", "10.99.0.100", false},
      {"\"ServiceHostName\"=\"nfs-a.example.org\"", "nfs-a.example.org", false},
      {"\"ServiceHostName\"=\"fd00::64\"", "fd00::64", false},
      {"\"ServiceHostName\"=\"bad name\"", "", true},
      {"\"ServiceHostName\"=\"-x\"", "", true},
      {"\"ServiceHostName\"=\"" + std::string(256, 'a') + "\"", "", true},
      {"\"ServiceHostName\"=dword:00000001", "", true},
  };
  // One byte less than the zeroed buffer is offered, so the name stays terminated even if it is
  // cut.
  char own[256] = {};
  gethostname(own, sizeof own - 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvantis\\Veltrano\\ZODIvivuv\\CurrentVersion]\n" + c.value + "\n");
    ServerContext ctx(path_);
    if (c.refused) {
      EXPECT_NE(ctx.registry_error.find(path_ + ": "), std::string::npos) << ctx.registry_error;
      EXPECT_NE(ctx.registry_error.find("ServiceHostName"), std::string::npos) << ctx.registry_error;
      continue;
    }
    EXPECT_EQ(ctx.registry_error, "");
    EXPECT_EQ(ctx.status_monitor->host_name(), c.name == "*" ? std::string(own) : c.name);
  }
}

}  // namespace

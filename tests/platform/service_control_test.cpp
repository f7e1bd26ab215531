// The service host's control socket: codes reach the handler on the
// dispatcher thread and the state comes back; bad lines are answered with
// an error and run nothing; a peer other than root is refused by its
// credentials even when the socket's mode would let it in.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/service.h"

namespace {

class ControlSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zr-ctlXXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/control";
    std::string error;
    ASSERT_TRUE(host_.listen_control_socket(path_, &error)) << error;
    host_.register_control_handler([this](uint32_t code) {
      std::lock_guard<std::mutex> g(mu_);
      codes_.push_back(code);
      if (code == platform::SERVICE_CONTROL_STOP) {
        platform::ServiceStatus st;
        st.current_state = platform::SERVICE_STOPPED;
        host_.set_status(st);
      }
    });
    // The service main reports running and lives until the stop (a main
    // that returns early is a failed start, which ends the dispatcher).
    dispatcher_ = std::thread([this] {
      host_.run_dispatcher("test",
                           [this](const std::vector<std::string>&) {
                             host_.set_status({});
                             running_.store(true);
                             for (int i = 0; i < 3000 && host_.status().current_state != platform::SERVICE_STOPPED; ++i)
                               usleep(10000);
                           },
                           {"test"});
    });
    // The main function reports running at once.
    for (int i = 0; i < 500 && !running_.load(); ++i) usleep(10000);
    ASSERT_TRUE(running_.load());
  }
  void TearDown() override {
    if (dispatcher_.joinable()) {
      uint32_t state;
      std::string error;
      platform::send_service_control(path_, platform::SERVICE_CONTROL_STOP, &state, &error);
      dispatcher_.join();
    }
    std::system(("rm -rf " + dir_).c_str());
  }
  std::vector<uint32_t> codes() {
    std::lock_guard<std::mutex> g(mu_);
    return codes_;
  }
  // Sends raw bytes and returns the answer line.
  std::string raw(const std::string& bytes) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return "no connection";
    }
    if (!bytes.empty()) {
      EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    shutdown(fd, SHUT_WR);
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
  }

  std::string dir_, path_;
  platform::ServiceHost host_;
  std::thread dispatcher_;
  std::atomic<bool> running_{false};
  std::mutex mu_;
  std::vector<uint32_t> codes_;
};

TEST_F(ControlSocket, CodesReachTheHandlerAndTheStateComesBack) {
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  uint32_t state = 0;
  std::string error;
  ASSERT_EQ(platform::send_service_control(path_, 128, &state, &error), 0) << error;
  EXPECT_EQ(state, platform::SERVICE_RUNNING);
  ASSERT_EQ(platform::send_service_control(path_, 4294967295u, &state, &error), 0) << error;
  ASSERT_EQ(platform::send_service_control(path_, platform::SERVICE_CONTROL_STOP, &state, &error), 0) << error;
  EXPECT_EQ(state, platform::SERVICE_STOPPED);
  dispatcher_.join();
  EXPECT_EQ(codes(), (std::vector<uint32_t>{128, 4294967295u, 1}));
  // The socket goes with the dispatcher.
  EXPECT_NE(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(platform::send_service_control(path_, 4, &state, &error), -1);
  EXPECT_NE(error.find("cannot reach the service"), std::string::npos) << error;
}

TEST_F(ControlSocket, BadLinesRunNothing) {
  struct Case {
    const char* bytes;
    const char* answer;
  } cases[] = {
      {"", "error bad request\n"},            // nothing, then the end
      {"12", "error bad request\n"},          // no line end
      {"abc\n", "error bad control code\n"},  // not a number
      {"-1\n", "error bad control code\n"},
      {"4294967296\n", "error bad control code\n"},  // past 32 bits
      {"1 2\n", "error bad control code\n"},
      {"\n", "error bad control code\n"},
      {"99999999999999999999\n", "error bad request\n"},  // a line too long
  };
  for (const Case& c : cases) EXPECT_EQ(raw(c.bytes), c.answer) << c.bytes;
  EXPECT_TRUE(codes().empty());
  EXPECT_EQ(raw("130\n"), "state 4\n");
  EXPECT_EQ(codes(), std::vector<uint32_t>{130});
}

TEST_F(ControlSocket, OnlyRootMayControl) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  // The mode keeps others out; opened up, the peer's credentials still do.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    uint32_t state;
    std::string error;
    int rc = platform::send_service_control(path_, platform::SERVICE_CONTROL_STOP, &state, &error);
    _exit(rc == -1 && error.find("refused") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(codes().empty());
  EXPECT_EQ(host_.status().current_state, platform::SERVICE_RUNNING);
}

}  // namespace

// Accounts for tests from passwd and group files of their own, through
// nss_wrapper (Debian libnss-wrapper). nss_wrapper must be preloaded before
// a process starts, so a test runs itself again in a child process with
// LD_PRELOAD and the wrapper's variables set, and programs a test starts get
// the same environment.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace nss_test {

constexpr char kChildMarker[] = "ZR_NSS_WRAPPER_CHILD";
constexpr char kHostName[] = "fileserv.example.org";  // computer name FILESERV

// A temporary directory holding a passwd and a group file, removed with
// the object.
class AccountFiles {
 public:
  AccountFiles(const std::string& passwd, const std::string& group) {
    dir_ = (std::filesystem::temp_directory_path() / "zr-nss-XXXXXX").string();
    if (mkdtemp(dir_.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp";
      dir_.clear();
      return;
    }
    std::ofstream(dir_ + "/passwd") << passwd;
    std::ofstream(dir_ + "/group") << group;
  }
  ~AccountFiles() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  AccountFiles(const AccountFiles&) = delete;
  AccountFiles& operator=(const AccountFiles&) = delete;

  // This process's environment with nss_wrapper over these files (and the
  // host name kHostName) in place of any preload.
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env.push_back(*e);
    }
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The sanitizer runtime would refuse a library preloaded ahead of it.
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
    env.push_back("LD_PRELOAD=libnss_wrapper.so");
    env.push_back("NSS_WRAPPER_PASSWD=" + dir_ + "/passwd");
    env.push_back("NSS_WRAPPER_GROUP=" + dir_ + "/group");
    env.push_back(std::string("NSS_WRAPPER_HOSTNAME=") + kHostName);
    // Its real-libc fallbacks are opened without RTLD_DEEPBIND, which the
    // sanitizer runtimes refuse.
    env.push_back("NSS_WRAPPER_DISABLE_DEEPBIND=1");
    return env;
  }

 private:
  std::string dir_;
};

// Runs `argv` with `env`. Its standard output goes into *out when given
// (else to ours); its standard error is ours. The exit status, or -1 when
// it did not exit normally.
inline int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       std::string* out = nullptr) {
  int pipefd[2] = {-1, -1};
  if (out && pipe(pipefd) != 0) return -1;
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> av, ev;
  for (std::string& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  for (std::string& s : e) ev.push_back(s.data());
  ev.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (out) {
      dup2(pipefd[1], 1);
      close(pipefd[0]);
      close(pipefd[1]);
    }
    execve(av[0], av.data(), ev.data());
    _exit(127);
  }
  if (out) {
    close(pipefd[1]);
    out->clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True in the child, where the test body runs. In the parent: runs this one
// test again in a child under nss_wrapper over these accounts, expects it
// to pass and returns false.
inline bool under_nss_wrapper(const std::string& passwd, const std::string& group) {
  if (std::getenv(kChildMarker) != nullptr) return true;
  AccountFiles files(passwd, group);
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> env = files.environment();
  env.push_back(std::string(kChildMarker) + "=1");
  int status = run_program({"/proc/self/exe", filter}, env);
  EXPECT_EQ(status, 0) << "the test failed under nss_wrapper";
  return false;
}

}  // namespace nss_test

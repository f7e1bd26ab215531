// Logons for tests through pam_wrapper (Debian libpam-wrapper): a PAM
// service directory of the test's own, with pam_matrix's password file,
// beside nss_wrapper's accounts. Like nss_wrapper, pam_wrapper must be
// preloaded before the process starts, so the test runs itself again in a
// child with both wrappers preloaded.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/nss_wrapper.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZR_PAM_WRAPPER_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZR_PAM_WRAPPER_UNDER_SANITIZER 1
#endif
#endif

namespace pam_test {

constexpr char kModuleDir[] = "/usr/lib/x86_64-linux-gnu/pam_wrapper";
constexpr char kSystemModuleDir[] = "/usr/lib/x86_64-linux-gnu/security";

// A temporary PAM service directory holding `service`'s file and a
// pam_matrix password file ("user:password:service" lines), removed with
// the object. In the service text, PASSDB stands for the password file's
// path, MATRIX for pam_matrix.so's, SET_ITEMS for pam_set_items.so's and
// SYSTEM for the system's own module directory.
class PamFiles {
 public:
  PamFiles(const std::string& service, const std::string& service_text, const std::string& passdb) {
    dir_ = (std::filesystem::temp_directory_path() / "zr-pam-XXXXXX").string();
    if (mkdtemp(dir_.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp";
      dir_.clear();
      return;
    }
    std::ofstream(dir_ + "/passdb") << passdb;
    std::string text = service_text;
    replace_all(text, "PASSDB", dir_ + "/passdb");
    replace_all(text, "MATRIX", std::string(kModuleDir) + "/pam_matrix.so");
    replace_all(text, "SET_ITEMS", std::string(kModuleDir) + "/pam_set_items.so");
    replace_all(text, "SYSTEM", kSystemModuleDir);
    std::filesystem::create_directory(dir_ + "/services");
    std::ofstream(dir_ + "/services/" + service) << text;
    // The fallback of any other service name: nobody gets in.
    std::ofstream(dir_ + "/services/other") << "auth required " << kSystemModuleDir << "/pam_deny.so\n"
                                            << "account required " << kSystemModuleDir << "/pam_deny.so\n";
  }
  ~PamFiles() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  PamFiles(const PamFiles&) = delete;
  PamFiles& operator=(const PamFiles&) = delete;

  // `env` with pam_wrapper preloaded too and pointed at these files.
  std::vector<std::string> add_to(std::vector<std::string> env) const {
    for (std::string& e : env)
      if (e.rfind("LD_PRELOAD=", 0) == 0) e = "LD_PRELOAD=libpam_wrapper.so libnss_wrapper.so";
    env.push_back("PAM_WRAPPER=1");
    env.push_back("PAM_WRAPPER_SERVICE_DIR=" + dir_ + "/services");
    env.push_back("PAM_MATRIX_PASSWD=" + dir_ + "/passdb");
    return env;
  }
  const std::string& dir() const { return dir_; }

 private:
  static void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  }
  std::string dir_;
};

// True in the child, where the test body runs; in the parent, runs this
// one test again under nss_wrapper and pam_wrapper, expects it to pass and
// returns false. `extra_env` is added to the child's environment.
inline bool under_pam_wrapper(const std::string& passwd, const std::string& group, const std::string& service,
                              const std::string& service_text, const std::string& passdb,
                              const std::vector<std::string>& extra_env = {}) {
  if (std::getenv(nss_test::kChildMarker) != nullptr) return true;
#ifdef ZR_PAM_WRAPPER_UNDER_SANITIZER
  // pam_wrapper loads libpam with RTLD_DEEPBIND, which the sanitizer
  // runtimes refuse; the plain build runs these tests.
  [] { GTEST_SKIP() << "pam_wrapper cannot be loaded under a sanitizer"; }();
  return false;
#endif
  nss_test::AccountFiles accounts(passwd, group);
  PamFiles pam(service, service_text, passdb);
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> env = pam.add_to(accounts.environment());
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  env.push_back(std::string(nss_test::kChildMarker) + "=1");
  int status = nss_test::run_program({"/proc/self/exe", filter}, env);
  EXPECT_EQ(status, 0) << "the test failed under pam_wrapper";
  return false;
}

}  // namespace pam_test

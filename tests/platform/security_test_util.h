// Real temporary directories for the security tests, on a file system that
// keeps user.* extended attributes.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/security/file_security.h"

namespace platform::testing {

// Probes for a directory that accepts user.* attributes, then hands out paths below it until the
// destructor removes the tree. Check ok() before use: when every candidate fails, root_ stays
// empty and path("a") is "/a". The free functions below read and write attributes on such paths
// without following a symbolic link.
class SecurityTempDir {
 public:
  SecurityTempDir() {
    const char* tmp = std::getenv("TMPDIR");
    for (const std::string& base :
         {std::string(tmp && *tmp ? tmp : "/tmp"), std::filesystem::current_path().string()}) {
      // mkdtemp replaces the X's in place, so templ then holds the real name.
      std::string templ = base + "/zr-security-XXXXXX";
      if (mkdtemp(templ.data()) == nullptr) continue;
      if (setxattr(templ.c_str(), "user.zr-probe", "1", 1, 0) == 0) {
        root_ = templ;
        return;
      }
      rmdir(templ.c_str());
    }
  }
  ~SecurityTempDir() {
    if (!root_.empty()) {
      // With an error code, a failed removal does not throw out of the destructor.
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
  }
  bool ok() const { return !root_.empty(); }
  std::string path(const std::string& name) const { return root_ + "/" + name; }

  // A regular file or directory with this owner, group and mode.
  std::string file(const std::string& name, mode_t mode = 0644, uid_t uid = 0, gid_t gid = 0) const {
    std::string p = path(name);
    // An existing file keeps its contents and only gets the new owner and mode.
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    set_posix(p, mode, uid, gid);
    return p;
  }
  std::string dir(const std::string& name, mode_t mode = 0755, uid_t uid = 0, gid_t gid = 0) const {
    std::string p = path(name);
    mkdir(p.c_str(), 0700);
    set_posix(p, mode, uid, gid);
    return p;
  }

 private:
  static void set_posix(const std::string& p, mode_t mode, uid_t uid, gid_t gid) {
    // chown comes first because it can clear the set-id bits of a mode such as 04755; chmod also
    // overrides the umask.
    if (chown(p.c_str(), uid, gid) != 0 || chmod(p.c_str(), mode) != 0) std::abort();
  }
  std::string root_;
};

// The raw bytes of the descriptor attribute; empty when there is none.
inline std::vector<uint8_t> stored_bytes(const std::string& path) {
  std::vector<uint8_t> b(0x40000);
  ssize_t n = lgetxattr(path.c_str(), kSecurityXattrName, b.data(), b.size());
  // An error and an empty value both give an empty vector; has_stored tells them apart.
  b.resize(n > 0 ? size_t(n) : 0);
  return b;
}

inline bool has_stored(const std::string& path) { return lgetxattr(path.c_str(), kSecurityXattrName, nullptr, 0) >= 0; }

inline void store_bytes(const std::string& path, const std::vector<uint8_t>& b) {
  if (lsetxattr(path.c_str(), kSecurityXattrName, b.data(), b.size(), 0) != 0) std::abort();
}

inline struct stat stat_of(const std::string& path) {
  // Zeroed so that a missing path gives st_mode 0.
  struct stat st = {};
  lstat(path.c_str(), &st);
  return st;
}

}  // namespace platform::testing

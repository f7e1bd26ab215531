#include "platform/system/service_manager.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/nt_errors.h"

extern char** environ;

namespace platform {

namespace {

// Takes errno as an argument, so callers must save it before any cleanup call can overwrite it.
uint32_t nt_error(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOENT:
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    default: return ERROR_GEN_FAILURE;
  }
}

// mkdir -p of `path` (mode 0755); false with errno.
bool make_directories(const std::string& path) {
  // Starts at 1 to skip a leading slash: "/a/b" makes "/a" at i=2 and "/a/b" at i=4.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  // EEXIST also covers a plain file of that name, so the end result is checked to be a directory.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_whole(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// systemd rereads its units after a change on the machine itself (when it
// runs there at all). A fixed argument vector: nothing reaches a shell.
void reload_systemd() {
  if (access("/run/systemd/system", F_OK) != 0) return;
  pid_t pid;
  char arg0[] = "systemctl", arg1[] = "daemon-reload";
  char* argv[] = {arg0, arg1, nullptr};
  if (posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv, environ) != 0) return;
  int status;
  // Waits so that no zombie is left; the exit status is ignored, as the unit files are already
  // changed by then.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

struct ErrorText {
  uint32_t code;
  const char* text;
};

const ErrorText kErrorTexts[] = {
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_SERVICE_EXISTS, "The specified service already exists."},
};

}  // namespace

// Trailing slashes go, so "/srv/img/" becomes "/srv/img" and paths can be appended directly; an
// empty root means the machine itself.
ServiceManager::ServiceManager(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  if (root_.empty()) root_ = "/";
}

std::string ServiceManager::unit_path(const std::string& name) const {
  return (machine_root() ? std::string() : root_) + "/etc/systemd/system/" + name + ".service";
}

uint32_t ServiceManager::create_service(const std::string& name, const std::string& unit_text,
                                        const std::vector<std::string>& aliases) {
  std::string base = machine_root() ? std::string() : root_;
  std::string dir = base + "/etc/systemd/system";
  std::string wants = dir + "/multi-user.target.wants";
  if (!make_directories(wants)) return nt_error(errno);
  std::string unit = unit_path(name);
  struct stat st;
  if (lstat(unit.c_str(), &st) == 0) return ERROR_SERVICE_EXISTS;
  for (const std::string& alias : aliases)
    if (lstat(unit_path(alias).c_str(), &st) == 0) return ERROR_SERVICE_EXISTS;
  // Written beside the unit, then linked into place: the unit appears
  // whole or not at all, and one that appeared meanwhile is not replaced.
  std::string tmp = unit + ".tmp" + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return nt_error(errno);
  bool ok = write_whole(fd, unit_text) && fsync(fd) == 0;
  int err = errno;
  fchmod(fd, 0644);
  close(fd);
  if (!ok) {
    unlink(tmp.c_str());
    return nt_error(err);
  }
  int rc = link(tmp.c_str(), unit.c_str());
  err = errno;
  unlink(tmp.c_str());
  if (rc != 0) return err == EEXIST ? ERROR_SERVICE_EXISTS : nt_error(err);
  // Enabled as systemctl enables it: the links name the unit as the
  // machine (or the image under root) sees it.
  std::string target = "/etc/systemd/system/" + name + ".service";
  std::vector<std::string> links = {wants + "/" + name + ".service"};
  for (const std::string& alias : aliases) links.push_back(unit_path(alias));
  for (size_t i = 0; i < links.size(); ++i) {
    if (i == 0) unlink(links[i].c_str());
    if (symlink(target.c_str(), links[i].c_str()) == 0) continue;
    err = errno;
    for (size_t j = 0; j < i; ++j) unlink(links[j].c_str());
    unlink(unit.c_str());
    return err == EEXIST ? ERROR_SERVICE_EXISTS : nt_error(err);
  }
  if (machine_root()) reload_systemd();
  return 0;
}

uint32_t ServiceManager::delete_service(const std::string& name, const std::vector<std::string>& aliases) {
  std::string base = machine_root() ? std::string() : root_;
  std::string wants = base + "/etc/systemd/system/multi-user.target.wants/";
  // The unit and its aliases, each with its link in multi-user.target.wants.
  std::vector<std::string> names = {name};
  names.insert(names.end(), aliases.begin(), aliases.end());
  bool found = false;
  struct stat st;
  for (const std::string& n : names) {
    std::string unit = unit_path(n);
    if (lstat(unit.c_str(), &st) != 0) {
      if (errno != ENOENT) return nt_error(errno);
      continue;
    }
    found = true;
    std::string link_path = wants + n + ".service";
    if (unlink(link_path.c_str()) != 0 && errno != ENOENT) return nt_error(errno);
    if (unlink(unit.c_str()) != 0 && errno != ENOENT) return nt_error(errno);
  }
  if (!found) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (machine_root()) reload_systemd();
  return 0;
}

uint32_t system_error_text(char* buf, size_t size, uint32_t code) {
  if (size == 0) return 0;
  buf[0] = 0;
  for (const ErrorText& e : kErrorTexts) {
    // A code without a text falls through to 0, with buf already an empty string.
    if (e.code != code) continue;
    snprintf(buf, size, "%s", e.text);
    return code;
  }
  return 0;
}

}  // namespace platform

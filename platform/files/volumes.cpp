/*
 * Builds the drive table from the registry and opens each declared root, at construction or again
 * on a later request if that failed. A drive is opened under its own mutex and then published
 * through an atomic pointer, so requests for an open drive take no lock. Once published, a Volume
 * and its root descriptor stay until the table is destroyed. The table also turns Linux paths back
 * into NT paths, and a separate check reports registry declarations that are not read.
 */
#include "platform/files/volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/files/short_names.h"
#include "platform/nt_errors.h"
#include "platform/system_calls.h"

namespace platform {

namespace {
const char kVolumesKey[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes";
const char kSystemKey[] = "HKEY_LOCAL_MACHINE\\SYSTEM";

// Edit distance of two short names, case ignored (bounded by their size).
size_t name_distance(const std::string& a, const std::string& b) {
  // prev[j] is the distance between the part of a handled so far and the first j characters of b.
  // After each row the two are swapped, so the result is in prev even when a is empty.
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t same = fold_char(a[i - 1]) == fold_char(b[j - 1]) ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + same});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

bool known_file_system(const std::string& name) {
  for (const char* fs : {"NTFS", "FAT", "CDFS", "NWFS", "NWCompat"})
    if (names_equal_nocase(name, fs)) return true;
  return false;
}
}  // namespace

std::vector<std::string> volume_declaration_problems(const Registry& registry) {
  std::vector<std::string> out;
  for (const std::string& sub : registry.enum_subkeys(kSystemKey)) {
    // A distance of 2 still takes in a swapped pair, as in "Volmues", and "Volume" is 1 away; the
    // correct key is skipped in upper or lower case.
    if (names_equal_nocase(sub, "Volumes") || name_distance(sub, "Volumes") > 2) continue;
    out.push_back(std::string("registry key ") + kSystemKey + "\\" + sub + " is not read: drives are declared under " +
                  kVolumesKey + "\\<letter>");
  }
  for (const std::string& sub : registry.enum_subkeys(kVolumesKey)) {
    std::string key = std::string(kVolumesKey) + "\\" + sub;
    char letter = sub.size() == 1 ? fold_char(sub[0]) : 0;
    if (letter < 'A' || letter > 'Z') {
      out.push_back("registry key " + key + " is not read: a drive key is named by its letter alone, as " +
                    kVolumesKey + "\\C");
      continue;
    }
    for (const RegValue& v : registry.enum_values(key)) {
      if (names_equal_nocase(v.name, "Root") || names_equal_nocase(v.name, "FileSystem") ||
          names_equal_nocase(v.name, "MaximumComponentLength"))
        continue;
      out.push_back("value \"" + v.name + "\" of " + key +
                    " is not read: a drive has Root, FileSystem and MaximumComponentLength");
    }
    std::string fs;
    registry.query_string(key, "FileSystem", &fs);
    if (!known_file_system(fs))
      out.push_back(std::string("drive ") + letter + ": FileSystem \"" + fs +
                    "\" is not one of NTFS, FAT, CDFS, NWFS, NWCompat: the drive is served as a file system other "
                    "than NTFS, without security descriptors");
  }
  return out;
}

VolumeTable::VolumeTable(const Registry& registry, FileSystemLog log, VolumeOpened opened)
    : log_(std::move(log)), opened_(std::move(opened)) {
  if (!log_) log_ = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  for (const std::string& sub : registry.enum_subkeys(kVolumesKey)) {
    if (sub.size() != 1) continue;
    char letter = fold_char(sub[0]);
    if (letter < 'A' || letter > 'Z') continue;
    Declared& d = drives_[letter - 'A'];
    std::string key = std::string(kVolumesKey) + "\\" + sub;
    d.declared = true;
    registry.query_string(key, "Root", &d.root);
    registry.query_string(key, "FileSystem", &d.file_system);
    uint32_t len = 0;
    // A missing or zero length falls back to 12 for FAT, which makes the drive 8.3 only, and to
    // 255 otherwise; a declared 300 becomes 255.
    if (registry.query_dword(key, "MaximumComponentLength", &len) && len != 0) {
      d.max_component_length = len > 255 ? 255 : len;
    } else {
      d.max_component_length = names_equal_nocase(d.file_system, "FAT") ? 12 : 255;
    }
    try_open(d, letter);
  }
}

VolumeTable::~VolumeTable() {
  for (Declared& d : drives_)
    if (d.owned && d.owned->root_fd >= 0) ::close(d.owned->root_fd);
}

const Volume* VolumeTable::get(char letter, uint32_t* error) {
  letter = fold_char(letter);
  if (letter < 'A' || letter > 'Z') {
    *error = ERROR_INVALID_DRIVE;
    return nullptr;
  }
  Declared& d = drives_[letter - 'A'];
  const Volume* v = d.ready.load(std::memory_order_acquire);
  if (v) return v;
  if (!d.declared) {
    *error = ERROR_INVALID_DRIVE;
    return nullptr;
  }
  // Every request for a declared drive that is not open tries again, so a root that appears later
  // is picked up without a restart.
  v = try_open(d, letter);
  if (!v) *error = ERROR_NOT_READY;
  return v;
}

std::string VolumeTable::problem(char letter) {
  uint32_t err = 0;
  if (get(letter, &err)) return std::string();
  letter = fold_char(letter);
  if (err == ERROR_INVALID_DRIVE || letter < 'A' || letter > 'Z')
    return std::string("drive ") + letter + ": is not declared in the registry";
  Declared& d = drives_[letter - 'A'];
  MutexLock g(d.mu);
  return d.last_logged;
}

std::string VolumeTable::nt_path_of(const std::string& linux_path) {
  if (linux_path.empty() || linux_path[0] != '/') return "";
  char real[PATH_MAX];
  // A path that cannot be resolved, such as one that does not exist, is matched as written.
  std::string path = ::realpath(linux_path.c_str(), real) ? std::string(real) : linux_path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const Volume* best = nullptr;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if (!drives_[letter - 'A'].declared) continue;
    uint32_t err = 0;
    const Volume* v = get(letter, &err);
    if (!v) continue;
    const std::string& root = v->root;
    // The character after the root must be a slash: /srv/c covers /srv/c/users but not /srv/cd.
    // The root / is a case of its own, as its slash is already the first character.
    bool covers = root == "/" || path == root ||
                  (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
    // The longest root wins, and of equal ones the first letter.
    if (covers && (!best || root.size() > best->root.size())) best = v;
  }
  if (!best) return "";
  std::string rest = best->root == "/" ? path.substr(1) : path.substr(best->root.size());
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  // Linux allows these in a name, but here a backslash would read as a separator and a colon is
  // forbidden.
  if (rest.find_first_of("\\:") != std::string::npos) return "";
  std::string out = std::string(1, best->letter) + ":\\";
  for (char c : rest) out += c == '/' ? '\\' : c;
  return out;
}

const Volume* VolumeTable::try_open(Declared& d, char letter) {
  MutexLock g(d.mu);
  // Another thread may have opened the drive while this one waited; a second Volume would replace
  // d.owned and destroy the one already handed out.
  if (const Volume* v = d.ready.load(std::memory_order_acquire)) return v;
  std::string why;
  char real[PATH_MAX];
  int fd = -1;
  struct stat st {};
  if (d.root.empty()) {
    why = "has no Root";
  } else if (!::realpath(d.root.c_str(), real)) {
    why = "root " + d.root + " cannot be reached: " + platform::errno_text(errno);
  } else if ((fd = os::open(real, O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0 || os::fstat(fd, &st) != 0) {
    why = "root " + d.root + " cannot be opened: " + platform::errno_text(errno);
  } else {
    char probe;
    // Size 0 asks for the length alone, so probe is not written. ENODATA means attributes work but
    // this one is not set; an error such as ENOTSUP refuses the drive.
    if (os::getxattr(real, "user.DOSATTRIB", &probe, 0) < 0 && errno != ENODATA && errno != ERANGE) {
      why = "root " + d.root + " keeps no extended attributes: " + platform::errno_text(errno);
    }
  }
  if (!why.empty()) {
    if (fd >= 0) ::close(fd);
    std::string line = std::string("drive ") + letter + ": " + why;
    // Retries come with every request, so an unchanged reason is logged once.
    if (line != d.last_logged) {
      d.last_logged = line;
      log_(line);
    }
    return nullptr;
  }
  auto v = std::make_unique<Volume>();
  v->letter = letter;
  v->root = real;
  if (v->root.size() > 1 && v->root.back() == '/') v->root.pop_back();
  v->root_fd = fd;
  v->dev = st.st_dev;
  v->root_ino = st.st_ino;
  v->file_system = d.file_system;
  v->kind = VolumeKind::of(d.file_system, d.max_component_length);
  d.owned = std::move(v);
  // Runs with d.mu held and before the drive is published, so the callback must not ask the table
  // for this drive: get() would find ready still null and enter try_open again.
  if (opened_) opened_(*d.owned);
  d.ready.store(d.owned.get(), std::memory_order_release);
  return d.owned.get();
}

VolumeKind VolumeKind::of(std::string_view file_system, uint32_t max_component_length) {
  VolumeKind k;
  k.max_component_length = max_component_length;
  if (names_equal_nocase(file_system, "NTFS"))
    k.system = System::ntfs;
  else if (names_equal_nocase(file_system, "CDFS"))
    k.system = System::cdfs;
  // FAT, NWFS and the rest keep System::other from the default.
  return k;
}

}  // namespace platform

#include "platform/files/file_info.h"

#include "platform/security/file_security.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

#include "platform/files/linux_io.h"
#include "platform/nt_errors.h"
#include "platform/system_calls.h"

namespace platform {

uint64_t timespec_to_filetime(const struct timespec& ts) {
  __int128 t = static_cast<__int128>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + FILETIME_UNIX_EPOCH;
  if (t < 0) return 0;
  return static_cast<uint64_t>(t);
}

struct timespec filetime_to_timespec(uint64_t ft) {
  struct timespec ts {};
  __int128 d = static_cast<__int128>(ft) - FILETIME_UNIX_EPOCH;
  __int128 sec = d / 10000000;
  __int128 rem = d % 10000000;
  if (rem < 0) {
    rem += 10000000;
    sec -= 1;
  }
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem * 100);
  return ts;
}

namespace {

// The attribute bits of a hex text "0x27" (the whole value, or the text
// before its NUL); nullopt when it is no such text.
std::optional<uint32_t> parse_hex_attributes(const unsigned char* b, size_t n) {
  if (n < 3 || b[0] != '0' || (b[1] != 'x' && b[1] != 'X')) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = 2; i < n && i < 10; ++i) {
    unsigned char c = b[i];
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) break;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

uint64_t get_le(const unsigned char* b, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}
void put_le(unsigned char* b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The versioned info's valid flags.
constexpr uint32_t kDosValidAttrib = 0x01, kDosValidCreateTime = 0x10;
// The version this server writes (the newest SMB servers write): valid
// flags, attributes, creation time.
constexpr uint16_t kDosVersionWritten = 5;

}  // namespace

DosInfo parse_dos_info(const unsigned char* b, size_t n) {
  DosInfo d;
  if (n == 0) return d;
  const unsigned char* nul = static_cast<const unsigned char*>(std::memchr(b, 0, n));
  if (!nul) {
    // The plain hex text, as this server wrote it before.
    if (auto hex = parse_hex_attributes(b, n)) {
      d.present = true;
      d.attributes = *hex;
    }
    return d;
  }
  // NDR: the hex text (it may be empty) and its NUL, padded to 2; the
  // version and the union's level (the same number); the info aligned to 4.
  const size_t text = static_cast<size_t>(nul - b);
  if (auto hex = parse_hex_attributes(b, text)) {
    d.present = true;
    d.attributes = *hex;
  }
  size_t pos = (text + 2) & ~size_t{1};
  if (pos + 4 > n) return d;
  const auto version = static_cast<uint16_t>(get_le(b + pos, 2));
  if (get_le(b + pos + 2, 2) != version) return d;
  pos = (pos + 4 + 3) & ~size_t{3};
  const unsigned char* i = b + pos;
  const size_t left = n - std::min(n, pos);
  auto take = [&](uint32_t attributes, uint64_t creation, bool valid_attributes, bool valid_creation) {
    if (valid_attributes) {
      d.present = true;
      d.attributes = attributes;
    }
    if (valid_creation && creation) d.creation = creation;
  };
  switch (version) {
    case 1:  // attributes, EA size, size, allocation, creation, change
      if (left >= 40) take(static_cast<uint32_t>(get_le(i, 4)), get_le(i + 24, 8), true, true);
      break;
    case 2:  // flags, attributes, EA size, size, allocation, creation, ...
      if (left >= 36) take(static_cast<uint32_t>(get_le(i + 4, 4)), get_le(i + 28, 8), true, true);
      break;
    case 3:  // valid flags, attributes, EA size, size, allocation, creation, change
      if (left >= 44) {
        const auto valid = static_cast<uint32_t>(get_le(i, 4));
        take(static_cast<uint32_t>(get_le(i + 4, 4)), get_le(i + 28, 8), valid & kDosValidAttrib,
             valid & kDosValidCreateTime);
      }
      break;
    case 4:  // valid flags, attributes, invented time, creation
    case 5:  // valid flags, attributes, creation
      if (left >= (version == 4 ? 24u : 16u)) {
        const auto valid = static_cast<uint32_t>(get_le(i, 4));
        take(static_cast<uint32_t>(get_le(i + 4, 4)), get_le(i + (version == 4 ? 16 : 8), 8), valid & kDosValidAttrib,
             valid & kDosValidCreateTime);
      }
      break;
    default:  // a version this server does not know: the hex text stands
      break;
  }
  return d;
}

size_t format_dos_info(uint32_t attributes, uint64_t creation, unsigned char* out) {
  int text = std::snprintf(reinterpret_cast<char*>(out), kDosInfoMax, "0x%x", attributes);
  size_t pos = static_cast<size_t>(text) + 1;  // with its NUL
  if (pos & 1) out[pos++] = 0;
  put_le(out + pos, kDosVersionWritten, 2);
  put_le(out + pos + 2, kDosVersionWritten, 2);
  pos += 4;
  while (pos & 3) out[pos++] = 0;
  put_le(out + pos, kDosValidAttrib | (creation ? kDosValidCreateTime : 0), 4);
  put_le(out + pos + 4, attributes, 4);
  put_le(out + pos + 8, creation, 8);
  return pos + 16;
}

namespace {

struct StoredTimes {
  uint64_t creation = 0;
  uint64_t write = 0;  // 0: the inode's mtime is the last write time
  int64_t mtime_s = 0;
  uint32_t mtime_ns = 0;
};
constexpr size_t kTimesShort = 8, kTimesLong = 28;

StoredTimes parse_times(const unsigned char* b, ssize_t n) {
  StoredTimes t;
  if (n != static_cast<ssize_t>(kTimesShort) && n != static_cast<ssize_t>(kTimesLong)) return t;
  t.creation = get_le(b, 8);
  if (n == static_cast<ssize_t>(kTimesLong)) {
    t.write = get_le(b + 8, 8);
    t.mtime_s = static_cast<int64_t>(get_le(b + 16, 8));
    t.mtime_ns = static_cast<uint32_t>(get_le(b + 24, 4));
  }
  return t;
}

void apply_times(const StoredTimes& t, const struct statx& sx, FileFacts* out) {
  if (t.creation) out->creation_time = t.creation;
  if (t.write && sx.stx_mtime.tv_sec == t.mtime_s && sx.stx_mtime.tv_nsec == t.mtime_ns) out->last_write_time = t.write;
}

}  // namespace

void fill_facts_from_statx(const struct statx& sx, FileFacts* out) {
  auto ts = [](const struct statx_timestamp& t) {
    struct timespec s {};
    s.tv_sec = t.tv_sec;
    s.tv_nsec = t.tv_nsec;
    return timespec_to_filetime(s);
  };
  out->directory = S_ISDIR(sx.stx_mode);
  out->regular = S_ISREG(sx.stx_mode);
  out->last_access_time = ts(sx.stx_atime);
  out->last_write_time = ts(sx.stx_mtime);
  out->change_time = ts(sx.stx_ctime);
  if (sx.stx_mask & STATX_BTIME) out->creation_time = ts(sx.stx_btime);
  out->size = out->directory ? 0 : sx.stx_size;
  out->allocation = sx.stx_blocks * 512;
  out->links = sx.stx_nlink;
  out->index = sx.stx_ino;
  out->dev = (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  out->posix_uid = sx.stx_uid;
  out->posix_gid = sx.stx_gid;
  out->posix_mode = sx.stx_mode;
  out->ctime_sec = sx.stx_ctime.tv_sec;
  out->ctime_nsec = sx.stx_ctime.tv_nsec;
  out->mtime_sec = sx.stx_mtime.tv_sec;
  out->mtime_nsec = sx.stx_mtime.tv_nsec;
}

namespace {

// The NT error of an xattr read that returned n: 0 when it read the value
// or found none (or one too long to be ours), else the error (the object is
// not there, or the path does not lead to it).
uint32_t unreadable(ssize_t n) {
  if (n >= 0 || errno == ENODATA || errno == ENOTSUP || errno == ERANGE) return ERROR_SUCCESS;
  return errno_to_nt_error(errno);
}

}  // namespace

DosInfo read_dos_info_fd(int fd, uint32_t* error) {
  unsigned char buf[256];  // any version this server reads, with its text
  ssize_t n = os::fgetxattr(fd, DOS_ATTRIB_XATTR, buf, sizeof buf);
  if (error) *error = unreadable(n);
  return n > 0 ? parse_dos_info(buf, static_cast<size_t>(n)) : DosInfo();
}

DosInfo read_dos_info_path(const std::string& linux_path, uint32_t* error) {
  unsigned char buf[256];  // any version this server reads, with its text
  ssize_t n = os::lgetxattr(linux_path.c_str(), DOS_ATTRIB_XATTR, buf, sizeof buf);
  if (error) *error = unreadable(n);
  return n > 0 ? parse_dos_info(buf, static_cast<size_t>(n)) : DosInfo();
}

uint32_t stored_attributes_fd(int fd) { return read_dos_info_fd(fd).attributes & STORED_ATTRIBUTE_MASK; }

uint32_t stored_attributes_path(const std::string& linux_path, uint32_t* error) {
  return read_dos_info_path(linux_path, error).attributes & STORED_ATTRIBUTE_MASK;
}

namespace {

// The value after a change of the bits of ours: the bits of others that
// the value held (DIRECTORY, OFFLINE, ... as an SMB server keeps them) and
// its creation time stay.
DosInfo changed_attributes(const DosInfo& old, uint32_t attributes) {
  DosInfo d = old;
  d.present = true;
  d.attributes = (old.attributes & ~STORED_ATTRIBUTE_MASK) | (attributes & STORED_ATTRIBUTE_MASK);
  return d;
}

uint32_t write_dos_info_fd(int fd, const DosInfo& d) {
  unsigned char buf[kDosInfoMax];
  size_t n = format_dos_info(d.attributes, d.creation, buf);
  if (os::fsetxattr(fd, DOS_ATTRIB_XATTR, buf, n, 0) != 0) return errno_to_nt_error(errno);
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t store_attributes_fd(int fd, uint32_t attributes) {
  return write_dos_info_fd(fd, changed_attributes(read_dos_info_fd(fd), attributes));
}

uint32_t store_new_attributes_fd(int fd, uint32_t attributes) {
  return write_dos_info_fd(fd, changed_attributes(DosInfo(), attributes));
}

uint32_t store_attributes_path(const std::string& linux_path, uint32_t attributes) {
  DosInfo d = changed_attributes(read_dos_info_path(linux_path), attributes);
  unsigned char buf[kDosInfoMax];
  size_t n = format_dos_info(d.attributes, d.creation, buf);
  if (os::lsetxattr(linux_path.c_str(), DOS_ATTRIB_XATTR, buf, n, 0) != 0) return errno_to_nt_error(errno);
  return ERROR_SUCCESS;
}

uint32_t set_times_fd(int fd, const uint64_t* creation, const uint64_t* last_access, const uint64_t* last_write) {
  if (last_access || last_write) {
    struct timespec ts[2];
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_nsec = UTIME_OMIT;
    if (last_access) ts[0] = filetime_to_timespec(*last_access);
    if (last_write) ts[1] = filetime_to_timespec(*last_write);
    if (os::futimens(fd, ts) != 0) {
      // Outside the time_t range: the inode keeps what it can, the xattr the rest.
      if (errno != EINVAL && errno != EOVERFLOW) return errno_to_nt_error(errno);
    }
  }
  if (!creation && !last_write) return ERROR_SUCCESS;
  if (creation) {
    // The creation time lives in user.DOSATTRIB, where SMB servers keep it
    // too; an older one in user.NTTIMES goes below.
    DosInfo d = read_dos_info_fd(fd);
    d.creation = *creation;
    if (uint32_t err = write_dos_info_fd(fd, d)) return err;
  }
  unsigned char b[kTimesLong];
  const ssize_t stored = os::fgetxattr(fd, TIMES_XATTR, b, sizeof b);
  const bool none_stored = stored < 0 && errno == ENODATA;
  StoredTimes t = parse_times(b, stored);
  if (!last_write && !t.creation) return ERROR_SUCCESS;  // no older creation time to drop
  if (creation) t.creation = 0;
  if (last_write) {
    struct stat st {};
    if (os::fstat(fd, &st) != 0) return errno_to_nt_error(errno);
    t.write = timespec_to_filetime(st.st_mtim) == *last_write ? 0 : *last_write;
    t.mtime_s = st.st_mtim.tv_sec;
    t.mtime_ns = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  }
  put_le(b, t.creation, 8);
  size_t len = kTimesShort;
  if (t.write) {
    put_le(b + 8, t.write, 8);
    put_le(b + 16, static_cast<uint64_t>(t.mtime_s), 8);
    put_le(b + 24, t.mtime_ns, 4);
    len = kTimesLong;
  }
  if (!t.creation && !t.write) {
    // Nothing to keep: an attribute that is not there needs no removal (which
    // would take the inode's lock all the same).
    if (none_stored) return ERROR_SUCCESS;
    if (os::fremovexattr(fd, TIMES_XATTR) != 0 && errno != ENODATA) return errno_to_nt_error(errno);
    return ERROR_SUCCESS;
  }
  if (os::fsetxattr(fd, TIMES_XATTR, b, len, 0) != 0) return errno_to_nt_error(errno);
  return ERROR_SUCCESS;
}

uint32_t facts_of_fd(int fd, FileFacts* out) {
  *out = FileFacts();
  struct statx sx {};
  if (os::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return errno_to_nt_error(errno);
  unsigned char b[kTimesLong];
  StoredTimes t = parse_times(b, os::fgetxattr(fd, TIMES_XATTR, b, sizeof b));
  fill_facts_from_statx(sx, out);
  apply_times(t, sx, out);
  const DosInfo d = S_ISLNK(sx.stx_mode) ? DosInfo() : read_dos_info_fd(fd);
  if (d.creation) out->creation_time = d.creation;
  out->attributes =
      S_ISLNK(sx.stx_mode) ? LINK_ATTRIBUTES : visible_attributes(d.attributes & STORED_ATTRIBUTE_MASK, out->directory);
  out->link = S_ISLNK(sx.stx_mode);
  return ERROR_SUCCESS;
}

namespace {

// What read_stored_facts makes of a listing of the extended attributes of
// `path` (`listed` as the listing call returned it, with its errno): the
// values of those of ours that are there are read by path.
uint32_t stored_facts_from_listing(const std::string& path, const char* names, ssize_t listed, int list_errno,
                                   StoredFacts* out) {
  const bool too_many = listed < 0 && list_errno == ERANGE;  // then both are read
  if (listed < 0 && !too_many && list_errno != ENOTSUP) return errno_to_nt_error(list_errno);
  auto has = [&](std::string_view name) {
    if (listed < 0) return too_many;
    for (size_t i = 0; i < static_cast<size_t>(listed);) {
      std::string_view n(names + i, strnlen(names + i, static_cast<size_t>(listed) - i));
      if (n == name) return true;
      i += n.size() + 1;
    }
    return false;
  };
  const bool times = has(TIMES_XATTR), dos = has(DOS_ATTRIB_XATTR);
  unsigned char b[kTimesLong] = {};
  ssize_t n = times ? os::lgetxattr(path.c_str(), TIMES_XATTR, b, sizeof b) : 0;
  if (uint32_t err = unreadable(n)) return err;
  StoredTimes t = parse_times(b, n);
  uint32_t err = 0;
  const DosInfo d = dos ? read_dos_info_path(path, &err) : DosInfo();
  if (err) return err;
  out->stored_attributes = d.attributes & STORED_ATTRIBUTE_MASK;
  out->creation = d.creation ? d.creation : t.creation;
  out->write = t.write;
  out->write_mtime_s = t.mtime_s;
  out->write_mtime_ns = t.mtime_ns;
  out->security_absent = listed >= 0 && !has(kSecurityXattrName) && !has(kSambaAclXattrName);
  return ERROR_SUCCESS;
}

// listxattrat (Linux 6.13): the listing of `name` in the directory `dir_fd`,
// not following a final link; -1 with ENOSYS where the kernel has none.
ssize_t list_xattrs_at(int dir_fd, const char* name, char* list, size_t size) {
  return os::listxattrat(dir_fd, name, AT_SYMLINK_NOFOLLOW, list, size);
}

}  // namespace

uint32_t read_stored_facts(const Volume& vol, const std::string& rel, StoredFacts* out) {
  *out = StoredFacts();
  std::string path = vol.linux_path(rel);
  // One listing tells which of the two attributes are there: a file that
  // has neither (what local programs make) costs one call, not two.
  char names[512];
  ssize_t listed = ::llistxattr(path.c_str(), names, sizeof names);
  return stored_facts_from_listing(path, names, listed, listed < 0 ? errno : 0, out);
}

uint32_t read_stored_facts_at(const Volume& vol, int dir_fd, const std::string& dir_rel, const char* name,
                              StoredFacts* out) {
  static std::atomic<bool> unsupported{false};
  const std::string rel = dir_rel.empty() ? std::string(name) : dir_rel + "/" + name;
  if (unsupported.load(std::memory_order_relaxed)) return read_stored_facts(vol, rel, out);
  *out = StoredFacts();
  char names[512];
  ssize_t listed = list_xattrs_at(dir_fd, name, names, sizeof names);
  if (listed < 0 && errno != ERANGE && errno != ENOTSUP) {
    // A kernel without the call, or a system call filter that refuses
    // calls it does not know (EPERM): by path from now on. Any other
    // failure is answered by path as well, as it always was.
    if (errno == ENOSYS || errno == EPERM) unsupported.store(true, std::memory_order_relaxed);
    return read_stored_facts(vol, rel, out);
  }
  return stored_facts_from_listing(vol.linux_path(rel), names, listed, listed < 0 ? errno : 0, out);
}

uint32_t stat_facts(const Volume& vol, const std::string& rel, FileFacts* out, const struct stat* expect) {
  *out = FileFacts();
  struct statx sx {};
  int flags = rel.empty() ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  if (os::statx(vol.root_fd, rel.empty() ? "" : rel.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return errno_to_nt_error(errno);
  if (expect && (makedev(sx.stx_dev_major, sx.stx_dev_minor) != expect->st_dev || sx.stx_ino != expect->st_ino ||
                 (sx.stx_mode & S_IFMT) != (expect->st_mode & S_IFMT)))
    return ERROR_FILE_NOT_FOUND;
  fill_facts_from_statx(sx, out);
  out->link = S_ISLNK(sx.stx_mode);
  out->attributes = out->link ? LINK_ATTRIBUTES : visible_attributes(0, out->directory);
  return ERROR_SUCCESS;
}

void apply_stored_facts(const StoredFacts& s, FileFacts* f) {
  if (s.creation) f->creation_time = s.creation;
  if (s.write && f->mtime_sec == s.write_mtime_s && f->mtime_nsec == s.write_mtime_ns) f->last_write_time = s.write;
  f->attributes = f->link ? LINK_ATTRIBUTES : visible_attributes(s.stored_attributes, f->directory);
  f->security_absent = s.security_absent;
}

uint32_t facts_of_path(const Volume& vol, const std::string& rel, FileFacts* out, const struct stat* expect) {
  // The extended attributes first and the stat last, so that with `expect`
  // the stat confirms they came from that object.
  StoredFacts stored;
  if (uint32_t err = read_stored_facts(vol, rel, &stored)) {
    *out = FileFacts();
    return err;
  }
  if (uint32_t err = stat_facts(vol, rel, out, expect)) return err;
  apply_stored_facts(stored, out);
  return ERROR_SUCCESS;
}

int64_t realtime_now_ns() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t timestamp_granularity_ns() {
  static const int64_t granularity = [] {
    struct timespec res {};
    int64_t g = 0;
    if (clock_getres(CLOCK_REALTIME_COARSE, &res) == 0) g = static_cast<int64_t>(res.tv_sec) * 1000000000 + res.tv_nsec;
    return g < 500000 ? int64_t{1000000} : 2 * g;
  }();
  return granularity;
}

}  // namespace platform

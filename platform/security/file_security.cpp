#include "platform/security/file_security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/nt_errors.h"
#include "platform/system_calls.h"

namespace platform {

namespace {

// Larger than any valid self-relative descriptor (header, two SIDs, two ACLs
// of 64 KB); a bigger attribute is damaged.
constexpr size_t kMaxStoredLength = 0x30000;
constexpr size_t kFirstReadLength = 2048;

uint32_t nt_error_from_errno(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOSPC:
    case EDQUOT:
    case E2BIG: return ERROR_DISK_FULL;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EIO: return ERROR_IO_DEVICE;
    default: return ERROR_GEN_FAILURE;
  }
}

bool fail_errno() {
  set_last_error(nt_error_from_errno(errno));
  return false;
}

uint32_t nt_status_from_error(uint32_t error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_PATH_NOT_FOUND: return STATUS_OBJECT_PATH_NOT_FOUND;
    case ERROR_ACCESS_DENIED: return STATUS_ACCESS_DENIED;
    case ERROR_INVALID_HANDLE: return STATUS_INVALID_HANDLE;
    case ERROR_DISK_FULL: return STATUS_DISK_FULL;
    case ERROR_WRITE_PROTECT: return STATUS_MEDIA_WRITE_PROTECTED;
    case ERROR_NOT_SUPPORTED: return STATUS_NOT_SUPPORTED;
    case ERROR_FILENAME_EXCED_RANGE: return STATUS_NAME_TOO_LONG;
    case ERROR_NOT_ENOUGH_MEMORY: return STATUS_NO_MEMORY;
    case ERROR_INVALID_PARAMETER: return STATUS_INVALID_PARAMETER;
    case ERROR_INVALID_SECURITY_DESCR: return STATUS_INVALID_SECURITY_DESCR;
    case ERROR_INVALID_OWNER: return STATUS_INVALID_OWNER;
    case ERROR_INVALID_PRIMARY_GROUP: return STATUS_INVALID_PRIMARY_GROUP;
    case ERROR_INVALID_ACL: return STATUS_INVALID_ACL;
    case ERROR_ALLOTTED_SPACE_EXCEEDED: return STATUS_ALLOTTED_SPACE_EXCEEDED;
    default: return STATUS_UNSUCCESSFUL;
  }
}

// One object a call works on: an fd that f*xattr, fchown and fchmod accept
// (for a regular file or directory) and the object's stat.
class Node {
 public:
  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node() {
    if (owned_ >= 0) close(owned_);
    if (owned_path_ >= 0) close(owned_path_);
  }

  // The object at `path`, its last component not followed.
  bool open_path(const std::string& path) {
    owned_path_ = os::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (owned_path_ < 0) return fail_errno();
    return open_fd(owned_path_);
  }

  // The object an fd of the caller refers to. An O_PATH fd of a regular
  // file or directory is reopened read-only through /proc/self/fd: the same
  // inode, whatever its name has become, and never a device or pipe that
  // took its name (opening those could have side effects).
  bool open_fd(int fd) {
    if (os::fstat(fd, &st) != 0) return fail_errno();
    storable = S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
    fd_ = fd;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return fail_errno();
    if (!storable || !(flags & O_PATH)) return true;
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    owned_ = os::open(proc.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (owned_ < 0) return fail_errno();
    struct stat again;
    if (os::fstat(owned_, &again) != 0) return fail_errno();
    if (again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
      set_last_error(ERROR_FILE_NOT_FOUND);  // the name now leads elsewhere
      return false;
    }
    fd_ = owned_;
    return true;
  }

  int fd() const { return fd_; }

  struct stat st = {};
  bool storable = false;  // may carry user.* attributes
  // Whether a descriptor is stored, as load_descriptor found it (until
  // then: perhaps).
  bool stored_found = true;
  // Whether load_descriptor took Samba's descriptor (security.NTACL).
  bool samba_found = false;

 private:
  int fd_ = -1;
  int owned_ = -1;
  int owned_path_ = -1;
};

enum class Stored { kNone, kFound, kError };

// The stored attribute's bytes, read with `get` (fgetxattr or lgetxattr
// bound to the object). A missing attribute, or a file system without user
// attributes, is kNone.
template <class Get>
Stored read_stored(Get get, std::vector<uint8_t>* bytes) {
  // The first read goes to the stack: most files keep no descriptor, and
  // the usual one fits.
  uint8_t first[kFirstReadLength];
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t r = attempt == 0 ? get(first, sizeof first) : get(bytes->data(), bytes->size());
    if (r >= 0) {
      if (attempt == 0)
        bytes->assign(first, first + r);
      else
        bytes->resize(size_t(r));
      return Stored::kFound;
    }
    if (errno == ENODATA || errno == ENOTSUP) return Stored::kNone;
    if (errno != ERANGE) {
      fail_errno();
      return Stored::kError;
    }
    // It grew past the buffer: ask its size and read again.
    ssize_t need = get(nullptr, 0);
    if (need < 0) {
      if (errno == ENODATA) return Stored::kNone;
      fail_errno();
      return Stored::kError;
    }
    if (size_t(need) > kMaxStoredLength) {
      set_last_error(ERROR_INVALID_SECURITY_DESCR);
      return Stored::kError;
    }
    bytes->resize(size_t(need) + 1);
  }
  set_last_error(ERROR_GEN_FAILURE);  // kept changing size under us
  return Stored::kError;
}

// The descriptor Samba keeps for an object (security.NTACL, read by `get`),
// when it has a sound one this process may read.
bool samba_descriptor(const std::function<ssize_t(void*, size_t)>& get, SecurityDescriptor* sd) {
  std::vector<uint8_t> bytes;
  const uint32_t before = get_last_error();
  const Stored stored = read_stored(get, &bytes);
  set_last_error(before);  // unreadable is as good as absent
  size_t at = 0;
  if (stored != Stored::kFound || !samba_acl_descriptor_offset(bytes.data(), bytes.size(), &at)) return false;
  // The descriptor's offsets count from the start of the value: made
  // relative to the descriptor's own start, it is a self-relative one.
  std::vector<uint8_t> own(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
  if (own.size() < 20) return false;
  for (size_t field = 4; field < 20; field += 4) {
    uint32_t off = uint32_t(own[field]) | uint32_t(own[field + 1]) << 8 | uint32_t(own[field + 2]) << 16 |
                   uint32_t(own[field + 3]) << 24;
    if (off == 0) continue;
    if (off < at) return false;
    off -= static_cast<uint32_t>(at);
    for (int i = 0; i < 4; ++i) own[field + size_t(i)] = uint8_t(off >> (8 * i));
  }
  return parse_self_relative(own.data(), own.size(), sd);
}

// The descriptor of an object: the stored one (`stored` as read_stored
// answered), else Samba's (`samba`, when it read one), else the one made up
// from its POSIX stat.
bool descriptor_of(Stored stored, const std::vector<uint8_t>& bytes, const struct stat& st, SecurityDescriptor* sd,
                   bool samba) {
  if (stored == Stored::kError) return false;
  if (stored == Stored::kFound) return parse_self_relative(bytes.data(), bytes.size(), sd);
  if (samba) return true;
  *sd = synthesize_security(st.st_uid, st.st_gid, st.st_mode & 0777);
  return true;
}

bool load_descriptor(Node& n, SecurityDescriptor* sd) {
  std::vector<uint8_t> bytes;
  Stored stored = Stored::kNone;
  if (n.storable) {
    stored =
        read_stored([&](void* buf, size_t len) { return os::fgetxattr(n.fd(), kSecurityXattrName, buf, len); }, &bytes);
  }
  n.stored_found = stored != Stored::kNone;
  n.samba_found =
      n.storable && stored == Stored::kNone &&
      samba_descriptor([&](void* buf, size_t len) { return os::fgetxattr(n.fd(), kSambaAclXattrName, buf, len); }, sd);
  return descriptor_of(stored, bytes, n.st, sd, n.samba_found);
}

// Reading by path needs no open: the attribute of the object itself (the
// last component not followed), and its lstat only when none is stored, or
// always when the caller wants it (`st_after`, taken after the read).
bool load_descriptor_by_path(const std::string& path, SecurityDescriptor* sd, struct stat* st_after = nullptr) {
  std::vector<uint8_t> bytes;
  Stored stored = read_stored(
      [&](void* buf, size_t len) { return os::lgetxattr(path.c_str(), kSecurityXattrName, buf, len); }, &bytes);
  const bool samba =
      stored == Stored::kNone &&
      samba_descriptor([&](void* buf, size_t len) { return os::lgetxattr(path.c_str(), kSambaAclXattrName, buf, len); },
                       sd);
  struct stat st = {};
  if (((stored == Stored::kNone && !samba) || st_after) && os::lstat(path.c_str(), &st) != 0) return fail_errno();
  if (st_after) *st_after = st;
  return descriptor_of(stored, bytes, st, sd, samba);
}

// A descriptor this server stored replaces the one Samba kept.
void drop_samba_descriptor(Node& n) {
  if (n.samba_found && (os::fremovexattr(n.fd(), kSambaAclXattrName) == 0 || errno == ENODATA)) n.samba_found = false;
}

// Gives the object the POSIX owner, group and mode of a stored descriptor
// whose owner or group is a Linux account. Failures are ignored by the
// callers that store the descriptor anyway; true when every chown and chmod
// needed succeeded.
bool follow_posix(const Node& n, const SecurityDescriptor& sd) {
  uint32_t uid = 0, gid = 0;
  bool has_uid = linux_uid_of(sd.owner, &uid);
  bool has_gid = linux_gid_of(sd.group, &gid);
  if (!has_uid && !has_gid) return true;
  struct stat st = n.st;
  if ((has_uid && uid != st.st_uid) || (has_gid && gid != st.st_gid)) {
    if (os::fchown(n.fd(), has_uid ? uid : uid_t(-1), has_gid ? gid : gid_t(-1)) != 0) return false;
    if (os::fstat(n.fd(), &st) != 0) return false;  // chown may have cleared set-id bits
  }
  if (sd.present_dacl() == nullptr) return true;
  mode_t bits = mode_t(mode_bits_from_descriptor(sd, false));
  if ((st.st_mode & 0777) != bits && os::fchmod(n.fd(), (st.st_mode & 07000) | bits) != 0) return false;
  return true;
}

// The POSIX owner, group and mode bits that follow_posix leaves the object
// of `st` with for `sd`.
void posix_after_follow(const struct stat& st, const SecurityDescriptor& sd, uint32_t* uid, uint32_t* gid,
                        uint32_t* mode) {
  *uid = st.st_uid;
  *gid = st.st_gid;
  *mode = st.st_mode & 0777;
  uint32_t u = 0, g = 0;
  const bool has_uid = linux_uid_of(sd.owner, &u), has_gid = linux_gid_of(sd.group, &g);
  if (!has_uid && !has_gid) return;
  if (has_uid) *uid = u;
  if (has_gid) *gid = g;
  if (sd.present_dacl() != nullptr) *mode = mode_bits_from_descriptor(sd, false);
}

// `n` (which load_descriptor has read) stores `sd`, or lets it be made up
// from POSIX.
bool store_descriptor(Node& n, const SecurityDescriptor& sd) {
  if (!n.storable) {
    set_last_error(ERROR_NOT_SUPPORTED);
    return false;
  }
  std::vector<uint8_t> bytes;
  if (!to_self_relative(sd, &bytes)) return false;
  // What POSIX says once it has followed, without the free room at the end
  // of an ACL (which says nothing).
  SecurityDescriptor plain = sd;
  if (plain.dacl) plain.dacl->size = 0;
  if (plain.sacl) plain.sacl->size = 0;
  std::vector<uint8_t> plain_bytes, made_up;
  if (!to_self_relative(plain, &plain_bytes)) plain_bytes.clear();
  uint32_t uid = 0, gid = 0, mode = 0;
  posix_after_follow(n.st, sd, &uid, &gid, &mode);
  struct stat now;
  if (!plain_bytes.empty() && to_self_relative(synthesize_security(uid, gid, mode), &made_up) &&
      made_up == plain_bytes) {
    // POSIX alone will say it all: chown and chmod, and no attribute is
    // written only to be dropped again. Should POSIX not take it (a chown
    // refused), the attribute is stored after all.
    if (follow_posix(n, sd)) {
      if (n.stored_found && os::fremovexattr(n.fd(), kSecurityXattrName) != 0 && errno != ENODATA) {
        // The old descriptor stays stored: it must give way to the new one.
        if (os::fsetxattr(n.fd(), kSecurityXattrName, bytes.data(), bytes.size(), 0) != 0) return fail_errno();
      }
      n.stored_found = false;
      drop_samba_descriptor(n);
      return true;
    }
  }
  if (os::fsetxattr(n.fd(), kSecurityXattrName, bytes.data(), bytes.size(), 0) != 0) return fail_errno();
  n.stored_found = true;
  drop_samba_descriptor(n);
  (void)follow_posix(n, sd);
  // When POSIX now says exactly the same, the attribute is dropped again, so
  // that the file goes on following local chown and chmod. A failure to
  // drop it is harmless: both say the same.
  made_up.clear();
  if (os::fstat(n.fd(), &now) == 0 && !plain_bytes.empty() &&
      to_self_relative(synthesize_security(now.st_uid, now.st_gid, now.st_mode & 0777), &made_up) &&
      made_up == plain_bytes) {
    if (os::fremovexattr(n.fd(), kSecurityXattrName) == 0) n.stored_found = false;
  }
  return true;
}

bool write_node(Node& n, uint32_t info, const SecurityDescriptor& update) {
  info &= ALL_SECURITY_INFORMATION;
  if (info == 0) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  SecurityDescriptor current;
  if (!load_descriptor(n, &current)) {
    // Nothing of a damaged descriptor can be kept; only a full
    // replacement may overwrite it.
    if (get_last_error() != ERROR_INVALID_SECURITY_DESCR || info != ALL_SECURITY_INFORMATION) return false;
    current = SecurityDescriptor();
  }
  if (!merge_security_parts(&current, update, info)) return false;
  return store_descriptor(n, current);
}

// NtQuerySecurityObject's answer for a descriptor that `loaded` tells
// whether it could be read.
uint32_t answer_query(bool loaded, const SecurityDescriptor& sd, uint32_t info, void* buffer, uint32_t length,
                      uint32_t* length_needed) {
  std::vector<uint8_t> bytes;
  if (!loaded || !to_self_relative(select_security_parts(sd, info), &bytes)) {
    return nt_status_from_error(get_last_error());
  }
  if (length_needed) *length_needed = uint32_t(bytes.size());
  if (bytes.size() > length || buffer == nullptr) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(buffer, bytes.data(), bytes.size());
  return STATUS_SUCCESS;
}

uint32_t set_node(Node& n, bool opened, uint32_t info, const void* descriptor, uint32_t length) {
  SecurityDescriptor sd;
  if (!parse_self_relative(static_cast<const uint8_t*>(descriptor), length, &sd)) {
    return STATUS_INVALID_SECURITY_DESCR;
  }
  if (!opened || !write_node(n, info, sd)) return nt_status_from_error(get_last_error());
  return STATUS_SUCCESS;
}

uint32_t rwx_of(uint32_t mask) {
  return (mask & FILE_READ_DATA ? 4u : 0u) | (mask & FILE_WRITE_DATA ? 2u : 0u) | (mask & FILE_EXECUTE ? 1u : 0u);
}

uint32_t mask_of(uint32_t rwx) {
  return (rwx & 4 ? kModeReadMask : 0) | (rwx & 2 ? kModeWriteMask : 0) | (rwx & 1 ? kModeExecuteMask : 0);
}

// Appends to `out` what ACE `ace` of a parent's ACL gives a new child.
bool inherit_ace(const Ace& ace, bool is_directory, const Sid& owner, const Sid& group, Acl* out) {
  const uint8_t f = ace.flags;
  const uint8_t rest = uint8_t(f & ~kInheritanceFlags);  // audit and other flags stay
  bool effective;
  uint8_t passed_on = 0;  // OBJECT/CONTAINER_INHERIT that the child keeps
  if (!is_directory) {
    if (!(f & OBJECT_INHERIT_ACE)) return true;
    effective = true;
  } else if (f & CONTAINER_INHERIT_ACE) {
    effective = true;
    if (!(f & NO_PROPAGATE_INHERIT_ACE)) passed_on = uint8_t(f & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE));
  } else if ((f & OBJECT_INHERIT_ACE) && !(f & NO_PROPAGATE_INHERIT_ACE)) {
    effective = false;  // only for the directory's files
    passed_on = OBJECT_INHERIT_ACE;
  } else {
    return true;
  }
  if (!effective) {
    Ace copy = ace;
    copy.flags = uint8_t(rest | passed_on | INHERIT_ONLY_ACE);
    return out->append(copy);
  }
  Ace eff = ace;
  eff.flags = rest;
  bool changed = false;
  if (Ace::has_mask_and_sid(ace.type)) {
    if (ace.sid == creator_owner_sid())
      eff.sid = owner;
    else if (ace.sid == creator_group_sid())
      eff.sid = group;
    eff.mask = map_generic_file_rights(ace.mask);
    changed = !(eff.sid == ace.sid) || eff.mask != ace.mask;
  }
  if (passed_on == 0) return out->append(eff);
  if (!changed) {
    eff.flags = uint8_t(rest | passed_on);  // effective here and passed on as it is
    return out->append(eff);
  }
  Ace original = ace;
  original.flags = uint8_t(rest | passed_on | INHERIT_ONLY_ACE);
  return out->append(eff) && out->append(original);
}

bool inherit_acl(const Acl& parent, bool is_directory, const Sid& owner, const Sid& group, Acl* out) {
  *out = Acl();
  out->revision = parent.revision;
  for (const Ace& ace : parent.aces) {
    if (!inherit_ace(ace, is_directory, owner, group, out)) return false;
  }
  return true;
}

}  // namespace

uint32_t mode_bits_from_descriptor(const SecurityDescriptor& sd, bool nt_style) {
  const Acl* dacl = sd.present_dacl();
  if (dacl == nullptr) return 0;
  const Sid world = world_sid();
  const bool use_group = !sd.group_defaulted() && sd.group.valid();
  const bool use_owner = sd.owner.valid();
  const Ace* owner_ace = nullptr;
  const Ace* group_ace = nullptr;
  const Ace* world_ace = nullptr;
  bool owner_denied = false, group_denied = false, world_denied = false;
  for (const Ace& ace : dacl->aces) {
    if (ace.flags & INHERIT_ONLY_ACE) continue;
    bool allowed = ace.type == ACCESS_ALLOWED_ACE_TYPE;
    if (!allowed && ace.type != ACCESS_DENIED_ACE_TYPE) continue;
    bool not_delete_only = ace.mask != DELETE;
    if (use_owner && ace.sid == sd.owner && not_delete_only) {
      if (allowed)
        owner_ace = &ace;
      else
        owner_denied = true;
    }
    if (use_group && ace.sid == sd.group && not_delete_only) {
      if (allowed)
        group_ace = &ace;
      else
        group_denied = true;
    }
    if (ace.sid == world) {
      if (allowed)
        world_ace = &ace;
      else
        world_denied = true;
    }
  }
  if (!nt_style) owner_denied = group_denied = world_denied = false;
  if (world_denied) return 0;
  uint32_t w = world_ace ? rwx_of(world_ace->mask) : 0;
  uint32_t shared = nt_style ? w : 0;
  uint32_t o = owner_denied ? 0 : (owner_ace ? rwx_of(owner_ace->mask) : 0) | shared;
  uint32_t g = group_denied ? 0 : (group_ace ? rwx_of(group_ace->mask) : 0) | shared;
  return o << 6 | g << 3 | w;
}

SecurityDescriptor synthesize_security(uint32_t uid, uint32_t gid, uint32_t mode) {
  SecurityDescriptor sd;
  const Sid owner = linux_user_sid(uid), group = linux_group_sid(gid), world = world_sid();
  sd.set_owner(owner, false);
  sd.set_group(group, false);
  const uint32_t o = (mode >> 6) & 7, g = (mode >> 3) & 7, w = mode & 7;
  Acl dacl;
  if (w != 0) {
    // What Everyone may do, less the rights any opener keeps.
    const uint32_t denied = mask_of(w) & ~(READ_CONTROL | SYNCHRONIZE);
    if (o == 0) dacl.append(make_ace(ACCESS_DENIED_ACE_TYPE, 0, denied, owner));
    if (g == 0) dacl.append(make_ace(ACCESS_DENIED_ACE_TYPE, 0, denied, group));
  }
  dacl.append(make_ace(ACCESS_ALLOWED_ACE_TYPE, 0, WRITE_DAC | mask_of(o), owner));
  if (g != 0) dacl.append(make_ace(ACCESS_ALLOWED_ACE_TYPE, 0, mask_of(g), group));
  if (w != 0) dacl.append(make_ace(ACCESS_ALLOWED_ACE_TYPE, 0, mask_of(w), world));
  sd.set_dacl(dacl, false);
  return sd;
}

bool read_file_security(const std::string& path, uint32_t info, SecurityDescriptor* out, struct stat* st_after) {
  SecurityDescriptor sd;
  if (!load_descriptor_by_path(path, &sd, st_after)) return false;
  *out = select_security_parts(sd, info);
  return true;
}

bool read_file_security(int fd, uint32_t info, SecurityDescriptor* out) {
  Node n;
  SecurityDescriptor sd;
  if (!n.open_fd(fd) || !load_descriptor(n, &sd)) return false;
  *out = select_security_parts(sd, info);
  return true;
}

bool write_file_security(const std::string& path, uint32_t info, const SecurityDescriptor& sd) {
  Node n;
  return n.open_path(path) && write_node(n, info, sd);
}

bool write_file_security(int fd, uint32_t info, const SecurityDescriptor& sd) {
  Node n;
  return n.open_fd(fd) && write_node(n, info, sd);
}

bool edit_file_security(int fd, const std::function<uint32_t(SecurityDescriptor*)>& edit) {
  Node n;
  SecurityDescriptor current;
  if (!n.open_fd(fd) || !load_descriptor(n, &current)) return false;
  SecurityDescriptor update = select_security_parts(current, ALL_SECURITY_INFORMATION);
  const uint32_t info = edit(&update) & ALL_SECURITY_INFORMATION;
  if (info == 0) return true;
  if (!merge_security_parts(&current, update, info)) return false;
  return store_descriptor(n, current);
}

uint32_t nt_query_security_object(int fd, uint32_t info, void* buffer, uint32_t length, uint32_t* length_needed) {
  Node n;
  SecurityDescriptor sd;
  bool loaded = n.open_fd(fd) && load_descriptor(n, &sd);
  return answer_query(loaded, sd, info, buffer, length, length_needed);
}

uint32_t nt_query_security_object(const std::string& path, uint32_t info, void* buffer, uint32_t length,
                                  uint32_t* length_needed) {
  SecurityDescriptor sd;
  bool loaded = load_descriptor_by_path(path, &sd);
  return answer_query(loaded, sd, info, buffer, length, length_needed);
}

uint32_t nt_set_security_object(int fd, uint32_t info, const void* descriptor, uint32_t length) {
  Node n;
  bool opened = n.open_fd(fd);
  return set_node(n, opened, info, descriptor, length);
}

uint32_t nt_set_security_object(const std::string& path, uint32_t info, const void* descriptor, uint32_t length) {
  Node n;
  bool opened = n.open_path(path);
  return set_node(n, opened, info, descriptor, length);
}

bool inherited_security(const SecurityDescriptor& parent, bool is_directory, const Sid& owner, const Sid& group,
                        SecurityDescriptor* out) {
  SecurityDescriptor sd;
  sd.set_owner(owner, false);
  sd.set_group(group, false);
  Acl dacl;
  if (const Acl* p = parent.present_dacl()) {
    if (!inherit_acl(*p, is_directory, owner, group, &dacl)) return false;
  }
  if (dacl.aces.empty()) {
    dacl = Acl();
    dacl.append(make_ace(ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, owner));
  }
  sd.set_dacl(dacl, false);
  if (const Acl* p = parent.present_sacl()) {
    Acl sacl;
    if (!inherit_acl(*p, is_directory, owner, group, &sacl)) return false;
    if (!sacl.aces.empty()) sd.set_sacl(sacl, false);
  }
  *out = std::move(sd);
  return true;
}

namespace {

// The child's descriptor inherited from its directory's, stored.
bool inherit_into(const SecurityDescriptor& parent_sd, Node& child, bool is_directory) {
  SecurityDescriptor child_sd;
  if (!child.storable) {
    set_last_error(ERROR_NOT_SUPPORTED);
    return false;
  }
  if (!inherited_security(parent_sd, is_directory, administrators_sid(), linux_group_sid(child.st.st_gid), &child_sd)) {
    return false;
  }
  return store_descriptor(child, child_sd);
}

}  // namespace

bool inherit_security(const std::string& parent_dir_linux_path, const std::string& child_linux_path,
                      bool is_directory) {
  Node child;
  SecurityDescriptor parent_sd;
  if (!load_descriptor_by_path(parent_dir_linux_path, &parent_sd)) return false;
  if (!child.open_path(child_linux_path)) return false;
  return inherit_into(parent_sd, child, is_directory);
}

bool inherit_security(const std::string& parent_dir_linux_path, int child_fd, bool is_directory) {
  Node child;
  SecurityDescriptor parent_sd;
  if (!load_descriptor_by_path(parent_dir_linux_path, &parent_sd)) return false;
  if (!child.open_fd(child_fd)) return false;
  return inherit_into(parent_sd, child, is_directory);
}

bool samba_acl_descriptor_offset(const uint8_t* b, size_t n, size_t* offset) {
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); };
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at) | (u16(at + 2) << 16)); };
  if (n < 8) return false;
  const uint16_t version = u16(0);
  if (u16(2) != version || u32(4) == 0) return false;  // the level repeats the version; a null pointer has nothing
  size_t at = 0;
  switch (version) {
    case 1: at = 8; break;   // the descriptor
    case 2: at = 28; break;  // a pointer to the descriptor, a 16-byte hash
    case 3: at = 80; break;  // a pointer, the hash type, a 64-byte hash, padding
    case 4: {
      // A pointer, the hash type, a 64-byte hash, a text with its NUL, a
      // time (aligned to 4) and a second 64-byte hash.
      if (n < 14 + 64) return false;
      const void* nul = std::memchr(b + 78, 0, n - 78);
      if (!nul) return false;
      at = ((static_cast<const uint8_t*>(nul) - b + 1 + 3) & ~size_t{3}) + 8 + 64;
      break;
    }
    default: return false;
  }
  if (version > 1 && (n < 12 || u32(8) == 0)) return false;
  if (at >= n) return false;
  *offset = at;
  return true;
}

}  // namespace platform

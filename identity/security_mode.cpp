#include "identity/security_mode.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>
#include <vector>

#include "fs/handles.h"
#include "identity/call_record.h"
#include "platform/security/file_security.h"
#include "platform/security/security_descriptor.h"

namespace identity {

using platform::Ace;
using platform::Acl;
using platform::SecurityDescriptor;
using platform::Sid;

namespace {

constexpr uint32_t OPEN_FOR_SECURITY_CHANGE = fs::SECURITY_CHANGE_ACCESS;
// The room the working DACL has for ACEs added in place.
constexpr size_t DACL_ROOM = 2048;
// Every standard and specific right: what a new ACE starts with.
constexpr uint32_t NEW_ACE_MASK = 0x001FFFFF;
// What the DOS attributes grant off NTFS: everything, or all but write.
constexpr uint32_t GRANT_ALL = WANT_OWNER | WANT_READ | WANT_WRITE | WANT_EXECUTE;
constexpr uint32_t GRANT_READ_ONLY = WANT_OWNER | WANT_READ | WANT_EXECUTE;

// The masks that stand for the r, w and x bits (4, 2, 1) of one class.
uint32_t class_mask(uint32_t rwx) {
  return (rwx & 4 ? platform::kModeReadMask : 0) | (rwx & 2 ? platform::kModeWriteMask : 0) |
         (rwx & 1 ? platform::kModeExecuteMask : 0);
}

uint32_t class_bits(uint32_t mask) {
  return (mask & platform::FILE_READ_DATA ? 4u : 0u) | (mask & platform::FILE_WRITE_DATA ? 2u : 0u) |
         (mask & platform::FILE_EXECUTE ? 1u : 0u);
}

Sid copy_sid_for_uid(IdentityMaps& maps, uint32_t uid) {
  platform::CriticalSectionLock g(maps.lock());
  const Sid* s = maps.sid_for_uid(uid);
  return s ? *s : Sid();
}

// A file opened for changing its security, closed again on every way out
// (unless the caller opened it).
class SecurityHandle {
 public:
  SecurityHandle(platform::NtFileSystem& files, const std::string& nt_path,
                 platform::NtHandle opened = platform::INVALID_HANDLE_VALUE)
      : files_(files),
        h_(opened != platform::INVALID_HANDLE_VALUE
               ? opened
               : files.create_file(nt_path, OPEN_FOR_SECURITY_CHANGE,
                                   platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING,
                                   platform::FILE_FLAG_BACKUP_SEMANTICS | platform::FILE_FLAG_SEQUENTIAL_SCAN)),
        owned_(opened == platform::INVALID_HANDLE_VALUE) {}
  ~SecurityHandle() {
    if (owned_ && h_ != platform::INVALID_HANDLE_VALUE) files_.close_handle(h_);
  }
  SecurityHandle(const SecurityHandle&) = delete;
  SecurityHandle& operator=(const SecurityHandle&) = delete;

  bool read(uint32_t info, SecurityDescriptor* sd) {
    return h_ != platform::INVALID_HANDLE_VALUE && platform::read_file_security(files_.handle_fd(h_), info, sd);
  }
  bool write(uint32_t info, const SecurityDescriptor& sd) {
    return platform::write_file_security(files_.handle_fd(h_), info, sd);
  }
  // edit_file_security through the handle: one read of the descriptor.
  bool edit(const std::function<uint32_t(SecurityDescriptor*)>& change) {
    return h_ != platform::INVALID_HANDLE_VALUE && platform::edit_file_security(files_.handle_fd(h_), change);
  }

 private:
  platform::NtFileSystem& files_;
  platform::NtHandle h_;
  bool owned_;
};

// A copy of the descriptor's DACL with room for ACEs to be added in place
// (a DACL already larger than the room keeps its size and takes no more).
Acl working_dacl(const Acl* dacl) {
  Acl a = dacl ? *dacl : Acl();
  a.size = static_cast<uint16_t>(std::max(DACL_ROOM, a.bytes_in_use()));
  return a;
}

// The room shrunk to the bytes in use plus 4, within the format's limit.
void shrink_room(Acl* a) {
  size_t want = a->bytes_in_use() + 4;
  a->size = want <= platform::kMaxAclSize ? static_cast<uint16_t>(want) : 0;
}

void erase_marked(Acl* a, const std::vector<bool>& drop) {
  size_t out = 0;
  for (size_t i = 0; i < a->aces.size(); ++i)
    if (!drop[i]) a->aces[out++] = std::move(a->aces[i]);
  a->aces.resize(out);
}

// Gives the ACCESS_ALLOWED ACEs of `from` to `to`, in place.
void pass_allowed_aces(Acl* a, const Sid& from, const Sid& to) {
  if (!a) return;
  for (size_t i = 0; i < a->aces.size(); ++i) {
    const Ace& ace = a->aces[i];
    if (ace.type == platform::ACCESS_ALLOWED_ACE_TYPE && ace.sid == from) a->set_sid(i, to);
  }
}

struct ClassAces {
  size_t owner = Acl::npos, group = Acl::npos, world = Acl::npos;
};

// The owner, group and world ACEs (the last qualifying one of each).
ClassAces find_class_aces(const Acl& a, const Sid& owner, const Sid* group) {
  const Sid world = platform::world_sid();
  ClassAces c;
  for (size_t i = 0; i < a.aces.size(); ++i) {
    const Ace& ace = a.aces[i];
    if (ace.type != platform::ACCESS_ALLOWED_ACE_TYPE || (ace.flags & platform::INHERIT_ONLY_ACE)) continue;
    if (owner.valid() && ace.sid == owner && ace.mask != platform::DELETE) c.owner = i;
    if (group && ace.sid == *group && ace.mask != platform::DELETE) c.group = i;
    if (ace.sid == world) c.world = i;
  }
  return c;
}

// Duplicate ACCESS_ALLOWED ACEs of one SID become one: equal flags, or one
// with flags 0 and one with CONTAINER_INHERIT_ACE (the first then takes
// both flags, without INHERIT_ONLY_ACE). The later ACE's mask is dropped.
void merge_duplicates(Acl* a) {
  auto& aces = a->aces;
  for (size_t i = 0; i < aces.size(); ++i) {
    if (aces[i].type != platform::ACCESS_ALLOWED_ACE_TYPE) continue;
    for (size_t j = i + 1; j < aces.size();) {
      const uint8_t fi = aces[i].flags, fj = aces[j].flags;
      const bool same = aces[j].type == platform::ACCESS_ALLOWED_ACE_TYPE && aces[j].sid == aces[i].sid;
      const bool container_pair =
          (fi == 0 && (fj & platform::CONTAINER_INHERIT_ACE)) || (fj == 0 && (fi & platform::CONTAINER_INHERIT_ACE));
      if (same && (fi == fj || container_pair)) {
        aces[i].flags = static_cast<uint8_t>((fi | fj) & ~platform::INHERIT_ONLY_ACE);
        a->erase(j);
      } else {
        ++j;
      }
    }
  }
}

// Marks ACE `index` for deletion when its mask is 0; with
// CONTAINER_INHERIT_ACE every ACE of its SID goes with it.
void mark_if_empty(const Acl& a, size_t index, std::vector<bool>* drop) {
  if (index == Acl::npos || a.aces[index].mask != 0) return;
  if (a.aces[index].flags & platform::CONTAINER_INHERIT_ACE) {
    for (size_t k = 0; k < a.aces.size(); ++k)
      if (Ace::has_mask_and_sid(a.aces[k].type) && a.aces[k].sid == a.aces[index].sid) (*drop)[k] = true;
  }
  (*drop)[index] = true;
}

// The ACCESS_DENIED ACEs of the owner and group that NT style counts are
// replaced by those a descriptor made up from POSIX has: a class whose ACE
// now gives no bits while the world's gives some is denied the world's
// rights (less READ_CONTROL and SYNCHRONIZE, which any opener keeps).
void match_denied_aces(Acl* a, const Sid& owner, const Sid* group) {
  const Sid world = platform::world_sid();
  auto counted = [&](const Sid& s) { return s.valid() && !(s == world); };
  std::vector<bool> drop(a->aces.size(), false);
  for (size_t i = 0; i < a->aces.size(); ++i) {
    const Ace& ace = a->aces[i];
    if (ace.type != platform::ACCESS_DENIED_ACE_TYPE || (ace.flags & platform::INHERIT_ONLY_ACE) ||
        ace.mask == platform::DELETE)
      continue;
    if ((counted(owner) && ace.sid == owner) || (group && counted(*group) && ace.sid == *group)) drop[i] = true;
  }
  erase_marked(a, drop);

  const ClassAces c = find_class_aces(*a, owner, group);
  auto bits = [&](size_t i) { return i == Acl::npos ? 0u : class_bits(a->aces[i].mask); };
  const uint32_t world_bits = bits(c.world);
  if (world_bits == 0) return;
  const uint32_t denied = class_mask(world_bits) & ~(platform::READ_CONTROL | platform::SYNCHRONIZE);
  size_t at = 0;
  if (counted(owner) && bits(c.owner) == 0 &&
      a->insert(at, platform::make_ace(platform::ACCESS_DENIED_ACE_TYPE, 0, denied, owner)))
    ++at;
  if (group && counted(*group) && !(*group == owner) && bits(c.group) == 0)
    a->insert(at, platform::make_ace(platform::ACCESS_DENIED_ACE_TYPE, 0, denied, *group));
}

// Step 6 of write_security: the mode's bits into the class ACEs.
void set_mode_aces(Acl* a, const Sid& owner, const Sid* group, uint32_t mode) {
  merge_duplicates(a);
  const Sid world = platform::world_sid();
  // Each missing class ACE is appended once; an ACL without room for it
  // goes on without it.
  ClassAces c = find_class_aces(*a, owner, group);
  auto append_for = [&](const Sid& sid) {
    if (a->append(platform::make_ace(platform::ACCESS_ALLOWED_ACE_TYPE, 0, NEW_ACE_MASK, sid)))
      c = find_class_aces(*a, owner, group);
  };
  if (c.owner == Acl::npos && owner.valid()) append_for(owner);
  if (c.group == Acl::npos && group) append_for(*group);
  if (c.world == Acl::npos) append_for(world);

  if (c.owner != Acl::npos) a->aces[c.owner].mask = platform::WRITE_DAC | class_mask((mode >> 6) & 7);
  if (c.group != Acl::npos) a->aces[c.group].mask = class_mask((mode >> 3) & 7);
  if (c.world != Acl::npos) a->aces[c.world].mask = class_mask(mode & 7);

  std::vector<bool> drop(a->aces.size(), false);
  mark_if_empty(*a, c.world, &drop);
  mark_if_empty(*a, c.group, &drop);
  erase_marked(a, drop);
  match_denied_aces(a, owner, group);
}

bool on_ntfs(const SecurityEnv& env, const std::string& nt_path) {
  if (nt_path.empty() || !std::isalpha(static_cast<unsigned char>(nt_path[0]))) return false;
  const uint8_t drive = static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(nt_path[0])) - 'A' + 1);
  return env.volume_flags.kind(drive).security_descriptors();
}

// read_security_mode with its success said: false when the object cannot
// be found or its descriptor read.
// Owner, group and mode bits of a descriptor.
void translate_descriptor(SecurityEnv& env, const SecurityDescriptor& sd, uint32_t* mode, uint32_t* uid,
                          uint32_t* gid) {
  *uid = rpc::NOBODY_ID;
  *gid = rpc::NOBODY_ID;
  {
    platform::CriticalSectionLock g(env.maps.lock());
    if (sd.owner.valid()) *uid = env.maps.uid_for_sid_or_new(sd.owner);
    if (sd.group.valid()) *gid = env.maps.gid_for_sid_or_new(sd.group);
  }
  *mode = platform::mode_bits_from_descriptor(sd, env.attr_nt_style == 1);
}

bool read_mode_owner_group(SecurityEnv& env, const std::string& nt_path, uint32_t* mode, uint32_t* uid, uint32_t* gid) {
  SecurityDescriptor sd;
  if (!env.files.get_file_security(nt_path, platform::ALL_SECURITY_INFORMATION, &sd)) return false;
  translate_descriptor(env, sd, mode, uid, gid);
  return true;
}

// The admin ACEs' common start: the file opens and its DACL can be read and
// is there.
bool read_dacl(SecurityHandle* file, SecurityDescriptor* sd) {
  return file->read(platform::DACL_SECURITY_INFORMATION, sd) && sd->present_dacl();
}

}  // namespace

uint32_t read_security_mode(SecurityEnv& env, const std::string& nt_path, uint32_t* uid, uint32_t* gid) {
  uint32_t mode = 0, u = 0, g = 0;
  if (!read_mode_owner_group(env, nt_path, &mode, &u, &g)) return 0;
  *uid = u;
  *gid = g;
  return mode;
}

uint32_t read_security_mode_posix(SecurityEnv& env, uint32_t posix_uid, uint32_t posix_gid, uint32_t posix_mode,
                                  uint32_t* uid, uint32_t* gid) {
  uint32_t mode = 0;
  translate_descriptor(env, platform::synthesize_security(posix_uid, posix_gid, posix_mode & 0777), &mode, uid, gid);
  return mode;
}

bool write_security(SecurityEnv& env, const std::string& nt_path, uint32_t uid, uint32_t gid, uint32_t mode,
                    uint32_t caller_uid, platform::NtHandle opened, fs::SecurityMode* written) {
  platform::SharedGate gate(env.locks.security_gate);
  SecurityHandle file(env.files, nt_path, opened);
  // What the descriptor says once changed (only when the caller asks).
  SecurityDescriptor result;
  auto answer = [&](const SecurityDescriptor& sd, uint32_t info) {
    if (written) result = sd;
    return info;
  };
  // The parts to store (0: nothing changes) of the descriptor as read.
  const bool ok = file.edit([&](SecurityDescriptor* read) -> uint32_t {
    SecurityDescriptor& sd = *read;
    const bool had_dacl = sd.present_dacl() != nullptr;
    Acl dacl = working_dacl(sd.present_dacl());
    bool changed = false;

    if (uid != NO_ID) {
      Sid owner = copy_sid_for_uid(env.maps, uid);
      if (!owner.valid()) {
        platform::CriticalSectionLock g(env.maps.lock());
        if (env.maps.default_sid()) owner = *env.maps.default_sid();
      }
      if (!owner.valid()) return answer(sd, 0);  // nobody to give it to: nothing changes
      // The owner it already has (tar gives every file its owner again)
      // changes nothing.
      if (sd.owner_defaulted() || !(sd.owner == owner)) {
        if (!sd.owner_defaulted()) pass_allowed_aces(&dacl, sd.owner, owner);
        sd.set_owner(owner, false);
        changed = true;
      }
    }

    const bool may_change = caller_uid == 0 || (sd.owner.valid() && copy_sid_for_uid(env.maps, caller_uid) == sd.owner);
    if (may_change && gid != NO_ID) {
      Sid group;
      {
        platform::CriticalSectionLock g(env.maps.lock());
        if (const Sid* s = env.maps.sid_for_gid(gid)) group = *s;
      }
      if (group.valid() && (sd.group_defaulted() || !(sd.group == group))) {
        if (!sd.group_defaulted()) pass_allowed_aces(&dacl, sd.group, group);
        sd.set_group(group, false);
        changed = true;
      }
    }
    const bool set_mode = may_change && mode != NO_ID;
    if (set_mode) {
      const bool use_group = !sd.group_defaulted() && sd.group.valid();
      set_mode_aces(&dacl, sd.owner, use_group ? &sd.group : nullptr, mode);
      changed = true;
    }
    if (!changed) return answer(sd, 0);

    if (had_dacl || set_mode) {
      shrink_room(&dacl);
      sd.set_dacl(dacl, false);
    }
    uint32_t info = platform::DACL_SECURITY_INFORMATION | platform::SACL_SECURITY_INFORMATION;
    if (sd.owner.valid()) info |= platform::OWNER_SECURITY_INFORMATION;
    if (sd.group.valid()) info |= platform::GROUP_SECURITY_INFORMATION;
    return answer(sd, info);
  });
  if (ok && written) {
    uint32_t bits = 0, owner = 0, group = 0;
    translate_descriptor(env, result, &bits, &owner, &group);
    *written = fs::SecurityMode{bits, owner, group};
  }
  return ok;
}

void grant_admin_access(SecurityEnv& env, const std::string& nt_path, uint32_t mask) {
  if (!on_ntfs(env, nt_path)) return;
  SecurityHandle file(env.files, nt_path);
  SecurityDescriptor sd;
  if (!read_dacl(&file, &sd)) return;
  Acl dacl = working_dacl(sd.present_dacl());
  dacl.revision = std::max(dacl.revision, platform::ACL_REVISION);
  if (!dacl.append(platform::make_ace(platform::ACCESS_ALLOWED_ACE_TYPE, 0, mask, platform::administrators_sid())))
    return;
  shrink_room(&dacl);
  sd.dacl = dacl;
  file.write(platform::DACL_SECURITY_INFORMATION, sd);
}

void revoke_admin_access(SecurityEnv& env, const std::string& nt_path, uint32_t mask) {
  if (!on_ntfs(env, nt_path)) return;
  SecurityHandle file(env.files, nt_path);
  SecurityDescriptor sd;
  if (!read_dacl(&file, &sd)) return;
  Acl dacl = *sd.present_dacl();
  const Sid admins = platform::administrators_sid();
  std::vector<bool> drop(dacl.aces.size(), false);
  bool any = false;
  for (size_t i = 0; i < dacl.aces.size(); ++i) {
    const Ace& ace = dacl.aces[i];
    drop[i] = ace.type == platform::ACCESS_ALLOWED_ACE_TYPE && ace.flags == 0 && ace.mask == mask && ace.sid == admins;
    any = any || drop[i];
  }
  if (!any) return;
  erase_marked(&dacl, drop);
  shrink_room(&dacl);
  sd.dacl = dacl;
  file.write(platform::DACL_SECURITY_INFORMATION, sd);
}

int admit_caller(SecurityEnv& env, const rpc::Credential& caller, rpc::Credential* admitted) {
  *admitted = caller;
  platform::CriticalSectionLock g(env.maps.lock());
  if (env.maps.sid_for_uid(caller.uid) != nullptr) return 1;
  if (env.maps.default_sid() == nullptr) return 0;
  admitted->uid = env.maps.default_uid();
  return 1;
}

int check_access(SecurityEnv& env, const fs::NfsFileHandle& handle, const rpc::Credential& who, uint32_t wanted,
                 rpc::RpcRequest* req) {
  if (who.uid == 0) return 1;
  return object_access(env, handle.drive, identity::record_path(handle, req), who, wanted) == AccessAnswer::allowed;
}

AccessAnswer object_access(SecurityEnv& env, uint8_t drive, const char* nt_path, const rpc::Credential& who,
                           uint32_t wanted) {
  if (who.uid == 0) return AccessAnswer::allowed;
  const bool have_path = nt_path != nullptr;
  const std::string path = have_path ? nt_path : "";
  auto answer = [](bool allowed) { return allowed ? AccessAnswer::allowed : AccessAnswer::refused; };
  if (!env.volume_flags.kind(drive).security_descriptors()) {
    const uint32_t attrs = have_path ? env.files.get_file_attributes(path) : platform::INVALID_FILE_ATTRIBUTES;
    const bool read_only = attrs != platform::INVALID_FILE_ATTRIBUTES &&
                           !(attrs & platform::FILE_ATTRIBUTE_DIRECTORY) && (attrs & platform::FILE_ATTRIBUTE_READONLY);
    return answer(((read_only ? GRANT_READ_ONLY : GRANT_ALL) & wanted) != 0);
  }
  if (!have_path) return AccessAnswer::gone;
  uint32_t mode = 0, owner = 0, group = 0;
  if (!read_mode_owner_group(env, path, &mode, &owner, &group))
    return env.files.get_file_attributes(path) == platform::INVALID_FILE_ATTRIBUTES ? AccessAnswer::gone
                                                                                    : AccessAnswer::refused;
  return answer(check_access_mode(mode, owner, group, who, wanted) != 0);
}

int check_access_mode(uint32_t mode, uint32_t owner, uint32_t group, const rpc::Credential& who, uint32_t wanted) {
  if (who.uid == 0) return 1;
  uint32_t grant = fs::class_bits(mode, owner, group, who);
  if (owner == who.uid) grant |= WANT_OWNER;
  return (grant & wanted) != 0;
}

uint32_t SecurityModes::read_security_mode(const char* nt_path, uint32_t* uid, uint32_t* gid) {
  return identity::read_security_mode(env_, nt_path, uid, gid);
}

uint32_t SecurityModes::read_security_mode_posix(uint32_t posix_uid, uint32_t posix_gid, uint32_t posix_mode,
                                                 uint32_t* uid, uint32_t* gid) {
  return identity::read_security_mode_posix(env_, posix_uid, posix_gid, posix_mode, uid, gid);
}

bool SecurityWriter::write_security(const char* nt_path, uint32_t uid, uint32_t gid, uint32_t mode, uint32_t caller_uid,
                                    platform::NtHandle opened, fs::SecurityMode* written) {
  return identity::write_security(env_, nt_path, uid, gid, mode, caller_uid, opened, written);
}

uint64_t SecurityModes::generation() {
  // The style setting is one bit of the answer's provenance.
  return env_.maps.generation() * 2 + (env_.attr_nt_style == 1 ? 1 : 0);
}

}  // namespace identity

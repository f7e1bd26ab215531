// Owner, group and mode bits from and to the NT security descriptors of
// files, the temporary access of BUILTIN\Administrators around removals,
// directory creation, renames and links, and the two access checks of the
// NFS procedures (admitting the caller, and read/write/execute/owner).
//
// Paths are NT paths ("c:\users\pub\file.txt"), resolved through the NT
// file layer; the descriptors are those the platform keeps per file.
//
// The three ACEs that stand for the mode classes:
//   owner ACE: the last ACCESS_ALLOWED ACE of the owner SID without
//     INHERIT_ONLY_ACE whose mask is not exactly DELETE;
//   group ACE: the same for the group SID, only when the group is not
//     defaulted;
//   world ACE: the last ACCESS_ALLOWED ACE of Everyone without
//     INHERIT_ONLY_ACE.
// Reading, r w x of a class come from FILE_READ_DATA, FILE_WRITE_DATA and
// FILE_EXECUTE; writing, they become FILE_GENERIC_READ, FILE_GENERIC_WRITE
// with DELETE, and FILE_GENERIC_EXECUTE (the owner keeps WRITE_DAC too).
#pragma once
#include <cstdint>
#include <string>

#include "fs/attributes.h"
#include "fs/nfs_file_handle.h"
#include "fs/security_changes.h"
#include "fs/security_reader.h"
#include "identity/identity_maps.h"
#include "platform/files/nt_file_system.h"
#include "platform/system/sync.h"
#include "rpc/request.h"

namespace identity {

constexpr uint32_t WANT_EXECUTE = 0x01;
constexpr uint32_t WANT_WRITE = 0x02;
constexpr uint32_t WANT_READ = 0x04;
constexpr uint32_t WANT_OWNER = 0x10;

// What the security operations work with; the server builds one over its
// own tables, a test over temporary directories.
struct SecurityEnv {
  IdentityMaps& maps;
  const fs::VolumeFlags& volume_flags;
  // security_gate: entered as a reader by write_security; the callers of
  // the grant and revoke pair hold it as its writer. The identity lock is
  // taken inside it (the order is declared on IdentityLocks).
  IdentityLocks& locks;
  // AttrNTStyle: 1 selects NT style, any other value UNIX style.
  const uint32_t& attr_nt_style;
  platform::NtFileSystem& files;
};

// The nine mode bits (0 to 0777) of the object's descriptor, with its owner
// and group as *uid and *gid: mapped ids, automatic ids for SIDs no mapping
// names, 65534 for a missing owner or group. UNIX style counts only the
// ACCESS_ALLOWED class ACEs; NT style also counts ACCESS_DENIED ACEs (a
// denied world gives 0, a denied owner or group has no bits) and adds the
// world's bits to owner and group. No DACL gives 0. When the object cannot
// be opened or its descriptor read: 0, and *uid, *gid untouched.
uint32_t read_security_mode(SecurityEnv& env, const std::string& nt_path, uint32_t* uid, uint32_t* gid);

// Sets owner (uid), group (gid) and mode bits into the descriptor; 0xFFFFFFFF
// leaves that item as it is. caller_uid is the caller's uid after
// admit_caller.
//   owner: the uid's mapped SID, or the default user's; with neither,
//     nothing at all changes. The old owner's ACCESS_ALLOWED ACEs pass to
//     the new owner.
//   group and mode: only for caller uid 0 or the owner's mapped uid. The
//     gid's mapped SID (none: the group stays); the old group's
//     ACCESS_ALLOWED ACEs pass to it.
//   mode: duplicate ALLOWED ACEs of a SID are merged, missing class ACEs
//     appended (as far as the DACL's 2048 bytes of room allow), the class
//     masks written, and a world or group ACE left with mask 0 deleted (with
//     CONTAINER_INHERIT_ACE: every ACE of that SID). The owner's and group's
//     effective ACCESS_DENIED ACEs are then replaced by the ones a
//     descriptor made up from POSIX has for this mode (a class with no bits
//     while the world has some is denied the world's rights), so that NT
//     style reads the mode that was set wherever a DACL can say it.
// Runs inside the security gate as a reader. A file without a DACL gets
// one only when a mode is set.
// read_security_mode of a regular file or directory known to have no stored
// descriptor, from its POSIX owner, group and mode (what a directory scan
// saw): the same answer without reading the object again.
uint32_t read_security_mode_posix(SecurityEnv& env, uint32_t posix_uid, uint32_t posix_gid, uint32_t posix_mode,
                                  uint32_t* uid, uint32_t* gid);

// `opened`, when given, is the caller's open of the object with
// fs::SECURITY_CHANGE_ACCESS: the change goes through it (it stays open)
// instead of an open of nt_path. The descriptor is read once. True when it
// could be read and what changed was stored; *written (when given) then
// holds its mode bits, owner and group as read_security_mode gives them.
bool write_security(SecurityEnv& env, const std::string& nt_path, uint32_t uid, uint32_t gid, uint32_t mode,
                    uint32_t caller_uid, platform::NtHandle opened = platform::INVALID_HANDLE_VALUE,
                    fs::SecurityMode* written = nullptr);

// Appends an ACCESS_ALLOWED ACE (flags 0) of BUILTIN\Administrators with
// `mask` to the DACL, or removes every such ACE with exactly that mask.
// Only on drives whose kind keeps security descriptors; a file without a DACL (which lets
// everyone in already) is left alone. The callers hold the security gate as
// its writer across grant, operation and revoke.
void grant_admin_access(SecurityEnv& env, const std::string& nt_path, uint32_t mask);
void revoke_admin_access(SecurityEnv& env, const std::string& nt_path, uint32_t mask);

// 1 when the caller's uid is mapped; else, when there is a default user,
// 1 with the default uid in *admitted's uid (which then loses any uid-0
// privilege); else 0. *admitted is the caller otherwise.
int admit_caller(SecurityEnv& env, const rpc::Credential& caller, rpc::Credential* admitted);

// 1 when the caller may do one of `wanted` (WANT_*) on the handle's object.
// uid 0 may do everything. Off NTFS the DOS attributes decide: a read-only
// file grants all but WANT_WRITE, anything else (directories, and objects
// whose attributes cannot be read) everything. On NTFS the mode bits of the
// owner (with WANT_OWNER), group or other class decide; the group class
// applies to the caller's gid and auxiliary gids.
int check_access(SecurityEnv& env, const fs::NfsFileHandle& handle, const rpc::Credential& who, uint32_t wanted,
                 rpc::RpcRequest* req);

// check_access's answer on the object at nt_path (nullptr: the handle names
// no path) on `drive`, telling a refusal from an object that is not there:
// gone when there is no path, or on NTFS when the descriptor cannot be read
// and the object cannot be found either.
enum class AccessAnswer : uint8_t { allowed, refused, gone };
AccessAnswer object_access(SecurityEnv& env, uint8_t drive, const char* nt_path, const rpc::Credential& who,
                           uint32_t wanted);

// check_access's NTFS rule on a descriptor's answer already known (the
// cached open keeps one): mode bits, owner and group.
int check_access_mode(uint32_t mode, uint32_t owner, uint32_t group, const rpc::Credential& who, uint32_t wanted);

// The security modes as the file system core asks for them: read_security_mode
// and read_security_mode_posix over one SecurityEnv.
class SecurityModes final : public fs::SecurityReader {
 public:
  explicit SecurityModes(SecurityEnv& env) : env_(env) {}
  uint32_t read_security_mode(const char* nt_path, uint32_t* uid, uint32_t* gid) override;
  uint32_t read_security_mode_posix(uint32_t posix_uid, uint32_t posix_gid, uint32_t posix_mode, uint32_t* uid,
                                    uint32_t* gid) override;
  uint64_t generation() override;

 private:
  SecurityEnv& env_;
};

// The security changes as the file system core asks for them, over one
// SecurityEnv.
class SecurityWriter final : public fs::SecurityChanges {
 public:
  explicit SecurityWriter(SecurityEnv& env) : env_(env) {}
  bool write_security(const char* nt_path, uint32_t uid, uint32_t gid, uint32_t mode, uint32_t caller_uid,
                      platform::NtHandle opened = platform::INVALID_HANDLE_VALUE,
                      fs::SecurityMode* written = nullptr) override;

 private:
  SecurityEnv& env_;
};

}  // namespace identity

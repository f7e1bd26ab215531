// The security descriptors of files: NtQuerySecurityObject and
// NtSetSecurityObject on Linux files, descriptors made up from POSIX owner,
// group and mode for files that have none, and inheritance for new files.
//
// Storage: the whole descriptor (owner, group, DACL, SACL) in self-relative
// form in the extended attribute user.NTSECURITY of the file. Linux allows
// user.* attributes only on regular files and directories; every other
// object (symbolic links, devices, pipes, sockets) has no stored descriptor,
// reports the one made up from its POSIX owner, group and mode (a symbolic
// link: 0777), and refuses a new one with ERROR_NOT_SUPPORTED.
//
// Made-up descriptors: owner S-1-22-1-uid, group S-1-22-2-gid, and a DACL
// that mode_bits_from_descriptor reads back as the file's nine mode bits.
// They are not stored: a descriptor that is set is stored unless, once
// POSIX has followed it, it is exactly the one made up from the file's new
// POSIX owner, group and mode. Such a file keeps no attribute and goes on
// showing what local chown and chmod do to it.
//
// POSIX follows the descriptor: each time a descriptor is stored whose owner
// is a Linux user (S-1-22-1-uid) or whose group is a Linux group
// (S-1-22-2-gid), the file is given that POSIX owner and group and the mode
// bits that mode_bits_from_descriptor (UNIX style) reads from the DACL, so
// local users see what NFS clients set. This is best effort: a failing
// chown or chmod is ignored, and the descriptor stays authoritative. Changes
// that local programs make to POSIX owner or mode do not flow back into a
// stored descriptor.
//
// Paths: a Linux path never follows a symbolic link in its last component
// (a link reports its own made-up descriptor); earlier components are
// resolved by the kernel as usual. A read by path costs one lgetxattr (and
// an lstat when nothing is stored). A change opens the object once (O_PATH,
// then a read-only reopen of that same inode for a regular file or
// directory) and does all its work on that descriptor, so a name swapped
// meanwhile cannot redirect it. An fd given by the caller may be an O_PATH
// fd; reads through a plain fd cost an fstat, an fcntl and an fgetxattr.
//
// Concurrency: each call reads, changes and writes the attribute; two calls
// that set different parts of the same file at the same instant can lose
// one of the two changes. Callers that need more serialise their writers.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/security/security_descriptor.h"

namespace platform {

// The extended attribute that holds a file's descriptor.
inline constexpr char kSecurityXattrName[] = "user.NTSECURITY";

// Where Samba's acl_xattr module keeps the descriptors SMB clients set: an
// NDR blob (version and level, 16 bits each, then the self-relative
// descriptor, in versions 2 to 4 after hashes and, in 4, a text and a
// time; its offsets count from the start of the value). A file that has no user.NTSECURITY but a readable, sound
// security.NTACL reports that descriptor, as Samba shows it to SMB
// clients; a damaged or unreadable one is passed over. A descriptor this
// server stores for such a file (SETATTR of owner or mode among them)
// removes security.NTACL, so Samba too goes by what was set last.
inline constexpr char kSambaAclXattrName[] = "security.NTACL";
// Where the descriptor lies in a value of security.NTACL of `n` bytes;
// false when it is no value of versions 1 to 4.
bool samba_acl_descriptor_offset(const uint8_t* b, size_t n, size_t* offset);

// The access masks that stand for the mode bits r, w and x in made-up
// DACLs (the owner's ACE holds WRITE_DAC as well).
constexpr uint32_t kModeReadMask = 0x00120089;     // FILE_GENERIC_READ
constexpr uint32_t kModeWriteMask = 0x00130116;    // FILE_GENERIC_WRITE and DELETE
constexpr uint32_t kModeExecuteMask = 0x001200A0;  // FILE_GENERIC_EXECUTE

// The nine mode bits that NFS attributes show for a descriptor. The owner
// ACE is the last ACCESS_ALLOWED ACE of the owner SID without
// INHERIT_ONLY_ACE whose mask is not exactly DELETE; the group ACE the same
// for the group SID, looked for only when the group is not defaulted; the
// world ACE the last ACCESS_ALLOWED ACE of Everyone without INHERIT_ONLY_ACE.
// r, w, x of a class come from FILE_READ_DATA, FILE_WRITE_DATA and
// FILE_EXECUTE of its ACE. No DACL (absent or NULL) gives 0.
// `nt_style` makes ACCESS_DENIED ACEs count (a denied world gives mode 0; a
// denied owner or group has no bits) and adds the world's bits to owner and
// group.
uint32_t mode_bits_from_descriptor(const SecurityDescriptor& sd, bool nt_style);

// The descriptor of a file that has none stored: owner S-1-22-1-uid, group
// S-1-22-2-gid (neither defaulted) and a DACL in NT's canonical order:
//   - when the other bits are not 0 and the owner (or group) bits are 0,
//     an ACCESS_DENIED ACE of the owner (or group) with the other class's
//     rights, so that NT style reads those bits as 0 as well;
//   - ACCESS_ALLOWED for the owner: WRITE_DAC plus the masks of its bits;
//   - ACCESS_ALLOWED for the group and for Everyone with the masks of their
//     bits, left out when those bits are 0.
// No ACE is inheritable. mode_bits_from_descriptor in UNIX style gives back
// `mode & 0777` exactly; in NT style too, unless the other bits hold one
// that a non-zero owner or group class lacks (that bit then also shows in
// that class, as NT style adds the world's rights).
SecurityDescriptor synthesize_security(uint32_t uid, uint32_t gid, uint32_t mode);

// NtQuerySecurityObject in working form: the parts of the file's descriptor
// that `info` names (SECURITY_INFORMATION bits), the stored one or the
// made-up one. False with an NT error: ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND, ERROR_INVALID_HANDLE for a bad fd,
// ERROR_INVALID_SECURITY_DESCR when the stored attribute is damaged.
// By path, `st_after` (when given) receives the object's lstat taken after
// the read, so that a caller can confirm which object it read.
bool read_file_security(const std::string& path, uint32_t info, SecurityDescriptor* out,
                        struct stat* st_after = nullptr);
bool read_file_security(int fd, uint32_t info, SecurityDescriptor* out);

// NtSetSecurityObject in working form: replaces the parts that `info`
// names with those of `sd` and keeps the others as stored (or as made up,
// for a file without a stored descriptor), stores the result and lets POSIX
// follow. Errors as above, plus ERROR_INVALID_PARAMETER when `info` names
// no part, ERROR_INVALID_OWNER / ERROR_INVALID_PRIMARY_GROUP for a missing
// owner or group, ERROR_INVALID_ACL for an ACL that cannot be encoded,
// ERROR_NOT_SUPPORTED where no attribute can be stored, ERROR_DISK_FULL when
// the file system has no room for it. A damaged stored descriptor is
// replaced only when `info` names all four parts (nothing of it is kept);
// otherwise the call fails with ERROR_INVALID_SECURITY_DESCR and changes
// nothing.
bool write_file_security(const std::string& path, uint32_t info, const SecurityDescriptor& sd);
bool write_file_security(int fd, uint32_t info, const SecurityDescriptor& sd);

// A read, change and write of the descriptor of the object `fd` refers to
// that reads it once: `edit` is given the whole descriptor (as
// read_file_security reads it) to change in place, and answers the parts to
// store (SECURITY_INFORMATION bits; 0 stores nothing); those are then set as
// write_file_security sets them. False with an NT error, as above, when the
// descriptor cannot be read (`edit` is not called) or not stored.
bool edit_file_security(int fd, const std::function<uint32_t(SecurityDescriptor*)>& edit);

// NtQuerySecurityObject with the caller's buffer: writes the self-relative
// descriptor of the parts `info` names into buffer[0..length) and returns
// STATUS_SUCCESS, or STATUS_BUFFER_TOO_SMALL when it does not fit (nothing
// written); *length_needed receives its size in both cases. Other failures
// give the NTSTATUS of the NT error above (STATUS_INVALID_SECURITY_DESCR,
// STATUS_OBJECT_NAME_NOT_FOUND, ...).
uint32_t nt_query_security_object(int fd, uint32_t info, void* buffer, uint32_t length, uint32_t* length_needed);
uint32_t nt_query_security_object(const std::string& path, uint32_t info, void* buffer, uint32_t length,
                                  uint32_t* length_needed);

// NtSetSecurityObject with a self-relative descriptor from the caller:
// parses descriptor[0..length) (STATUS_INVALID_SECURITY_DESCR when damaged)
// and sets it as write_file_security does; returns an NTSTATUS.
uint32_t nt_set_security_object(int fd, uint32_t info, const void* descriptor, uint32_t length);
uint32_t nt_set_security_object(const std::string& path, uint32_t info, const void* descriptor, uint32_t length);

// The descriptor that NT gives a new object created without explicit
// security in a directory with descriptor `parent`:
//   - owner `owner`, group `group`, neither defaulted;
//   - the DACL (and SACL) of the ACEs the parent's ACL passes on:
//     a file takes ACEs with OBJECT_INHERIT_ACE as effective ACEs;
//     a directory takes ACEs with CONTAINER_INHERIT_ACE as effective ACEs
//     that it passes on again (with their OBJECT/CONTAINER_INHERIT flags),
//     or, with NO_PROPAGATE_INHERIT_ACE, as effective ACEs only; and ACEs
//     with OBJECT_INHERIT_ACE alone, unless NO_PROPAGATE_INHERIT_ACE, as
//     INHERIT_ONLY ACEs that only its files will use.
//     The parent's INHERIT_ONLY_ACE concerns the parent alone. In effective
//     ACEs CREATOR OWNER and CREATOR GROUP become `owner` and `group` and
//     generic rights become file rights; an ACE that needs such a change and
//     is also passed on becomes two: the effective one and an INHERIT_ONLY
//     copy of the original. Inherited ACEs get no INHERITED_ACE flag (the
//     flags say only how they pass on, as in NT 4).
//   - when the parent passes on no DACL entry at all: the default DACL, one
//     ACE granting `owner` FILE_ALL_ACCESS. A SACL only when some entry of
//     the parent's SACL passes on.
// False with ERROR_ALLOTTED_SPACE_EXCEEDED when the inherited ACL does not
// fit 64 KB.
bool inherited_security(const SecurityDescriptor& parent, bool is_directory, const Sid& owner, const Sid& group,
                        SecurityDescriptor* out);

// What NT does for an object created without explicit security: called by
// the file layer right after it creates `child_linux_path` (a file, or a
// directory when `is_directory`) in `parent_dir_linux_path`. Stores
// inherited_security(parent's descriptor, stored or made up) with the
// server's own account as owner, BUILTIN\Administrators S-1-5-32-544, and
// the child's POSIX group (S-1-22-2-gid, the group Linux gave it), then lets
// POSIX follow. False with an NT error, the child left as it was, when
// either object cannot be opened, the parent's stored descriptor is damaged
// or the child cannot store a descriptor.
bool inherit_security(const std::string& parent_dir_linux_path, const std::string& child_linux_path, bool is_directory);
// The same for a child the caller has open (not O_PATH): the descriptor
// goes to that very object, whatever its name has become.
bool inherit_security(const std::string& parent_dir_linux_path, int child_fd, bool is_directory);

}  // namespace platform

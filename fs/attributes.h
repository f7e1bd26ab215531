// Attributes: NT information of an object turned into the server's
// attribute record, and that record encoded as NFS version 2 fattr and
// version 3 fattr3; GETATTR, ACCESS and the volume size query.
#pragma once
#include <cstdint>

#include "fs/fs_call.h"
#include "fs/nfs_file_handle.h"
#include "platform/files/file_types.h"

#include "rpc/credential.h"

namespace fs {

struct FsEnv;

// The internal mode word (not a UNIX mode).
constexpr uint16_t MODE_DIR = 0x4000;
constexpr uint16_t MODE_REG = 0x8000;
constexpr uint16_t MODE_OWNER_READ = 0x0100;
constexpr uint16_t MODE_OWNER_WRITE = 0x0080;
constexpr uint16_t MODE_SYMLINK = 0x1000;
constexpr uint16_t MODE_HIDDEN = 0x2000;

struct NfsTime {
  uint32_t seconds;
  uint32_t useconds;
};

struct FileAttributes {
  uint32_t reserved;
  uint32_t fileid;
  uint16_t mode;
  uint32_t nlink;
  uint64_t size;
  NfsTime atime;
  NfsTime mtime;
  NfsTime ctime;
};

constexpr uint64_t FILETIME_1970 = 116444736000000000ULL;
constexpr uint32_t DRIVE_ROOT_TIME = 315550800;  // 1980-01-01 05:00:00 UTC

NfsTime filetime_to_unix(uint64_t filetime);
uint64_t unix_to_filetime(uint32_t seconds, uint32_t useconds);
// (low XOR high 32 bits of the file index) + 2.
uint32_t file_id_of_index(uint64_t index);

// The file id of an object, 0 on failure.
uint32_t file_id(FsEnv& ctx, const char* nt_path);
// 0 on success, -1 when the object has no attributes. With `security`, also
// what the object's descriptor says (read only on NTFS volumes, where the
// encoders use it; UNKNOWN_ID owner elsewhere or when it cannot be read),
// to be given to describe_attributes. Through the attribute cache
// (attribute_cache.h): one stat when the object has not changed.
struct SecurityMode;
int get_attributes(FsEnv& ctx, const char* nt_path, FileAttributes* out, SecurityMode* security = nullptr);
// The server changed the stored attributes or the descriptor of the object
// at `nt_path`: its attribute cache entry goes (one stat to find it). A
// change moves the object's change time, which the cache checks anyway;
// this keeps the cache from holding what is known to be gone.
void forget_attributes(FsEnv& ctx, const char* nt_path);
// get_attributes of an entry a directory scan handed out unread
// (find_first_name's facts_deferred), at `entry_path` on drive `drive`:
// one stat relative to the listed directory when the attribute cache holds
// the rest. `read_start_ns` (platform::realtime_now_ns) was taken before
// that stat, at the latest: a listing takes it once per reply, since an
// earlier start only makes fewer entries old enough to be kept. `proof`:
// what AttributeCache::catch_up gave at the start of the reply (0: none);
// with it an entry the change watch has seen no event for since it was
// read takes no stat at all (*proven says so).
int get_entry_attributes(FsEnv& ctx, platform::NtHandle find, const platform::FindData& entry, const char* entry_path,
                         uint8_t drive, int64_t read_start_ns, uint64_t proof, FileAttributes* out,
                         SecurityMode* security, bool* proven);
// The same for an object the caller holds open (the open-file cache), at
// `nt_path`: no second open.
int get_attributes_of_handle(FsEnv& ctx, platform::NtHandle h, const char* nt_path, FileAttributes* out);

// The attribute record of a directory entry from what the directory scan
// found (FindFirstFile/FindNextFile), as get_attributes would make it from
// the object itself; `drive` is the entry's drive number.
void attributes_from_find_data(FsEnv& ctx, const struct platform::FindData& fd, uint8_t drive, FileAttributes* out);

// What an object's security descriptor gives the encoders on NTFS: its
// nine permission bits, owner and group, UNKNOWN_ID for an owner or group
// that could not be read (the caller's own is reported then). The
// open-file cache keeps it with a cached open, so that READ and WRITE
// replies do not read the descriptor every time.
constexpr uint32_t UNKNOWN_ID = 0xFFFFFFFF;
struct SecurityMode {
  uint32_t bits;
  uint32_t uid;
  uint32_t gid;
};
SecurityMode read_security_mode_of(FsEnv& ctx, const char* nt_path);

// What the protocol encoders report of an object: the attribute record
// with its type, permission bits, owner and group worked out (on NTFS from
// the security descriptor at `nt_path`, unless `known` gives what it holds).
// The encoders of either version turn it into wire words.
constexpr uint32_t NFREG = 1, NFDIR = 2, NFLNK = 5;  // the same in both versions
struct ObjectAttributes {
  uint32_t type;       // NFREG, NFDIR or NFLNK
  uint16_t mode;       // the internal mode word (MODE_SYMLINK, MODE_HIDDEN)
  uint32_t perm_bits;  // the nine permission bits
  uint32_t uid;
  uint32_t gid;
  uint32_t nlink;
  uint64_t size;
  uint8_t drive;  // the file system id's top byte
  uint32_t fileid;
  NfsTime atime;
  NfsTime mtime;
  NfsTime ctime;
};

// The reported attributes of the object of handle `h` at `nt_path`; sets
// the handle's is_directory from its type.
ObjectAttributes describe_attributes(const FileAttributes& a, NfsFileHandle* h, const char* nt_path, const FsCall& call,
                                     const SecurityMode* known = nullptr);

// GETATTR: the status (0 or NFSERR_STALE) and the attributes.
uint32_t nfs_getattr(NfsFileHandle* h, ObjectAttributes* out, const FsCall& call);
// What a change's reply says of the object before it: the attribute record
// as GETATTR would read it, without the descriptor (its size and times are
// all that is reported). 0 or NFSERR_STALE.
uint32_t nfs_attributes_before(const NfsFileHandle& h, FileAttributes* out, const FsCall& call);

// ACCESS3: the bits of `requested` the caller is granted.
constexpr uint32_t ACCESS3_READ = 0x01;
constexpr uint32_t ACCESS3_LOOKUP = 0x02;
constexpr uint32_t ACCESS3_MODIFY = 0x04;
constexpr uint32_t ACCESS3_EXTEND = 0x08;
constexpr uint32_t ACCESS3_DELETE = 0x10;
constexpr uint32_t ACCESS3_EXECUTE = 0x20;
uint32_t nfs_access3(const NfsFileHandle& h, uint32_t requested, const rpc::Credential& who, const FsCall& call);

// The three mode bits of the caller's class: the owner's when the caller
// owns the object, else the group's when it is in the object's group (by
// its gid or an auxiliary gid), else the others'.
inline uint32_t class_bits(uint32_t mode, uint32_t owner, uint32_t group, const rpc::Credential& who) {
  if (who.uid == owner) return (mode >> 6) & 7;
  return who.in_group(group) ? (mode >> 3) & 7 : mode & 7;
}

struct VolumeSize {
  uint32_t sectors_per_unit;
  uint32_t bytes_per_sector;
  uint64_t available_units;
  uint64_t total_units;
};
// The size of the volume whose root is `root_path` ("c:\"); false on failure.
bool query_volume_size(FsEnv& ctx, const char* root_path, VolumeSize* out);

}  // namespace fs

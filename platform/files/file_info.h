// What NT reports of a file, read from Linux: DOS attributes and the
// creation time from the xattr user.DOSATTRIB (DIRECTORY from the file
// type), last write and last access times from the inode, the creation time
// from statx's birth time unless one is stored, the inode as the file index
// and st_nlink as the link count.
//
// user.DOSATTRIB is kept as SMB servers on Linux keep it, so one drive
// served over SMB shows the same attributes and creation time: an NDR
// encoding of the attribute bits as hex text with its NUL ("0x27"), padded
// to an even length, the version (16 bits) twice, padding to 4, and the
// version's info. This server writes version 5: valid flags (1: attributes,
// 0x10: creation time), the attributes, the creation FILETIME; it reads
// versions 1 to 5 (the info's attributes beat the text) and the plain hex
// text without NUL that it wrote before. Bits that are not ours (DIRECTORY,
// OFFLINE, ...) and the creation time stay when it changes the bits.
//
// The xattr user.NTTIMES keeps a last write time outside what the file
// system's timestamps can store (NT keeps any 64-bit FILETIME; a client's
// exclusive-create verifier is stored as one and must read back exactly).
// Layout, little-endian: creation FILETIME (0: none; an older place of the
// creation time, read when user.DOSATTRIB holds none); then, optionally,
// the last write FILETIME and the inode mtime (seconds, nanoseconds) it
// stands for; it counts only while the inode's mtime is still that one.
#pragma once
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/files/file_types.h"
#include "platform/files/volumes.h"

namespace platform {

constexpr const char* DOS_ATTRIB_XATTR = "user.DOSATTRIB";
constexpr const char* TIMES_XATTR = "user.NTTIMES";

struct FileFacts {
  uint32_t attributes = 0;  // as GetFileAttributes reports them (NORMAL when none)
  uint64_t creation_time = 0, last_access_time = 0, last_write_time = 0, change_time = 0;
  uint64_t size = 0, allocation = 0;
  uint32_t links = 0;
  uint64_t index = 0;
  uint64_t dev = 0;
  bool directory = false;
  bool regular = false;
  bool link = false;  // a symbolic link, taken as itself
  // The POSIX owner, group and mode, and whether the look showed for sure
  // that no security descriptor is stored (so the one made up from these
  // stands).
  uint32_t posix_uid = 0, posix_gid = 0, posix_mode = 0;
  bool security_absent = false;
  // The inode's change time as the kernel keeps it (whole nanoseconds):
  // every change of an extended attribute, a mode or an owner moves it.
  int64_t ctime_sec = 0;
  uint32_t ctime_nsec = 0;
  int64_t mtime_sec = 0;  // the inode's mtime (the stored write time counts only while it is this)
  uint32_t mtime_nsec = 0;
};

// A device number as FileFacts::dev gives it (major in the high word).
inline uint64_t facts_device(dev_t d) { return (static_cast<uint64_t>(major(d)) << 32) | minor(d); }

// What the server keeps of an object in extended attributes: the stored
// DOS attribute bits, what user.NTTIMES holds, and whether a security
// descriptor is stored. apply_stored_facts combines it with a stat.
struct StoredFacts {
  uint32_t stored_attributes = 0;
  uint64_t creation = 0;      // 0: none stored (the birth time stands)
  uint64_t write = 0;         // 0: the inode's mtime is the last write time
  int64_t write_mtime_s = 0;  // the inode mtime `write` stands for
  uint32_t write_mtime_ns = 0;
  bool security_absent = false;
};

// Of an open descriptor (O_PATH only for a symbolic link, which has no
// extended attributes to read). Returns an NT error.
uint32_t facts_of_fd(int fd, FileFacts* out);
// Of `rel` below the volume root, not following a final link. The extended
// attributes are read first (one listing, then those of the two that are
// there) and the stat last, so that with `expect` the stat confirms they
// came from that object (same device, inode and type):
// ERROR_FILE_NOT_FOUND when the name now leads to another one. A path that
// does not reach the object fails; it never reads as "no attributes".
uint32_t facts_of_path(const Volume& vol, const std::string& rel, FileFacts* out, const struct stat* expect = nullptr);

// The two halves of facts_of_path. stat_facts: one statx of `rel` (not
// following a final link), everything but what extended attributes hold
// (attributes NORMAL or DIRECTORY, creation time the birth time); with
// `expect`, ERROR_FILE_NOT_FOUND when it is another object than that.
// read_stored_facts: the listing of the extended attributes and those of
// ours that are there, no stat. apply_stored_facts puts the stored half
// into facts a stat gave.
uint32_t stat_facts(const Volume& vol, const std::string& rel, FileFacts* out, const struct stat* expect = nullptr);
uint32_t read_stored_facts(const Volume& vol, const std::string& rel, StoredFacts* out);
// read_stored_facts of the entry `name` of the directory `dir_rel`, whose
// O_PATH descriptor is `dir_fd`: the listing relative to that descriptor
// (no walk of the whole path) where the kernel can, else by path.
uint32_t read_stored_facts_at(const Volume& vol, int dir_fd, const std::string& dir_rel, const char* name,
                              StoredFacts* out);
void apply_stored_facts(const StoredFacts& stored, FileFacts* facts);
// The facts a statx gives (as stat_facts fills them).
void fill_facts_from_statx(const struct statx& sx, FileFacts* out);

// The wall clock now, as the kernel stamps inode times (realtime), in
// nanoseconds since 1970.
int64_t realtime_now_ns();
// How far a change time the kernel stamps may lie behind the wall clock
// at the moment of the change: the kernel takes inode times from a clock
// that advances once per tick, so this is twice that clock's resolution
// (at least 1 ms). A change time of whole seconds is taken to come from a
// file system that keeps seconds only (the caller allows 2 s then).
int64_t timestamp_granularity_ns();

// What user.DOSATTRIB holds: every attribute bit stored (present: a value
// that gave them) and the creation time (0: none).
struct DosInfo {
  bool present = false;
  uint32_t attributes = 0;
  uint64_t creation = 0;
};
// The most bytes format_dos_info writes.
constexpr size_t kDosInfoMax = 32;
// Of a value of `n` bytes (any bytes: a damaged value gives what it can).
DosInfo parse_dos_info(const unsigned char* b, size_t n);
// Writes the value for `attributes` and `creation` to `out`
// (kDosInfoMax bytes); returns its length.
size_t format_dos_info(uint32_t attributes, uint64_t creation, unsigned char* out);
// The stored value of an open descriptor or a path (not following a final
// link); *error (when given) as for stored_attributes_path.
DosInfo read_dos_info_fd(int fd, uint32_t* error = nullptr);
DosInfo read_dos_info_path(const std::string& linux_path, uint32_t* error = nullptr);

// The stored attribute bits (READONLY, HIDDEN, SYSTEM, ARCHIVE); 0 when none.
uint32_t stored_attributes_fd(int fd);
// By path, *error (when given) is the NT error of a read that could not
// reach the object (then the bits are 0); none stored is no error.
uint32_t stored_attributes_path(const std::string& linux_path, uint32_t* error = nullptr);
// Stores the attribute bits (others dropped). Returns an NT error.
uint32_t store_attributes_fd(int fd, uint32_t attributes);
// Of a file this server just made (nothing stored to keep).
uint32_t store_new_attributes_fd(int fd, uint32_t attributes);
uint32_t store_attributes_path(const std::string& linux_path, uint32_t attributes);
// Sets the times of an open file as SetFileTime does (null: unchanged).
// Returns an NT error.
uint32_t set_times_fd(int fd, const uint64_t* creation, const uint64_t* last_access, const uint64_t* last_write);

// The attributes GetFileAttributes shows for stored bits and a file type.
// A host symbolic link carries no extended attributes: it shows SYSTEM and
// ARCHIVE, the marks of a link made over NFS.
constexpr uint32_t LINK_ATTRIBUTES = FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

inline uint32_t visible_attributes(uint32_t stored, bool directory) {
  uint32_t a = (stored & STORED_ATTRIBUTE_MASK) | (directory ? FILE_ATTRIBUTE_DIRECTORY : 0);
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

}  // namespace platform

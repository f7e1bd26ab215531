// The NT file calls on Linux: one object owns the drive table, the open
// handles with their share-mode and byte-range-lock tables, the find
// handles and the directory name caches. It is safe to call from many
// threads at once; a test may make two (they share nothing but what the
// kernel shares: two objects see each other's locks only as local programs
// do, through OFD locks).
//
// Every call that fails sets the thread's last NT error (get_last_error);
// the native calls (query_*/set_*_information, query_volume_information)
// return an NTSTATUS instead and leave the last error alone.
//
// The server's own opens are never refused by a security descriptor: this
// layer checks no ACL, as the server on NT holds backup and restore rights.
// A CDFS drive refuses every change with ERROR_WRITE_PROTECT.
#pragma once
#include <sys/stat.h>
#include <array>
#include <atomic>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/files/change_watch.h"
#include "platform/files/dir_cache.h"
#include "platform/files/file_info.h"
#include "platform/files/file_objects.h"
#include "platform/files/file_types.h"
#include "platform/files/nt_handle_table.h"
#include "platform/files/nt_path.h"
#include "platform/files/volumes.h"
#include "platform/system/registry.h"
#include "platform/system/sync.h"

namespace platform {

struct FindState;
using KeyOrder = std::vector<std::pair<uint32_t, uint32_t>>;
struct SecurityDescriptor;

class NtFileSystem {
 public:
  // Reads the drive declarations from `registry`. `log` receives the reason
  // a drive cannot be used (once per reason); stderr when not given.
  explicit NtFileSystem(const Registry& registry, FileSystemLog log = {});
  ~NtFileSystem();
  NtFileSystem(const NtFileSystem&) = delete;
  NtFileSystem& operator=(const NtFileSystem&) = delete;

  // ---- Files (files.cpp) ----

  // CreateFile. access: generic or specific rights (MAXIMUM_ALLOWED gives
  // all rights the volume allows); share: FILE_SHARE_*; disposition:
  // CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS,
  // TRUNCATE_EXISTING; flags_and_attributes: FILE_FLAG_* and the
  // attributes of a new file. A directory opens only with
  // FILE_FLAG_BACKUP_SEMANTICS. On success the last error is
  // ERROR_ALREADY_EXISTS when OPEN_ALWAYS or CREATE_ALWAYS found the file,
  // else 0. Failures: ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
  // ERROR_FILE_EXISTS (CREATE_NEW), ERROR_SHARING_VIOLATION (an open handle
  // of the process conflicts), ERROR_ACCESS_DENIED (a READONLY file opened
  // for writing or truncation, a directory without backup semantics or
  // with a truncating disposition, a device or pipe), ERROR_WRITE_PROTECT
  // (CDFS), ERROR_INVALID_NAME, ERROR_FILENAME_EXCED_RANGE, the drive's
  // ERROR_INVALID_DRIVE / ERROR_NOT_READY. A new file gets ARCHIVE and the
  // given attributes, a short name when its name is long, and the
  // inheritable entries of its directory's security (inherit_security).
  // A host symbolic link is never followed: it opens as a link object, a
  // SYSTEM-marked file (attributes SYSTEM and ARCHIVE, its size and content
  // the link's target text) that can be read, renamed and deleted but not
  // written (ERROR_ACCESS_DENIED), as links made over NFS are read.
  NtHandle create_file(std::string_view path, uint32_t access, uint32_t share, uint32_t disposition,
                       uint32_t flags_and_attributes);
  // CloseHandle (file and find handles). The last handle of an open
  // releases its locks and its share access.
  bool close_handle(NtHandle h);
  // DuplicateHandle with the same access: the new handle shares the open
  // (file pointer, locks, share access).
  NtHandle duplicate_handle(NtHandle h);

  // ReadFile. With `offset` (the OVERLAPPED offset) the read is at that
  // position and a read at or past the end fails with ERROR_HANDLE_EOF;
  // without, it reads at the file pointer and gives 0 bytes at the end.
  // Either way the file pointer ends after the bytes read. Fails with
  // ERROR_LOCK_VIOLATION over a range another open has locked,
  // ERROR_ACCESS_DENIED without read access, ERROR_INVALID_HANDLE.
  bool read_file(NtHandle h, void* buffer, uint32_t count, uint32_t* done, const uint64_t* offset);
  // WriteFile, at `offset` or the file pointer. ERROR_LOCK_VIOLATION over a
  // range locked by another open (or under a shared lock of this one),
  // ERROR_ACCESS_DENIED without write access, ERROR_DISK_FULL.
  bool write_file(NtHandle h, const void* buffer, uint32_t count, uint32_t* done, const uint64_t* offset);
  // SetFilePointer(Ex): method FILE_BEGIN 0, FILE_CURRENT 1, FILE_END 2.
  bool set_file_pointer(NtHandle h, int64_t distance, uint32_t method, uint64_t* new_position);
  // SetEndOfFile at the file pointer (shortens or extends). Needs write access.
  bool set_end_of_file(NtHandle h);
  // FlushFileBuffers (fsync). Needs write access, as on NT.
  bool flush_file_buffers(NtHandle h);
  // GetFileSize(Ex): the end of file; 0 for a directory.
  bool get_file_size(NtHandle h, uint64_t* size);
  // GetFileTime / SetFileTime: FILETIMEs; a null pointer, or a time of 0,
  // leaves that time as it is. Any FILETIME set reads back exactly, also
  // the creation time and write times the inode cannot hold (see
  // file_info.h). Setting needs FILE_WRITE_ATTRIBUTES.
  bool get_file_time(NtHandle h, uint64_t* creation, uint64_t* last_access, uint64_t* last_write);
  bool set_file_time(NtHandle h, const uint64_t* creation, const uint64_t* last_access, const uint64_t* last_write);
  // GetFileInformationByHandle.
  bool get_file_information_by_handle(NtHandle h, ByHandleFileInformation* info);

  // NtQueryInformationFile for FileBasicInformation, FileStandardInformation
  // and FileInternalInformation (the inode: stable for the life of the
  // file). NTSTATUS: STATUS_INVALID_HANDLE for a bad handle.
  uint32_t query_information_file(NtHandle h, FileBasicInformation* info);
  uint32_t query_information_file(NtHandle h, FileStandardInformation* info);
  uint32_t query_information_file(NtHandle h, FileInternalInformation* info);
  // GetFileAttributes of an open object: one read of what it stores, no
  // look-up of its name. INVALID_FILE_ATTRIBUTES (ERROR_INVALID_HANDLE)
  // for a handle that is not open.
  uint32_t get_file_attributes_by_handle(NtHandle h);
  // NtQueryInformationByName FileStatInformation: the information of the
  // object a path names, as a CreateFile for its attributes only (a link
  // as the link object, directories included) and the three
  // queries above would give it, without a handle. Through the resolution
  // cache; the attributes are confirmed to come from the object resolved.
  // NTSTATUS: STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_PATH_NOT_FOUND,
  // STATUS_ACCESS_DENIED (a device, pipe or socket), the drive's and the
  // name's errors.
  uint32_t query_information_by_name(std::string_view path, FileStatInformation* info);
  // query_information_by_name in two halves, for a caller that keeps the
  // stored half (the attribute cache of the file system core).
  // stat_by_name: one statx of the object the path names, through the
  // resolution cache (that statx is also the check of the cache's answer),
  // giving everything but what extended attributes hold (see stat_facts).
  // stored_facts_by_name: the extended attributes of the object the path
  // names, no stat; the caller confirms they are of the object it means by
  // a stat_by_name afterwards. Both return an NT error: ERROR_FILE_NOT_FOUND,
  // ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED (a device, pipe or socket, or
  // a link out of the drive), the drive's and the name's errors.
  uint32_t stat_by_name(std::string_view path, FileFacts* out);
  uint32_t stored_facts_by_name(std::string_view path, StoredFacts* out);
  // NtSetInformationFile FileBasicInformation: times that are not 0 (or -1)
  // and attributes that are not 0 are set. Needs FILE_WRITE_ATTRIBUTES.
  uint32_t set_information_file(NtHandle h, const FileBasicInformation& info);
  // NtSetInformationFile FileRenameInformation: gives the open file (or
  // directory) the target name. Needs DELETE access. With
  // replace_if_exists an existing target file is replaced; without it,
  // STATUS_OBJECT_NAME_COLLISION. STATUS_ACCESS_DENIED when the target is a
  // directory, READONLY or open, or when the source is a directory with open
  // files below it; STATUS_NOT_SAME_DEVICE across drives;
  // STATUS_OBJECT_PATH_NOT_FOUND when the target's directory is missing;
  // STATUS_MEDIA_WRITE_PROTECTED on CDFS. The short name moves with the
  // file and is kept while it is free in the target directory.
  uint32_t set_rename_information(NtHandle h, const FileRenameInformation& info);
  // NtSetInformationFile FileLinkInformation: a new hard link of the open
  // file under the target name, replacing an existing file the same way.
  // STATUS_FILE_IS_A_DIRECTORY for a directory.
  uint32_t set_link_information(NtHandle h, const FileLinkInformation& info);

  // ---- Volumes (volume_calls.cpp) ----

  // NtQueryVolumeInformationFile FileFsSizeInformation (statvfs of the file's
  // volume).
  uint32_t query_volume_information_file(NtHandle h, FileFsSizeInformation* info);
  // GetVolumeInformation of a drive root ("c:\"): maximum component length,
  // file system flags (NTFS: case preserved, not case sensitive, persistent
  // ACLs, hard links; CDFS: read-only volume) and the declared file system
  // name.
  bool get_volume_information(std::string_view root, VolumeInformation* info);
  // GetDiskFreeSpace (64-bit counts) of a drive root, from statvfs.
  bool get_disk_free_space(std::string_view root, DiskFreeSpace* info);

  // Why drive `letter` cannot be used ("drive C: root /srv/c cannot be
  // reached: No such file or directory"); "" when it can.
  std::string drive_problem(char letter) { return volumes_.problem(letter); }

  // ---- Names and attributes by path (file_ops.cpp) ----

  // The long name under which the last component of `path` is stored, as a
  // listing shows it (the path may name it in another case or by its short
  // name; a final link is taken as itself). Through the resolution cache:
  // one lstat for a path resolved before. False with ERROR_FILE_NOT_FOUND
  // when it does not exist (also for a drive root), or the path's error.
  bool get_stored_name(std::string_view path, std::string* name);
  // GetFileAttributes: INVALID_FILE_ATTRIBUTES on failure.
  uint32_t get_file_attributes(std::string_view path);
  // SetFileAttributes: READONLY, HIDDEN, SYSTEM, ARCHIVE (NORMAL clears
  // all); DIRECTORY and other bits are ignored.
  bool set_file_attributes(std::string_view path, uint32_t attributes);
  // CreateDirectory: ERROR_ALREADY_EXISTS, ERROR_PATH_NOT_FOUND,
  // ERROR_INVALID_NAME, ERROR_WRITE_PROTECT. The new directory inherits its
  // parent's inheritable security entries.
  bool create_directory(std::string_view path);
  // A directory every user may create files in, each removing only its
  // own (mode 1777, as /tmp): the mode is set on the directory itself
  // (never through a link), and a security descriptor stored with it is
  // replaced by one that lets everyone in, as the mode does. False with
  // ERROR_FILE_NOT_FOUND, ERROR_DIRECTORY (not a directory),
  // ERROR_WRITE_PROTECT or the error of the change.
  bool share_directory(std::string_view path);
  // DeleteFile: ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED (READONLY, a
  // directory), ERROR_SHARING_VIOLATION (open without FILE_SHARE_DELETE).
  // A symbolic link is deleted itself.
  bool delete_file(std::string_view path);
  // RemoveDirectory: ERROR_DIR_NOT_EMPTY, ERROR_DIRECTORY (not a
  // directory), ERROR_ACCESS_DENIED (READONLY, the drive root),
  // ERROR_SHARING_VIOLATION.
  bool remove_directory(std::string_view path);

  // ---- Find (find.cpp) ----

  // FindFirstFile: `pattern` is a directory path and a last component that
  // is either an exact name (found by long or short name, without regard to
  // case) or a wildcard pattern ("*.*" and "*" give everything; '*' and '?'
  // match against the long and the short name). Entries come in a stable
  // order (name without regard to case); "." and ".." come first in every
  // directory but a drive root. ERROR_FILE_NOT_FOUND when nothing matches,
  // ERROR_PATH_NOT_FOUND when the directory is missing.
  NtHandle find_first_file(std::string_view pattern, FindData* data);
  // FindFirstFile for a listing that reads its entries' attributes itself
  // (a directory reply): files and directories are handed out with their
  // names, file index and DIRECTORY only (facts_deferred set), without
  // reading them; other entries (links) as find_first_file gives them.
  // find_entry_stat and find_entry_stored then read a deferred entry,
  // relative to the directory the handle holds open.
  // With `order`, the named entries (after "." and "..") come in the order
  // of order(file index), ties in name order: a listing in the order of
  // its cookies, which find_seek_key resumes at any cookie.
  using FindOrderKey = uint32_t (*)(uint64_t index);
  NtHandle find_first_name(std::string_view pattern, FindData* data, FindOrderKey order = nullptr);
  // stat_facts of an entry this handle handed out (one statx relative to
  // the directory): ERROR_FILE_NOT_FOUND when it is gone or is now
  // something other than a file or directory. An NT error.
  uint32_t find_entry_stat(NtHandle h, const FindData& entry, FileFacts* out);
  // read_stored_facts of such an entry. An NT error.
  uint32_t find_entry_stored(NtHandle h, const FindData& entry, StoredFacts* out);
  // For a find_first_name listing in key order: moves the handle so that
  // the next find_next_file hands out the first named entry whose key is
  // at least `wanted` (the end when none is); also when the entry that had
  // that key is gone. False for a bad handle or one listed in name order.
  bool find_seek_key(NtHandle h, uint32_t wanted);
  // FindNextFile: ERROR_NO_MORE_FILES at the end. Entries that vanished
  // since the first call are left out; a symbolic link is listed as the
  // link object it is (see create_file).
  bool find_next_file(NtHandle h, FindData* data);
  // FindClose.
  bool find_close(NtHandle h);

  // ---- Byte-range locks (file_locks.h gives the rules) ----

  // LockFileEx. Never waits: a conflict fails at once with
  // ERROR_LOCK_VIOLATION whether or not LOCKFILE_FAIL_IMMEDIATELY is given.
  // ERROR_ACCESS_DENIED without read or write access; ERROR_INVALID_FUNCTION
  // on a directory; ERROR_INVALID_LOCK_RANGE past 2^64.
  bool lock_file_ex(NtHandle h, uint32_t flags, uint64_t offset, uint64_t length);
  // UnlockFile: ERROR_NOT_LOCKED unless exactly that range is locked
  // through this open.
  bool unlock_file(NtHandle h, uint64_t offset, uint64_t length);

  // ---- C run-time calls on NT paths (crt_files.cpp) ----
  // They fail with -1 (or nullptr) and set crt_errno() to the C run-time's
  // error numbers (CRT_ENOENT ...; see crt_files.h) and the last NT error.

  // _open with Linux O_* flags (O_RDONLY, O_WRONLY, O_RDWR, O_CREAT,
  // O_EXCL, O_TRUNC, O_APPEND); a new file is READONLY when pmode lacks
  // 0200 (_S_IWRITE). The descriptor shares reading and writing and takes
  // no further part in share checks once open.
  int crt_open(std::string_view path, int oflag, int pmode = 0666);
  // fopen: "r", "w", "a", with "+" and "b" / "t" (no line-end translation).
  FILE* crt_fopen(std::string_view path, const char* mode);
  // _unlink: CRT_ENOENT, CRT_EACCES (READONLY, a directory, open without
  // delete sharing, CDFS).
  int crt_unlink(std::string_view path);
  // _rmdir: CRT_ENOTEMPTY (not empty, not a directory, the drive root),
  // CRT_ENOENT, CRT_EACCES.
  int crt_rmdir(std::string_view path);
  // _mkdir: CRT_EEXIST, CRT_ENOENT.
  int crt_mkdir(std::string_view path);
  // _chmod: _S_IWRITE (0200) in pmode clears READONLY, its absence sets it.
  int crt_chmod(std::string_view path, int pmode);
  // rename: CRT_EACCES when the new name exists or the file is in use,
  // CRT_ENOENT when the old one does not, CRT_EXDEV across drives.
  int crt_rename(std::string_view old_path, std::string_view new_path);

  // ---- For the security layer ----

  // The descriptor of a handle (owned by the handle; -1 when invalid).
  int handle_fd(NtHandle h);
  // The Linux path of a handle's file ("" when invalid); follows renames
  // made through this object.
  std::string handle_linux_path(NtHandle h);
  // The Linux path an NT path resolves to (also when only its last
  // component is missing). Returns an NT error.
  uint32_t linux_path(std::string_view nt_path, std::string* out);
  // GetFileSecurity in working form: read_file_security (file_security.h)
  // of the object an NT path names (a link itself), through the resolution cache, confirmed afterwards to be the
  // object resolved. False with the NT error as the last error.
  bool get_file_security(std::string_view nt_path, uint32_t info, SecurityDescriptor* out);

  // Internals for the implementation files.
  PathResolver& resolver() { return resolver_; }
  // The drive table.
  VolumeTable& volumes() { return volumes_; }
  // What the kernel tells of changes on the drives' file systems, each
  // marked as its first drive opens (change_watch.h).
  ChangeWatch& change_watch() { return watch_; }

 private:
  friend struct FindState;
  struct OpenRequest;
  // Opens what rp names. With a cached rp, *stale tells that the open
  // reached no object or another one than the cache said.
  uint32_t open_existing(const ResolvedPath& rp, const OpenRequest& rq, FileObject** out, bool* stale);
  uint32_t create_new(const ResolvedPath& rp, const OpenRequest& rq, FileObject** out);
  // Opens the symbolic link rp names as a link object (see create_file).
  uint32_t open_link(const ResolvedPath& rp, const OpenRequest& rq, FileObject** out);
  // Registers `fo` (fd opened) in the share table; ERROR_SHARING_VIOLATION
  // on conflict (then fo is untouched and not registered).
  uint32_t register_open(FileObject* fo, uint64_t dev, uint64_t ino);
  void release_object(FileObject* fo);
  uint32_t stat_handle(NtHandle h, struct stat* st);
  uint32_t check_create_name(const Volume& vol, std::string* name) const;
  // Whether the file is open by handles that do not share delete.
  bool open_without_delete_sharing(uint64_t dev, uint64_t ino);
  bool is_open(uint64_t dev, uint64_t ino);
  uint32_t rename_or_link(NtHandle h, const FileRenameInformation& info, bool link);
  // child_fd: the child, when the caller has it open (not O_PATH).
  void inherit(const Volume& vol, const std::string& parent_rel, const std::string& child_rel, bool dir,
               int child_fd = -1);
  uint32_t fill_find_data(FindState& fs, const DirEntry& e, FindData* data);
  NtHandle find_first(std::string_view pattern, FindData* data, bool names_only, FindOrderKey order = nullptr);
  // The listing's entries in the order of their keys (key, index), sorted
  // once per listing and order while recent finds use it.
  std::shared_ptr<const KeyOrder> key_order(const std::shared_ptr<const std::vector<DirEntry>>& listing,
                                            FindOrderKey order);
  struct KeptOrder {
    std::weak_ptr<const std::vector<DirEntry>> listing;
    FindOrderKey order = nullptr;
    std::shared_ptr<const KeyOrder> keys;
  };
  Mutex orders_mu_;
  std::array<KeptOrder, 32> orders_ GUARDED_BY(orders_mu_);
  size_t next_order_ GUARDED_BY(orders_mu_) = 0;
  std::shared_ptr<FindState> find_state(NtHandle h);
  bool find_next_file_state(FindState& fs, FindData* data);
  uint32_t delete_entry(std::string_view path, bool directory);
  // Resolves `path` (a link not followed) through the resolution cache
  // and runs `read` on what it names: read(rp) returns an NT error, and
  // ERROR_FILE_NOT_FOUND when what it read turned out to be another object
  // than rp. When the read finds that the path no longer leads to the
  // object (that, or ERROR_PATH_NOT_FOUND, ERROR_CANT_RESOLVE_FILENAME),
  // the path is resolved again on the disk (three resolutions at most). A
  // missing object is ERROR_FILE_NOT_FOUND.
  template <class Read>
  uint32_t read_by_name(std::string_view path, Read&& read);

  FileSystemLog log_;
  ChangeWatch watch_;
  VolumeTable volumes_;
  DirCacheTable dirs_;
  ResolutionCache resolved_;
  PathResolver resolver_;

  struct KeyHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& k) const {
      return std::hash<uint64_t>()(k.first * 0x9E3779B97F4A7C15ULL ^ k.second);
    }
  };
  Mutex share_mu_;
  std::unordered_map<std::pair<uint64_t, uint64_t>, SharedFile*, KeyHash> shared_ GUARDED_BY(share_mu_);

  // Find handles in shards by number (handles are numbered in turn), so
  // that listings served at once, which look their handle up for every
  // entry, do not wait for each other.
  struct FindShard {
    Mutex mu;
    std::unordered_map<NtHandle, std::shared_ptr<FindState>> finds GUARDED_BY(mu);
  };
  static constexpr size_t kFindShards = 16;
  FindShard& find_shard(NtHandle h) { return find_shards_[h % kFindShards]; }
  FindShard find_shards_[kFindShards];
  std::atomic<uint64_t> next_find_{1};

  NtHandleTable handles_;  // last: closed first at destruction
};

}  // namespace platform

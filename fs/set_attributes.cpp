#include "fs/set_attributes.h"

#include <sys/time.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "fs/fs_env.h"
#include "fs/handles.h"
#include "fs/nfs_status.h"
#include "fs/open_file_cache.h"
#include "fs/security_changes.h"
#include "platform/files/nt_file_system.h"
#include "platform/nt_errors.h"

namespace fs {

namespace {

NfsTime now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return NfsTime{static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec)};
}

// Sets the access time (`access`) or the modification time of the open
// object `h` as `change` says: the client's `value` or now; false when it
// cannot. *set is the time set.
bool set_time(FsEnv& ctx, platform::NtHandle h, TimeChange change, const NfsTime& value, bool access, NfsTime* set) {
  *set = change == TimeChange::client_time ? value : now();
  uint64_t ft = unix_to_filetime(set->seconds, set->useconds);
  return access ? ctx.nt->set_file_time(h, nullptr, &ft, nullptr) : ctx.nt->set_file_time(h, nullptr, nullptr, &ft);
}

// Times and size through the cached open. NFS_OK or the status to answer.
uint32_t change_open_file(FsEnv& ctx, const NfsFileHandle& h, const NewAttributes& a, const FsCall& call) {
  const bool size = a.set_size && !h.is_directory;
  if (a.atime == TimeChange::keep && a.mtime == TimeChange::keep && !size) return NFS_OK;
  int index = acquire_open_file(h, call);
  if (index == ALL_BUSY) return NFS3ERR_JUKEBOX;
  if (index < 0) return NFSERR_ACCES;
  OpenFileEntry& e = ctx.open_files.held(index);
  uint32_t status = NFS_OK;
  NfsTime t;
  if (a.atime != TimeChange::keep) {
    if (set_time(ctx, e.nt_handle, a.atime, a.atime_value, true, &t)) {
      platform::CriticalSectionLock g(ctx.open_files.open_file_lock);
      e.attributes.atime = t;
    } else {
      status = NFSERR_ACCES;
    }
  }
  if (status == NFS_OK && a.mtime != TimeChange::keep) {
    if (set_time(ctx, e.nt_handle, a.mtime, a.mtime_value, false, &t)) {
      platform::CriticalSectionLock g(ctx.open_files.open_file_lock);
      e.attributes.mtime = t;
    } else {
      status = NFSERR_ACCES;
    }
  }
  if (status == NFS_OK && size) {
    uint64_t pos = 0;
    if (!ctx.nt->set_file_pointer(e.nt_handle, static_cast<int64_t>(a.size), 0, &pos) ||
        !ctx.nt->set_end_of_file(e.nt_handle)) {
      uint32_t err = platform::get_last_error();
      status =
          err == platform::ERROR_DISK_FULL || err == platform::ERROR_HANDLE_DISK_FULL ? NFSERR_NOSPC : NFSERR_ACCES;
    } else {
      platform::CriticalSectionLock g(ctx.open_files.open_file_lock);
      e.attributes.size = a.size;
    }
  }
  release_open_file(ctx, index);
  return status;
}

// An open of an object for its metadata only (times and, with
// SECURITY_CHANGE_ACCESS, its security): no data access, so it takes no
// share of the file and needs no READONLY juggling. Closed on every way out.
class MetadataOpen {
 public:
  MetadataOpen(FsEnv& ctx, const char* path, uint32_t access)
      : ctx_(ctx),
        h_(ctx.nt->create_file(path, access, platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                               platform::OPEN_EXISTING, platform::FILE_FLAG_BACKUP_SEMANTICS)) {}
  ~MetadataOpen() {
    if (h_ != platform::INVALID_HANDLE_VALUE) ctx_.nt->close_handle(h_);
  }
  MetadataOpen(const MetadataOpen&) = delete;
  MetadataOpen& operator=(const MetadataOpen&) = delete;
  bool ok() const { return h_ != platform::INVALID_HANDLE_VALUE; }
  platform::NtHandle handle() const { return h_; }

 private:
  FsEnv& ctx_;
  platform::NtHandle h_;
};

// The times of a file that has no cached open, through a metadata open of
// its own (a data open would only be closed again at once). NFS_OK or
// NFSERR_ACCES (a time cannot be set; those set so far stay).
uint32_t change_times(FsEnv& ctx, const MetadataOpen& m, const NewAttributes& a) {
  NfsTime t;
  if (a.atime != TimeChange::keep && !set_time(ctx, m.handle(), a.atime, a.atime_value, true, &t)) return NFSERR_ACCES;
  if (a.mtime != TimeChange::keep && !set_time(ctx, m.handle(), a.mtime, a.mtime_value, false, &t)) return NFSERR_ACCES;
  return NFS_OK;
}

// The owner, group and mode bits into the descriptor: identity enters the
// security gate for it, and takes its own lock inside. No lock of the core
// is held across it (the analysis refuses a caller that holds one).
bool change_security(FsEnv& ctx, const char* path, const NewAttributes& a, uint32_t mode, uint32_t caller_uid,
                     platform::NtHandle opened, SecurityMode* written)
    EXCLUDES(ctx.open_files.open_file_lock, ctx.open_files.alias_lock, ctx.sync.dir_scan_lock, ctx.sync.map_lock) {
  return ctx.security_changes->write_security(path, a.uid, a.gid, mode, caller_uid, opened, written);
}

}  // namespace

uint32_t nfs_setattr(NfsFileHandle* h, const NewAttributes& a, ObjectAttributes* out, uint32_t caller_uid,
                     const FsCall& call) {
  FsEnv& ctx = call.env;
  if (h->read_only) return NFSERR_ROFS;
  const bool ntfs = ctx.volume_flags.kind(h->drive).security_descriptors();
  const bool mode_set = a.mode != NOT_SET;
  const bool writable = mode_set && (a.mode & 0222);
  const bool security = ntfs && (mode_set || a.uid != NOT_SET || a.gid != NOT_SET);
  const bool times = a.atime != TimeChange::keep || a.mtime != TimeChange::keep;
  const bool size = a.set_size && !h->is_directory;

  char path[PATH_BUFFER_SIZE];
  path[0] = 0;
  // Whether this call has seen the object at `path` (else, with no
  // attributes to answer, one look tells whether it is gone).
  bool seen = false;
  std::optional<MetadataOpen> meta;
  // What the descriptor says after the change, for the reply (known: the
  // change read it and stored what it made of it).
  SecurityMode written{0, UNKNOWN_ID, UNKNOWN_ID};
  bool known = false;
  uint32_t status = NFS_OK;
  if (size || (times && has_cached_open(*h, call))) {
    // The size needs the data open; a cached open also keeps its
    // attributes current through the change.
    status = change_open_file(ctx, *h, a, call);
  } else if (times) {
    const char* p = handle_path(*h, call);
    if (p) {
      memcpy(path, p, strlen(p) + 1);
      meta.emplace(ctx, path, platform::FILE_WRITE_ATTRIBUTES | (security ? SECURITY_CHANGE_ACCESS : 0));
    }
    if (meta && meta->ok()) {
      seen = true;
      status = change_times(ctx, *meta, a);
    } else {
      meta.reset();
      // Perhaps renamed: the cached open also tries the file's newer handle.
      status = change_open_file(ctx, *h, a, call);
    }
  }
  close_open_file(*h, call);
  if (status != NFS_OK) return status;

  if (!path[0]) {
    const char* p = handle_path(*h, call);
    if (!p) return NFSERR_STALE;
    memcpy(path, p, strlen(p) + 1);
  }
  if (security && !meta) {
    // One open for the READONLY look and the security change.
    meta.emplace(ctx, path, SECURITY_CHANGE_ACCESS);
    if (meta->ok())
      seen = true;
    else
      meta.reset();
  }
  if (ntfs) {
    if (writable) {
      uint32_t attrs = meta ? ctx.nt->get_file_attributes_by_handle(meta->handle()) : ctx.nt->get_file_attributes(path);
      if (attrs != platform::INVALID_FILE_ATTRIBUTES) {
        seen = true;
        if (attrs & platform::FILE_ATTRIBUTE_READONLY) {
          uint32_t kept = attrs & platform::STORED_ATTRIBUTE_MASK & ~platform::FILE_ATTRIBUTE_READONLY;
          ctx.nt->set_file_attributes(path, kept ? kept : platform::FILE_ATTRIBUTE_NORMAL);
        }
      }
    }
    if (security)
      known = change_security(ctx, path, a, mode_set ? a.mode & 0777 : NOT_SET, caller_uid,
                              meta ? meta->handle() : platform::INVALID_HANDLE_VALUE, out ? &written : nullptr);
  } else if (mode_set) {
    uint32_t attrs = ctx.nt->get_file_attributes(path);
    if (attrs != platform::INVALID_FILE_ATTRIBUTES) seen = true;
    if (attrs != platform::INVALID_FILE_ATTRIBUTES && !(attrs & platform::FILE_ATTRIBUTE_DIRECTORY)) {
      uint32_t kept = attrs & platform::STORED_ATTRIBUTE_MASK & ~platform::FILE_ATTRIBUTE_READONLY;
      uint32_t want = writable ? kept : kept | platform::FILE_ATTRIBUTE_READONLY;
      if (want != (attrs & platform::STORED_ATTRIBUTE_MASK))
        ctx.nt->set_file_attributes(path, want ? want : platform::FILE_ATTRIBUTE_NORMAL);
    }
  }
  meta.reset();
  if (!out) {
    if (!seen && ctx.nt->get_file_attributes(path) == platform::INVALID_FILE_ATTRIBUTES) return NFSERR_STALE;
    return NFS_OK;
  }
  FileAttributes fa;
  if (get_attributes(ctx, path, &fa) != 0) return NFSERR_STALE;
  *out = describe_attributes(fa, h, path, call, known ? &written : nullptr);
  return NFS_OK;
}

}  // namespace fs

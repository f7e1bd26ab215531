#include "fs/set_attributes.h"

#include <sys/time.h>

#include <cstring>
#include <mutex>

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

// Times and size through the cached open. NFS_OK or the status to answer.
uint32_t change_open_file(FsEnv& ctx, const NfsFileHandle& h, const NewAttributes& a, rpc::RpcRequest* req) {
  const bool size = a.set_size && !h.is_directory;
  if (a.atime == TimeChange::keep && a.mtime == TimeChange::keep && !size) return NFS_OK;
  int index = acquire_open_file(h, req);
  if (index == ALL_BUSY) return NFS3ERR_JUKEBOX;
  if (index < 0) return NFSERR_ACCES;
  OpenFileEntry& e = ctx.open_files.entries[index];
  uint32_t status = NFS_OK;
  if (a.atime != TimeChange::keep) {
    NfsTime t = a.atime == TimeChange::client_time ? a.atime_value : now();
    uint64_t ft = unix_to_filetime(t.seconds, t.useconds);
    if (ctx.nt->set_file_time(e.nt_handle, nullptr, &ft, nullptr)) {
      platform::CriticalSectionLock g(ctx.sync.open_file_lock);
      e.attributes.atime = t;
    } else {
      status = NFSERR_ACCES;
    }
  }
  if (status == NFS_OK && a.mtime != TimeChange::keep) {
    NfsTime t = a.mtime == TimeChange::client_time ? a.mtime_value : now();
    uint64_t ft = unix_to_filetime(t.seconds, t.useconds);
    if (ctx.nt->set_file_time(e.nt_handle, nullptr, nullptr, &ft)) {
      platform::CriticalSectionLock g(ctx.sync.open_file_lock);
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
      platform::CriticalSectionLock g(ctx.sync.open_file_lock);
      e.attributes.size = a.size;
    }
  }
  release_open_file(ctx, index);
  return status;
}

}  // namespace

uint32_t nfs_setattr(NfsFileHandle* h, const NewAttributes& a, ObjectAttributes* out, uint32_t caller_uid,
                     rpc::RpcRequest* req) {
  FsEnv& ctx = env(req);
  if (h->read_only) return NFSERR_ROFS;
  uint32_t status = change_open_file(ctx, *h, a, req);
  close_open_file(*h, req);
  if (status != NFS_OK) return status;

  const char* p = handle_path(*h, req);
  if (!p) return NFSERR_STALE;
  char path[PATH_BUFFER_SIZE];
  memcpy(path, p, strlen(p) + 1);
  const bool mode_set = a.mode != NOT_SET;
  const bool writable = mode_set && (a.mode & 0222);
  if (ctx.volume_flags.of(h->drive) & VOL_NTFS) {
    if (writable) {
      uint32_t attrs = ctx.nt->get_file_attributes(path);
      if (attrs != platform::INVALID_FILE_ATTRIBUTES && (attrs & platform::FILE_ATTRIBUTE_READONLY)) {
        uint32_t kept = attrs & platform::STORED_ATTRIBUTE_MASK & ~platform::FILE_ATTRIBUTE_READONLY;
        ctx.nt->set_file_attributes(path, kept ? kept : platform::FILE_ATTRIBUTE_NORMAL);
      }
    }
    if (mode_set || a.uid != NOT_SET || a.gid != NOT_SET)
      ctx.security_changes->write_security(path, a.uid, a.gid, mode_set ? a.mode & 0777 : NOT_SET, caller_uid);
  } else if (mode_set) {
    uint32_t attrs = ctx.nt->get_file_attributes(path);
    if (attrs != platform::INVALID_FILE_ATTRIBUTES && !(attrs & platform::FILE_ATTRIBUTE_DIRECTORY)) {
      uint32_t kept = attrs & platform::STORED_ATTRIBUTE_MASK & ~platform::FILE_ATTRIBUTE_READONLY;
      uint32_t want = writable ? kept : kept | platform::FILE_ATTRIBUTE_READONLY;
      if (want != (attrs & platform::STORED_ATTRIBUTE_MASK))
        ctx.nt->set_file_attributes(path, want ? want : platform::FILE_ATTRIBUTE_NORMAL);
    }
  }
  FileAttributes fa;
  if (get_attributes(ctx, path, &fa) != 0) return NFSERR_STALE;
  *out = describe_attributes(fa, h, path, req);
  return NFS_OK;
}

}  // namespace fs

#include "fs/read_write.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "fs/attributes.h"
#include "fs/error_status.h"
#include "fs/fs_env.h"
#include "fs/nfs_status.h"
#include "fs/open_file_cache.h"
#include "platform/files/nt_file_system.h"
#include "platform/nt_errors.h"

namespace fs {

namespace {

// The attributes kept with the cached open `index`, which the caller holds
// busy: taken under open_file_lock, as the other calls on the file change
// them there.
ObjectAttributes cached_attributes(FsEnv& ctx, int index, const FsCall& call) {
  OpenFileEntry& e = ctx.open_files.held(index);
  NfsFileHandle h = e.handle;
  FileAttributes attributes;
  SecurityMode security;
  {
    platform::CriticalSectionLock g(ctx.open_files.open_file_lock);
    attributes = e.attributes;
    security = e.security;
  }
  const SecurityMode* known = ctx.volume_flags.kind(h.drive).security_descriptors() ? &security : nullptr;
  return describe_attributes(attributes, &h, e.path, call, known);
}

uint32_t acquire_status(int index) { return index == ALL_BUSY ? NFS3ERR_JUKEBOX : NFSERR_STALE; }

// Reads up to `limit` bytes at `offset` through the file's cached open.
uint32_t read_limited(const NfsFileHandle& h, uint64_t offset, uint32_t limit, uint8_t* data_out, ReadResult* out,
                      const FsCall& call) {
  FsEnv& ctx = call.env;
  int index = acquire_open_file(h, call);
  if (index < 0) return acquire_status(index);
  OpenFileEntry& e = ctx.open_files.held(index);
  // A client that holds locks on the file reads through the handle that
  // holds them, so that its own locks never refuse it.
  platform::NtHandle own = own_lock_handle(ctx, h, call.cred.address);
  uint32_t n = 0;
  bool ok = ctx.nt->read_file(own != platform::INVALID_HANDLE_VALUE ? own : e.nt_handle, data_out, limit, &n, &offset);
  uint32_t error = ok ? 0 : platform::get_last_error();
  if (own != platform::INVALID_HANDLE_VALUE) ctx.nt->close_handle(own);
  if (!ok && error != platform::ERROR_HANDLE_EOF) {
    release_open_file(ctx, index);
    return NFSERR_ACCES;
  }
  if (!ok) n = 0;  // at or past the end of the file
  out->count = n;
  out->eof = n != limit;
  // Taken while the entry is still ours: once released it may hold
  // another file.
  out->attributes = cached_attributes(ctx, index, call);
  release_open_file(ctx, index);
  return NFS_OK;
}

}  // namespace

uint32_t nfs_read(const NfsFileHandle& h, uint64_t offset, uint32_t count, uint8_t* data_out, size_t data_room,
                  ReadResult* out, int version, const FsCall& call) {
  if (h.is_directory) return version == 3 ? NFSERR_INVAL : NFSERR_ISDIR;
  // Nothing is read past the transfer size or the room the caller has:
  // a larger count gets a shorter read, which the client continues.
  uint32_t limit = std::min<uint64_t>(
      {count, call.transfer_size ? call.transfer_size : call.env.settings.transfer_size, data_room & ~size_t{3}});
  return read_limited(h, offset, limit, data_out, out, call);
}

uint32_t nfs_read_link(const NfsFileHandle& h, uint32_t longest, uint8_t* data_out, size_t data_room, ReadResult* out,
                       int version, const FsCall& call) {
  if (h.is_directory) return version == 3 ? NFSERR_INVAL : NFSERR_ISDIR;
  // One byte more than the longest text tells a text too long to send.
  uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{longest} + 1, data_room));
  uint32_t status = read_limited(h, 0, limit, data_out, out, call);
  if (status == NFS_OK && out->count > longest) return NFSERR_NAMETOOLONG;
  return status;
}

uint32_t write_error_status(uint32_t nt_error) {
  using namespace platform;
  // A bad offset or count is the caller's; a write that could not complete
  // found no room; anything unknown is an I/O error.
  return nfs_status_of(nt_error, {{{ERROR_TOO_MANY_OPEN_FILES, NFSERR_IO},
                                   {ERROR_SEEK, NFSERR_INVAL},
                                   {ERROR_SEEK_ON_DEVICE, NFSERR_INVAL},
                                   {ERROR_INVALID_PARAMETER, NFSERR_INVAL},
                                   {ERROR_NEGATIVE_SEEK, NFSERR_INVAL},
                                   {ERROR_CAN_NOT_COMPLETE, NFSERR_NOSPC}},
                                  NFSERR_IO});
}

uint32_t nfs_write(const NfsFileHandle& h, uint64_t offset, uint32_t count, const uint8_t* data,
                   ObjectAttributes* attr_out, bool stable, const FsCall& call, FileAttributes* before_out) {
  FsEnv& ctx = call.env;
  if (h.read_only) return NFSERR_ROFS;
  if (h.is_directory) return NFSERR_ISDIR;
  int index = acquire_open_file(h, call);
  if (index < 0) return acquire_status(index);
  OpenFileEntry& e = ctx.open_files.held(index);
  if (before_out) {
    platform::CriticalSectionLock g(ctx.open_files.open_file_lock);
    *before_out = e.attributes;
  }
  uint32_t status = NFS_OK;
  if (count != 0) {
    const bool stamp = ctx.settings.update_access_time != 0;
    uint64_t now = 0;
    if (stamp) {
      struct timespec ts {};
      timespec_get(&ts, TIME_UTC);
      now = platform::timespec_to_filetime(ts);
    }
    uint32_t written = 0;
    // A lock holder writes through the handle that holds its locks.
    platform::NtHandle own = own_lock_handle(ctx, h, call.cred.address);
    platform::NtHandle io = own != platform::INVALID_HANDLE_VALUE ? own : e.nt_handle;
    bool wrote = false;
    uint32_t write_error = 0;
    if (!(e.flags & OFE_WRITABLE) && ctx.volume_flags.kind(h.drive).read_only()) {
      status = NFSERR_ROFS;  // a CD: the open could only be read-only
    } else {
      wrote = ctx.nt->write_file(io, data, count, &written, &offset);
      if (!wrote) write_error = platform::get_last_error();
    }
    if (own != platform::INVALID_HANDLE_VALUE) ctx.nt->close_handle(own);
    if (status != NFS_OK) {
    } else if (!wrote) {
      status = write_error_status(write_error);
    } else if (written != count) {
      status = NFSERR_IO;
    } else if (stamp) {
      // The creation time is what the server reports as the change time,
      // so the stamp outlives the cached open.
      {
        platform::CriticalSectionLock g(ctx.open_files.open_file_lock);
        e.attributes.mtime = filetime_to_unix(now);
        e.attributes.ctime = e.attributes.mtime;
      }
      ctx.nt->set_file_time(e.nt_handle, &now, nullptr, nullptr);
    }
    // Also after a failure: a partly extended file reports its true size.
    uint64_t size;
    if (ctx.nt->get_file_size(e.nt_handle, &size)) {
      platform::CriticalSectionLock g(ctx.open_files.open_file_lock);
      e.attributes.size = size;
    }
    // A write the client asked to be stable is on disk before the reply.
    if (status == NFS_OK && stable && !ctx.nt->flush_file_buffers(e.nt_handle)) status = NFSERR_IO;
  }
  if (status == NFS_OK && attr_out) *attr_out = cached_attributes(ctx, index, call);
  release_open_file(ctx, index);
  return status;
}

}  // namespace fs

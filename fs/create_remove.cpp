#include "fs/create_remove.h"

#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <string>

#include "fs/error_status.h"
#include "fs/fs_env.h"
#include "fs/handles.h"
#include "fs/lookup.h"
#include "fs/nfs_status.h"
#include "fs/open_file_cache.h"
#include "fs/tree_names.h"
#include "platform/files/crt_files.h"
#include "platform/files/nt_file_system.h"
#include "platform/nt_errors.h"
#include "platform/security/access_rights.h"
#include "platform/system_calls.h"

namespace fs {

namespace {

// CREATE's rules for the last error after a failed CreateFile: a handle
// that is no (longer a) file refuses; anything else unknown refuses too.
uint32_t create_status(uint32_t e) {
  return nfs_status_of(
      e,
      {{{platform::ERROR_INVALID_HANDLE, NFSERR_ACCES}, {platform::ERROR_FILE_INVALID, NFSERR_ACCES}}, NFSERR_ACCES});
}

// MKDIR's, after a failed CreateDirectory: a lock in the way, or anything
// unknown, means the directory went.
uint32_t mkdir_status(uint32_t e) {
  return nfs_status_of(e, {{{platform::ERROR_LOCK_VIOLATION, NFSERR_STALE}}, NFSERR_STALE});
}

// A failed deletion's status from what really went wrong: the C run-time's
// error number, refined by the NT error behind it.
uint32_t remove_status(int crt, uint32_t nt_error) {
  if (crt == platform::CRT_ENOENT) return NFSERR_NOENT;
  if (crt == platform::CRT_ENOTEMPTY) return NFSERR_NOTEMPTY;
  // A read-only drive and a failing device say what went wrong; else the
  // run-time's number does.
  uint32_t s = nfs_status_of(nt_error, {{{platform::ERROR_TOO_MANY_OPEN_FILES, NFSERR_IO}}, NFS_OK});
  if (s == NFSERR_ROFS || s == NFSERR_IO) return s;
  if (crt == platform::CRT_EACCES) return NFSERR_ACCES;
  return NFSERR_IO;
}

// The verifier as a FILETIME: its first four bytes (little-endian) are the
// high word, its last four the low word.
uint64_t verifier_time(const uint8_t* v) {
  auto le = [](const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  };
  return uint64_t{le(v)} << 32 | le(v + 4);
}

// A copy of the name new_name or existing_name returned (their results
// live in the request's work areas).
bool copy_name(const char* from, char* to, size_t room) {
  size_t n = strlen(from);
  if (n >= room) return false;
  memcpy(to, from, n + 1);
  return true;
}

// RMDIR's look at a directory that would not go: the name of its mapping
// index when that is all it holds; else the status to answer.
uint32_t only_index_left(FsEnv& ctx, const char* path, char* index_name, size_t room) {
  char pattern[PATH_BUFFER_SIZE + 4];
  if (!join_path(path, "*", pattern, sizeof pattern)) return NFSERR_NAMETOOLONG;
  platform::FindData fd;
  platform::NtHandle f = ctx.nt->find_first_file(pattern, &fd);
  if (f == platform::INVALID_HANDLE_VALUE)
    return platform::get_last_error() == platform::ERROR_PATH_NOT_FOUND ? NFSERR_NOENT : NFSERR_IO;
  uint32_t status = NFSERR_NOTEMPTY;
  bool found = false, more = false;
  do {
    if (!strcmp(fd.file_name, ".") || !strcmp(fd.file_name, "..")) continue;
    if (found || strcasecmp(fd.file_name, "ZRMAPTBL.IDX") != 0) {
      more = true;
      break;
    }
    found = copy_name(fd.file_name, index_name, room);
  } while (ctx.nt->find_next_file(f, &fd));
  ctx.nt->find_close(f);
  if (!found && !more)
    status = NFSERR_ACCES;  // empty, and still it stays
  else if (found && !more)
    status = NFS_OK;
  return status;
}

}  // namespace

bool join_path(const char* dir_path, const char* name, char* out, size_t room) {
  size_t d = strlen(dir_path), n = strlen(name);
  bool sep = d == 0 || dir_path[d - 1] != '\\';
  if (d + sep + n + 1 > room) return false;
  memcpy(out, dir_path, d + 1);
  if (sep) out[d++] = '\\';
  memcpy(out + d, name, n + 1);
  return true;
}

int delete_path(FsEnv& ctx, const char* nt_path, bool is_directory) {
  // No temporary grant: the platform never refuses the server's own
  // deletion by a descriptor (security_changes.h).
  return is_directory ? ctx.nt->crt_rmdir(nt_path) : ctx.nt->crt_unlink(nt_path);
}

void drop_file_locks(FsEnv& ctx, const NfsFileHandle& h) {
  // Every client's holder of the file goes, with the NT handle that held
  // its locks (so that the file can be removed, renamed or linked over).
  // The lock table takes its own lock, outside which open_file_lock nests.
  ctx.open_files.lock_holders->free_file_locks(h);
}

uint32_t nfs_create(const NfsFileHandle& dir, const char* name, NfsFileHandle* out, uint32_t mode,
                    const uint8_t* verifier, const FsCall& call, bool* existed_out) {
  FsEnv& ctx = call.env;
  if (dir.read_only) return NFSERR_ROFS;
  if (!dir.is_directory) return NFSERR_NOTDIR;
  if (mode == CREATE_EXCLUSIVE && !verifier) return NFSERR_INVAL;
  bool map_hit = false, added = false;
  uint32_t status = NFS_OK;
  const char* mapped = new_name(dir, name, &map_hit, &added, &status, call);
  if (!mapped) return status;
  char nt_name[256];
  if (!copy_name(mapped, nt_name, sizeof nt_name)) {
    if (added) undo_new_name(call);
    return NFSERR_NAMETOOLONG;
  }
  auto fail = [&](uint32_t s) {
    if (added) undo_new_name(call);
    return s;
  };
  const NfsFileHandle* h = child_handle(dir, nt_name, call);
  if (!h) return fail(NFSERR_NAMETOOLONG);
  *out = *h;
  close_open_file(*out, call);

  const char* dir_path = handle_path(dir, call);
  char path[PATH_BUFFER_SIZE];
  if (!dir_path) return fail(NFSERR_STALE);
  if (!join_path(dir_path, nt_name, path, sizeof path)) return fail(NFSERR_NAMETOOLONG);
  uint32_t disposition = mode == CREATE_GUARDED ? platform::CREATE_NEW : platform::OPEN_ALWAYS;
  platform::NtHandle f = ctx.nt->create_file(path, platform::GENERIC_READ | platform::GENERIC_WRITE,
                                             platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, disposition,
                                             platform::FILE_FLAG_BACKUP_SEMANTICS | platform::FILE_ATTRIBUTE_NORMAL);
  if (f == platform::INVALID_HANDLE_VALUE) {
    uint32_t e = platform::get_last_error();
    // A directory of that name cannot be opened for writing: it exists.
    if (e == platform::ERROR_ACCESS_DENIED) {
      uint32_t attrs = ctx.nt->get_file_attributes(path);
      if (attrs != platform::INVALID_FILE_ATTRIBUTES && (attrs & platform::FILE_ATTRIBUTE_DIRECTORY))
        return fail(NFSERR_EXIST);
    }
    return fail(create_status(e));
  }
  const bool existed = platform::get_last_error() == platform::ERROR_ALREADY_EXISTS;
  platform::ByHandleFileInformation info;
  if (existed) {
    if (!ctx.nt->get_file_information_by_handle(f, &info)) {
      ctx.nt->close_handle(f);
      return fail(NFSERR_ACCES);
    }
    // An existing directory is no file to create.
    if (info.file_attributes & platform::FILE_ATTRIBUTE_DIRECTORY) {
      ctx.nt->close_handle(f);
      return fail(NFSERR_EXIST);
    }
  }
  if (mode == CREATE_EXCLUSIVE) {
    uint64_t stamp = verifier_time(verifier);
    if (!existed) {
      ctx.nt->set_file_time(f, nullptr, nullptr, &stamp);
    } else if (info.last_write_time != stamp) {
      // Another CREATE made this file: only the same one sent again succeeds.
      ctx.nt->close_handle(f);
      return fail(NFSERR_EXIST);
    }
  }
  // A long name has its short name now; an 8.3 name's handle stays as made.
  if (!has_83_shape(nt_name)) {
    h = child_handle(dir, nt_name, call);
    if (!h) {
      ctx.nt->close_handle(f);
      return fail(NFSERR_NAMETOOLONG);
    }
    *out = *h;
  }
  drop_rename_alias(ctx, *out);
  ctx.nt->close_handle(f);
  if (existed_out) *existed_out = existed;
  return NFS_OK;
}

uint32_t nfs_mkdir(const NfsFileHandle& dir, const char* name, NfsFileHandle* out, ObjectAttributes* attr_out,
                   const FsCall& call) {
  FsEnv& ctx = call.env;
  if (dir.read_only) return NFSERR_ROFS;
  if (!dir.is_directory) return NFSERR_NOTDIR;
  bool map_hit = false, added = false;
  uint32_t status = NFS_OK;
  const char* mapped = new_name(dir, name, &map_hit, &added, &status, call);
  if (!mapped) return status;
  char nt_name[256];
  auto fail = [&](uint32_t s) {
    if (added) undo_new_name(call);
    return s;
  };
  if (!copy_name(mapped, nt_name, sizeof nt_name)) return fail(NFSERR_NAMETOOLONG);
  const char* p = handle_path(dir, call);
  if (!p) return fail(NFSERR_STALE);
  char dir_path[PATH_BUFFER_SIZE], path[PATH_BUFFER_SIZE];
  if (!copy_name(p, dir_path, sizeof dir_path) || !join_path(dir_path, nt_name, path, sizeof path))
    return fail(NFSERR_NAMETOOLONG);
  // The new directory inherits from its parent; no temporary grant is
  // needed for the server to add it (security_changes.h).
  if (!ctx.nt->create_directory(path)) return fail(mkdir_status(platform::get_last_error()));
  FileAttributes a;
  if (get_attributes(ctx, path, &a) != 0) return NFSERR_ACCES;
  const NfsFileHandle* h = child_handle(dir, nt_name, call);
  if (!h) return NFSERR_NAMETOOLONG;
  *out = *h;
  *attr_out = describe_attributes(a, out, path, call);
  return NFS_OK;
}

bool sticky_directory(const NfsFileHandle& dir, const FsCall& call) {
  const char* path = handle_path(dir, call);
  std::string linux_path;
  struct stat st {};
  return path && call.env.nt->linux_path(path, &linux_path) == 0 && platform::os::lstat(linux_path.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
}

uint32_t nfs_remove(const NfsFileHandle& dir, const char* name, bool is_rmdir, const FsCall& call) {
  FsEnv& ctx = call.env;
  if (!dir.is_directory) return NFSERR_NOTDIR;
  if (dir.read_only) return NFSERR_ROFS;
  bool map_hit = false;
  const char* found = existing_name(dir, name, &map_hit, call);
  if (!found) return NFSERR_NOENT;
  char nt_name[256];
  if (!copy_name(found, nt_name, sizeof nt_name)) return NFSERR_NAMETOOLONG;
  if (!strcmp(nt_name, ".") || !strcmp(nt_name, "..")) return is_rmdir ? NFSERR_INVAL : NFSERR_ACCES;
  const char* p = handle_path(dir, call);
  if (!p) return NFSERR_STALE;
  char path[PATH_BUFFER_SIZE];
  if (!join_path(p, nt_name, path, sizeof path)) return NFSERR_NAMETOOLONG;
  const NfsFileHandle* h = child_handle(dir, nt_name, call);
  if (!h) return NFSERR_NAMETOOLONG;
  NfsFileHandle child = *h;

  // What the name is, and whether it is READONLY (0: not known yet).
  uint32_t attrs = 0;
  auto look = [&]() -> uint32_t {
    attrs = ctx.nt->get_file_attributes(path);
    if (attrs == platform::INVALID_FILE_ATTRIBUTES) {
      uint32_t e = platform::get_last_error();
      return e == platform::ERROR_FILE_NOT_FOUND || e == platform::ERROR_PATH_NOT_FOUND ? NFSERR_NOENT : NFSERR_IO;
    }
    const bool is_dir = attrs & platform::FILE_ATTRIBUTE_DIRECTORY;
    if (is_rmdir && !is_dir) return NFSERR_NOTDIR;
    if (!is_rmdir && is_dir) return NFSERR_ISDIR;
    return NFS_OK;
  };

  int r;
  if (!is_rmdir) {
    // The file is removed first and looked at only when that fails (a
    // directory, a READONLY file, nothing at all): most removes succeed.
    // Its cached opens and locks go before (a directory has neither).
    close_open_file(child, call);
    close_open_files_at(ctx, path);
    drop_file_locks(ctx, child);
    r = delete_path(ctx, path, false);
    if (r != 0) {
      const int crt = platform::crt_errno();
      const uint32_t nt_error = platform::get_last_error();
      if (uint32_t s = look(); s != NFS_OK) return s;
      if (!(attrs & platform::FILE_ATTRIBUTE_READONLY)) return remove_status(crt, nt_error);
      // READONLY is lifted for the remove; the file stays, so does it.
      ctx.nt->crt_chmod(path, platform::CRT_S_IREAD | platform::CRT_S_IWRITE);
      if (delete_path(ctx, path, false) != 0) {
        uint32_t s = remove_status(platform::crt_errno(), platform::get_last_error());
        ctx.nt->crt_chmod(path, platform::CRT_S_IREAD);
        return s;
      }
    }
  } else {
    if (uint32_t s = look(); s != NFS_OK) return s;
    child.is_directory = 1;
    // Twice at most: a directory that holds only its mapping index loses
    // the index and is tried again.
    uint32_t status = NFS_OK;
    for (int attempt = 0;; ++attempt) {
      // The scans of the directory close first; the deletion itself runs
      // without dir_scan_lock (it may wait on the disk, and listings of
      // every directory wait for that lock), and a scan begun meanwhile is
      // closed once the directory has gone. Only when an open in the way
      // refused the deletion is it tried again with the lock held across
      // both, so that no scan can begin in between.
      {
        platform::CriticalSectionLock g(ctx.sync.dir_scan_lock);
        close_dir_scans(ctx, child);
      }
      r = delete_path(ctx, path, true);
      if (r != 0 && platform::get_last_error() == platform::ERROR_SHARING_VIOLATION) {
        platform::CriticalSectionLock g(ctx.sync.dir_scan_lock);
        close_dir_scans(ctx, child);
        r = delete_path(ctx, path, true);
      } else if (r == 0) {
        platform::CriticalSectionLock g(ctx.sync.dir_scan_lock);
        close_dir_scans(ctx, child);
      }
      if (r == 0) break;
      int crt = platform::crt_errno();
      uint32_t nt_error = platform::get_last_error();
      if (crt != platform::CRT_ENOTEMPTY || attempt > 0) return remove_status(crt, nt_error);
      close_name_index(call);
      char index_name[256], index_path[PATH_BUFFER_SIZE];
      status = only_index_left(ctx, path, index_name, sizeof index_name);
      if (status != NFS_OK) return status;
      if (!join_path(path, index_name, index_path, sizeof index_path)) return NFSERR_NAMETOOLONG;
      if (delete_path(ctx, index_path, false) != 0)
        return remove_status(platform::crt_errno(), platform::get_last_error());
    }
  }
  if (map_hit) free_found_name(call);
  return NFS_OK;
}

bool mark_symlink(const NfsFileHandle& h, const FsCall& call) {
  FsEnv& ctx = call.env;
  close_open_file(h, call);
  const char* path = handle_path(h, call);
  return path && ctx.nt->set_file_attributes(path, platform::FILE_ATTRIBUTE_SYSTEM);
}

}  // namespace fs

#include "fs/rename_link.h"

#include <strings.h>

#include <cstring>
#include <mutex>

#include "fs/attributes.h"
#include "fs/create_remove.h"
#include "fs/fs_env.h"
#include "fs/handles.h"
#include "fs/nfs_status.h"
#include "fs/open_file_cache.h"
#include "fs/tree_names.h"
#include "platform/files/crt_files.h"
#include "platform/files/nt_file_system.h"
#include "platform/nt_errors.h"
#include "platform/security/access_rights.h"

namespace fs {

namespace {

// The rename or link itself, replacing an existing target file in one
// step. No temporary grant is needed: the platform never refuses the
// server's own changes by a descriptor (security_changes.h).
int rename_or_link(FsEnv& ctx, const char* source, const char* target, bool link) {
  uint32_t access = link ? platform::DELETE | platform::GENERIC_WRITE : platform::DELETE;
  platform::NtHandle h = ctx.nt->create_file(
      source, access, platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING,
      platform::FILE_FLAG_SEQUENTIAL_SCAN | platform::FILE_FLAG_BACKUP_SEMANTICS | platform::FILE_ATTRIBUTE_NORMAL);
  if (h == platform::INVALID_HANDLE_VALUE && link) {
    // A READONLY file opens for DELETE alone; that is all a link needs.
    h = ctx.nt->create_file(source, platform::DELETE, platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                            platform::OPEN_EXISTING,
                            platform::FILE_FLAG_BACKUP_SEMANTICS | platform::FILE_ATTRIBUTE_NORMAL);
  }
  if (h == platform::INVALID_HANDLE_VALUE) {
    platform::set_last_error(2);
    return -1;
  }
  platform::FileRenameInformation info;
  info.replace_if_exists = true;
  info.file_name = target;
  info.file_name_length = static_cast<uint32_t>(strlen(target));
  uint32_t status = link ? ctx.nt->set_link_information(h, info) : ctx.nt->set_rename_information(h, info);
  ctx.nt->close_handle(h);
  if (status == 0) return 0;
  platform::set_last_error(13);
  return -1;
}

struct Target {
  char name[256];
  char path[PATH_BUFFER_SIZE];
  NfsFileHandle handle;
  bool added = false;
  bool readonly_cleared = false;
};

// Finds the name the target gets (a mapping added when it needs one), its
// handle and its NT path, and closes what the server holds open of an
// existing target. NFS_OK, or the status to answer (nothing left behind).
uint32_t prepare_target(const NfsFileHandle& dir, const char* client_name, Target* t, const FsCall& call) {
  bool map_hit = false;
  uint32_t status = NFS_OK;
  const char* mapped = new_name(dir, client_name, &map_hit, &t->added, &status, call);
  if (!mapped) return status;
  auto fail = [&](uint32_t s) {
    if (t->added) undo_new_name(call);
    t->added = false;
    return s;
  };
  size_t n = strlen(mapped);
  if (n >= sizeof t->name) return fail(NFSERR_NAMETOOLONG);
  memcpy(t->name, mapped, n + 1);
  const NfsFileHandle* h = child_handle(dir, t->name, call);
  if (!h) return fail(NFSERR_NAMETOOLONG);
  t->handle = *h;
  close_open_file(t->handle, call);
  const char* dir_path = handle_path(dir, call);
  if (!dir_path) return fail(NFSERR_STALE);
  if (!join_path(dir_path, t->name, t->path, sizeof t->path)) return fail(NFSERR_NAMETOOLONG);
  close_open_files_at(call.env, t->path);
  return NFS_OK;
}

// The target is about to be replaced: READONLY is lifted (put back should
// the change fail) and the lock table lets go of it.
void clear_target(FsEnv& ctx, Target* t) {
  uint32_t attrs = ctx.nt->get_file_attributes(t->path);
  if (attrs == platform::INVALID_FILE_ATTRIBUTES || (attrs & platform::FILE_ATTRIBUTE_DIRECTORY)) return;
  if (attrs & platform::FILE_ATTRIBUTE_READONLY) {
    t->readonly_cleared = ctx.nt->crt_chmod(t->path, platform::CRT_S_IREAD | platform::CRT_S_IWRITE) == 0;
  }
  drop_file_locks(ctx, t->handle);
}

uint32_t failed(FsEnv& ctx, Target* t, const FsCall& call) {
  uint32_t status = platform::get_last_error() == 13 ? NFSERR_ACCES : NFSERR_NOENT;
  if (t->readonly_cleared) ctx.nt->crt_chmod(t->path, platform::CRT_S_IREAD);
  if (t->added) undo_new_name(call);
  return status;
}

}  // namespace

int nt_rename(FsEnv& ctx, const char* source, const char* target) { return rename_or_link(ctx, source, target, false); }
int nt_link(FsEnv& ctx, const char* source, const char* target) { return rename_or_link(ctx, source, target, true); }

uint32_t nfs_rename(const NfsFileHandle& from_dir, const char* from_name, const NfsFileHandle& to_dir,
                    const char* to_name, const FsCall& call) {
  FsEnv& ctx = call.env;
  if (from_dir.drive != to_dir.drive) return NFSERR_ACCES;
  if (from_dir.read_only || to_dir.read_only) return NFSERR_ROFS;
  if (!from_dir.is_directory || !to_dir.is_directory) return NFSERR_NOTDIR;
  bool source_mapped = false;
  const char* found = existing_name(from_dir, from_name, &source_mapped, call);
  if (!found) return NFSERR_NOENT;
  char source_name[256];
  size_t n = strlen(found);
  if (n >= sizeof source_name) return NFSERR_NAMETOOLONG;
  memcpy(source_name, found, n + 1);
  if (!strcmp(source_name, ".") || !strcmp(source_name, "..")) return NFSERR_INVAL;
  const NfsFileHandle* h = child_handle(from_dir, source_name, call);
  if (!h) return NFSERR_NAMETOOLONG;
  const NfsFileHandle source_handle = *h;
  close_open_file(source_handle, call);
  const char* p = handle_path(from_dir, call);
  char source_path[PATH_BUFFER_SIZE];
  if (!p) return NFSERR_STALE;
  if (!join_path(p, source_name, source_path, sizeof source_path)) return NFSERR_NAMETOOLONG;
  if (ctx.nt->get_file_attributes(source_path) == platform::INVALID_FILE_ATTRIBUTES) return NFSERR_NOENT;
  close_open_files_at(ctx, source_path);

  Target t;
  if (uint32_t s = prepare_target(to_dir, to_name, &t, call)) return s;
  if (!strcmp(t.path, source_path)) {
    // The same name: a rename onto itself succeeds and changes nothing.
    if (t.added) undo_new_name(call);
    return NFS_OK;
  }
  if (!strcasecmp(t.path, source_path)) {
    if (t.added) undo_new_name(call);
    return NFSERR_INVAL;
  }
  if (ctx.settings.check_hard_links && ctx.volume_flags.kind(from_dir.drive).hard_links()) {
    uint32_t a = file_id(ctx, source_path);
    if (a != 0 && a == file_id(ctx, t.path)) {
      // Two links of one file: nothing to do.
      if (t.added) undo_new_name(call);
      return NFS_OK;
    }
  }
  clear_target(ctx, &t);
  {
    // From the rename's open of the file to its alias record: an open of
    // the old handle that fails meanwhile waits for the alias (see
    // acquire_open_file). Renames of other files go on beside it.
    ChangeUnderWay under_way(ctx.open_files.renames);
    if (nt_rename(ctx, source_path, t.path) != 0) return failed(ctx, &t, call);
    retire_open_files(ctx, source_handle, source_path);
    retire_open_files(ctx, t.handle, t.path);
    const NfsFileHandle* moved = child_handle(to_dir, t.name, call);
    if (moved) {
      add_rename_alias(ctx, source_handle, *moved);
      // The file's locks go with it to its new name.
      ctx.open_files.lock_holders->move_file_locks(source_handle, *moved);
    }
  }
  if (source_mapped) {
    bool hit = false;
    if (existing_name(from_dir, from_name, &hit, call) && hit) free_found_name(call);
  }
  return NFS_OK;
}

uint32_t nfs_link(const NfsFileHandle& file, const NfsFileHandle& to_dir, const char* to_name, const FsCall& call) {
  FsEnv& ctx = call.env;
  if (file.drive != to_dir.drive) return NFSERR_ACCES;
  if (file.read_only || to_dir.read_only) return NFSERR_ROFS;
  if (!to_dir.is_directory) return NFSERR_NOTDIR;
  close_open_file(file, call);
  const char* p = handle_path(file, call);
  char source_path[PATH_BUFFER_SIZE];
  if (!p) return NFSERR_STALE;
  size_t n = strlen(p);
  if (n >= sizeof source_path) return NFSERR_NAMETOOLONG;
  memcpy(source_path, p, n + 1);
  // The file the handle named is not at its name (the ring did not know
  // where it went): STALE, so that the client looks the name up again.
  if (ctx.nt->get_file_attributes(source_path) == platform::INVALID_FILE_ATTRIBUTES) return NFSERR_STALE;
  close_open_files_at(ctx, source_path);

  Target t;
  if (uint32_t s = prepare_target(to_dir, to_name, &t, call)) return s;
  uint32_t a = file_id(ctx, source_path);
  if (!strcasecmp(t.path, source_path) || (a != 0 && a == file_id(ctx, t.path))) {
    // The name already is a link of the file.
    if (t.added) undo_new_name(call);
    return NFSERR_INVAL;
  }
  clear_target(ctx, &t);
  ChangeUnderWay under_way(ctx.open_files.renames);  // as for a rename
  if (nt_link(ctx, source_path, t.path) != 0) return failed(ctx, &t, call);
  retire_open_files(ctx, t.handle, t.path);
  return NFS_OK;
}

}  // namespace fs

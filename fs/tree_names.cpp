/*
 * Asks the name map for the NT name behind a client name, to find an existing object or to make a
 * new one, and tells whether a mapping record was hit or added. The outcome lies in the request's
 * map_work, so the flags are copied out right after each call, and an undo or free must come
 * before the next lookup.
 */
#include "fs/tree_names.h"

#include <cstring>

#include "fs/fs_env.h"
#include "fs/name_map.h"
#include "fs/nfs_status.h"
#include "fs/request_work.h"

namespace fs {

bool storable_name(const char* name) { return name[0] && !needs_mapping(name); }

const char* existing_name(const NfsFileHandle& dir, const char* name, bool* map_hit, const FsCall& call) {
  const char* nt = name[0] ? map_name(dir, name, false, call) : nullptr;
  *map_hit = nt && call.work.map_work.map_hit;
  return nt;
}

const char* new_name(const NfsFileHandle& dir, const char* name, bool* map_hit, bool* added, uint32_t* status,
                     const FsCall& call) {
  *map_hit = false;
  *added = false;
  if (!name[0]) {
    *status = NFSERR_NOENT;
    return nullptr;
  }
  if (!strcmp(name, ".") || !strcmp(name, "..")) {
    *status = NFSERR_EXIST;
    return nullptr;
  }
  NameMapWork& w = call.work.map_work;
  const char* nt = map_name(dir, name, true, call);
  if (nt) {
    *map_hit = w.map_hit;
    return nt;
  }
  *status = NFSERR_NAMETOOLONG;
  // The NFSERR_NAMETOOLONG set just before stands if this call fails without storing a status of
  // its own.
  nt = add_name_mapping(dir, name, status, call);
  if (!nt) return nullptr;
  *added = w.map_added != 0;
  *map_hit = w.map_hit != 0;
  return nt;
}

void undo_new_name(const FsCall& call) { undo_name_mapping(call); }
void free_found_name(const FsCall& call) { free_name_mapping(call); }
void close_name_index(const FsCall& call) { close_map_index(call.env); }

}  // namespace fs

/*
 * Turns client names into NT names through the name map, reading the hit and added flags from the
 * request's map_work right after the call that fills it, while undo, free and close work from the
 * request alone.
 */
#include "fs/tree_names.h"

#include <cstring>

#include "fs/fs_env.h"
#include "fs/name_map.h"
#include "fs/nfs_status.h"
#include "fs/request_work.h"

namespace fs {

bool storable_name(const char* name) { return name[0] && !needs_mapping(name); }

const char* existing_name(const NfsFileHandle& dir, const char* name, bool* map_hit, rpc::RpcRequest* req) {
  const char* nt = name[0] ? map_name(dir, name, false, req) : nullptr;
  *map_hit = nt && request_work(req).map_work.map_hit;
  return nt;
}

const char* new_name(const NfsFileHandle& dir, const char* name, bool* map_hit, bool* added, uint32_t* status,
                     rpc::RpcRequest* req) {
  *map_hit = false;
  *added = false;
  if (!name[0]) {
    *status = NFSERR_NOENT;
    return nullptr;
  }
  // Both names stand for directories that already exist, so they are refused before the map is
  // asked.
  if (!strcmp(name, ".") || !strcmp(name, "..")) {
    *status = NFSERR_EXIST;
    return nullptr;
  }
  NameMapWork& w = request_work(req).map_work;
  const char* nt = map_name(dir, name, true, req);
  if (nt) {
    *map_hit = w.map_hit;
    return nt;
  }
  *status = NFSERR_NAMETOOLONG;
  // NFSERR_NAMETOOLONG stays as the answer unless add_name_mapping stores another status.
  nt = add_name_mapping(dir, name, status, req);
  if (!nt) return nullptr;
  *added = w.map_added != 0;
  *map_hit = w.map_hit != 0;
  return nt;
}

void undo_new_name(rpc::RpcRequest* req) { undo_name_mapping(req); }
void free_found_name(rpc::RpcRequest* req) { free_name_mapping(req); }
void close_name_index(rpc::RpcRequest* req) { close_map_index(env(req)); }

}  // namespace fs

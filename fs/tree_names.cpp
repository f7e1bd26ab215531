#include "fs/tree_names.h"

#include <cctype>
#include <cstring>

#include "fs/nfs_status.h"

namespace fs {

namespace {

bool starts_with_nocase(const char* s, const char* prefix) {
  for (; *prefix; ++s, ++prefix)
    if (std::toupper(static_cast<unsigned char>(*s)) != *prefix) return false;
  return true;
}

}  // namespace

bool storable_name(const char* name) {
  size_t n = strlen(name);
  if (n == 0) return false;
  if (strpbrk(name, "/\\:=*><|?\"")) return false;
  if (name[n - 1] == '.' || name[n - 1] == ' ') return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
  // The server's own names: the index and the generated names.
  if (starts_with_nocase(name, "ZRMAPFL")) return false;
  if (strlen(name) == 12 && starts_with_nocase(name, "ZRMAPTBL.IDX")) return false;
  return true;
}

// Until directories keep mapping records, a name NT cannot hold is never
// found and cannot be made.
const char* existing_name(const NfsFileHandle&, const char* name, bool* map_hit, rpc::RpcRequest*) {
  *map_hit = false;
  return storable_name(name) ? name : nullptr;
}

const char* new_name(const NfsFileHandle&, const char* name, bool* map_hit, bool* added, uint32_t* status,
                     rpc::RpcRequest*) {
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
  if (storable_name(name)) return name;
  *status = NFSERR_NAMETOOLONG;
  return nullptr;
}

void undo_new_name(rpc::RpcRequest*) {}
void free_found_name(rpc::RpcRequest*) {}
void close_name_index(rpc::RpcRequest*) {}

}  // namespace fs

// The file system core's work areas of one call, kept in the opaque slot
// of the RPC record that serves it: scratch space of the call being
// served; some keep a result until the next call of the same operation on
// this record.
#pragma once
#include <cstddef>
#include <new>

#include "fs/name_map.h"
#include "fs/nfs_file_handle.h"
#include "platform/files/file_types.h"
#include "rpc/request.h"

namespace fs {

constexpr size_t PATH_BUFFER_SIZE = 1024;

struct FsEnv;

struct RequestWork {
  FsEnv* env;  // the server that bound the record
  // The caller of the NFS call being served (null: the server's own work,
  // which runs as root).
  const rpc::Credential* caller;
  NfsFileHandle last_dir_handle;       // the directory child_handle last resolved
  NfsFileHandle handle_work;           // the handle child_handle built
  platform::FindData find_work;        // child_handle's long-name look-up
  char path_buffer[PATH_BUFFER_SIZE];  // the NT path handle_path built
  NameMapWork map_work;                // the name map's fields
};
static_assert(sizeof(RequestWork) <= rpc::FS_WORK_SIZE, "the record's slot holds the work areas");
static_assert(alignof(RequestWork) <= rpc::FS_WORK_ALIGN, "the record's slot is aligned for them");

// The work areas of the call `req` serves (zeroed with the record).
inline RequestWork& request_work(rpc::RpcRequest* req) {
  return *std::launder(reinterpret_cast<RequestWork*>(req->fs_work));
}

// The caller the call `req` serves runs as.
const rpc::Credential& server_credential();
inline const rpc::Credential& caller_of(rpc::RpcRequest* req) {
  const rpc::Credential* c = request_work(req).caller;
  return c ? *c : server_credential();
}

}  // namespace fs

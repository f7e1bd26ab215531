// The file system core's work areas of one piece of work: scratch space,
// some of which keeps a result until the next call of the same operation
// with the same areas. Whoever serves the work owns them (an RPC record
// lends its opaque slot: identity/call_record.h; work outside calls brings
// its own).
#pragma once
#include <cstddef>

#include "fs/name_map.h"
#include "fs/nfs_file_handle.h"
#include "platform/files/file_types.h"
#include "rpc/credential.h"

namespace fs {

constexpr size_t PATH_BUFFER_SIZE = 1024;

struct FsEnv;

struct RequestWork {
  FsEnv* env;  // the server that bound the record lending the areas
  // The caller of the NFS call being served (null: the server's own work,
  // which runs as root).
  const rpc::Credential* caller;
  NfsFileHandle last_dir_handle;       // the directory child_handle last resolved
  NfsFileHandle handle_work;           // the handle child_handle built
  platform::FindData find_work;        // child_handle's long-name look-up
  char path_buffer[PATH_BUFFER_SIZE];  // the NT path handle_path built
  NameMapWork map_work;                // the name map's fields
};

}  // namespace fs

// The file system core's work for a call an RPC record serves: the record
// lends the core its opaque slot as work areas, and the server that bound
// the record put its environment (and the NFS call its caller) there. The
// core itself knows no record: callers that serve one build its FsCall
// here.
#pragma once
#include <new>

#include "fs/fs_call.h"
#include "fs/fs_env.h"
#include "fs/handles.h"
#include "fs/request_work.h"
#include "rpc/request.h"

namespace identity {

static_assert(sizeof(fs::RequestWork) <= rpc::FS_WORK_SIZE, "the record's slot holds the work areas");
static_assert(alignof(fs::RequestWork) <= rpc::FS_WORK_ALIGN, "the record's slot is aligned for them");

// The work areas of the call `req` serves (zeroed with the record).
inline fs::RequestWork& record_work(rpc::RpcRequest* req) {
  return *std::launder(reinterpret_cast<fs::RequestWork*>(req->fs_work));
}

// The environment of the call `req` serves.
inline fs::FsEnv& record_env(rpc::RpcRequest* req) { return *record_work(req).env; }

// The caller the call `req` serves runs as (the server's own work: root).
inline const rpc::Credential& record_caller(rpc::RpcRequest* req) {
  const rpc::Credential* c = record_work(req).caller;
  return c ? *c : fs::server_credential();
}

// The core's work of the call `req` serves: its server's environment, its
// caller and its work areas.
inline fs::FsCall record_call(rpc::RpcRequest* req) {
  return {record_env(req), record_caller(req), record_work(req), req->transfer_size};
}

// The NT path of `h`, built in the record's work areas (null when the
// handle names nothing, or the record has no server).
inline const char* record_path(const fs::NfsFileHandle& h, rpc::RpcRequest* req) {
  const fs::FsEnv* e = record_work(req).env;
  return fs::handle_path_into(e ? e->handle_table : nullptr, h, record_work(req).path_buffer);
}

}  // namespace identity

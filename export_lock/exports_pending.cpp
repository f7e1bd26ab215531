// Until the export table lands, no handle lies in an export: every NFS call
// with a handle is answered STALE and root is never admitted.
#include "export_lock/exports.h"

uint32_t root_access_uid(ServerContext&, const NfsFileHandle&, const char*, const sockaddr_in*, rpc::RpcRequest*) {
  return 65534;
}
bool public_root_handle(ServerContext&, NfsFileHandle*) { return false; }
ExportAccess export_access(ServerContext&, const NfsFileHandle&, const sockaddr_in*, const char*, rpc::RpcRequest*) {
  return ExportAccess::denied;
}

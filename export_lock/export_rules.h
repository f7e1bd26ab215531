// The export table's side of the access policy: which export admits a
// client for a handle, whether it keeps the client's root, and which
// objects are the server's own files, which no call reaches.
#pragma once
#include <string>
#include <vector>

#include "export_lock/export_env.h"
#include "fs/nfs_file_handle.h"
#include "identity/access_policy.h"

namespace rpc {
struct RpcRequest;
}

namespace export_lock {

// The server's own files as handles, found again at every load of the
// exports file: the installation directory (the state file, the status
// monitor's files and, by default, the exports file live directly in it;
// its subdirectories, the spool among them, are served as any other), and
// the exports file and mount log wherever they are.
struct ServerFiles {
  bool have_install = false;
  fs::NfsFileHandle install{};           // its usual form (a drive root: node form)
  uint32_t install_node = 0;             // its own node
  std::vector<fs::NfsFileHandle> files;  // usual forms: drive, dir_node, name
};

// Finds the server's own files for the exports file at `exports_path` (inside
// the load, as the writer of the export gate). Uses req's work areas.
void find_server_files(ExportEnv& env, const std::string& exports_path, rpc::RpcRequest* req);

// Whether `h` (or, with `name`, that entry of the directory h) is one of the
// server's own files or the installation directory itself.
bool server_owns(ExportEnv& env, const fs::NfsFileHandle& h, const char* name, rpc::RpcRequest* req);

// The access policy's export rules over the export table.
class ExportTableRules final : public identity::ExportRules {
 public:
  explicit ExportTableRules(ExportEnv& env) : env_(env) {}
  identity::ExportGrant grant(const fs::NfsFileHandle& h, const identity::Caller& who, rpc::RpcRequest* req) override;
  bool keeps_root(const fs::NfsFileHandle& h, const identity::Caller& who, rpc::RpcRequest* req) override;
  bool server_owns(const fs::NfsFileHandle& h, const char* name, rpc::RpcRequest* req) override {
    return export_lock::server_owns(env_, h, name, req);
  }

 private:
  ExportEnv& env_;
};

}  // namespace export_lock

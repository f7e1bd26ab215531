/*
 * Builds one credential with uid 0 and gid 0 on first use and shares it.
 */
#include "fs/fs_call.h"

#include "fs/fs_env.h"
#include "fs/request_work.h"

namespace fs {

const rpc::Credential& server_credential() {
  static const rpc::Credential server = [] {
    rpc::Credential c;
    c.uid = 0;
    c.gid = 0;
    return c;
  }();
  return server;
}

}  // namespace fs

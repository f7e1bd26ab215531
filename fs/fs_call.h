// One piece of work of the file system core: what every operation of the
// core is handed besides its own arguments.
#pragma once
#include "rpc/credential.h"

namespace fs {

struct FsEnv;
struct RequestWork;

// The environment the work runs in; the caller it runs for, as the access
// policy made it (squashed, mapped; the server's own work runs as root);
// and the work areas it may use, which whoever serves the work owns (a
// call's record lends its own; work outside calls brings its own).
// Results that point into the work areas stay valid until the next call
// of the same operation with the same areas.
struct FsCall {
  FsEnv& env;
  const rpc::Credential& cred;
  RequestWork& work;
  // The largest transfer the work may make (READ): 0 is the server's
  // transfer size.
  uint32_t transfer_size = 0;

  FsCall(FsEnv& e, const rpc::Credential& c, RequestWork& w, uint32_t transfer = 0)
      : env(e), cred(c), work(w), transfer_size(transfer) {}
};

// The caller of the server's own work.
const rpc::Credential& server_credential();

}  // namespace fs

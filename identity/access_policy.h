// The access policy: what a call may do with each handle it names. Every
// procedure of NFS and NLM declares its handles and what it does with each;
// the dispatch asks this policy about all of them before the procedure
// runs, so that a second handle (RENAME's and LINK's target, a forged one)
// meets the same rules as the first: its export admits the client, the call
// writes only where that export and the handle allow it, and no call
// reaches the server's own files.
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "fs/fs_call.h"
#include "fs/nfs_file_handle.h"
#include "platform/system/ip_address.h"
#include "rpc/credential.h"

namespace rpc {
struct RpcRequest;
}

namespace identity {

struct SecurityEnv;

// What a call does with one of its handles.
enum class HandleUse : uint8_t {
  read,        // reads the object: attributes, data, entries, names, locks
  write_dir,   // adds, removes or renames entries of the directory
  write_file,  // changes the object itself: data, attributes, links, shares
};
constexpr bool writes(HandleUse u) { return u != HandleUse::read; }

// The caller as its call names it: the source address and the AUTH_UNIX
// machine name (nullptr: none).
struct Caller {
  const platform::IpAddress* client = nullptr;
  const char* machine_name = nullptr;
};

// What the exports say of one handle for one caller. The export table
// (a layer above) answers; a test can answer from a list.
enum class ExportGrant : uint8_t { denied, read_only, read_write };
class ExportRules {
 public:
  virtual ~ExportRules() = default;
  // The export covering the handle's mounted directory, by its host rules.
  // denied also for a handle that no export covers, and for a forged one
  // (its chain of directories does not reach the directory it names as
  // mounted).
  virtual ExportGrant grant(const fs::NfsFileHandle& h, const Caller& who, rpc::RpcRequest* req) = 0;
  // That export lists the caller as root (root=).
  virtual bool keeps_root(const fs::NfsFileHandle& h, const Caller& who, rpc::RpcRequest* req) = 0;
  // The object is one of the server's own files (the state file, the
  // status monitor's files, the exports file, the mount log, whatever lies
  // directly in the installation directory) or the installation directory
  // itself. With `name`: the entry of that name in the directory h instead.
  virtual bool server_owns(const fs::NfsFileHandle& h, const char* name, rpc::RpcRequest* req) = 0;
};

// One handle a call names, as the dispatch found it.
struct HandleCheck {
  const fs::NfsFileHandle* handle;
  HandleUse use;
  // The entry the call adds, removes or renames in the directory (write_dir
  // only), or nullptr.
  const char* name;
};

// Refusals, as NFS statuses (the lock manager answers its own).
constexpr uint32_t POLICY_OK = 0;
constexpr uint32_t POLICY_STALE = 70;  // no export admits the client there, forged, or gone
constexpr uint32_t POLICY_ROFS = 30;   // a change through a read-only export or handle
constexpr uint32_t POLICY_ACCES = 13;  // the server's own files, or refused by the object's modes

class AccessPolicy {
 public:
  AccessPolicy(ExportRules& rules, SecurityEnv& security) : rules_(rules), security_(security) {}

  // Every handle in turn, the first refusal wins: POLICY_STALE when its
  // export does not admit the caller, POLICY_ROFS when the call writes
  // through a read-only export or a handle marked read-only, POLICY_ACCES
  // for the server's own files; POLICY_OK when all pass.
  uint32_t check_handles(const Caller& who, const HandleCheck* checks, size_t count, rpc::RpcRequest* req);

  // The credential a caller's `sent` one works as: root stays root only
  // when the export of every handle lists the caller as root (a call may
  // not carry one export's root into another); else its uid is 65534.
  // Other uids are kept.
  rpc::Credential effective(const rpc::Credential& sent, const Caller& who, const HandleCheck* checks, size_t count,
                            rpc::RpcRequest* req);

  // Admission: uid 0 (root that the exports kept) is admitted; any other
  // uid must be mapped, or takes the default user's identity (the uid of
  // *admitted, which is the caller otherwise).
  bool admit(const rpc::Credential& caller, rpc::Credential* admitted);

  // Whether the caller *cred may do one of `wanted` (WANT_*) with the
  // object h names: admission (the admitted credential replaces *cred),
  // then the object's mode bits, or its DOS attributes off NTFS. POLICY_OK;
  // POLICY_ACCES when refused; POLICY_STALE when the object is not there
  // (the client then looks its name up again). `call` is the core's work
  // for the same caller.
  uint32_t access_status(rpc::Credential* cred, const fs::NfsFileHandle& h, uint32_t wanted, const fs::FsCall& call);
  // READ and WRITE: the same, from the answer the file's cached open keeps
  // when it keeps one (no descriptor is read per call). The owner may always
  // read and write the file, so that a program that took its own permission
  // away from a file it holds open keeps working.
  uint32_t file_access_status(rpc::Credential* cred, const fs::NfsFileHandle& h, uint32_t wanted,
                              const fs::FsCall& call);

 private:
  ExportRules& rules_;
  SecurityEnv& security_;
};

}  // namespace identity

// What the NFS procedures work with: start-up builds one over the server's
// own tables and hands it to every call of either version.
#pragma once
#include <atomic>
#include <cstdint>

namespace fs {
struct FsEnv;
struct VolumeFlags;
}  // namespace fs
namespace export_lock {
struct ExportEnv;
}
namespace identity {
struct SecurityEnv;
class AccessPolicy;
}  // namespace identity

namespace nfs {

struct NfsEnv {
  fs::FsEnv& fs;
  // The per-call export check and the root rules.
  export_lock::ExportEnv& exports;
  // admit_caller and check_access of the access policies.
  identity::SecurityEnv& security;
  // What a call may do with each handle it names: asked by the dispatch.
  identity::AccessPolicy& policy;
  fs::VolumeFlags& volume_flags;
  // /t: (FSINFO, STATFS).
  const uint32_t& transfer_size;
  // The status monitor's state word: the write verifier follows it.
  const std::atomic<uint32_t>& nsm_state;
  // Flushes that failed since the start: the verifier changes with them too,
  // so that clients send again what a failed flush may have lost (a later
  // flush can succeed although the kernel dropped the data).
  std::atomic<uint32_t>& failed_flushes;
};

}  // namespace nfs

// LOOKUP and directory reading: names to handles and attributes, and
// listings in pieces through 20 cached directory scans with file-id cookies.
#pragma once
#include <cstddef>
#include <cstdint>

#include "fs/nfs_file_handle.h"
#include "platform/files/file_types.h"

struct ServerContext;
namespace rpc {
struct RpcRequest;
}

constexpr uint32_t COOKIE_END = 0xFEFFFFFF;
constexpr int DIR_SCANS = 20;
constexpr uint8_t SCAN_OPEN = 0x01;
constexpr uint8_t SCAN_PENDING = 0x02;
constexpr uint8_t SCAN_BUSY = 0x04;

struct DirScan {
  uint8_t flags;
  uint32_t cookie;
  NfsFileHandle dir_handle;
  uint32_t last_use;
  platform::NtHandle find_handle;
  platform::FindData find_data;
};

struct DirScanTable {
  DirScan scans[DIR_SCANS] = {};
  uint32_t scan_counter = 0;
};

// LOOKUP of the NT name `name` in `dir`: the handle in *out and the
// attributes at attr_out (fattr for version 2, fattr3 for version 3).
// Returns an NFS status. On the public root, `name` is a WebNFS path
// ("%xx" decoded in place, split at "/").
uint32_t nfs_lookup(const NfsFileHandle& dir, char* name, NfsFileHandle* out, uint8_t* attr_out, int version,
                    rpc::RpcRequest* req);

// READDIR (mode 0: version 2; 1: version 3; 3: READDIRPLUS) from `cookie`:
// writes the entries from `out` (the first value-follows word), the final
// FALSE and the end-of-file flag. Returns the length written or a negative
// NFS status. `count` is the client's byte count in host order; `capacity`
// bounds what may be written at `out`.
long nfs_readdir(const NfsFileHandle& dir, uint32_t cookie, uint32_t count, uint8_t* out, size_t capacity,
                 int mode, rpc::RpcRequest* req);

// Closes every scan of `dir` (RMDIR, under dir_scan_lock), waiting for busy
// ones.
void close_dir_scans(ServerContext& ctx, const NfsFileHandle& dir);
// Closes every idle scan (the 30-second housekeeping).
void close_idle_dir_scans(ServerContext& ctx);

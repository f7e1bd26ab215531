// LOOKUP and directory reading: names to handles and attributes, and
// listings in pieces through 20 cached directory scans with file-id cookies.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/attributes.h"
#include "fs/fs_call.h"
#include "fs/fs_env.h"
#include "fs/nfs_file_handle.h"
#include "platform/files/file_types.h"

namespace fs {

struct FsEnv;

constexpr uint32_t COOKIE_END = 0xFEFFFFFF;
constexpr int DIR_SCANS = 20;
constexpr uint8_t SCAN_OPEN = 0x01;
constexpr uint8_t SCAN_PENDING = 0x02;
constexpr uint8_t SCAN_BUSY = 0x04;
// The directory is going (RMDIR) while a call uses the scan: that call
// closes it when it lets it go.
constexpr uint8_t SCAN_CLOSING = 0x08;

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
  // Listings waiting for a scan (under dir_scan_lock), woken as scans are
  // given back.
  int waiting = 0;
  std::condition_variable_any released;
};

// LOOKUP of the NT name `name` in `dir`: the handle in *out and its
// attributes in *attr_out. Returns an NFS status. On the public root,
// `name` is a WebNFS path ("%xx" decoded in place, split at "/").
uint32_t nfs_lookup(const NfsFileHandle& dir, char* name, NfsFileHandle* out, ObjectAttributes* attr_out,
                    const FsCall& call);

// Where a directory listing goes: the protocol's encoder of its entries,
// which also keeps the reply's byte budget.
class DirEntryWriter {
 public:
  virtual ~DirEntryWriter() = default;
  // READDIRPLUS: entries come with attributes and handle.
  virtual bool wants_attributes() const = 0;
  // Whether one more entry with a name of this length fits the reply.
  virtual bool fits(uint32_t name_length) = 0;
  // Appends an entry that fits. `previous_cookie` is the cookie of the
  // entry before it (where a listing continues to come to this one).
  // attributes and handle: READDIRPLUS only, null when the entry has none.
  virtual void add(uint32_t previous_cookie, uint32_t fileid, const char* name, uint32_t name_length,
                   const ObjectAttributes* attributes, const NfsFileHandle* handle) = 0;
  // Ends the list: the last entry's cookie and whether the directory ended.
  virtual void finish(uint32_t last_cookie, bool eof) = 0;
};

// READDIR and READDIRPLUS from `cookie` into `out`. Returns an NFS status
// (nothing is written on failure): NFS3ERR_JUKEBOX when every scan stayed
// busy for a while, NFS3ERR_BAD_COOKIE when the listing cannot be resumed at
// `cookie` (no entry has it and its place is not known).
uint32_t read_directory(const NfsFileHandle& dir, uint32_t cookie, DirEntryWriter& out, const FsCall& call);

// Closes every scan of `dir` (RMDIR, under dir_scan_lock); a scan a call is
// using is marked and closed by that call when it lets it go.
void close_dir_scans(FsEnv& ctx, const NfsFileHandle& dir) REQUIRES(ctx.sync.dir_scan_lock);
// Closes every idle scan (the 30-second housekeeping).
void close_idle_dir_scans(FsEnv& ctx);

}  // namespace fs

// What the file system core works with: start-up builds one over the
// server's own tables, a test over temporary directories. Every piece of
// work the core does is handed it in its FsCall.
#pragma once
#include <cstdint>

#include "fs/request_work.h"
#include "platform/system/sync.h"

namespace platform {
class NtFileSystem;
class Registry;
}  // namespace platform

namespace fs {

class HandleTable;
struct VolumeFlags;
struct OpenFileCache;
struct DirScanTable;
struct NameMapTable;
class AttributeCache;
class SecurityReader;
class SecurityChanges;

// The locks of the core, owned by start-up with the server's others. They
// are held here by value, and every user names them through this struct,
// so that clang's lock analysis sees each one as the same lock wherever it
// is taken and checks the orders declared on them and on the locks above.
// (The open-file cache holds its own two, open_file_lock and alias_lock,
// beside what they guard.)
struct FsLocks {
  platform::CriticalSection dir_scan_lock;
  platform::CriticalSection map_lock;  // the name map's index files and cached handle
};

// The settings the core reads; start-up may change them while it runs.
struct FsSettings {
  const uint32_t& transfer_size;       // /t:
  const uint32_t& update_access_time;  // UpdateAccessTime
  const uint32_t& check_hard_links;    // CheckHardLinks
};

struct FsEnv {
  platform::NtFileSystem* nt;
  // Installation Directory (under settings_key) says where ZRKSTATE.SAV is.
  const platform::Registry& registry;
  const char* settings_key;
  // Per-drive flags, filled by every load of the exports file.
  VolumeFlags& volume_flags;
  HandleTable* handle_table;
  OpenFileCache& open_files;
  DirScanTable& dir_scans;
  NameMapTable& name_map;
  // Stored attributes and descriptor answers per object, checked by change time.
  AttributeCache& attribute_cache;
  FsLocks& sync;
  FsSettings settings;
  // Owner, group and mode bits of security descriptors.
  SecurityReader* security_reader;
  // Temporary grants, the security gate and SETATTR's owner, group and
  // mode.
  SecurityChanges* security_changes;
};

}  // namespace fs

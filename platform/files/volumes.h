// Drive letters and their volumes, declared in the registry under
// HKEY_LOCAL_MACHINE\SYSTEM\Volumes\<letter>: Root (a Linux directory),
// FileSystem ("NTFS", "FAT", "CDFS", "NWFS", any other name) and optional
// MaximumComponentLength (DWORD; 12 for FAT and 255 for every other file
// system unless given). A volume is usable while its root is a directory
// that keeps user.* extended attributes.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files/file_types.h"
#include "platform/files/volume_kind.h"
#include "platform/system/registry.h"
#include "platform/system/sync.h"

namespace platform {

// Receives one line for each problem worth telling an administrator.
using FileSystemLog = std::function<void(const std::string&)>;
struct Volume;
// Told of each volume as it becomes usable.
using VolumeOpened = std::function<void(const Volume&)>;

struct Volume {
  char letter = 0;   // 'A' to 'Z'
  std::string root;  // the root directory, symbolic links resolved
  int root_fd = -1;  // O_PATH descriptor of the root
  dev_t dev = 0;
  ino_t root_ino = 0;
  std::string file_system;  // as declared
  VolumeKind kind;          // decided once from file_system and the longest component
  bool only_83() const { return kind.only_83(); }
  bool persist_short_names() const { return kind.persist_short_names(); }
  std::string linux_path(const std::string& rel) const {
    if (rel.empty()) return root;
    return root == "/" ? "/" + rel : root + "/" + rel;
  }
};

// Mistakes in the drive declarations, each named before what it causes: a
// key near HKEY_LOCAL_MACHINE\SYSTEM\Volumes in spelling, a drive key that
// is not a letter, a value of a drive key that nothing reads, a FileSystem
// that is not one of NTFS, FAT, CDFS, NWFS, NWCompat.
std::vector<std::string> volume_declaration_problems(const Registry& registry);

class VolumeTable {
 public:
  // Reads the drive declarations; a drive whose root cannot be used now is
  // tried again at each later use.
  VolumeTable(const Registry& registry, FileSystemLog log, VolumeOpened opened = {});
  ~VolumeTable();
  VolumeTable(const VolumeTable&) = delete;
  VolumeTable& operator=(const VolumeTable&) = delete;

  // The volume of drive `letter` (either case), or nullptr with *error set:
  // ERROR_INVALID_DRIVE for a letter that is not declared, ERROR_NOT_READY
  // for a declared drive whose root is missing or keeps no extended
  // attributes (the reason is logged once).
  const Volume* get(char letter, uint32_t* error);
  // Why drive `letter` cannot be used: "" when it can, else "drive C: ..."
  // as logged.
  std::string problem(char letter);

  // The NT path ("H:\\users\\kim", drive letter in capitals) of a Linux
  // path: the usable drive whose root holds it (the deepest root when
  // several do), then the components below that root. Symbolic links in the
  // Linux path are resolved first when it exists. "" when no drive covers
  // it, or when a component holds a backslash or a colon, which an NT path
  // cannot carry.
  std::string nt_path_of(const std::string& linux_path);

 private:
  struct Declared {
    bool declared = false;
    std::string root;
    std::string file_system;
    uint32_t max_component_length = 0;
    std::atomic<const Volume*> ready{nullptr};
    std::unique_ptr<Volume> owned;
    std::string last_logged GUARDED_BY(mu);
    Mutex mu;
  };
  const Volume* try_open(Declared& d, char letter);

  Declared drives_[26];
  FileSystemLog log_;
  VolumeOpened opened_;
};

}  // namespace platform

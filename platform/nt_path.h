// NT paths on the drive table: "c:\users\pub" (drive letter in either case,
// '\' or '/' between components) resolved component by component as NT
// does: without regard to case, by long name or short name. "." and ".."
// are taken out of the path as written and never climb above the drive
// root; trailing dots and blanks of a component are dropped as NT drops
// them. A symbolic link on disk is followed only while it stays inside the
// drive root; no component leads outside it.
//
// Cost: a component whose name is exact costs one lstat; a name in another
// case, or a short name, is found in the directory's name cache (rebuilt
// only when the directory changed) and costs one more lstat.
#pragma once
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/dir_cache.h"
#include "platform/volumes.h"

namespace platform {

// The parsed form of an NT path. `components` never holds "." or "..".
struct NtPathParts {
  char drive = 0;  // upper case
  std::vector<std::string> components;
};

// Splits and normalises an NT path. A leading "\??\" or "\DosDevices\" is
// accepted. With allow_wildcards the last component may hold '*' and '?'.
// Errors: ERROR_PATH_NOT_FOUND (no drive letter), ERROR_INVALID_NAME (a
// character NT forbids in names: control characters, " * : < > ? |),
// ERROR_FILENAME_EXCED_RANGE (a component over 255 bytes, or the whole path
// over 4095).
uint32_t parse_nt_path(std::string_view path, bool allow_wildcards, NtPathParts* out);

// A resolved NT path. `rel` is the physical path below the root: no
// symbolic link in it unless the last component is one and was not
// followed.
struct ResolvedPath {
  const Volume* vol = nullptr;
  std::string rel;         // "" for the root
  bool is_root = false;
  bool exists = false;     // false: only the last component is missing
  struct stat st {};       // of the object, when it exists
  DirRef parent;           // the directory that holds it (not for the root)
  std::string name;        // last component: as on disk, or as given when missing
  std::string linux_path() const { return vol->linux_path(rel); }
};

class PathResolver {
 public:
  PathResolver(VolumeTable& volumes, DirCacheTable& dirs) : volumes_(volumes), dirs_(dirs) {}

  // Resolves `path`. follow_last: a symbolic link in the last place is
  // followed (opens, attributes) or taken as itself (delete, rename).
  // Returns 0, also when only the last component is missing (exists false);
  // else ERROR_PATH_NOT_FOUND (a directory on the way is missing or is not
  // a directory), ERROR_INVALID_DRIVE / ERROR_NOT_READY (drive),
  // ERROR_ACCESS_DENIED (a link leads outside the drive),
  // ERROR_CANT_RESOLVE_FILENAME (too many links), or a parse error.
  uint32_t resolve(std::string_view path, bool follow_last, ResolvedPath* out);
  uint32_t resolve_parts(const NtPathParts& parts, bool follow_last, ResolvedPath* out);

  // A directory's DirRef from its stat and path.
  DirCacheTable& dirs() { return dirs_; }
  VolumeTable& volumes() { return volumes_; }

 private:
  VolumeTable& volumes_;
  DirCacheTable& dirs_;
};

}  // namespace platform

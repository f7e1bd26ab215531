// NT paths on the drive table: "c:\users\pub" (drive letter in either case,
// '\' or '/' between components) resolved component by component as NT
// does: without regard to case, by long name or short name. "." and ".."
// are taken out of the path as written and never climb above the drive
// root; trailing dots and blanks of a component are dropped as NT drops
// them. A symbolic link on disk is never followed: in the last place it is
// the object itself (NtFileSystem presents it as a SYSTEM-marked file whose
// content is its target text, as links made over NFS are); on the way it is
// no directory, so no walk crosses one and no component leads outside the
// drive root.
//
// Cost of a walk: a component whose name is exact costs one lstat; a name in
// another case, or a short name, is found in the directory's name cache
// (rebuilt only when the directory changed) and costs one more lstat. The
// resolution cache (resolution_cache.h) spares the walk for paths resolved
// before: resolve_cached answers from it without a system call, and a walk
// for a new name in a directory the cache knows starts in that directory.
#pragma once
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/files/dir_cache.h"
#include "platform/files/resolution_cache.h"
#include "platform/files/volumes.h"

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

// The same path in one string, the key of the resolution cache: the drive
// letter in upper case, then each component behind a backslash, as
// parse_nt_path gives them (C\users\pub; C for the root). Same errors.
uint32_t normalise_nt_path(std::string_view path, std::string* key);

// A resolved NT path. `rel` is the physical path below the root: no
// symbolic link in it but, perhaps, the last component.
struct ResolvedPath {
  const Volume* vol = nullptr;
  std::string rel;  // "" for the root
  bool is_root = false;
  bool exists = false;  // false: only the last component is missing
  struct stat st {};    // of the object, when it exists
  DirRef parent;        // the directory that holds it (not for the root)
  std::string name;     // last component: as on disk, or as given when missing
  // From the resolution cache: then parent and name are not filled, and
  // unless resolve_checked gave it, st holds only the identity the cache
  // keeps (st_dev, st_ino, the type bits of st_mode), not yet checked.
  bool cached = false;
  std::string key;  // the normalised NT path
  std::string linux_path() const { return vol->linux_path(rel); }
};

class PathResolver {
 public:
  PathResolver(VolumeTable& volumes, DirCacheTable& dirs, ResolutionCache& cache)
      : volumes_(volumes), dirs_(dirs), cache_(cache) {}

  // Resolves `path` by walking the disk; a symbolic link in the last place
  // is taken as itself (st is its lstat). Returns 0, also when only the
  // last component is missing (exists false); else ERROR_PATH_NOT_FOUND (a
  // directory on the way is missing, or is not a directory: a file or a
  // symbolic link), ERROR_INVALID_DRIVE / ERROR_NOT_READY (drive), or a
  // parse error. The answer is recorded in the resolution cache when it
  // may be kept there (links never are).
  uint32_t resolve(std::string_view path, ResolvedPath* out);
  uint32_t resolve_parts(const NtPathParts& parts, ResolvedPath* out);

  // resolve, answered from the resolution cache when it knows the path:
  // then out->cached is true and nothing was checked. The caller checks the
  // answer against the object it reaches through rel (what it opens, or an
  // lstat), with confirms(); on a mismatch, or any failure to reach rel,
  // it calls forget() and resolves again with resolve(). The root of a
  // drive is answered the same way (its identity is known). Where the
  // cache does not know the path, this is resolve().
  uint32_t resolve_cached(std::string_view path, ResolvedPath* out);
  // resolve_cached with the check made here (one lstat of rel), and
  // out->st then the object's full stat: for callers that need no more
  // than the object's physical path and stat.
  uint32_t resolve_checked(std::string_view path, ResolvedPath* out);
  // Whether `st`, taken through rp.rel, is of the object rp names.
  static bool confirms(const ResolvedPath& rp, const struct stat& st);
  // Drops the cache entry behind a cached answer that did not hold.
  void forget(const ResolvedPath& rp);

  // A directory's DirRef from its stat and path.
  DirCacheTable& dirs() { return dirs_; }
  VolumeTable& volumes() { return volumes_; }
  ResolutionCache& cache() { return cache_; }

 private:
  // Resolves the components of `key` (normalised) on the disk.
  uint32_t walk(const NtPathParts& parts, std::string key, ResolvedPath* out);

  VolumeTable& volumes_;
  DirCacheTable& dirs_;
  ResolutionCache& cache_;
};

}  // namespace platform

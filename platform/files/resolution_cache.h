// The resolution cache: for an NT path resolved before, the physical path
// below the drive root that the resolution found, and the identity (device,
// inode, file type) of the object it led to. It saves the component-by-
// component walk of the resolver (a stat per component, more for names in
// another case or short names) on the paths the server resolves again and
// again: one NFS handle path per call.
//
// An answer from the cache is only a guess: the disk may have changed since
// (a rename, a delete, a name re-created in another case, a directory
// swapped for a link). Whoever uses it checks it against what it opens or
// stats through the physical path (PathResolver::resolve_cached says how);
// a guess that does not match is dropped and the path resolved again.
//
// What is kept: only objects that exist, are not symbolic links and were
// reached without following one, so the physical path is valid without
// regard to how a final link would be treated, and no link target can
// change beneath an entry. The key is the normalised NT path with the case
// of its components as given: two spellings that differ in case are two
// entries, since a directory may hold names that differ only in case and
// the resolver tells them apart.
//
// About `capacity` entries (at least one per shard); when a shard is full,
// the entry used longest ago goes. Thread-safe: the entries are spread over
// shards with a readers/writer lock each, and a look-up takes its shard's
// lock only as a reader (it marks its use with an atomic stamp), so threads
// rarely wait for each other, even on one path.
#pragma once
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/system/sync.h"

namespace platform {

// What the cache holds for an NT path.
struct CachedObject {
  std::string rel;  // physical path below the root, never "" (the root is not cached)
  uint64_t dev = 0;
  uint64_t ino = 0;
  mode_t type = 0;  // S_IFMT bits of st_mode
  bool same_object(const struct stat& st) const {
    return static_cast<uint64_t>(st.st_dev) == dev && static_cast<uint64_t>(st.st_ino) == ino &&
           (st.st_mode & S_IFMT) == type;
  }
};

class ResolutionCache {
 public:
  explicit ResolutionCache(size_t capacity = 16384);
  ResolutionCache(const ResolutionCache&) = delete;
  ResolutionCache& operator=(const ResolutionCache&) = delete;

  // The entry of `key` (a normalised NT path, see normalise_nt_path), or
  // false.
  bool find(std::string_view key, CachedObject* out);
  // Records (or replaces) the entry of `key`.
  void insert(std::string_view key, std::string_view rel, const struct stat& st);
  // Drops the entry of `key` if it still says `stale` (an entry another
  // thread put there meanwhile stays).
  void erase(std::string_view key, const CachedObject& stale);
  void clear();

  // Look-ups that found nothing (a hit is not counted: on a path in
  // steady use it writes nothing shared), and the entries held.
  struct Stats {
    uint64_t misses = 0, entries = 0;
  };
  Stats stats();

 private:
  static constexpr size_t kShards = 64;
  struct Entry {
    CachedObject object;
    std::atomic<uint64_t> last_use{0};
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>()(k); }
  };
  struct Shard {
    SharedMutex mu;
    std::atomic<uint64_t> misses{0};
    std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> entries GUARDED_BY(mu);
  };
  Shard& shard_of(std::string_view key);

  size_t per_shard_;
  std::atomic<uint64_t> clock_{0};
  Shard shards_[kShards];
};

}  // namespace platform

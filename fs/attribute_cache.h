// The attribute cache: per object (device, inode), what an answer needs
// beyond one stat: the facts stored in extended attributes (DOS attribute
// bits, stored times, whether a descriptor is stored) and what the security
// descriptor says (mode bits, owner, group), kept with the inode change time
// (nanoseconds) at which they were read.
//
// Every change of an extended attribute, a mode or an owner moves the
// change time, so the one stat a call makes anyway proves whether an entry
// still holds: same device, inode and change time, the entry is used;
// otherwise the object is read again. One race is beyond what a change time
// can show: a change within the same timestamp tick as the read leaves the
// change time as it was. So an entry is only kept when its change time is
// safely older than the moment the reading began (the kernel's timestamp
// granularity, platform::timestamp_granularity_ns, or 2 s for change times
// of whole seconds); a recent object is read afresh on every call until it
// has aged. The descriptor's answer also depends on the identity maps:
// entries carry the security reader's generation and count only under it.
//
// Proven entries: where the kernel tells of every change to a file system
// (platform::ChangeWatch), an entry also keeps what the stat said and the
// watch's epoch taken before that stat. A call that reads the watch first
// (catch_up) may then use the entry without any stat while no event has
// named the object since that epoch, nobody holds the file open (a change
// through a mapping raises no event: opens and closes are counted from the
// events) and no events were lost. Events are matched to entries by
// (device, inode); an event for an object sets its bucket's epoch, so
// that an event for a neighbour costs at most one stat too many.
//
// Bounded (about `capacity` entries; when a shard is full, the one used
// longest ago of a few goes) and thread-safe: entries are spread over shards with a
// readers/writer lock each, and a look-up that finds its entry takes it only
// as a reader (it marks its use with an atomic stamp), so the threads that
// ask for one object at once do not wait for each other.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <unordered_map>

#include "platform/files/change_watch.h"
#include "platform/files/file_info.h"
#include "platform/system/sync.h"

namespace fs {

struct CachedAttributes {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t ctime_sec = 0;
  uint32_t ctime_nsec = 0;
  platform::StoredFacts stored;
  // The descriptor's answer, when it was read (NTFS volumes), under the
  // security reader's generation `security_generation`.
  bool has_security = false;
  uint64_t security_generation = 0;
  uint32_t security_bits = 0;
  uint32_t security_uid = 0;
  uint32_t security_gid = 0;
  // With a proof: the change watch's epoch before the stat, and what the
  // stat and the stored facts together said of the object.
  uint64_t proof = 0;
  struct Seen {
    uint32_t attributes = 0, links = 0;
    uint64_t creation = 0, access = 0, write = 0, size = 0;
  } seen;
  // (Kept by store: whether the change time alone may prove the entry.)
  bool ctime_trusted = true;
};

class AttributeCache {
 public:
  // (A listing proven by the change watch answers from here alone: room
  // for a hundred directories of a thousand entries.)
  explicit AttributeCache(size_t capacity = 131072);
  ~AttributeCache();
  AttributeCache(const AttributeCache&) = delete;
  AttributeCache& operator=(const AttributeCache&) = delete;

  // Starts bringing in the slot of (dev, ino) that find will read; a hint
  // only (no lock, nothing read).
  void prefetch(uint64_t dev, uint64_t ino);
  // The entry of (dev, ino) if its change time is the given one.
  bool find(uint64_t dev, uint64_t ino, int64_t ctime_sec, uint32_t ctime_nsec, CachedAttributes* out);
  // Records `e` (read while the reading began at `read_start_ns`, wall
  // clock) if its change time is safely older than that moment, or if it
  // carries a proof; false when it was not kept.
  bool store(const CachedAttributes& e, int64_t read_start_ns);

  // Reads what `watch` has queued (callers that arrive while another one
  // reads are served by that reading, when it began after they came).
  // Returns the epoch for the proofs of what is read from now on; 0 when
  // nothing can be proven.
  uint64_t catch_up(platform::ChangeWatch& watch);
  // Reads `watch` on a thread of its own as its events come (through
  // catch_up, at most one reading a millisecond), so that a reply's
  // catch_up finds only what came in the last moment: the backlog that a
  // busy file system queues while no listing runs is read off the replies'
  // path. Once; the thread ends with the cache, so `watch` must outlive it.
  void follow(platform::ChangeWatch& watch);
  // The entry of (dev, ino) with a proof that still stands (with
  // `security`: also the descriptor's answer under `generation`).
  bool find_proven(uint64_t dev, uint64_t ino, bool security, uint64_t generation, CachedAttributes* out);
  // Counts `n` answers find_proven gave (once per reply, not per entry).
  void count_proven(uint64_t n) { proven_.fetch_add(n, std::memory_order_relaxed); }
  // Drops the entry of (dev, ino): the server changed the object.
  void forget(uint64_t dev, uint64_t ino);
  void clear();

  // What a descriptor made up from a POSIX owner, group and mode says (the
  // answer for every object without a stored descriptor), under the
  // security reader's generation: the same for every object that shares
  // them, so kept per (uid, gid, mode) apart from the objects.
  struct PosixAnswer {
    uint32_t bits = 0, uid = 0, gid = 0;
  };
  bool find_posix(uint32_t uid, uint32_t gid, uint32_t mode, uint64_t generation, PosixAnswer* out);
  void store_posix(uint32_t uid, uint32_t gid, uint32_t mode, uint64_t generation, const PosixAnswer& a);

  struct Stats {
    uint64_t hits = 0, misses = 0, too_recent = 0, entries = 0, proven = 0, overflows = 0;
  };
  Stats stats();

  // Whether a change time lies far enough before `read_start_ns` that any
  // later change shows as a different change time.
  static bool safely_older(int64_t ctime_sec, uint32_t ctime_nsec, int64_t read_start_ns);

 private:
  static constexpr size_t kShards = 64;
  // A shard is a table of slots probed in turn from the key's hash (open
  // addressing, at most half full), so that a look-up reads one slot where
  // a node-based map reads a bucket and two nodes; prefetch can then bring
  // that slot in while the caller's stat runs.
  struct Slot {
    bool full = false;
    std::atomic<uint64_t> last_use{0};
    CachedAttributes value;
  };
  // A shard keeps its own use stamps and counts, so that the threads that
  // look up objects of different shards at once share no cache line.
  struct alignas(64) Shard {
    platform::SharedMutex mu;
    std::unique_ptr<Slot[]> slots GUARDED_BY(mu);
    size_t mask GUARDED_BY(mu) = 0;  // slots - 1 (a power of two), 0 before the first store
    size_t used GUARDED_BY(mu) = 0;
    // Copies of slots and mask for prefetch, which takes no lock.
    std::atomic<Slot*> hint_slots{nullptr};
    std::atomic<size_t> hint_mask{0};
    std::atomic<uint64_t> clock{0};
    std::atomic<uint64_t> hits{0}, misses{0};
  };
  static uint64_t hash_of(uint64_t dev, uint64_t ino) {
    uint64_t h = (ino ^ (dev * 0xC2B2AE3D27D4EB4FULL)) * 0x9E3779B97F4A7C15ULL;
    return h ^ (h >> 29);
  }
  // The top bits pick the shard, the low ones the slot.
  Shard& shard_of(uint64_t h) { return shards_[(h >> 58) % kShards]; }
  // The slot holding (dev, ino), or nullptr.
  static Slot* find_slot(Shard& s, uint64_t h, uint64_t dev, uint64_t ino) REQUIRES_SHARED(s.mu);
  static void erase_slot(Shard& s, size_t at) REQUIRES(s.mu);
  // Room for one more entry: the table grows while it may, then the least
  // recently used of a few entries goes.
  void make_room(Shard& s, uint64_t h) REQUIRES(s.mu);

  struct PosixKey {
    uint32_t uid, gid, mode;
    uint64_t generation;
    bool operator==(const PosixKey& o) const {
      return uid == o.uid && gid == o.gid && mode == o.mode && generation == o.generation;
    }
  };
  struct PosixKeyHash {
    size_t operator()(const PosixKey& k) const {
      return std::hash<uint64_t>()((uint64_t{k.uid} << 32 | k.gid) * 31 + k.mode +
                                   k.generation * 0x9E3779B97F4A7C15ULL);
    }
  };
  static constexpr size_t kPosixCapacity = 4096;
  platform::SharedMutex posix_mu_;
  std::unordered_map<PosixKey, PosixAnswer, PosixKeyHash> posix_ GUARDED_BY(posix_mu_);

  // The proofs. seq_ counts events handled; an event for an object sets
  // event_at_ of its bucket to its number; an overflow sets forgotten_.
  // Opens seen and not yet closed, per object (only the reader of the
  // watch touches open_) and per bucket.
  class Events;
  static constexpr size_t kBuckets = 1 << 15;
  static constexpr size_t kMostOpen = 1 << 18;
  static size_t bucket_of(uint64_t h) { return (h >> 17) & (kBuckets - 1); }
  struct Key {
    uint64_t dev, ino;
    bool operator==(const Key& o) const { return dev == o.dev && ino == o.ino; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return hash_of(k.dev, k.ino); }
  };
  platform::Mutex read_mu_;
  uint64_t reads_done_ GUARDED_BY(read_mu_) = 0;
  std::unordered_map<Key, uint32_t, KeyHash> open_ GUARDED_BY(read_mu_);
  std::atomic<uint64_t> reads_begun_{0};
  std::atomic<uint64_t> seq_{1};
  std::atomic<uint64_t> forgotten_{0};
  std::atomic<bool> unprovable_{false};  // too many files open at once: no proofs from now on
  std::unique_ptr<std::atomic<uint64_t>[]> event_at_;
  std::unique_ptr<std::atomic<uint32_t>[]> open_in_;
  std::atomic<uint64_t> overflows_{0}, proven_{0};
  // The thread follow starts, and the watch it reads.
  void drain(platform::ChangeWatch& watch);
  platform::Mutex follow_mu_;
  platform::ChangeWatch* followed_ GUARDED_BY(follow_mu_) = nullptr;
  std::thread drainer_ GUARDED_BY(follow_mu_);
  std::atomic<bool> stop_{false};

  size_t per_shard_;
  std::atomic<uint64_t> too_recent_{0};
  Shard shards_[kShards];
};

}  // namespace fs

#include "fs/attribute_cache.h"

#include <chrono>

namespace fs {

namespace {

// The most slots a shard grows to: twice its share of the capacity, a
// power of two, so that a full shard is at most half full.
size_t max_slots(size_t per_shard) {
  size_t n = 16;
  while (n < 2 * per_shard) n *= 2;
  return n;
}

}  // namespace

AttributeCache::AttributeCache(size_t capacity)
    : event_at_(new std::atomic<uint64_t>[kBuckets]),
      open_in_(new std::atomic<uint32_t>[kBuckets]),
      per_shard_(capacity / kShards ? capacity / kShards : 1) {
  for (size_t i = 0; i < kBuckets; ++i) {
    event_at_[i].store(0, std::memory_order_relaxed);
    open_in_[i].store(0, std::memory_order_relaxed);
  }
}

AttributeCache::~AttributeCache() {
  platform::MutexLock g(follow_mu_);
  if (!drainer_.joinable()) return;
  stop_.store(true);
  followed_->wake();
  drainer_.join();
}

void AttributeCache::follow(platform::ChangeWatch& watch) {
  platform::MutexLock g(follow_mu_);
  if (drainer_.joinable()) return;
  followed_ = &watch;
  drainer_ = std::thread([this, &watch] { drain(watch); });
}

void AttributeCache::drain(platform::ChangeWatch& watch) {
  // Each wait is bounded, so that a drive marked later (the group is made
  // with the first) is followed too; the stop wakes it at once.
  constexpr int kIdleMs = 200;
  while (!stop_.load()) {
    const uint64_t begun = reads_begun_.load();
    if (!watch.wait(kIdleMs) || stop_.load()) continue;
    // Without proofs nothing is read any more (catch_up reads nothing).
    if (unprovable_.load()) return;
    // What comes meanwhile is read in one batch: a busy file system
    // wakes this thread at most a thousand times a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // While replies come, their own readings keep the queue short.
    if (reads_begun_.load() == begun) catch_up(watch);
  }
}

// What the watch says, applied under read_mu_ (catch_up holds it).
class AttributeCache::Events : public platform::ChangeSink {
 public:
  explicit Events(AttributeCache& c) : c_(c) {}
  void change(const platform::ObjectChange& e) override NO_THREAD_SAFETY_ANALYSIS {
    if (e.kind == platform::ObjectChange::kOverflow) {
      // Anything may have changed: no entry's proof stands.
      c_.forgotten_.store(c_.seq_.fetch_add(1) + 1);
      c_.overflows_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const uint64_t h = hash_of(e.dev, e.ino);
    const size_t b = bucket_of(h);
    switch (e.kind) {
      case platform::ObjectChange::kChanged: c_.event_at_[b].store(c_.seq_.fetch_add(1) + 1); break;
      case platform::ObjectChange::kOpened: {
        uint32_t& n = c_.open_[Key{e.dev, e.ino}];
        if (n++ == 0) c_.open_in_[b].fetch_add(1);
        if (c_.open_.size() > kMostOpen) c_.unprovable_.store(true);
        break;
      }
      case platform::ObjectChange::kClosed: {
        // A close of what was open before the watch began is not counted.
        auto it = c_.open_.find(Key{e.dev, e.ino});
        if (it == c_.open_.end()) break;
        if (--it->second == 0) {
          c_.open_.erase(it);
          c_.open_in_[b].fetch_sub(1);
        }
        break;
      }
      default: break;
    }
    // A close after writing is also a change (the watch hands it on as
    // both): the count drops with the kClosed it sends first.
  }

 private:
  AttributeCache& c_;
};

uint64_t AttributeCache::catch_up(platform::ChangeWatch& watch) {
  if (!watch.active() || unprovable_.load()) return 0;
  // A reading that begins after this call came covers every event queued
  // before it: wait for the one under way, then read only if none such
  // has been done.
  const uint64_t came = reads_begun_.load();
  platform::MutexLock g(read_mu_);
  if (reads_done_ <= came) {
    const uint64_t mine = reads_begun_.fetch_add(1) + 1;
    Events sink(*this);
    watch.read_changes(sink);
    reads_done_ = mine;
  }
  return unprovable_.load() ? 0 : seq_.load();
}

bool AttributeCache::find_proven(uint64_t dev, uint64_t ino, bool security, uint64_t generation,
                                 CachedAttributes* out) {
  const uint64_t h = hash_of(dev, ino);
  const size_t b = bucket_of(h);
  Shard& s = shard_of(h);
  platform::ReaderLock g(s.mu);
  Slot* slot = find_slot(s, h, dev, ino);
  if (!slot) return false;
  const CachedAttributes& v = slot->value;
  if (v.proof == 0 || v.proof < event_at_[b].load() || v.proof < forgotten_.load() || open_in_[b].load() != 0)
    return false;
  if (security && !(v.has_security && v.security_generation == generation)) return false;
  // Marked used without a write where it already is (the clock moves with
  // stores only): the threads that list one directory at once share its
  // entries' slots, and a write would take the line from the others.
  const uint64_t now = s.clock.load(std::memory_order_relaxed);
  if (slot->last_use.load(std::memory_order_relaxed) != now) slot->last_use.store(now, std::memory_order_relaxed);
  *out = v;
  return true;
}

bool AttributeCache::safely_older(int64_t ctime_sec, uint32_t ctime_nsec, int64_t read_start_ns) {
  // Whole seconds: a file system that keeps no finer times (FAT keeps 2 s).
  const int64_t granularity = ctime_nsec == 0 ? int64_t{2000000000} : platform::timestamp_granularity_ns();
  const int64_t ctime_ns = ctime_sec * 1000000000 + ctime_nsec;
  return ctime_ns + granularity < read_start_ns;
}

AttributeCache::Slot* AttributeCache::find_slot(Shard& s, uint64_t h, uint64_t dev, uint64_t ino) {
  if (!s.slots) return nullptr;
  for (size_t i = h & s.mask;; i = (i + 1) & s.mask) {
    Slot& slot = s.slots[i];
    if (!slot.full) return nullptr;
    if (slot.value.ino == ino && slot.value.dev == dev) return &slot;
  }
}

void AttributeCache::erase_slot(Shard& s, size_t at) {
  // Backward shift: every later slot of the run that may live at `at` moves
  // there, so that no probe finds a hole before its key.
  size_t hole = at;
  for (size_t i = (at + 1) & s.mask; s.slots[i].full; i = (i + 1) & s.mask) {
    const size_t home = hash_of(s.slots[i].value.dev, s.slots[i].value.ino) & s.mask;
    // Movable when its home is not in (hole, i] (cyclically).
    const bool stays = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
    if (stays) continue;
    s.slots[hole].value = s.slots[i].value;
    s.slots[hole].last_use.store(s.slots[i].last_use.load(std::memory_order_relaxed), std::memory_order_relaxed);
    hole = i;
  }
  s.slots[hole].full = false;
  s.slots[hole].value = CachedAttributes{};
  --s.used;
}

void AttributeCache::make_room(Shard& s, uint64_t h) {
  const size_t limit = max_slots(per_shard_);
  const size_t slots = s.slots ? s.mask + 1 : 0;
  if ((s.used + 1) * 2 > slots && slots < limit) {
    const size_t n = slots ? slots * 2 : 16;
    std::unique_ptr<Slot[]> old = std::move(s.slots);
    s.slots = std::make_unique<Slot[]>(n);
    s.mask = n - 1;
    for (size_t i = 0; i < slots; ++i) {
      if (!old[i].full) continue;
      size_t j = hash_of(old[i].value.dev, old[i].value.ino) & s.mask;
      while (s.slots[j].full) j = (j + 1) & s.mask;
      s.slots[j].full = true;
      s.slots[j].value = old[i].value;
      s.slots[j].last_use.store(old[i].last_use.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    s.hint_slots.store(s.slots.get(), std::memory_order_relaxed);
    s.hint_mask.store(s.mask, std::memory_order_relaxed);
    // (The old table is freed here; a prefetch of it reads nothing.)
  }
  if (s.used < per_shard_) return;
  // The least recently used of a few, near where the new key goes: a full
  // cache that objects pass through costs no scan of it all.
  size_t oldest = s.mask + 1, looked = 0;
  const size_t few = s.used < 8 ? s.used : 8;
  for (size_t i = h & s.mask; looked < few; i = (i + 1) & s.mask) {
    if (!s.slots[i].full) continue;
    ++looked;
    if (oldest > s.mask ||
        s.slots[i].last_use.load(std::memory_order_relaxed) < s.slots[oldest].last_use.load(std::memory_order_relaxed))
      oldest = i;
  }
  erase_slot(s, oldest);
}

void AttributeCache::prefetch(uint64_t dev, uint64_t ino) {
  const uint64_t h = hash_of(dev, ino);
  Shard& s = shard_of(h);
  const Slot* slots = s.hint_slots.load(std::memory_order_relaxed);
  if (!slots) return;
  const char* p = reinterpret_cast<const char*>(&slots[h & s.hint_mask.load(std::memory_order_relaxed)]);
  for (size_t off = 0; off < sizeof(Slot); off += 64) __builtin_prefetch(p + off);
}

bool AttributeCache::find(uint64_t dev, uint64_t ino, int64_t ctime_sec, uint32_t ctime_nsec, CachedAttributes* out) {
  const uint64_t h = hash_of(dev, ino);
  Shard& s = shard_of(h);
  bool stale = false;
  {
    platform::ReaderLock g(s.mu);
    if (Slot* slot = find_slot(s, h, dev, ino)) {
      const bool same = slot->value.ctime_sec == ctime_sec && slot->value.ctime_nsec == ctime_nsec;
      // (An entry too recent for its change time to prove it is kept for
      // its proof alone.)
      if (same && slot->value.ctime_trusted) {
        slot->last_use.store(s.clock.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
        *out = slot->value;
        s.hits.fetch_add(1, std::memory_order_relaxed);
        return true;
      }
      stale = !same;
    }
  }
  if (stale) {
    // The object changed since: the entry is never used again.
    platform::ScopedLock<platform::SharedMutex> g(s.mu);
    Slot* slot = find_slot(s, h, dev, ino);
    if (slot && (slot->value.ctime_sec != ctime_sec || slot->value.ctime_nsec != ctime_nsec))
      erase_slot(s, static_cast<size_t>(slot - s.slots.get()));
  }
  s.misses.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool AttributeCache::store(const CachedAttributes& e, int64_t read_start_ns) {
  const bool old_enough = safely_older(e.ctime_sec, e.ctime_nsec, read_start_ns);
  if (!old_enough && e.proof == 0) {
    too_recent_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const uint64_t h = hash_of(e.dev, e.ino);
  Shard& s = shard_of(h);
  platform::ScopedLock<platform::SharedMutex> g(s.mu);
  Slot* slot = find_slot(s, h, e.dev, e.ino);
  if (!slot) {
    make_room(s, h);
    size_t i = h & s.mask;
    while (s.slots[i].full) i = (i + 1) & s.mask;
    slot = &s.slots[i];
    slot->full = true;
    ++s.used;
  }
  slot->value = e;
  slot->value.ctime_trusted = old_enough;
  slot->last_use.store(s.clock.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
  return true;
}

void AttributeCache::forget(uint64_t dev, uint64_t ino) {
  const uint64_t h = hash_of(dev, ino);
  Shard& s = shard_of(h);
  platform::ScopedLock<platform::SharedMutex> g(s.mu);
  if (Slot* slot = find_slot(s, h, dev, ino)) erase_slot(s, static_cast<size_t>(slot - s.slots.get()));
}

void AttributeCache::clear() {
  for (Shard& s : shards_) {
    platform::ScopedLock<platform::SharedMutex> g(s.mu);
    s.hint_slots.store(nullptr, std::memory_order_relaxed);
    s.hint_mask.store(0, std::memory_order_relaxed);
    s.slots.reset();
    s.mask = 0;
    s.used = 0;
  }
  platform::ScopedLock<platform::SharedMutex> g(posix_mu_);
  posix_.clear();
}

bool AttributeCache::find_posix(uint32_t uid, uint32_t gid, uint32_t mode, uint64_t generation, PosixAnswer* out) {
  platform::ReaderLock g(posix_mu_);
  auto it = posix_.find(PosixKey{uid, gid, mode, generation});
  if (it == posix_.end()) return false;
  *out = it->second;
  return true;
}

void AttributeCache::store_posix(uint32_t uid, uint32_t gid, uint32_t mode, uint64_t generation, const PosixAnswer& a) {
  platform::ScopedLock<platform::SharedMutex> g(posix_mu_);
  if (posix_.size() >= kPosixCapacity) posix_.clear();  // a new generation, or owners without end
  posix_[PosixKey{uid, gid, mode, generation}] = a;
}

AttributeCache::Stats AttributeCache::stats() {
  Stats st;
  st.too_recent = too_recent_.load(std::memory_order_relaxed);
  st.overflows = overflows_.load(std::memory_order_relaxed);
  st.proven = proven_.load(std::memory_order_relaxed);
  for (Shard& s : shards_) {
    st.hits += s.hits.load(std::memory_order_relaxed);
    st.misses += s.misses.load(std::memory_order_relaxed);
    platform::ReaderLock g(s.mu);
    st.entries += s.used;
  }
  return st;
}

}  // namespace fs

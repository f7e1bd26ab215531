#include "fs/attribute_cache.h"

namespace fs {

AttributeCache::AttributeCache(size_t capacity) : per_shard_(capacity / kShards ? capacity / kShards : 1) {}

bool AttributeCache::safely_older(int64_t ctime_sec, uint32_t ctime_nsec, int64_t read_start_ns) {
  // Whole seconds: a file system that keeps no finer times (FAT keeps 2 s).
  const int64_t granularity = ctime_nsec == 0 ? int64_t{2000000000} : platform::timestamp_granularity_ns();
  const int64_t ctime_ns = ctime_sec * 1000000000 + ctime_nsec;
  return ctime_ns + granularity < read_start_ns;
}

bool AttributeCache::find(uint64_t dev, uint64_t ino, int64_t ctime_sec, uint32_t ctime_nsec, CachedAttributes* out) {
  Key k{dev, ino};
  Shard& s = shard_of(k);
  bool stale = false;
  {
    platform::ReaderLock g(s.mu);
    auto it = s.entries.find(k);
    if (it != s.entries.end()) {
      if (it->second.value.ctime_sec == ctime_sec && it->second.value.ctime_nsec == ctime_nsec) {
        it->second.last_use.store(clock_.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
        *out = it->second.value;
        hits_.fetch_add(1, std::memory_order_relaxed);
        return true;
      }
      stale = true;
    }
  }
  if (stale) {
    // The object changed since: the entry is never used again.
    platform::ScopedLock<platform::SharedMutex> g(s.mu);
    auto it = s.entries.find(k);
    if (it != s.entries.end() && (it->second.value.ctime_sec != ctime_sec || it->second.value.ctime_nsec != ctime_nsec))
      s.entries.erase(it);
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool AttributeCache::store(const CachedAttributes& e, int64_t read_start_ns) {
  if (!safely_older(e.ctime_sec, e.ctime_nsec, read_start_ns)) {
    too_recent_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  Key k{e.dev, e.ino};
  Shard& s = shard_of(k);
  platform::ScopedLock<platform::SharedMutex> g(s.mu);
  if (s.entries.size() >= per_shard_ && !s.entries.count(k)) {
    // The least recently used of a few: a full cache that objects pass
    // through (more of them listed than it holds) costs no scan of it all.
    auto oldest = s.entries.begin();
    size_t looked = 0;
    for (auto it = s.entries.begin(); it != s.entries.end() && looked < 8; ++it, ++looked)
      if (it->second.last_use.load(std::memory_order_relaxed) < oldest->second.last_use.load(std::memory_order_relaxed))
        oldest = it;
    s.entries.erase(oldest);
  }
  Entry& slot = s.entries[k];
  slot.value = e;
  slot.last_use.store(clock_.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
  return true;
}

void AttributeCache::forget(uint64_t dev, uint64_t ino) {
  Key k{dev, ino};
  Shard& s = shard_of(k);
  platform::ScopedLock<platform::SharedMutex> g(s.mu);
  s.entries.erase(k);
}

void AttributeCache::clear() {
  for (Shard& s : shards_) {
    platform::ScopedLock<platform::SharedMutex> g(s.mu);
    s.entries.clear();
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
  st.hits = hits_.load(std::memory_order_relaxed);
  st.misses = misses_.load(std::memory_order_relaxed);
  st.too_recent = too_recent_.load(std::memory_order_relaxed);
  for (Shard& s : shards_) {
    platform::ReaderLock g(s.mu);
    st.entries += s.entries.size();
  }
  return st;
}

}  // namespace fs

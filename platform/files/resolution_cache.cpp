/*
 * Spreads remembered path resolutions over shards, each a hash map under its own lock. A look-up
 * copies the entry out under the reader lock, while insert, erase and clear change a map under the
 * writer lock. One clock shared by the shards dates the entries: insert advances it, find only
 * copies its current value into the entry, and a full shard gives up the entry with the lowest
 * stamp.
 */
#include "platform/files/resolution_cache.h"

#include <mutex>

namespace platform {

// The default 16384 gives 256 entries per shard. A capacity below 64 divides to 0 and is raised to
// 1, since with 0 an insert into an empty shard would try to erase end().
ResolutionCache::ResolutionCache(size_t capacity) : per_shard_(capacity / kShards ? capacity / kShards : 1) {}

ResolutionCache::Shard& ResolutionCache::shard_of(std::string_view key) {
  // The map hashes the key again; the shard takes bits its buckets use least.
  return shards_[(std::hash<std::string_view>()(key) >> 32) % kShards];
}

bool ResolutionCache::find(std::string_view key, CachedObject* out) {
  Shard& s = shard_of(key);
  ReaderLock g(s.mu);
  auto it = s.entries.find(key);
  if (it == s.entries.end()) {
    s.misses.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // The clock moves only when entries are added, so a path in steady use
  // writes nothing here.
  const uint64_t now = clock_.load(std::memory_order_relaxed);
  if (it->second.last_use.load(std::memory_order_relaxed) != now)
    it->second.last_use.store(now, std::memory_order_relaxed);
  *out = it->second.object;
  return true;
}

void ResolutionCache::insert(std::string_view key, std::string_view rel, const struct stat& st) {
  Shard& s = shard_of(key);
  WriterLock g(s.mu);
  auto it = s.entries.find(key);
  if (it == s.entries.end()) {
    if (s.entries.size() >= per_shard_) {
      auto oldest = s.entries.begin();
      for (auto i = s.entries.begin(); i != s.entries.end(); ++i)
        if (i->second.last_use.load(std::memory_order_relaxed) <
            oldest->second.last_use.load(std::memory_order_relaxed))
          oldest = i;
      s.entries.erase(oldest);
    }
    // Built in place, because an Entry holds an atomic and can be neither copied nor moved.
    it = s.entries.try_emplace(std::string(key)).first;
  }
  Entry& e = it->second;
  e.object.rel.assign(rel);
  e.object.dev = static_cast<uint64_t>(st.st_dev);
  e.object.ino = static_cast<uint64_t>(st.st_ino);
  e.object.type = st.st_mode & S_IFMT;
  // fetch_add returns the old value, so the stamp equals the clock's new one: with the clock at 7
  // both become 8, and a find before the next insert has nothing to store.
  e.last_use.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void ResolutionCache::erase(std::string_view key, const CachedObject& stale) {
  Shard& s = shard_of(key);
  WriterLock g(s.mu);
  auto it = s.entries.find(key);
  if (it == s.entries.end()) return;
  const CachedObject& o = it->second.object;
  // The whole object is compared, so a newer answer that differs only in its path also survives.
  if (o.dev != stale.dev || o.ino != stale.ino || o.type != stale.type || o.rel != stale.rel) return;
  s.entries.erase(it);
}

void ResolutionCache::clear() {
  for (Shard& s : shards_) {
    WriterLock g(s.mu);
    s.entries.clear();
  }
}

ResolutionCache::Stats ResolutionCache::stats() {
  Stats t;
  for (Shard& s : shards_) {
    ReaderLock g(s.mu);
    t.misses += s.misses.load(std::memory_order_relaxed);
    t.entries += s.entries.size();
  }
  return t;
}

}  // namespace platform

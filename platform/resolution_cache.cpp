/*
 * Keeps a bounded map from a key to the object it resolved to, split into shards that each have
 * their own mutex, map and LRU list. A hit or an insert moves the entry to the front of its
 * shard's list, and a full shard drops the entry at the back, so the eviction order holds within a
 * shard, not over the whole cache.
 */
#include "platform/resolution_cache.h"

#include <functional>

namespace platform {

// A capacity below kShards still gives each shard one entry.
ResolutionCache::ResolutionCache(size_t capacity) : per_shard_(capacity / kShards ? capacity / kShards : 1) {}

ResolutionCache::Shard& ResolutionCache::shard_of(std::string_view key) {
  // The map hashes the key again; the shard takes bits the map's buckets use least.
  return shards_[(std::hash<std::string_view>()(key) >> 32) % kShards];
}

bool ResolutionCache::find(std::string_view key, CachedObject* out) {
  Shard& s = shard_of(key);
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.by_key.find(key);
  if (it == s.by_key.end()) {
    ++s.misses;
    return false;
  }
  ++s.hits;
  s.lru.splice(s.lru.begin(), s.lru, it->second);
  *out = it->second->object;
  return true;
}

void ResolutionCache::insert(std::string_view key, std::string_view rel, const struct stat& st) {
  Shard& s = shard_of(key);
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.by_key.find(key);
  if (it != s.by_key.end()) {
    s.lru.splice(s.lru.begin(), s.lru, it->second);
  } else {
    if (s.by_key.size() >= per_shard_) {
      // The key is read from the list entry, so this must run before pop_back destroys it.
      s.by_key.erase(s.lru.back().key);
      s.lru.pop_back();
    }
    s.lru.push_front(Entry{std::string(key), {}});
    it = s.by_key.emplace(s.lru.front().key, s.lru.begin()).first;
  }
  CachedObject& o = it->second->object;
  o.rel.assign(rel);
  o.dev = static_cast<uint64_t>(st.st_dev);
  o.ino = static_cast<uint64_t>(st.st_ino);
  o.type = st.st_mode & S_IFMT;
}

void ResolutionCache::erase(std::string_view key, const CachedObject& stale) {
  Shard& s = shard_of(key);
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.by_key.find(key);
  if (it == s.by_key.end()) return;
  const CachedObject& o = it->second->object;
  // Another thread may have stored a fresh result since the caller read stale; only an unchanged
  // entry goes.
  if (o.dev != stale.dev || o.ino != stale.ino || o.type != stale.type || o.rel != stale.rel) return;
  auto node = it->second;
  s.by_key.erase(it);
  s.lru.erase(node);
}

void ResolutionCache::clear() {
  for (Shard& s : shards_) {
    std::lock_guard<std::mutex> g(s.mu);
    s.by_key.clear();
    s.lru.clear();
  }
}

ResolutionCache::Stats ResolutionCache::stats() {
  Stats t;
  // Shards are locked in turn, so the totals aren't one moment's picture.
  for (Shard& s : shards_) {
    std::lock_guard<std::mutex> g(s.mu);
    t.hits += s.hits;
    t.misses += s.misses;
    t.entries += s.by_key.size();
  }
  return t;
}

}  // namespace platform

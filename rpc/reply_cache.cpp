/*
 * Recognises retransmitted UDP calls. check looks a call up before it is served and, if nothing
 * matches, reserves an entry whose index travels in req->cache_slot; complete later fills that
 * entry from the finished reply, or release empties it. A reserved call has to reach one of those
 * two, since until then its duplicates are dropped unanswered. After construction, entries_ and
 * next_ are touched only under reply_cache_lock.
 */
#include "rpc/reply_cache.h"

#include <cstring>
#include <mutex>

#include "rpc/request.h"

namespace rpc {

uint64_t call_checksum(const uint8_t* call, size_t length) {
  constexpr size_t kAfterProcedure = 24;
  // Seeding with the length keeps calls apart that differ only in trailing zeroes, which the
  // padded tail would hide. A 43-byte call mixes the words at 24 and 32, then the three bytes from
  // 40.
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ length;
  auto mix = [&h](uint64_t v) {
    h ^= v;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 32;
  };
  size_t i = kAfterProcedure;
  for (; i + 8 <= length; i += 8) {
    uint64_t v;
    memcpy(&v, call + i, 8);
    mix(v);
  }
  uint64_t tail = 0;
  if (i < length) memcpy(&tail, call + i, length - i);
  mix(tail);
  return h;
}

ReplyCache::ReplyCache(platform::CriticalSection& lock) : reply_cache_lock(lock) {
  for (ReplyCacheEntry& e : entries_) e = ReplyCacheEntry{};
}

bool ReplyCache::check(uint8_t* reply, const platform::IpAddress* client, uint32_t program, RpcRequest* req) {
  if (req->flags & REQ_STREAM) return false;
  if (req->receive_length < 24) return false;  // no call header: nothing to match
  uint32_t xid, version, procedure;
  memcpy(&xid, req->receive_area, 4);
  memcpy(&version, req->receive_area + 16, 4);
  memcpy(&procedure, req->receive_area + 20, 4);
  const uint64_t sum = call_checksum(req->receive_area, req->receive_length);
  const platform::IpAddress addr = client ? *client : platform::IpAddress();
  platform::CriticalSectionLock g(reply_cache_lock);
  for (auto& e : entries_) {
    // An unknown client has the empty address, which emptied entries hold too; addr.empty() keeps
    // the two from matching.
    if (e.xid != xid || e.client != addr || e.program != program || addr.empty() || e.version != version ||
        e.procedure != procedure || e.checksum != sum)
      continue;
    if (e.flags & RCE_IN_PROGRESS) return true;  // the first copy is still being served
    memcpy(reply + REPLY_HEADER_SIZE, e.body, e.body_length);
    if (from_cache) from_cache->fetch_add(1, std::memory_order_relaxed);
    if (send) send(req, REPLY_HEADER_SIZE + e.body_length);
    return true;
  }
  int i = next_;
  // Fewer than 20 calls are ever in progress (eight UDP workers), so this ends.
  for (int tries = 0; tries < REPLY_CACHE_ENTRIES && (entries_[i].flags & RCE_IN_PROGRESS); ++tries)
    i = (i + 1) % REPLY_CACHE_ENTRIES;
  ReplyCacheEntry& e = entries_[i];
  req->cache_slot = i;
  // The entry still holds an older call's body and body_length; the flag keeps check from sending
  // them before complete has replaced them.
  e.flags |= RCE_IN_PROGRESS;
  e.xid = xid;
  e.client = addr;
  e.program = program;
  e.version = version;
  e.procedure = procedure;
  e.checksum = sum;
  // With next_ at 18 and entries 18 and 19 in progress, the call takes entry 0 and next_ becomes
  // 1.
  next_ = (i + 1) % REPLY_CACHE_ENTRIES;
  return false;
}

void ReplyCache::complete(RpcRequest* req, const platform::IpAddress* client, size_t result_length) {
  if ((req->flags & REQ_STREAM) || req->cache_slot < 0) return;
  platform::CriticalSectionLock g(reply_cache_lock);
  ReplyCacheEntry& e = entries_[req->cache_slot];
  e.flags &= ~RCE_IN_PROGRESS;
  // Error replies (PROG_MISMATCH, PROC_UNAVAIL, ...) are not kept: the entry
  // holds only result bytes, and a duplicate answered from it would carry
  // SUCCESS with the error's bytes. Such a duplicate is served again.
  bool success = xdr_get_long(req->reply_area + 20) == SUCCESS;
  if (success && result_length <= REPLY_CACHE_BODY) {
    e.client = client ? *client : platform::IpAddress();
    e.body_length = static_cast<uint32_t>(result_length);
    memcpy(e.body, req->reply_area + REPLY_HEADER_SIZE, result_length);
  } else {
    // With no client the entry matches nothing, so a retransmission is run again.
    e.client = platform::IpAddress();
  }
  // Makes a later complete or release of the same call do nothing.
  req->cache_slot = -1;
}

void ReplyCache::release(RpcRequest* req) {
  if ((req->flags & REQ_STREAM) || req->cache_slot < 0) return;
  platform::CriticalSectionLock g(reply_cache_lock);
  ReplyCacheEntry& e = entries_[req->cache_slot];
  e.flags &= ~RCE_IN_PROGRESS;
  e.client = platform::IpAddress();
  req->cache_slot = -1;
}

ReplyCacheEntry ReplyCache::entry(int i) {
  platform::CriticalSectionLock g(reply_cache_lock);
  return entries_[i];
}

}  // namespace rpc

#include "rpc/reply_cache.h"

#include <cstring>
#include <mutex>

#include "rpc/request.h"

namespace rpc {

ReplyCache::ReplyCache(platform::CriticalSection& lock) : reply_cache_lock(lock) {
  memset(entries_, 0, sizeof entries_);
}

bool ReplyCache::check(uint8_t* reply, const sockaddr_in* client, uint32_t program, RpcRequest* req) {
  if (req->flags & REQ_STREAM) return false;
  uint32_t xid;
  memcpy(&xid, req->receive_area, 4);
  uint32_t addr = client->sin_addr.s_addr;
  platform::CriticalSectionLock g(reply_cache_lock);
  for (auto& e : entries_) {
    if (e.xid != xid || e.client_addr != addr || e.program != program || addr == 0) continue;
    if (e.flags & RCE_IN_PROGRESS) return true;  // the first copy is still being served
    memcpy(reply + REPLY_HEADER_SIZE, e.body, e.body_length);
    if (from_cache) from_cache->fetch_add(1, std::memory_order_relaxed);
    if (send) send(req, client, REPLY_HEADER_SIZE + e.body_length);
    return true;
  }
  int i = next_;
  // Fewer than 20 calls are ever in progress (eight UDP workers), so this ends.
  for (int tries = 0; tries < REPLY_CACHE_ENTRIES && (entries_[i].flags & RCE_IN_PROGRESS); ++tries)
    i = (i + 1) % REPLY_CACHE_ENTRIES;
  ReplyCacheEntry& e = entries_[i];
  req->cache_slot = i;
  e.flags |= RCE_IN_PROGRESS;
  e.xid = xid;
  e.client_addr = addr;
  e.program = program;
  next_ = (i + 1) % REPLY_CACHE_ENTRIES;
  return false;
}

void ReplyCache::complete(RpcRequest* req, const sockaddr_in* client, size_t result_length) {
  if ((req->flags & REQ_STREAM) || req->cache_slot < 0) return;
  platform::CriticalSectionLock g(reply_cache_lock);
  ReplyCacheEntry& e = entries_[req->cache_slot];
  e.flags &= ~RCE_IN_PROGRESS;
  // Error replies (PROG_MISMATCH, PROC_UNAVAIL, ...) are not kept: the entry
  // holds only result bytes, and a duplicate answered from it would carry
  // SUCCESS with the error's bytes. Such a duplicate is served again.
  bool success = xdr_get_long(req->reply_area + 20) == SUCCESS;
  if (success && result_length <= REPLY_CACHE_BODY) {
    e.client_addr = client->sin_addr.s_addr;
    e.body_length = static_cast<uint32_t>(result_length);
    memcpy(e.body, req->reply_area + REPLY_HEADER_SIZE, result_length);
  } else {
    e.client_addr = 0;
  }
  req->cache_slot = -1;
}

void ReplyCache::release(RpcRequest* req) {
  if ((req->flags & REQ_STREAM) || req->cache_slot < 0) return;
  platform::CriticalSectionLock g(reply_cache_lock);
  ReplyCacheEntry& e = entries_[req->cache_slot];
  e.flags &= ~RCE_IN_PROGRESS;
  e.client_addr = 0;
  req->cache_slot = -1;
}

ReplyCacheEntry ReplyCache::entry(int i) {
  platform::CriticalSectionLock g(reply_cache_lock);
  return entries_[i];
}

}  // namespace rpc

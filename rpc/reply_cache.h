// The duplicate-request cache: 20 entries that answer retransmitted UDP
// calls from the stored reply (up to 248 bytes of results: every reply of a
// call that changes something, with its attributes) without running
// them again. An entry answers only its own call: the same xid, client
// address (IPv4 or IPv6), program, version and procedure, and the same bytes after the
// procedure (credential, verifier and arguments, by a 64-bit checksum). The
// port is left out: a client that reconnects from a new port retransmits.
// An entry lives until the round robin reuses it.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/system/ip_address.h"
#include "platform/system/sync.h"

namespace rpc {

struct RpcRequest;

constexpr int REPLY_CACHE_ENTRIES = 20;
constexpr uint32_t REPLY_CACHE_BODY = 248;
constexpr uint32_t RCE_IN_PROGRESS = 0x1;

struct ReplyCacheEntry {
  uint32_t xid;                // wire order
  platform::IpAddress client;  // empty: matches no call
  uint32_t program;            // host order
  uint32_t version;            // wire order, as the call's header has them
  uint32_t procedure;
  uint32_t body_length;
  uint64_t checksum;  // of the call's bytes after the procedure
  uint32_t flags;
  uint8_t body[REPLY_CACHE_BODY];
};
static_assert(sizeof(ReplyCacheEntry) == 312);

// The checksum of a call's bytes after its procedure number (its
// credential, verifier and arguments): 64 bits, eight bytes at a time.
uint64_t call_checksum(const uint8_t* call, size_t length);

class ReplyCache {
 public:
  explicit ReplyCache(platform::CriticalSection& reply_cache_lock);
  // True when the call has been dealt with (answered from the cache, or
  // dropped because its first copy is still being served); false: serve it
  // (an entry is then reserved in req->cache_slot, unless on TCP).
  bool check(uint8_t* reply, const platform::IpAddress* client, uint32_t program, RpcRequest* req);
  // Ends the reservation: stores the reply body when it is at most 248
  // bytes, else marks the entry to match nothing.
  void complete(RpcRequest* req, const platform::IpAddress* client, size_t result_length);
  // Ends the reservation without a reply.
  void release(RpcRequest* req);

  // For tests: a copy of an entry.
  ReplyCacheEntry entry(int i);
  // Counted on every reply sent from the cache.
  std::atomic<uint32_t>* from_cache = nullptr;
  // Sends a reply (the transport's send_record).
  void (*send)(RpcRequest* req, size_t length) = nullptr;

 private:
  platform::CriticalSection& reply_cache_lock;
  ReplyCacheEntry entries_[REPLY_CACHE_ENTRIES] GUARDED_BY(reply_cache_lock);
  int next_ GUARDED_BY(reply_cache_lock) = 0;
};

}  // namespace rpc

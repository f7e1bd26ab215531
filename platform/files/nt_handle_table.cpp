/*
 * Hands out handles that pack a slot's generation above its index, and keeps the count of current
 * users in the same atomic word as the OPEN bit. insert publishes an object, acquire and leave
 * bracket a use, and whichever of close or the last leave finds the slot both closed and idle runs
 * finish. Only growth and the free list take the mutex.
 */
#include "platform/files/nt_handle_table.h"

namespace platform {

// No Ref may outlive the table, since leave would write to a slot in the chunks freed here.
NtHandleTable::~NtHandleTable() {
  close_all();
  for (auto& c : chunks_) delete[] c.load();
}

NtHandleTable::Slot* NtHandleTable::slot(uint32_t idx) const {
  Slot* c = chunks_[idx / kChunk].load(std::memory_order_acquire);
  return c ? &c[idx % kChunk] : nullptr;
}

NtHandle NtHandleTable::insert(FileObject* fo) {
  MutexLock g(mu_);
  uint32_t idx;
  if (!free_.empty()) {
    idx = free_.back();
    free_.pop_back();
  } else {
    idx = used_.load(std::memory_order_relaxed);
    if (idx >= kChunk * kMaxChunks) return INVALID_HANDLE_VALUE;
    if (idx % kChunk == 0 && !chunks_[idx / kChunk].load()) chunks_[idx / kChunk].store(new Slot[kChunk]);
    // Stored after the chunk pointer, so a thread that sees an index below used_ also sees its
    // chunk.
    used_.store(idx + 1, std::memory_order_release);
  }
  Slot* s = slot(idx);
  uint64_t gen = s->state.load(std::memory_order_relaxed) >> 32;
  s->fo = fo;
  s->state.store((gen << 32) | kOpen, std::memory_order_release);
  return (gen << 32) | idx;
}

NtHandleTable::Ref NtHandleTable::acquire(NtHandle h) {
  uint32_t idx = static_cast<uint32_t>(h);
  uint64_t gen = h >> 32;
  if (gen == 0 || idx >= used_.load(std::memory_order_acquire)) return Ref();
  Slot* s = slot(idx);
  if (!s) return Ref();
  uint64_t st = s->state.load(std::memory_order_acquire);
  for (;;) {
    // A full user count is refused because one more would carry into the OPEN bit.
    if ((st >> 32) != gen || !(st & kOpen) || (st & kUsers) == kUsers) return Ref();
    if (s->state.compare_exchange_weak(st, st + 1, std::memory_order_acquire)) return Ref(this, s, idx);
  }
}

void NtHandleTable::leave(Slot* s, uint32_t idx) {
  uint64_t st = s->state.fetch_sub(1, std::memory_order_acq_rel);
  if ((st & kUsers) == 1 && !(st & kOpen)) finish(s, idx);
}

bool NtHandleTable::close(NtHandle h) {
  uint32_t idx = static_cast<uint32_t>(h);
  uint64_t gen = h >> 32;
  if (gen == 0 || idx >= used_.load(std::memory_order_acquire)) return false;
  Slot* s = slot(idx);
  if (!s) return false;
  uint64_t st = s->state.load(std::memory_order_acquire);
  for (;;) {
    if ((st >> 32) != gen || !(st & kOpen)) return false;
    if (s->state.compare_exchange_weak(st, st & ~kOpen, std::memory_order_acq_rel)) break;
  }
  if ((st & kUsers) == 0) finish(s, idx);
  return true;
}

void NtHandleTable::finish(Slot* s, uint32_t idx) {
  FileObject* fo = s->fo;
  s->fo = nullptr;
  // The generation moves on before the index can be reused: after handle 0x100000005 is closed,
  // slot 5 next gives 0x200000005. Zero is skipped because acquire and close refuse it.
  uint64_t gen = (s->state.load(std::memory_order_relaxed) >> 32) + 1;
  if (gen > 0x7FFFFFFFu) gen = 1;  // bit 63 of a handle marks find handles
  s->state.store(gen << 32, std::memory_order_release);
  {
    MutexLock g(mu_);
    free_.push_back(idx);
  }
  if (fo) release_(fo);
}

void NtHandleTable::close_all() {
  uint32_t n = used_.load();
  for (uint32_t i = 0; i < n; ++i) {
    Slot* s = slot(i);
    if (!s) continue;
    uint64_t st = s->state.load();
    if (st & kOpen) close(((st >> 32) << 32) | i);
  }
}

}  // namespace platform

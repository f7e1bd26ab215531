// NT handles: small integers naming FileObjects. A handle is looked up
// without a lock (one compare-and-swap on its slot to enter, one atomic
// decrement to leave), so the I/O path takes no mutex. Closing a handle
// that other threads are still using defers the release of its FileObject
// until the last of them leaves. A closed or forged handle is refused; a
// slot's generation changes at every reuse, so an old handle value never
// names a later file.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/files/file_objects.h"
#include "platform/files/file_types.h"
#include "platform/system/sync.h"

namespace platform {

class NtHandleTable {
  struct Slot {
    std::atomic<uint64_t> state{uint64_t{1} << 32};  // generation | OPEN | users
    FileObject* fo = nullptr;
  };

 public:
  // `release` is called (once) for every FileObject whose handle was closed
  // and is no longer in use.
  explicit NtHandleTable(std::function<void(FileObject*)> release) : release_(std::move(release)) {}
  ~NtHandleTable();
  NtHandleTable(const NtHandleTable&) = delete;
  NtHandleTable& operator=(const NtHandleTable&) = delete;

  // A new handle for `fo`, or INVALID_HANDLE_VALUE when the table is full.
  NtHandle insert(FileObject* fo);

  // A handle in use: keeps its FileObject alive until destroyed.
  class Ref {
   public:
    Ref() = default;
    Ref(NtHandleTable* t, Slot* s, uint32_t idx) : t_(t), s_(s), idx_(idx) {}
    Ref(Ref&& o) noexcept : t_(o.t_), s_(o.s_), idx_(o.idx_) { o.s_ = nullptr; }
    Ref& operator=(Ref&&) = delete;
    ~Ref() {
      if (s_) t_->leave(s_, idx_);
    }
    explicit operator bool() const { return s_ != nullptr; }
    FileObject* operator->() const { return s_->fo; }
    FileObject* get() const { return s_ ? s_->fo : nullptr; }

   private:
    NtHandleTable* t_ = nullptr;
    Slot* s_ = nullptr;
    uint32_t idx_ = 0;
  };

  Ref acquire(NtHandle h);
  // False for a handle that is not open.
  bool close(NtHandle h);
  // Every open handle's FileObject is released (at destruction).
  void close_all();

 private:
  static constexpr uint64_t kOpen = uint64_t{1} << 31;
  static constexpr uint64_t kUsers = kOpen - 1;
  static constexpr uint32_t kChunk = 1024;
  static constexpr uint32_t kMaxChunks = 1024;
  Slot* slot(uint32_t idx) const;
  void leave(Slot* s, uint32_t idx);
  void finish(Slot* s, uint32_t idx);

  std::function<void(FileObject*)> release_;
  std::atomic<Slot*> chunks_[kMaxChunks] = {};
  std::atomic<uint32_t> used_{0};
  Mutex mu_;
  std::vector<uint32_t> free_ GUARDED_BY(mu_);
};

}  // namespace platform

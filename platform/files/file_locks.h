// Byte-range locks with NT semantics, kept per FileObject (so duplicated
// handles share them):
// - an exclusive lock may overlap no other lock, the owner's own included;
//   a shared lock may overlap shared locks and the owner's exclusive ones;
// - a request that conflicts fails at once with ERROR_LOCK_VIOLATION;
// - an unlock names exactly a locked range (offset and length) of the same
//   owner, else ERROR_NOT_LOCKED;
// - the locks are mandatory for I/O of the process: a read through another
//   FileObject fails over an exclusive range, a write fails over any range
//   that is not an exclusive range of its own FileObject;
// - everything is released when the FileObject is closed.
// Each lock is also held as an open-file-description lock (F_OFD_SETLK) on
// the FileObject's descriptor, so local Linux programs see it (an exclusive
// lock on a descriptor opened only for reading is held as a read lock
// there), and a conflicting lock held by a local program refuses the request.
#pragma once
#include <cstdint>

#include "platform/files/file_objects.h"

namespace platform {

// LockFileEx. Returns an NT error.
uint32_t lock_range(FileObject& fo, uint64_t offset, uint64_t length, bool exclusive);
// UnlockFile. Returns an NT error.
uint32_t unlock_range(FileObject& fo, uint64_t offset, uint64_t length);
// Drops every lock of `fo` (its close).
void release_locks(FileObject& fo);

// Whether I/O of `length` bytes at `offset` through `fo` passes the locks:
// those of the process (one atomic load when the file has none), then the
// POSIX and OFD locks of other programs on the host file, which NT
// semantics make mandatory as well: an SMB server's byte-range locks (Samba
// holds them as such locks) refuse a write over any of them and a read over
// a write (exclusive) one. The second costs one fcntl (F_OFD_GETLK, about
// 0.2 us); the descriptor's own locks never conflict with it.
bool io_permitted_locked(const FileObject& fo, uint64_t offset, uint64_t length, bool write);
bool io_clear_of_host_locks(const FileObject& fo, uint64_t offset, uint64_t length, bool write);
inline bool io_permitted(const FileObject& fo, uint64_t offset, uint64_t length, bool write) {
  if (fo.shared->lock_count.load(std::memory_order_acquire) != 0 && !io_permitted_locked(fo, offset, length, write))
    return false;
  return io_clear_of_host_locks(fo, offset, length, write);
}

}  // namespace platform

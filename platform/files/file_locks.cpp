#include "platform/files/file_locks.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/nt_errors.h"

namespace platform {

namespace {

constexpr uint64_t kOffMax = static_cast<uint64_t>(LLONG_MAX);

// The host lock of `type` over [offset, offset+length); false for ranges
// past what Linux can name (held only in the table).
bool host_range(short type, uint64_t offset, uint64_t length, struct flock* fl) {
  if (length == 0 || offset > kOffMax) return false;
  *fl = {};
  fl->l_type = type;
  fl->l_whence = SEEK_SET;
  fl->l_start = static_cast<off_t>(offset);
  uint64_t last = offset + (length - 1);
  fl->l_len = (last >= kOffMax || last < offset) ? 0 : static_cast<off_t>(last - offset + 1);
  return true;
}

// Sets an OFD lock of `type` on [offset, offset+length) of fd.
bool ofd(int fd, short type, uint64_t offset, uint64_t length) {
  struct flock fl {};
  return !host_range(type, offset, length, &fl) || ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Makes the OFD locks of `fo` over [offset, offset+length) match the table:
// unlock, then shared ranges, then exclusive ones on top.
// `sf` is fo's shared file, whose lock the caller holds.
void resync(SharedFile& sf, FileObject& fo, uint64_t offset, uint64_t length) REQUIRES(sf.lock_mu) {
  ofd(fo.fd, F_UNLCK, offset, length);
  for (int pass = 0; pass < 2; ++pass) {
    for (const ByteRangeLock& l : sf.locks) {
      if (l.owner != &fo || l.exclusive != (pass == 1) || !l.overlaps(offset, length)) continue;
      uint64_t s = std::max(l.offset, offset);
      uint64_t e = std::min(l.last(), offset + (length - 1));
      short type = (l.exclusive && fo.fd_writable) ? F_WRLCK : F_RDLCK;
      ofd(fo.fd, type, s, e - s + 1);
    }
  }
}

bool range_valid(uint64_t offset, uint64_t length) { return length == 0 || length - 1 <= UINT64_MAX - offset; }

}  // namespace

uint32_t lock_range(FileObject& fo, uint64_t offset, uint64_t length, bool exclusive) {
  if (!range_valid(offset, length)) return ERROR_INVALID_LOCK_RANGE;
  SharedFile& sf = *fo.shared;
  MutexLock g(sf.lock_mu);
  for (const ByteRangeLock& l : sf.locks) {
    if (!l.overlaps(offset, length)) continue;
    if (exclusive || (l.exclusive && l.owner != &fo)) return ERROR_LOCK_VIOLATION;
  }
  sf.locks.push_back(ByteRangeLock{&fo, offset, length, exclusive});
  // The OFD lock: an exclusive range as a write lock (when the descriptor
  // allows), a shared range as a read lock where no exclusive range of the
  // same owner already covers it.
  bool ok = true;
  if (exclusive) {
    ok = ofd(fo.fd, fo.fd_writable ? F_WRLCK : F_RDLCK, offset, length);
  } else if (length != 0) {
    uint64_t pos = offset, end = offset + (length - 1);
    std::vector<const ByteRangeLock*> mine;
    for (const ByteRangeLock& l : sf.locks)
      if (l.owner == &fo && l.exclusive && l.overlaps(offset, length)) mine.push_back(&l);
    std::sort(mine.begin(), mine.end(), [](auto* a, auto* b) { return a->offset < b->offset; });
    bool done = false;
    for (const ByteRangeLock* l : mine) {
      if (l->offset > pos) ok = ok && ofd(fo.fd, F_RDLCK, pos, l->offset - pos);
      if (l->last() >= end) {
        done = true;
        break;
      }
      pos = std::max(pos, l->last() + 1);
    }
    if (!done && ok) ok = ofd(fo.fd, F_RDLCK, pos, end - pos + 1);
  }
  if (!ok) {
    // A local program holds a conflicting lock.
    sf.locks.pop_back();
    resync(sf, fo, offset, length);
    return ERROR_LOCK_VIOLATION;
  }
  sf.lock_count.store(static_cast<uint32_t>(sf.locks.size()), std::memory_order_release);
  return ERROR_SUCCESS;
}

uint32_t unlock_range(FileObject& fo, uint64_t offset, uint64_t length) {
  SharedFile& sf = *fo.shared;
  MutexLock g(sf.lock_mu);
  auto it = std::find_if(sf.locks.begin(), sf.locks.end(), [&](const ByteRangeLock& l) {
    return l.owner == &fo && l.offset == offset && l.length == length;
  });
  if (it == sf.locks.end()) return ERROR_NOT_LOCKED;
  sf.locks.erase(it);
  sf.lock_count.store(static_cast<uint32_t>(sf.locks.size()), std::memory_order_release);
  if (length != 0) resync(sf, fo, offset, length);
  return ERROR_SUCCESS;
}

void release_locks(FileObject& fo) {
  SharedFile& sf = *fo.shared;
  MutexLock g(sf.lock_mu);
  size_t before = sf.locks.size();
  sf.locks.erase(
      std::remove_if(sf.locks.begin(), sf.locks.end(), [&](const ByteRangeLock& l) { return l.owner == &fo; }),
      sf.locks.end());
  if (sf.locks.size() != before) ofd(fo.fd, F_UNLCK, 0, UINT64_MAX);
  sf.lock_count.store(static_cast<uint32_t>(sf.locks.size()), std::memory_order_release);
}

bool io_permitted_locked(const FileObject& fo, uint64_t offset, uint64_t length, bool write) {
  if (length == 0) return true;
  if (length - 1 > UINT64_MAX - offset) length = UINT64_MAX - offset + 1;
  SharedFile& sf = *fo.shared;
  MutexLock g(sf.lock_mu);
  for (const ByteRangeLock& l : sf.locks) {
    if (!l.overlaps(offset, length)) continue;
    if (write) {
      if (l.owner != &fo || !l.exclusive) return false;
    } else if (l.exclusive && l.owner != &fo) {
      return false;
    }
  }
  return true;
}

bool io_clear_of_host_locks(const FileObject& fo, uint64_t offset, uint64_t length, bool write) {
  struct flock fl {};
  if (!host_range(write ? F_WRLCK : F_RDLCK, offset, length, &fl)) return true;
  // A descriptor that cannot be asked (none, or a link object) has no host locks to meet.
  if (fo.fd < 0 || ::fcntl(fo.fd, F_OFD_GETLK, &fl) != 0) return true;
  return fl.l_type == F_UNLCK;
}

}  // namespace platform

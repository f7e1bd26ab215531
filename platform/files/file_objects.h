// The open-file records behind NT handles. A FileObject is one open of a
// file (what CreateFile makes); duplicated handles share it, and with it
// the file pointer, the byte-range locks and the share access. A
// SharedFile is one file (device and inode) that this process holds open:
// it carries the share-access counts and the byte-range locks of all its
// FileObjects.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files/volumes.h"
#include "platform/system/sync.h"

namespace platform {

struct FileObject;

struct ByteRangeLock {
  const FileObject* owner = nullptr;
  uint64_t offset = 0;
  uint64_t length = 0;  // 0: an empty lock, which conflicts with nothing
  bool exclusive = false;
  uint64_t last() const { return offset + length - 1; }
  bool overlaps(uint64_t off, uint64_t len) const {
    return length != 0 && len != 0 && offset <= off + (len - 1) && off <= last();
  }
};

struct SharedFile {
  uint64_t dev = 0, ino = 0;
  // Guarded by the file system's share lock.
  int refs = 0;
  int open_count = 0, readers = 0, writers = 0, deleters = 0;
  int shared_read = 0, shared_write = 0, shared_delete = 0;
  std::vector<FileObject*> objects;
  // Byte-range locks of every FileObject of this file.
  Mutex lock_mu;
  std::vector<ByteRangeLock> locks GUARDED_BY(lock_mu);
  std::atomic<uint32_t> lock_count{0};
  // Held while SetFileTime sets the inode's times and then records what
  // the inode could not hold: one step per file, so that a record made
  // against another call's newer time never stands.
  Mutex times_mu;
};

struct FileObject {
  SharedFile* shared = nullptr;
  const Volume* vol = nullptr;
  int fd = -1;
  bool fd_writable = false;
  bool directory = false;
  // A host symbolic link opened as itself: fd is an O_PATH descriptor of
  // the link, and its content, the target text, is read from link_target.
  bool link = false;
  std::string link_target;
  bool share_counted = false;  // took part in share access
  uint32_t access = 0;         // granted rights, generic rights mapped
  uint32_t share = 0;
  std::string rel;  // path below the root; guarded by the share lock
  std::atomic<uint64_t> position{0};
  std::atomic<int> handles{0};
};

}  // namespace platform

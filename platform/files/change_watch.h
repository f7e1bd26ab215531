// What the kernel tells of changes to the drives' file systems: one
// fanotify group, each drive's file system marked whole, events naming
// objects by file handle. The group is read without waiting; what it says
// is handed on as (device, inode) and a kind, so that the attribute cache
// can tell an object with no event since it was read from one that may
// have changed (attribute_cache.h).
//
// Only file systems whose handles carry the inode number in a form checked
// when they are marked (the handle of the drive's root gives back the
// root's inode) are watched; any other, a process without the right to
// mark (no CAP_SYS_ADMIN) or a kernel without fanotify leave `watches`
// false, and the caller reads every object itself, as without a watch.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/system/sync.h"

namespace platform {

struct ObjectChange {
  enum Kind : uint8_t {
    kChanged,   // its attributes, data, links or directory entries may differ
    kOpened,    // opened (any access)
    kClosed,    // closed after reading only
    kOverflow,  // events were lost: anything may have changed
  };
  Kind kind = kChanged;
  bool directory = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
};

// Receives what read_changes finds.
class ChangeSink {
 public:
  virtual void change(const ObjectChange& c) = 0;

 protected:
  ~ChangeSink() = default;
};

class ChangeWatch {
 public:
  ChangeWatch();
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Devices are numbered as FileFacts::dev (facts_device).
  // Marks the file system of the directory `fd` (device `dev`). Why it
  // cannot be watched, told once for each reason; else "".
  std::string watch(int fd, uint64_t dev);
  // Whether changes of the object (dev, ino) reach the group.
  bool watches(uint64_t dev, uint64_t ino) const;
  // Whether any file system is watched.
  bool active() const { return count_.load(std::memory_order_acquire) > 0 && !off_.load(std::memory_order_acquire); }
  // Reads every queued event, without waiting, and hands each object it
  // names to `sink`. A read that fails counts as lost events.
  void read_changes(ChangeSink& sink);
  // Waits up to `timeout_ms` until events are queued (while a file system
  // is watched) or wake is called; whether events are queued.
  bool wait(int timeout_ms);
  // Ends the wait under way, or else the next one, at once.
  void wake();
  // From now on nothing is watched (tests: the server without a watch).
  void turn_off() { off_.store(true, std::memory_order_release); }

 private:
  struct Marked {
    uint64_t dev = 0;
    int32_t fsid[2] = {0, 0};
    bool wide = false;  // 64-bit inode numbers in the handle
  };
  static constexpr int kMaxMarked = 26;
  bool decode(const unsigned char* fid, size_t len, ObjectChange* out) const;
  std::string mark(int fd, uint64_t dev) REQUIRES(mu_);

  Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  bool init_failed_ GUARDED_BY(mu_) = false;
  std::vector<std::string> told_ GUARDED_BY(mu_);
  // Filled under mu_, then published by count_ (read without the lock).
  Marked marked_[kMaxMarked];
  std::atomic<int> count_{0};
  std::atomic<int> read_fd_{-1};
  std::atomic<pid_t> own_pid_{0};
  std::atomic<bool> off_{false};
  const int wake_fd_;  // an eventfd; -1 when none could be made (waits end by their timeout)
};

}  // namespace platform

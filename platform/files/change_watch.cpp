#include "platform/files/change_watch.h"

#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/system_calls.h"

namespace platform {

namespace {

// What changes an object (or a directory's entries), and the opens and
// closes that tell whether someone may be changing a file through a
// mapping, which raises no event.
constexpr uint64_t kMask = FAN_ATTRIB | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_CLOSE_NOWRITE | FAN_OPEN | FAN_CREATE |
                           FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_DELETE_SELF | FAN_MOVE_SELF | FAN_ONDIR;
// The handle types that begin with the inode number: 32 bits (then the
// generation, perhaps the parent's), or 64 bits.
bool narrow_type(int t) { return t == 1 || t == 2; }
bool wide_type(int t) { return t == 0x81 || t == 0x82; }

uint64_t inode_in(const unsigned char* h, size_t bytes, int type) {
  if (narrow_type(type) && bytes >= 4) {
    uint32_t v;
    std::memcpy(&v, h, 4);
    return v;
  }
  if (wide_type(type) && bytes >= 8) {
    uint64_t v;
    std::memcpy(&v, h, 8);
    return v;
  }
  return 0;
}

}  // namespace

ChangeWatch::ChangeWatch() : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ChangeWatch::~ChangeWatch() {
  MutexLock g(mu_);
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool ChangeWatch::wait(int timeout_ms) {
  pollfd p[2];
  nfds_t n = 0;
  if (wake_fd_ >= 0) p[n++] = pollfd{wake_fd_, POLLIN, 0};
  const int fd = off_.load(std::memory_order_acquire) ? -1 : read_fd_.load(std::memory_order_acquire);
  const nfds_t group = n;
  if (fd >= 0) p[n++] = pollfd{fd, POLLIN, 0};
  if (::poll(p, n, timeout_ms) <= 0) return false;
  if (wake_fd_ >= 0 && (p[0].revents & POLLIN) != 0) {
    uint64_t v = 0;
    if (::read(wake_fd_, &v, sizeof v) < 0) {
      // (Another wait took it.)
    }
    return false;
  }
  return fd >= 0 && (p[group].revents & (POLLIN | POLLERR)) != 0;
}

void ChangeWatch::wake() {
  const uint64_t one = 1;
  if (wake_fd_ >= 0 && ::write(wake_fd_, &one, sizeof one) < 0) {
    // (Full: a wake is pending anyway.)
  }
}

std::string ChangeWatch::watch(int fd, uint64_t dev) {
  MutexLock g(mu_);
  std::string why = mark(fd, dev);
  if (why.empty()) return why;
  for (const std::string& t : told_)
    if (t == why) return "";
  told_.push_back(why);
  return why;
}

std::string ChangeWatch::mark(int fd, uint64_t dev) {
  const int n = count_.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i)
    if (marked_[i].dev == dev) return "";
  if (init_failed_) return "no fanotify group";
  if (n == kMaxMarked) return "too many file systems";
  if (fd_ < 0) {
    fd_ = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME_TARGET,
                        O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fd_ < 0) {
      init_failed_ = true;
      return std::string("no fanotify group: ") + errno_text(errno);
    }
    own_pid_.store(::getpid(), std::memory_order_relaxed);
    read_fd_.store(fd_, std::memory_order_release);
  }
  // The root's handle must give back its inode, or events could not be
  // matched to the objects they name.
  struct stat st {};
  struct statfs sfs {};
  union {
    file_handle fh;
    unsigned char room[sizeof(file_handle) + MAX_HANDLE_SZ];
  } h{};
  h.fh.handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (::fstat(fd, &st) != 0 || ::fstatfs(fd, &sfs) != 0) return "cannot be looked at: " + errno_text(errno);
  if (::name_to_handle_at(fd, "", &h.fh, &mount_id, AT_EMPTY_PATH) != 0)
    return "gives no file handles: " + errno_text(errno);
  const int type = h.fh.handle_type;
  if ((!narrow_type(type) && !wide_type(type)) || inode_in(h.fh.f_handle, h.fh.handle_bytes, type) != st.st_ino)
    return "has file handles of a kind not understood (" + std::to_string(type) + ")";
  // (By a path from `fd`: an O_PATH descriptor is no mark target itself.)
  if (fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMask, fd, ".") != 0)
    return "cannot be marked: " + errno_text(errno);
  Marked& m = marked_[n];
  m.dev = dev;
  std::memcpy(m.fsid, &sfs.f_fsid, sizeof m.fsid);
  m.wide = wide_type(type);
  count_.store(n + 1, std::memory_order_release);
  return "";
}

bool ChangeWatch::watches(uint64_t dev, uint64_t ino) const {
  if (off_.load(std::memory_order_acquire)) return false;
  const int n = count_.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i)
    if (marked_[i].dev == dev) return marked_[i].wide || ino <= 0xFFFFFFFFu;
  return false;
}

bool ChangeWatch::decode(const unsigned char* fid, size_t len, ObjectChange* out) const {
  // fsid (8 bytes), then a file_handle: its length, its type, the bytes.
  if (len < 16) return false;
  int32_t fsid[2];
  uint32_t bytes;
  int32_t type;
  std::memcpy(fsid, fid, 8);
  std::memcpy(&bytes, fid + 8, 4);
  std::memcpy(&type, fid + 12, 4);
  if (bytes > len - 16) return false;
  const int n = count_.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    if (marked_[i].fsid[0] != fsid[0] || marked_[i].fsid[1] != fsid[1]) continue;
    if (!narrow_type(type) && !wide_type(type)) return false;
    out->dev = marked_[i].dev;
    out->ino = inode_in(fid + 16, bytes, type);
    return out->ino != 0;
  }
  return false;
}

void ChangeWatch::read_changes(ChangeSink& sink) {
  const int fd = read_fd_.load(std::memory_order_acquire);
  if (fd < 0) return;
  alignas(fanotify_event_metadata) unsigned char buf[16384];
  const pid_t own_pid = own_pid_.load(std::memory_order_relaxed);
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) sink.change(ObjectChange{ObjectChange::kOverflow, false, 0, 0});
      return;
    }
    size_t at = 0;
    const size_t end = static_cast<size_t>(got);
    while (end - at >= sizeof(fanotify_event_metadata)) {
      fanotify_event_metadata md;
      std::memcpy(&md, buf + at, sizeof md);
      if (md.event_len < sizeof md || md.event_len > end - at || md.metadata_len < sizeof md ||
          md.metadata_len > md.event_len) {
        sink.change(ObjectChange{ObjectChange::kOverflow, false, 0, 0});
        return;
      }
      if (md.fd >= 0) ::close(md.fd);
      const uint64_t mask = md.mask;
      ObjectChange c;
      c.directory = (mask & FAN_ONDIR) != 0;
      if (mask & FAN_Q_OVERFLOW) {
        sink.change(ObjectChange{ObjectChange::kOverflow, false, 0, 0});
      } else {
        // Every object the event names: the object, the directory whose
        // entries changed, the entry's target.
        bool named = false;
        for (size_t r = at + md.metadata_len; r + sizeof(fanotify_event_info_header) <= at + md.event_len;) {
          fanotify_event_info_header ih;
          std::memcpy(&ih, buf + r, sizeof ih);
          if (ih.len < sizeof ih || ih.len > at + md.event_len - r) break;
          const bool fid = ih.info_type == FAN_EVENT_INFO_TYPE_FID;
          const bool dir_fid =
              ih.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME || ih.info_type == FAN_EVENT_INFO_TYPE_DFID ||
              ih.info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME || ih.info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME;
          if (fid || dir_fid) {
            ObjectChange o;
            if (!decode(buf + r + sizeof ih, ih.len - sizeof ih, &o)) {
              // An object of a watched file system named in a way not
              // understood, or of none: nothing can be said of it.
              sink.change(ObjectChange{ObjectChange::kOverflow, false, 0, 0});
            } else {
              named = true;
              o.directory = dir_fid || c.directory;
              // Opens and closes concern the file itself (the FID record);
              // a changing event concerns every object it names.
              const bool open = (mask & FAN_OPEN) != 0, closed = (mask & (FAN_CLOSE_WRITE | FAN_CLOSE_NOWRITE)) != 0;
              const bool changing = (mask & ~(FAN_OPEN | FAN_CLOSE_NOWRITE | FAN_ONDIR)) != 0;
              // The server itself maps no file for writing: its own opens
              // are not counted. The kernel merges the events of one
              // process on one object until they are read: an open and a
              // close in one event count as one of each.
              if (fid && !o.directory && md.pid != own_pid) {
                if (open) {
                  o.kind = ObjectChange::kOpened;
                  sink.change(o);
                }
                if (closed) {
                  o.kind = ObjectChange::kClosed;
                  sink.change(o);
                }
              }
              if (changing) {
                o.kind = ObjectChange::kChanged;
                sink.change(o);
              }
            }
          }
          r += ih.len;
        }
        if (!named && (mask & ~(FAN_OPEN | FAN_CLOSE_NOWRITE | FAN_ONDIR)))
          sink.change(ObjectChange{ObjectChange::kOverflow, false, 0, 0});
      }
      at += md.event_len;
    }
    // Room left for the largest event: the queue was empty.
    if (static_cast<size_t>(got) + 1024 <= sizeof buf) return;
  }
}

}  // namespace platform

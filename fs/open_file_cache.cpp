#include "fs/open_file_cache.h"

#include <strings.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "fs/fs_env.h"
#include "fs/handles.h"
#include "fs/nfs_status.h"
#include "platform/files/nt_file_system.h"
#include "platform/nt_errors.h"

namespace fs {

namespace {

constexpr uint32_t kShare = platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE;
constexpr uint32_t kFlags = platform::FILE_FLAG_BACKUP_SEMANTICS | platform::FILE_ATTRIBUTE_NORMAL;

using Lock = std::unique_lock<platform::CriticalSection>;

bool is_empty(const NfsFileHandle& h) {
  static const NfsFileHandle zero{};
  return h == zero;
}

platform::NtHandle open_path(FsEnv& ctx, const char* path, bool writable) {
  uint32_t access = writable ? platform::GENERIC_READ | platform::GENERIC_WRITE : platform::GENERIC_READ;
  return ctx.nt->create_file(path, access, kShare, platform::OPEN_EXISTING, kFlags);
}

// How an entry's file was opened.
struct Opened {
  platform::NtHandle nt = platform::INVALID_HANDLE_VALUE;
  uint8_t flags = 0;
};

// Our own open of h's file at `path`: read-write unless h is read-only;
// else read-only, lifting READONLY for a read-write open where the file
// carries it (not on CDFS).
Opened open_file_at(FsEnv& ctx, const NfsFileHandle& h, const char* path) {
  Opened o;
  if (!h.read_only) {
    o.nt = open_path(ctx, path, true);
    if (o.nt != platform::INVALID_HANDLE_VALUE) {
      o.flags = OFE_WRITABLE;
      return o;
    }
  }
  o.nt = open_path(ctx, path, false);
  if (o.nt == platform::INVALID_HANDLE_VALUE || h.read_only || ctx.volume_flags.kind(h.drive).read_only()) return o;
  uint32_t attrs = ctx.nt->get_file_attributes(path);
  if (attrs == platform::INVALID_FILE_ATTRIBUTES || !(attrs & platform::FILE_ATTRIBUTE_READONLY)) return o;
  // READONLY refuses a read-write open: lift it for the open and put the old
  // attributes back at once; the handle keeps its write access.
  uint32_t stored = attrs & platform::STORED_ATTRIBUTE_MASK;
  uint32_t lifted = stored & ~platform::FILE_ATTRIBUTE_READONLY;
  if (!ctx.nt->set_file_attributes(path, lifted ? lifted : platform::FILE_ATTRIBUTE_NORMAL)) return o;
  platform::NtHandle rw = open_path(ctx, path, true);
  uint32_t open_error = platform::get_last_error();
  ctx.nt->set_file_attributes(path, stored);
  forget_attributes(ctx, path);
  if (rw == platform::INVALID_HANDLE_VALUE) {
    // The read-only handle still serves reads; writes through it are refused.
    platform::set_last_error(open_error);
    return o;
  }
  ctx.nt->close_handle(o.nt);
  o.nt = rw;
  o.flags = OFE_WRITABLE | OFE_READONLY_CLEARED;
  return o;
}

// The newer handle the alias ring records for h (the first pair whose old
// handle is h); false when there is none.
bool alias_of(FsEnv& ctx, const NfsFileHandle& h, NfsFileHandle* out) {
  platform::CriticalSectionLock g(ctx.open_files.alias_lock);
  for (const RenameAlias& a : ctx.open_files.aliases) {
    if (!is_empty(a.old_handle) && a.old_handle == h) {
      *out = a.new_handle;
      return true;
    }
  }
  return false;
}

// Sets an entry's flags (the caller holds open_file_lock), keeping count
// of the entries in use.
void set_entry_flags(OpenFileCache& c, OpenFileEntry& e, uint8_t flags) REQUIRES(c.open_file_lock) {
  if (!e.flags && flags)
    c.entries_in_use.fetch_add(1, std::memory_order_release);
  else if (e.flags && !flags)
    c.entries_in_use.fetch_sub(1, std::memory_order_release);
  e.flags = flags;
}

// Closes an open entry (the caller holds open_file_lock and has checked
// that it is idle). READONLY, lifted for the open, is set again through
// the handle itself, so that a rename meanwhile cannot make it land on
// another file.
void close_entry(FsEnv& ctx, OpenFileEntry& e) REQUIRES(ctx.open_files.open_file_lock) {
  if (e.flags & OFE_READONLY_CLEARED) {
    platform::FileBasicInformation basic;
    if (ctx.nt->query_information_file(e.nt_handle, &basic) == platform::STATUS_SUCCESS) {
      platform::FileBasicInformation set;  // times 0: left as they are
      set.file_attributes =
          (basic.file_attributes & platform::STORED_ATTRIBUTE_MASK) | platform::FILE_ATTRIBUTE_READONLY;
      ctx.nt->set_information_file(e.nt_handle, set);
    }
  }
  ctx.nt->close_handle(e.nt_handle);
  e.nt_handle = platform::INVALID_HANDLE_VALUE;
  set_entry_flags(ctx.open_files, e, 0);
}

// The entry to fill: the first that is neither open nor busy, else the idle
// one filled longest ago (the lowest index on a tie); null when all are
// busy.
OpenFileEntry* pick_open_slot(OpenFileCache& c) REQUIRES(c.open_file_lock) {
  for (OpenFileEntry& e : c.entries)
    if (!(e.flags & OFE_OPEN) && e.busy == 0) return &e;
  OpenFileEntry* pick = nullptr;
  for (OpenFileEntry& e : c.entries)
    if (e.busy == 0 && (!pick || c.open_counter - e.opened_at > c.open_counter - pick->opened_at)) pick = &e;
  return pick;
}

OpenFileEntry* find_open(OpenFileCache& c, const NfsFileHandle& h) REQUIRES(c.open_file_lock) {
  for (OpenFileEntry& e : c.entries)
    if ((e.flags & OFE_OPEN) && !e.retired && e.handle == h) return &e;
  return nullptr;
}

// An entry of h that is open or being filled.
OpenFileEntry* find_entry(OpenFileCache& c, const NfsFileHandle& h) REQUIRES(c.open_file_lock) {
  for (OpenFileEntry& e : c.entries)
    if ((e.flags & (OFE_OPEN | OFE_FILLING)) && !e.retired && e.handle == h) return &e;
  return nullptr;
}

int index_of(const OpenFileCache& c, const OpenFileEntry* e) REQUIRES(c.open_file_lock) {
  return static_cast<int>(e - c.entries);
}

// Closes the cached open of one handle if it is idle (the caller holds the
// lock).
void close_if_idle(FsEnv& ctx, const NfsFileHandle& h) REQUIRES(ctx.open_files.open_file_lock) {
  OpenFileEntry* e = find_open(ctx.open_files, h);
  if (e && e->busy == 0) close_entry(ctx, *e);
}

}  // namespace

// Holds open_file_lock through a unique lock that it also waits with (on
// entry_idle), which the lock analysis does not follow.
int acquire_open_file(const NfsFileHandle& h, const FsCall& call) NO_THREAD_SAFETY_ANALYSIS {
  FsEnv& ctx = call.env;
  OpenFileCache& c = ctx.open_files;
  Lock lock(ctx.open_files.open_file_lock);
  OpenFileEntry* e = nullptr;
  std::chrono::steady_clock::time_point deadline{};
  for (bool last_try = false;;) {
    OpenFileEntry* same = find_entry(c, h);
    if (same && (same->flags & OFE_OPEN)) {
      ++same->busy;
      return index_of(c, same);
    }
    if (!same && (e = pick_open_slot(c))) break;
    if (last_try) return ALL_BUSY;
    // Another call is opening this file, or ten calls are inside I/O on ten
    // other files: either is done in a moment. Wait for it rather than fail
    // a call whose file is fine.
    if (deadline == std::chrono::steady_clock::time_point{})
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.busy_wait_ms);
    ++c.waiters;
    last_try = c.entry_idle.wait_until(lock, deadline) == std::cv_status::timeout;
    --c.waiters;
  }
  if (e->flags & OFE_OPEN) close_entry(ctx, *e);
  // The entry is ours while we open the file outside the lock, so that
  // calls on the other cached files go on meanwhile; calls on this file
  // wait for it.
  set_entry_flags(c, *e, OFE_FILLING);
  e->retired = false;
  e->busy = 1;
  e->handle = h;
  e->opened_at = c.open_counter++;
  Opened o;
  lock.unlock();

  const char* path = handle_path(h, call);
  if (path) o = open_file_at(ctx, h, path);
  // A renamed file is still reached through its old handle. A rename or
  // link is under way from its own open of the file to its alias record,
  // so once those begun by now have ended alias_of answers: with the new
  // name, or with none when the change failed or was a link, and then the
  // file, held by the change's open a moment ago, is tried again at its
  // name. A file renamed back and forth may have moved on again by then
  // (and the ring still holds its older names): a few more rounds.
  for (int round = 0; round < 4 && o.nt == platform::INVALID_HANDLE_VALUE; ++round) {
    c.renames.wait_for_earlier();
    NfsFileHandle newer;
    if (alias_of(ctx, h, &newer) && (path = handle_path(newer, call))) o = open_file_at(ctx, newer, path);
    if (o.nt == platform::INVALID_HANDLE_VALUE && (path = handle_path(h, call))) o = open_file_at(ctx, h, path);
  }
  if (o.nt != platform::INVALID_HANDLE_VALUE) {
    size_t n = strnlen(path, sizeof e->path - 1);
    memcpy(e->path, path, n);
    e->path[n] = 0;
    get_attributes_of_handle(ctx, o.nt, e->path, &e->attributes);
    if (ctx.volume_flags.kind(h.drive).security_descriptors()) {
      e->security = read_security_mode_of(ctx, e->path);
      NfsFileHandle newer;
      const char* now_at = nullptr;
      // Renamed between the open and the read of its descriptor: the alias
      // names the file now.
      if (e->security.uid == UNKNOWN_ID) c.renames.wait_for_earlier();
      if (e->security.uid == UNKNOWN_ID && alias_of(ctx, h, &newer) && (now_at = handle_path(newer, call))) {
        n = strnlen(now_at, sizeof e->path - 1);
        memcpy(e->path, now_at, n);
        e->path[n] = 0;
        e->security = read_security_mode_of(ctx, e->path);
      }
    }
  }

  lock.lock();
  if (c.waiters) c.entry_idle.notify_all();
  if (o.nt == platform::INVALID_HANDLE_VALUE) {
    set_entry_flags(c, *e, 0);  // empty again, free for a waiter
    e->busy = 0;
    return OPEN_FAILED;
  }
  e->nt_handle = o.nt;
  set_entry_flags(c, *e, OFE_OPEN | o.flags);
  return index_of(c, e);
}

bool has_cached_open(const NfsFileHandle& h, const FsCall& call) {
  FsEnv& ctx = call.env;
  platform::CriticalSectionLock g(ctx.open_files.open_file_lock);
  return find_entry(ctx.open_files, h) != nullptr;
}

bool open_file_security(const NfsFileHandle& h, const FsCall& call, SecurityMode* out) {
  FsEnv& ctx = call.env;
  if (!ctx.volume_flags.kind(h.drive).security_descriptors() || h.is_directory) return false;
  int index = acquire_open_file(h, call);
  if (index < 0) return false;
  {
    platform::CriticalSectionLock g(ctx.open_files.open_file_lock);
    *out = ctx.open_files.entries[index].security;
  }
  release_open_file(ctx, index);
  return out->uid != UNKNOWN_ID;
}

void release_open_file(FsEnv& ctx, int index, uint32_t count) {
  if (index < 0 || index >= OPEN_FILE_ENTRIES) return;
  platform::CriticalSectionLock g(ctx.open_files.open_file_lock);
  OpenFileEntry& e = ctx.open_files.entries[index];
  e.busy = count < e.busy ? e.busy - count : 0;
  if (e.busy == 0 && ctx.open_files.waiters) ctx.open_files.entry_idle.notify_all();
}

// Takes open_file_lock or not as the caller says, which the lock analysis
// does not follow.
void close_open_file(const NfsFileHandle& h, const FsCall& call, bool take_lock) NO_THREAD_SAFETY_ANALYSIS {
  if (h.is_directory) return;
  FsEnv& ctx = call.env;
  OpenFileCache& c = ctx.open_files;
  if (c.entries_in_use.load(std::memory_order_acquire) == 0) return;  // nothing is held open
  Lock lock(ctx.open_files.open_file_lock, std::defer_lock);
  if (take_lock) lock.lock();
  NfsFileHandle cur = h;
  close_if_idle(ctx, cur);
  // The other names of the file: a pair that has cur as its old handle
  // leads to the new one, else a pair that has it as its new handle leads
  // back to the old one. Each step moves on in the ring, so the walk ends.
  int pos = 0;
  while (pos < RENAME_ALIASES) {
    RenameAlias ring[RENAME_ALIASES];
    {
      platform::CriticalSectionLock g(ctx.open_files.alias_lock);
      std::copy(std::begin(ctx.open_files.aliases), std::end(ctx.open_files.aliases), ring);
    }
    int found = -1;
    NfsFileHandle next{};
    for (int i = pos; i < RENAME_ALIASES && found < 0; ++i)
      if (!is_empty(ring[i].old_handle) && ring[i].old_handle == cur) {
        found = i;
        next = ring[i].new_handle;
      }
    for (int i = pos; i < RENAME_ALIASES && found < 0; ++i)
      if (!is_empty(ring[i].new_handle) && ring[i].new_handle == cur) {
        found = i;
        next = ring[i].old_handle;
      }
    if (found < 0) break;
    cur = next;
    close_if_idle(ctx, cur);
    pos = found + 1;
  }
}

void close_open_files_at(FsEnv& ctx, const char* nt_path) {
  if (ctx.open_files.entries_in_use.load(std::memory_order_acquire) == 0) return;
  platform::CriticalSectionLock g(ctx.open_files.open_file_lock);
  for (OpenFileEntry& e : ctx.open_files.entries)
    if ((e.flags & OFE_OPEN) && e.busy == 0 && strcasecmp(e.path, nt_path) == 0) close_entry(ctx, e);
}

void retire_open_files(FsEnv& ctx, const NfsFileHandle& h, const char* nt_path) {
  if (ctx.open_files.entries_in_use.load(std::memory_order_acquire) == 0) return;
  platform::CriticalSectionLock g(ctx.open_files.open_file_lock);
  for (OpenFileEntry& e : ctx.open_files.entries) {
    // A filling entry's path is its filler's until it is open.
    bool open = e.flags & OFE_OPEN;
    if (!(open || (e.flags & OFE_FILLING))) continue;
    if (e.retired || !(e.handle == h || (open && strcasecmp(e.path, nt_path) == 0))) continue;
    if (open && e.busy == 0)
      close_entry(ctx, e);
    else
      e.retired = true;  // reused or closed once idle
  }
}

bool flush_open_file(FsEnv& ctx, const NfsFileHandle& h) {
  OpenFileCache& c = ctx.open_files;
  int index;
  platform::NtHandle nt;
  {
    platform::CriticalSectionLock g(c.open_file_lock);
    OpenFileEntry* e = find_open(c, h);
    if (!e) return true;
    if (!(e->flags & OFE_WRITABLE)) return true;  // nothing can have been written through it
    ++e->busy;
    index = index_of(c, e);
    nt = e->nt_handle;
  }
  bool ok = ctx.nt->flush_file_buffers(nt);
  release_open_file(ctx, index);
  return ok;
}

uint32_t commit_open_file(const NfsFileHandle& h, const FsCall& call) {
  FsEnv& ctx = call.env;
  if (h.is_directory) return NFS_OK;  // nothing is ever written to a directory
  int index = acquire_open_file(h, call);
  if (index == ALL_BUSY) return NFS3ERR_JUKEBOX;
  if (index < 0) {
    // Gone: its data went with it. Present but unopenable (a local
    // program's sharing): its data cannot be made durable from here.
    const char* path = handle_path(h, call);
    return path && ctx.nt->get_file_attributes(path) != platform::INVALID_FILE_ATTRIBUTES ? NFSERR_IO : NFSERR_STALE;
  }
  OpenFileEntry& e = ctx.open_files.held(index);
  uint32_t status = NFS_OK;
  if (e.flags & OFE_WRITABLE) {
    if (!ctx.nt->flush_file_buffers(e.nt_handle)) status = NFSERR_IO;
  } else if (!h.read_only && !ctx.volume_flags.kind(h.drive).read_only()) {
    // Written through another open, perhaps, but we can only read it now.
    status = NFSERR_IO;
  }
  release_open_file(ctx, index);
  return status;
}

void close_idle_open_files(FsEnv& ctx) {
  platform::CriticalSectionLock g(ctx.open_files.open_file_lock);
  for (OpenFileEntry& e : ctx.open_files.entries)
    if ((e.flags & OFE_OPEN) && e.busy == 0) close_entry(ctx, e);
}

uint64_t ChangesUnderWay::begin() {
  std::lock_guard<std::mutex> g(mu_);
  uint64_t t = next_++;
  active_.insert(t);
  return t;
}

void ChangesUnderWay::end(uint64_t ticket) {
  {
    std::lock_guard<std::mutex> g(mu_);
    active_.erase(ticket);
  }
  ended_.notify_all();
}

void ChangesUnderWay::wait_for_earlier(int limit_ms) {
  std::unique_lock<std::mutex> g(mu_);
  const uint64_t last = next_ - 1;
  ended_.wait_for(g, std::chrono::milliseconds(limit_ms), [&] { return active_.empty() || *active_.begin() > last; });
}

void add_rename_alias(FsEnv& ctx, const NfsFileHandle& old_handle, const NfsFileHandle& new_handle) {
  OpenFileCache& c = ctx.open_files;
  platform::CriticalSectionLock g(c.alias_lock);
  // One pair per old handle: a name renamed away again names the place the
  // file went last, and a file renamed back and forth keeps two pairs, not
  // a pair per rename that would push other files' pairs out of the ring.
  for (RenameAlias& a : c.aliases) {
    if (!is_empty(a.old_handle) && a.old_handle == old_handle) {
      a.new_handle = new_handle;
      return;
    }
  }
  c.aliases[c.next_alias] = RenameAlias{old_handle, new_handle};
  c.next_alias = (c.next_alias + 1) % RENAME_ALIASES;
}

bool follow_rename(NfsFileHandle* h, const FsCall& call) {
  FsEnv& ctx = call.env;
  NfsFileHandle at = *h, newer;
  if (!alias_of(ctx, at, &newer)) return false;
  const char* own = handle_path(at, call);
  if (own && ctx.nt->get_file_attributes(own) != platform::INVALID_FILE_ATTRIBUTES) return false;
  // Renames under way (from their open of the file to their alias record)
  // end first, so that the ring knows where the file went.
  ctx.open_files.renames.wait_for_earlier();
  bool moved = false;
  // Renamed again and again: each step is a pair of the ring, so no more
  // steps than it has pairs.
  for (int step = 0; step < RENAME_ALIASES && alias_of(ctx, at, &newer); ++step) {
    const char* path = handle_path(at, call);
    if (path && ctx.nt->get_file_attributes(path) != platform::INVALID_FILE_ATTRIBUTES) break;  // still there
    at = newer;
    moved = true;
  }
  if (!moved) return false;
  const char* path = handle_path(at, call);
  if (!path || ctx.nt->get_file_attributes(path) == platform::INVALID_FILE_ATTRIBUTES) return false;
  *h = at;
  return true;
}

void drop_rename_alias(FsEnv& ctx, const NfsFileHandle& h) {
  platform::CriticalSectionLock g(ctx.open_files.alias_lock);
  for (RenameAlias& a : ctx.open_files.aliases)
    if (a.old_handle == h) a = RenameAlias{};
}

platform::NtHandle lock_holder_handle(FsEnv& ctx, const NfsFileHandle& h, const platform::IpAddress& client_address,
                                      platform::NtHandle** where) {
  if (where) *where = nullptr;
  platform::NtHandle* held = ctx.open_files.lock_holders->lock_holder(h, client_address);
  if (!held || *held == platform::INVALID_HANDLE_VALUE) return platform::INVALID_HANDLE_VALUE;
  platform::NtHandle dup = ctx.nt->duplicate_handle(*held);
  if (dup != platform::INVALID_HANDLE_VALUE && where) *where = held;
  return dup;
}

platform::NtHandle own_lock_handle(FsEnv& ctx, const NfsFileHandle& h, const platform::IpAddress& client_address) {
  if (h.is_directory || !ctx.open_files.lock_holders->holds_any()) return platform::INVALID_HANDLE_VALUE;
  platform::CriticalSectionLock g(ctx.open_files.open_file_lock);
  return lock_holder_handle(ctx, h, client_address);
}

}  // namespace fs

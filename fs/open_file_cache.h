// The open-file cache: ten files held open, keyed by handle, so that a
// stream of READs and WRITEs on one file opens it once. Also the rename
// alias ring, through which an old handle of a renamed file still reaches
// it, and the READONLY juggling that lets a file with the NT READONLY
// attribute be written.
//
// Entries in use (`busy` > 0) are never closed or refilled, so their NT
// handle stays valid for their users outside open_file_lock. Several calls
// may share one entry: every read and write passes its own file offset.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "fs/attributes.h"
#include "fs/fs_call.h"
#include "fs/fs_env.h"
#include "fs/lock_holders.h"
#include "fs/nfs_file_handle.h"
#include "fs/request_work.h"
#include "platform/files/file_types.h"
#include "platform/system/sync.h"
#include "platform/system/thread_annotations.h"

namespace fs {

struct FsEnv;

constexpr int OPEN_FILE_ENTRIES = 10;
constexpr int RENAME_ALIASES = 20;

// OpenFileEntry flags.
constexpr uint8_t OFE_OPEN = 0x01;
// The NT handle has write access (a read-only handle, a CDFS file, or a
// file that local sharing lets us read only, has not).
constexpr uint8_t OFE_WRITABLE = 0x02;
// The file carries READONLY, lifted for the open: it is set again at close.
constexpr uint8_t OFE_READONLY_CLEARED = 0x04;
// A call is opening the file for the entry (outside open_file_lock); other
// calls on the same handle wait for it.
constexpr uint8_t OFE_FILLING = 0x08;

struct OpenFileEntry {
  NfsFileHandle handle;  // as the caller gave it (also when an alias was used)
  uint8_t flags;
  // Calls now using the entry. Wider than a byte: every TCP connection has
  // a thread of its own, and a count that wrapped would let a busy entry be
  // closed under its users.
  uint32_t busy;
  platform::NtHandle nt_handle;
  uint32_t opened_at;  // open_counter when the entry was filled
  // A rename or link took its name away: no call finds it any more; it is
  // closed once idle (set and read under open_file_lock).
  bool retired;
  // The attributes read when the entry was filled, then kept up to date by
  // WRITE and SETATTR.
  FileAttributes attributes;
  // What the file's security descriptor said when the entry was filled (on
  // NTFS), for the same replies. A change of the file's security closes
  // its cached open first, or updates this.
  SecurityMode security;
  // The NT path that was opened (the alias's path when an alias was used),
  // for the attribute encoders.
  char path[fs::PATH_BUFFER_SIZE];
};

struct RenameAlias {
  NfsFileHandle old_handle;
  NfsFileHandle new_handle;
};

// The renames and links under way, from their open of the file to their
// alias record. An open that fails waits for those that had begun before
// it failed (the file may be the one a rename moved, or held by a change's
// open for a moment), then asks the ring; renames do not wait for one
// another.
class ChangesUnderWay {
 public:
  // A change begins; the ticket goes to end.
  uint64_t begin();
  void end(uint64_t ticket);
  // Waits until every change that had begun by now has ended (at most
  // `limit_ms`, so that a change stuck in the file system cannot hold a
  // read for ever).
  void wait_for_earlier(int limit_ms = 5000);

 private:
  std::mutex mu_;
  std::condition_variable ended_;
  uint64_t next_ = 1;
  std::set<uint64_t> active_;
};

// Holds one change under way for its scope.
class ChangeUnderWay {
 public:
  explicit ChangeUnderWay(ChangesUnderWay& c) : c_(c), ticket_(c.begin()) {}
  ~ChangeUnderWay() { c_.end(ticket_); }
  ChangeUnderWay(const ChangeUnderWay&) = delete;
  ChangeUnderWay& operator=(const ChangeUnderWay&) = delete;

 private:
  ChangesUnderWay& c_;
  uint64_t ticket_;
};

// The cache's state, guarded by its open_file_lock; the rename alias ring
// by its alias_lock. The locks live beside what they guard, and every user
// names them through the cache (ctx.open_files.open_file_lock), so that
// clang's lock analysis checks each use of the entries and the ring.
struct OpenFileCache {
  // The ring is read under both when a close follows a file's other names.
  platform::CriticalSection open_file_lock ACQUIRED_BEFORE(alias_lock);
  platform::CriticalSection alias_lock;

  OpenFileEntry entries[OPEN_FILE_ENTRIES] GUARDED_BY(open_file_lock) = {};
  // Entries open or being filled; changed under open_file_lock with their
  // flags (set_entry_flags), read without it by the closes, which have
  // nothing to do when it is 0.
  std::atomic<int> entries_in_use{0};
  uint32_t open_counter GUARDED_BY(open_file_lock) = 0;
  // Signalled when an entry becomes idle or has been filled, for an
  // acquire that found all ten busy or its file being opened.
  std::condition_variable_any entry_idle;
  int waiters GUARDED_BY(open_file_lock) = 0;
  // How long such an acquire waits for an idle entry before it gives up.
  int busy_wait_ms = 5000;

  RenameAlias aliases[RENAME_ALIASES] GUARDED_BY(alias_lock) = {};
  int next_alias GUARDED_BY(alias_lock) = 0;
  ChangesUnderWay renames;

  // The lock table, asked under open_file_lock for the handle through
  // which a client holds locks on a file. A server without a lock table
  // keeps the one that holds nothing.
  fs::NoLockHolders no_lock_holders;
  fs::LockHolders* lock_holders = &no_lock_holders;

  // The entry at `index` for a caller that holds it busy (a success of
  // acquire_open_file, not yet released): a busy entry is neither closed
  // nor refilled, so its handle, flags, NT handle and path stay as they
  // are without the lock; its attributes, security and `retired` are read
  // and written under open_file_lock.
  OpenFileEntry& held(int index) NO_THREAD_SAFETY_ANALYSIS { return entries[index]; }
};

// acquire_open_file's failures.
constexpr int OPEN_FAILED = -1;  // the file cannot be opened, and no alias helps
constexpr int ALL_BUSY = -2;     // all ten entries stayed busy for busy_wait_ms

// The entry holding an open NT handle for h's file, with its busy count
// raised: the caller calls release_open_file once for every success. Opens
// the file when it is not cached: read-write unless h is read-only, else
// read-only. The cache's open is its own, so that the locks clients hold
// through the lock table apply to it; a lock holder's own I/O goes through
// lock_holder_handle.
// A file with the READONLY attribute (not on a read-only handle, not on
// CDFS) is opened read-write by lifting the attribute for the open and
// putting it back at once. A file that cannot be opened under h is tried
// under the newer handle that the alias ring records for h. When all ten
// entries are busy it waits for one to become idle (bounded). The file is
// opened outside open_file_lock: never call this holding that lock.
int acquire_open_file(const NfsFileHandle& h, const FsCall& call);
// Lowers the busy count of an entry by `count` (a caller that acquired k
// times may release k at once).
void release_open_file(FsEnv& ctx, int index, uint32_t count = 1);

// Whether h's file has a cached open now (open, or being filled); opens
// nothing.
bool has_cached_open(const NfsFileHandle& h, const FsCall& call);

// What the security descriptor of h's file said when its cached open was
// filled (opening it when it is not cached), for the access checks of READ
// and WRITE: no descriptor is read for a file already open. False when the
// file cannot be opened or its volume keeps no descriptors.
bool open_file_security(const NfsFileHandle& h, const FsCall& call, SecurityMode* out);

// Closes the cached open of h's file if it is idle, and those of its rename
// aliases. take_lock 0 is for a caller that holds open_file_lock already
// (the lock table, which the analysis cannot follow through LockFiles). A
// directory handle is left alone: such an entry is closed by
// close_idle_open_files or by reuse.
void close_open_file(const NfsFileHandle& h, const FsCall& call, bool take_lock = true);

// Closes the idle cached opens of the file at nt_path (ignoring case),
// whatever handle they were filled for: one file has a handle per export
// it is reached through, and REMOVE, RENAME and LINK need every open of it
// closed.
void close_open_files_at(FsEnv& ctx, const char* nt_path);

// After a rename or link changed what the name at nt_path (h's name) is:
// closes the idle cached opens of h or of that path, and takes the name
// away from those in use or being filled (their users go on with the file
// they have; no later call finds them). A call that opened the name while
// the change was made may hold the file that was there before.
void retire_open_files(FsEnv& ctx, const NfsFileHandle& h, const char* nt_path);

// FlushFileBuffers on the cached open of h's file, if there is one; true
// when there is none or the flush succeeded. Holds the entry busy while it
// flushes, so that it cannot be closed and reused meanwhile.
bool flush_open_file(FsEnv& ctx, const NfsFileHandle& h);

// COMMIT: makes the data written to h's file durable, whether or not the
// file has a cached open now. Returns NFS_OK; NFSERR_IO when the flush fails
// or cannot be made (the file is open only for reading, and not because the
// handle or the volume is read-only); NFSERR_STALE when the file is gone;
// NFS3ERR_JUKEBOX when all entries stayed busy.
uint32_t commit_open_file(const NfsFileHandle& h, const FsCall& call);

// Closes every idle entry, putting READONLY back where it was lifted (the
// 30-second housekeeping; the print start before it takes a spool file).
void close_idle_open_files(FsEnv& ctx);

// The rename alias ring: RENAME records a file's handles before and after;
// CREATE forgets the pairs whose old handle now names a new file.
void add_rename_alias(FsEnv& ctx, const NfsFileHandle& old_handle, const NfsFileHandle& new_handle);
void drop_rename_alias(FsEnv& ctx, const NfsFileHandle& h);
// A handle whose file was renamed away names it no more (handles carry the
// name): when the ring holds h as an old handle and nothing is left at h's
// name, h becomes the handle the file was renamed to (through later renames
// too, as long as the ring holds them). True when h was changed. Every
// procedure that resolves a handle calls this first; a handle it leaves
// alone that names nothing is STALE, so that the client looks the name up
// again. One look at the ring when it holds h not, one stat when it does.
bool follow_rename(NfsFileHandle* h, const FsCall& call);

// A duplicate of the handle through which `client_address`
// holds locks on h's file, for that client's I/O, which its own locks must
// not refuse; INVALID_HANDLE_VALUE when it holds none. With `where`, also
// where the lock table keeps that handle (so that REMOVE, RENAME and LINK
// can close it before they change the file). Called under open_file_lock.
platform::NtHandle lock_holder_handle(FsEnv& ctx, const NfsFileHandle& h, const platform::IpAddress& client_address,
                                      platform::NtHandle** where = nullptr) REQUIRES(ctx.open_files.open_file_lock);
// For a READ or WRITE of `client_address`: lock_holder_handle, taken under
// open_file_lock; INVALID_HANDLE_VALUE at once, without the lock, when no
// client holds any lock.
platform::NtHandle own_lock_handle(FsEnv& ctx, const NfsFileHandle& h, const platform::IpAddress& client_address)
    EXCLUDES(ctx.open_files.open_file_lock);

}  // namespace fs

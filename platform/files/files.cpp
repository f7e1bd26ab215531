// Opening, reading, writing and querying files through handles.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/files/file_info.h"
#include "platform/files/file_locks.h"
#include "platform/files/linux_io.h"
#include "platform/files/nt_file_system.h"
#include "platform/files/short_names.h"
#include "platform/nt_errors.h"
#include "platform/security/file_security.h"
#include "platform/system_calls.h"

namespace platform {

namespace {

// Rights that count as reading when opens are checked against each other. Execute is among them,
// so an open for execution alone is refused while another open withholds FILE_SHARE_READ;
// read_file itself asks for FILE_READ_DATA.
constexpr uint32_t kReadAccess = FILE_READ_DATA | FILE_EXECUTE;
// Either right marks the open as a writer and makes open_existing ask for a read-write descriptor.
constexpr uint32_t kWriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA;
// Rights through which a volume could be changed. create_file refuses them on a read-only volume
// even when no data would be written, as with DELETE alone.
constexpr uint32_t kModifyAccess = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                   FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;

// Turns generic bits into specific file rights, because the later tests look at specific bits such
// as FILE_READ_DATA. GENERIC_READ | DELETE, for instance, becomes FILE_GENERIC_READ | DELETE.
uint32_t map_generic(uint32_t a, const Volume& v) {
  uint32_t out = a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (a & GENERIC_READ) out |= FILE_GENERIC_READ;
  if (a & GENERIC_WRITE) out |= FILE_GENERIC_WRITE;
  if (a & GENERIC_EXECUTE) out |= FILE_GENERIC_EXECUTE;
  if (a & GENERIC_ALL) out |= FILE_ALL_ACCESS;
  // On a read-only volume the modifying rights are left out here; with them in, create_file would
  // refuse the open with ERROR_WRITE_PROTECT.
  if (a & MAXIMUM_ALLOWED) out |= v.kind.read_only() ? (FILE_ALL_ACCESS & ~kModifyAccess) : FILE_ALL_ACCESS;
  return out;
}

// Returns false so that a bool method can end with it; methods that return a handle write
// "fail(err), 0" to give back a zero handle.
bool fail(uint32_t err) {
  set_last_error(err);
  return false;
}

uint32_t open_error(int e) {
  if (e == ELOOP || e == EXDEV) return ERROR_ACCESS_DENIED;  // raced into a link
  if (e == ENOENT) return ERROR_FILE_NOT_FOUND;
  return errno_to_nt_error(e);
}

}  // namespace

// What the caller asked for, carried from create_file to the methods that open or create. access
// holds the mapped rights and is filled in once the volume is known; flags holds open flags and
// attribute bits together.
struct NtFileSystem::OpenRequest {
  uint32_t access = 0;
  uint32_t share = 0;
  uint32_t disposition = 0;
  uint32_t flags = 0;
};

NtFileSystem::NtFileSystem(const Registry& registry, FileSystemLog log)
    : log_(log ? std::move(log) : FileSystemLog([](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); })),
      volumes_(
          registry, log_,
          [this](const Volume& v) {
            // Without the watch every listed entry is read again: said
            // once per file system.
            std::string why = watch_.watch(v.root_fd, facts_device(v.dev));
            if (!why.empty())
              log_(std::string("drive ") + v.letter + ": changes are not watched, each entry is read (" + why + ")");
          }),
      resolver_(volumes_, dirs_, resolved_),
      handles_([this](FileObject* fo) { release_object(fo); }) {}

// Closing the handles runs release_object, which uses share_mu_ and shared_, so it has to happen
// before the members are destroyed.
NtFileSystem::~NtFileSystem() { handles_.close_all(); }

// On a volume limited to 8.3 names the name is folded in place, so the caller must go on with the
// changed string. Elsewhere just the length is checked, in bytes.
uint32_t NtFileSystem::check_create_name(const Volume& vol, std::string* name) const {
  if (vol.only_83()) {
    if (!is_valid_83_name(*name)) return ERROR_INVALID_NAME;
    *name = fold_name(*name);
  } else if (name->size() > vol.kind.max_component_length) {
    return ERROR_FILENAME_EXCED_RANGE;
  }
  return ERROR_SUCCESS;
}

// Uses the descriptor when child_fd is 0 or more, otherwise the path. A failure is logged and not
// returned: the child already exists by then and its creation stands.
void NtFileSystem::inherit(const Volume& vol, const std::string& parent_rel, const std::string& child_rel, bool dir,
                           int child_fd) {
  std::string child = vol.linux_path(child_rel);
  if (!(child_fd >= 0 ? inherit_security(vol.linux_path(parent_rel), child_fd, dir)
                      : inherit_security(vol.linux_path(parent_rel), child, dir)))
    log_("security of " + child + " could not be inherited from its directory");
}

// Enters an open into the record shared by the opens of one file, or refuses it with
// ERROR_SHARING_VIOLATION. The test runs both ways: the new rights against what earlier opens
// share, and the new share mode against the rights they hold. Test and counting happen under one
// hold of share_mu_, so two conflicting opens cannot both pass.
uint32_t NtFileSystem::register_open(FileObject* fo, uint64_t dev, uint64_t ino) {
  const uint32_t a = fo->access;
  const bool r = a & kReadAccess, w = a & kWriteAccess, d = a & DELETE;
  const bool sr = fo->share & FILE_SHARE_READ, sw = fo->share & FILE_SHARE_WRITE, sd = fo->share & FILE_SHARE_DELETE;
  MutexLock g(share_mu_);
  // Keyed by device and inode, so opens through different hard links to one file meet in the same
  // record.
  SharedFile*& slot = shared_[{dev, ino}];
  if (!slot) {
    slot = new SharedFile;
    slot->dev = dev;
    slot->ino = ino;
  }
  SharedFile* sf = slot;
  // An open without read, write or delete rights, say for attributes alone, takes no part in the
  // sharing rules: it neither conflicts nor blocks others.
  fo->share_counted = r || w || d;
  if (fo->share_counted) {
    // A share count below the number of counted opens means that at least one of them withholds
    // that sharing. With two opens of which one shares writing, shared_write is 1 and n is 2, so a
    // third open that wants to write is refused.
    int n = sf->open_count;
    if ((r && sf->shared_read < n) || (w && sf->shared_write < n) || (d && sf->shared_delete < n) ||
        (!sr && sf->readers) || (!sw && sf->writers) || (!sd && sf->deleters)) {
      if (sf->refs == 0) {
        shared_.erase({dev, ino});
        delete sf;
      }
      return ERROR_SHARING_VIOLATION;
    }
    sf->open_count++;
    // The flags add 0 or 1. release_object works out the same values again from access and share,
    // so neither may change while the object is registered.
    sf->readers += r;
    sf->writers += w;
    sf->deleters += d;
    sf->shared_read += sr;
    sf->shared_write += sw;
    sf->shared_delete += sd;
  }
  // refs counts uncounted opens too, so it can be higher than open_count; it decides how long the
  // record lives.
  sf->refs++;
  sf->objects.push_back(fo);
  // Set on success alone. After a refusal the caller closes the descriptor and deletes the object
  // itself, since release_object needs this pointer.
  fo->shared = sf;
  return ERROR_SUCCESS;
}

// Gives up one handle's hold on the open and takes the open down with the last one. fetch_sub
// returns the count before the subtraction: with one duplicate the first close sees 2 and returns,
// the second sees 1 and goes on.
void NtFileSystem::release_object(FileObject* fo) {
  if (fo->handles.fetch_sub(1) != 1) return;  // a duplicate still holds the open
  // Range locks go first, while the descriptor and the shared record still exist.
  release_locks(*fo);
  SharedFile* sf = fo->shared;
  {
    MutexLock g(share_mu_);
    // Takes back exactly what register_open added; a wrong count left here would refuse or admit
    // later opens of the file.
    if (fo->share_counted) {
      const uint32_t a = fo->access;
      sf->open_count--;
      sf->readers -= (a & kReadAccess) != 0;
      sf->writers -= (a & kWriteAccess) != 0;
      sf->deleters -= (a & DELETE) != 0;
      sf->shared_read -= (fo->share & FILE_SHARE_READ) != 0;
      sf->shared_write -= (fo->share & FILE_SHARE_WRITE) != 0;
      sf->shared_delete -= (fo->share & FILE_SHARE_DELETE) != 0;
    }
    for (size_t i = 0; i < sf->objects.size(); ++i)
      if (sf->objects[i] == fo) {
        // The order of the list does not matter, so the last element fills the gap and nothing is
        // shifted.
        sf->objects[i] = sf->objects.back();
        sf->objects.pop_back();
        break;
      }
    // The last open removes the record from the map under the lock, so the next open of this file
    // makes a new one. Otherwise sf is cleared, which turns the delete at the end into a no-op.
    if (--sf->refs == 0) {
      shared_.erase({sf->dev, sf->ino});
    } else {
      sf = nullptr;
    }
  }
  ::close(fo->fd);
  delete fo;
  delete sf;
}

// Opens the object a path resolved to, checks that it is still the same kind of object, registers
// it for sharing and only then truncates. When the refusal may come from an outdated cache answer,
// *stale is set and create_file tries again with a walk of the disk.
uint32_t NtFileSystem::open_existing(const ResolvedPath& rp, const OpenRequest& rq, FileObject** out, bool* stale) {
  *stale = false;
  const Volume& v = *rp.vol;
  const bool dir = S_ISDIR(rp.st.st_mode);
  const bool truncate = rq.disposition == CREATE_ALWAYS || rq.disposition == TRUNCATE_EXISTING;
  // Devices, pipes and sockets are no NT files; a directory opens only with
  // backup semantics. (A refusal for the object's type is left to a walk
  // when the type came from the cache.)
  const bool refused = dir ? !(rq.flags & FILE_FLAG_BACKUP_SEMANTICS) || truncate : !S_ISREG(rp.st.st_mode);
  // A link found by a walk is opened as itself. One named by the cache is reported as stale first,
  // so that open_link works from a fresh lstat.
  if (refused && S_ISLNK(rp.st.st_mode) && !rp.cached) return open_link(rp, rq, out);
  if (refused) {
    *stale = rp.cached;
    return ERROR_ACCESS_DENIED;
  }
  // Truncation needs a writable descriptor even if the caller asked just to read; write_file still
  // checks the granted access.
  const bool want_write = !dir && ((rq.access & kWriteAccess) || truncate);
  // O_NONBLOCK keeps the open from hanging if a pipe has taken the name since it was looked up,
  // and O_NOCTTY keeps a terminal from becoming the controlling one. O_NOFOLLOW makes the open
  // fail on a link in the last place.
  int oflags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (dir ? O_RDONLY | O_DIRECTORY : want_write ? O_RDWR : O_RDONLY);
  int fd = open_beneath(v.root_fd, rp.rel, oflags);
  if (fd < 0) {
    *stale = rp.cached;
    return open_error(errno);
  }
  struct stat st {};
  // The name may have been given to another object between the lookup and the open, so the type is
  // compared on the descriptor itself, and for a cached answer the identity too.
  if (os::fstat(fd, &st) != 0 || (S_ISDIR(st.st_mode) != dir) || (rp.cached && !PathResolver::confirms(rp, st))) {
    ::close(fd);
    *stale = rp.cached;
    return ERROR_ACCESS_DENIED;
  }
  // The read-only attribute is read from the opened file, not from the path, and stops truncation
  // as well as write access.
  if (want_write && (stored_attributes_fd(fd) & FILE_ATTRIBUTE_READONLY)) {
    ::close(fd);
    return ERROR_ACCESS_DENIED;
  }
  auto* fo = new FileObject;
  fo->vol = &v;
  fo->fd = fd;
  fo->fd_writable = want_write;
  fo->directory = dir;
  fo->access = rq.access;
  fo->share = rq.share;
  fo->rel = rp.rel;
  fo->handles = 1;
  // Registered under the device and inode of the descriptor, the object actually reached. This
  // must come before the truncation: an open refused for sharing must leave the content untouched.
  uint32_t err = register_open(fo, st.st_dev, st.st_ino);
  if (err) {
    ::close(fd);
    delete fo;
    return err;
  }
  if (truncate) {
    if (os::ftruncate(fd, 0) != 0) err = errno_to_nt_error(errno);
    // CREATE_ALWAYS replaces the stored attributes with the caller's plus the archive bit;
    // TRUNCATE_EXISTING keeps those the file has.
    if (!err && rq.disposition == CREATE_ALWAYS)
      store_attributes_fd(fd, (rq.flags & STORED_ATTRIBUTE_MASK) | FILE_ATTRIBUTE_ARCHIVE);
    if (err) {
      // The object is registered by now, so it goes through release_object, which undoes the share
      // counts and closes the descriptor.
      release_object(fo);
      return err;
    }
  }
  *out = fo;
  return ERROR_SUCCESS;
}

// Opens a symbolic link as a small read-only file. The target text is copied once, here, and
// read_file serves it from memory.
uint32_t NtFileSystem::open_link(const ResolvedPath& rp, const OpenRequest& rq, FileObject** out) {
  // The link is never followed: its text is its content, and it is not
  // written through.
  if ((rq.access & kWriteAccess) || rq.disposition == CREATE_ALWAYS || rq.disposition == TRUNCATE_EXISTING)
    return ERROR_ACCESS_DENIED;
  // O_PATH with O_NOFOLLOW yields a descriptor for the link itself, and readlinkat with an empty
  // path then reads that very link.
  int fd = open_beneath(rp.vol->root_fd, rp.rel, O_PATH | O_NOFOLLOW);
  if (fd < 0) return open_error(errno);
  struct stat st {};
  char target[PATH_MAX];
  ssize_t n = -1;
  // n stays -1 unless the descriptor is a link with the device and inode the walk saw, so a
  // replaced name ends in the error below.
  if (os::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode) && st.st_dev == rp.st.st_dev && st.st_ino == rp.st.st_ino)
    n = os::readlinkat(fd, "", target, sizeof target);
  if (n < 0) {
    ::close(fd);
    return ERROR_FILE_NOT_FOUND;  // replaced since the walk
  }
  auto* fo = new FileObject;
  fo->vol = rp.vol;
  fo->fd = fd;
  fo->link = true;
  // readlinkat writes no terminating zero, so the length has to be passed.
  fo->link_target.assign(target, static_cast<size_t>(n));
  fo->access = rq.access;
  fo->share = rq.share;
  fo->rel = rp.rel;
  fo->handles = 1;
  if (uint32_t err = register_open(fo, st.st_dev, st.st_ino)) {
    ::close(fd);
    delete fo;
    return err;
  }
  *out = fo;
  return ERROR_SUCCESS;
}

// Makes the file inside a change of the parent's name cache, so that the cached listing and the
// disk take the new name together, then registers the open. ERROR_FILE_EXISTS tells create_file
// that someone else made the name first.
uint32_t NtFileSystem::create_new(const ResolvedPath& rp, const OpenRequest& rq, FileObject** out) {
  const Volume& v = *rp.vol;
  if (v.kind.read_only()) return ERROR_WRITE_PROTECT;
  std::string name = rp.name;
  uint32_t err = check_create_name(v, &name);
  if (err) return err;
  const std::string& prel = rp.parent.rel;
  // The root has an empty path: "a.txt" in "docs" becomes "docs/a.txt", in the root it stays
  // "a.txt".
  std::string rel = prel.empty() ? name : prel + "/" + name;
  int fd = -1;
  struct stat st {};
  DirCacheTable::NameChange change;
  change.adds = name;
  change.type = DT_REG;
  err = dirs_.change(rp.parent, change, [&](DirEntry& de, bool&) -> uint32_t {
    // O_EXCL makes the creation fail when the name exists, so a file made by another process since
    // the lookup is not opened here as new.
    const int oflags = O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    fd = open_beneath(v.root_fd, rel, oflags, 0666);
    // Saved at once, because later calls may overwrite errno.
    int e = errno;
    if (fd < 0 && e != EEXIST) {
      // Made step by step, for the failure's own error: the directory
      // first, then the name in it.
      int pfd = open_beneath(v.root_fd, prel, O_PATH | O_DIRECTORY);
      if (pfd < 0) return open_dir_error(errno);
      fd = os::openat(pfd, name.c_str(), oflags, 0666);
      e = errno;
      ::close(pfd);
    }
    if (fd < 0) return e == EEXIST ? ERROR_FILE_EXISTS : errno_to_nt_error(e);
    store_new_attributes_fd(fd, (rq.flags & STORED_ATTRIBUTE_MASK) | FILE_ATTRIBUTE_ARCHIVE);
    // st supplies the inode for the cache entry here and the key for register_open below.
    os::fstat(fd, &st);
    de.ino = st.st_ino;
    // The short name is kept in an extended attribute of the file itself; an entry without one
    // gets no attribute.
    if (!de.short_name.empty()) os::fsetxattr(fd, SHORT_NAME_XATTR, de.short_name.data(), de.short_name.size(), 0);
    return ERROR_SUCCESS;
  });
  if (err) return err;
  inherit(v, prel, rel, false, fd);
  auto* fo = new FileObject;
  fo->vol = &v;
  fo->fd = fd;
  fo->fd_writable = true;
  fo->access = rq.access;
  fo->share = rq.share;
  fo->rel = rel;
  fo->handles = 1;
  // The file is visible once created, so another open may have registered first and the share
  // check can still refuse this one.
  err = register_open(fo, st.st_dev, st.st_ino);
  if (err) {
    ::close(fd);
    delete fo;
    return err;
  }
  *out = fo;
  return ERROR_SUCCESS;
}

// Resolves the path, then opens or creates, and returns the new handle, or 0 with the last error
// set. Two races start the attempt over: a cache answer that proved outdated, and a file that
// appeared between lookup and creation.
NtHandle NtFileSystem::create_file(std::string_view path, uint32_t access, uint32_t share, uint32_t disposition,
                                   uint32_t flags_and_attributes) {
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return fail(ERROR_INVALID_PARAMETER), 0;
  OpenRequest rq;
  rq.share = share & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  rq.disposition = disposition;
  rq.flags = flags_and_attributes;
  // An open of what exists may take the resolution cache's answer. It is
  // checked by an lstat before the open, as a walk would (so that nothing
  // but a file or directory is ever opened, whatever took its name), and
  // by the open itself, which must reach the object the cache named. A
  // creation walks the disk.
  bool use_cache = disposition != CREATE_NEW;
  // The limit keeps a name that changes all the time from holding the caller in the loop; after
  // the third attempt the result is ERROR_SHARING_VIOLATION.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ResolvedPath rp;
    uint32_t err = use_cache ? resolver_.resolve_checked(path, &rp) : resolver_.resolve(path, &rp);
    if (err) return fail(err), 0;
    rq.access = map_generic(access, *rp.vol);
    // Creating counts as a change: OPEN_ALWAYS on a missing name is refused on a read-only volume,
    // while OPEN_EXISTING on it goes on to ERROR_FILE_NOT_FOUND.
    const bool changes = (rq.access & kModifyAccess) || disposition == CREATE_ALWAYS ||
                         disposition == TRUNCATE_EXISTING || (!rp.exists && disposition != OPEN_EXISTING);
    if (rp.vol->kind.read_only() && changes) return fail(ERROR_WRITE_PROTECT), 0;
    FileObject* fo = nullptr;
    bool existed = rp.exists;
    if (rp.exists) {
      if (disposition == CREATE_NEW) return fail(ERROR_FILE_EXISTS), 0;
      bool stale = false;
      err = open_existing(rp, rq, &fo, &stale);
      if (stale) {
        // Dropping the entry and turning the cache off makes the next attempt walk the disk, so
        // its answer cannot be stale in this way again.
        resolver_.forget(rp);
        use_cache = false;
        continue;
      }
    } else {
      if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) return fail(ERROR_FILE_NOT_FOUND), 0;
      err = create_new(rp, rq, &fo);
      if (err == ERROR_FILE_EXISTS && disposition != CREATE_NEW) continue;  // made meanwhile: open it
    }
    if (err) return fail(err), 0;
    // From here the handle table holds the object's first count; if the table takes no more,
    // release_object gives that count up and closes the file.
    NtHandle h = handles_.insert(fo);
    if (h == INVALID_HANDLE_VALUE) {
      release_object(fo);
      return fail(ERROR_TOO_MANY_OPEN_FILES), 0;
    }
    // Success sets the last error too: callers learn from ERROR_ALREADY_EXISTS that the file was
    // there before. existed belongs to this attempt, so a file that appeared after an earlier
    // lookup counts as existing.
    set_last_error(existed && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                           : ERROR_SUCCESS);
    return h;
  }
  return fail(ERROR_SHARING_VIOLATION), 0;
}

// File handles and find handles are closed through this one call; the find table is asked when the
// file table does not know the value.
bool NtFileSystem::close_handle(NtHandle h) {
  if (handles_.close(h)) return true;
  if (find_close(h)) return true;
  return fail(ERROR_INVALID_HANDLE);
}

// Both handles lead to the same FileObject, so they share position, access rights and share mode.
// A seek through one moves the other.
NtHandle NtFileSystem::duplicate_handle(NtHandle h) {
  auto ref = handles_.acquire(h);
  if (!ref) return fail(ERROR_INVALID_HANDLE), 0;
  // Counted before the new handle enters the table, so closing either handle cannot free the
  // object under the other.
  ref->handles.fetch_add(1);
  NtHandle d = handles_.insert(ref.get());
  if (d == INVALID_HANDLE_VALUE) {
    ref->handles.fetch_sub(1);
    return fail(ERROR_TOO_MANY_OPEN_FILES), 0;
  }
  return d;
}

// Reads at *offset, or at the current position when offset is null, and in both cases leaves the
// position after the last byte read. At the end of the file a read with an offset fails with
// ERROR_HANDLE_EOF, while one without succeeds with 0 bytes.
bool NtFileSystem::read_file(NtHandle h, void* buffer, uint32_t count, uint32_t* done, const uint64_t* offset) {
  if (done) *done = 0;
  auto ref = handles_.acquire(h);
  if (!ref) return fail(ERROR_INVALID_HANDLE);
  FileObject& fo = *ref.get();
  if (fo.directory) return fail(ERROR_INVALID_FUNCTION);
  if (!(fo.access & FILE_READ_DATA)) return fail(ERROR_ACCESS_DENIED);
  uint64_t off = offset ? *offset : fo.position.load(std::memory_order_relaxed);
  // off_t is signed, so a larger offset would turn negative in the cast below.
  if (off > static_cast<uint64_t>(INT64_MAX)) return fail(ERROR_INVALID_PARAMETER);
  if (count == 0) return true;
  if (fo.link) {
    const std::string& t = fo.link_target;
    // A target of 10 bytes read at offset 6 with count 8 gives min(8, 4) = 4 bytes; at offset 10
    // or beyond it gives 0.
    uint32_t n = off >= t.size() ? 0 : static_cast<uint32_t>(std::min<uint64_t>(count, t.size() - off));
    if (n) std::memcpy(buffer, t.data() + off, n);
    fo.position.store(off + n, std::memory_order_relaxed);
    if (done) *done = n;
    if (n == 0 && offset) return fail(ERROR_HANDLE_EOF);
    return true;
  }
  if (!io_permitted(fo, off, count, false)) return fail(ERROR_LOCK_VIOLATION);
  uint32_t total = 0;
  char* p = static_cast<char*>(buffer);
  // pread may return fewer bytes than asked, so it is repeated until the count is met or it
  // returns 0 at the end of the file.
  while (total < count) {
    ssize_t n = os::pread(fo.fd, p + total, count - total, static_cast<off_t>(off + total));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes already read are reported as a short success rather than lost to the error.
      if (total) break;
      return fail(errno_to_nt_error(errno));
    }
    if (n == 0) break;
    total += static_cast<uint32_t>(n);
  }
  fo.position.store(off + total, std::memory_order_relaxed);
  if (done) *done = total;
  if (total == 0 && offset) return fail(ERROR_HANDLE_EOF);
  return true;
}

bool NtFileSystem::write_file(NtHandle h, const void* buffer, uint32_t count, uint32_t* done, const uint64_t* offset) {
  if (done) *done = 0;
  auto ref = handles_.acquire(h);
  if (!ref) return fail(ERROR_INVALID_HANDLE);
  FileObject& fo = *ref.get();
  if (fo.directory) return fail(ERROR_INVALID_FUNCTION);
  if (!(fo.access & kWriteAccess) || !fo.fd_writable) return fail(ERROR_ACCESS_DENIED);
  uint64_t off = offset ? *offset : fo.position.load(std::memory_order_relaxed);
  // The whole range must end at or below INT64_MAX. Subtracting count on the right avoids the
  // overflow that off + count could have.
  if (off > static_cast<uint64_t>(INT64_MAX) - count) return fail(ERROR_INVALID_PARAMETER);
  if (count == 0) return true;
  if (!io_permitted(fo, off, count, true)) return fail(ERROR_LOCK_VIOLATION);
  uint32_t total = 0;
  const char* p = static_cast<const char*>(buffer);
  uint32_t err = 0;
  while (total < count) {
    ssize_t n = os::pwrite(fo.fd, p + total, count - total, static_cast<off_t>(off + total));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno_to_nt_error(errno);
      break;
    }
    if (n == 0) {
      // A write that makes no progress and gives no error would repeat without end, so it is
      // reported as a full disk.
      err = ERROR_DISK_FULL;
      break;
    }
    total += static_cast<uint32_t>(n);
  }
  // Position and *done count the bytes that reached the file even when the call then fails, so the
  // caller can tell how far it got.
  fo.position.store(off + total, std::memory_order_relaxed);
  if (done) *done = total;
  if (err) return fail(err);
  return true;
}

// Methods 0, 1 and 2 count from the start, the current position and the end. The target may lie
// beyond the end; the file does not grow until something is written there or set_end_of_file is
// called.
bool NtFileSystem::set_file_pointer(NtHandle h, int64_t distance, uint32_t method, uint64_t* new_position) {
  auto ref = handles_.acquire(h);
  if (!ref) return fail(ERROR_INVALID_HANDLE);
  FileObject& fo = *ref.get();
  int64_t base;
  if (method == 0) {
    base = 0;
  } else if (method == 1) {
    base = static_cast<int64_t>(fo.position.load());
  } else if (method == 2) {
    struct stat st {};
    if (os::fstat(fo.fd, &st) != 0) return fail(errno_to_nt_error(errno));
    base = st.st_size;
  } else {
    return fail(ERROR_INVALID_PARAMETER);
  }
  // base is not negative, so only a positive distance can overflow. From base 100 a distance of
  // -150 gives -50, which the next test refuses, and the position stays as it was.
  if ((distance > 0 && base > INT64_MAX - distance)) return fail(ERROR_INVALID_PARAMETER);
  int64_t pos = base + distance;
  if (pos < 0) return fail(ERROR_NEGATIVE_SEEK);
  fo.position.store(static_cast<uint64_t>(pos));
  if (new_position) *new_position = static_cast<uint64_t>(pos);
  return true;
}

// Cuts or extends the file to the current position, so callers seek first. ftruncate fills an
// extension with zeros, and the position does not move.
bool NtFileSystem::set_end_of_file(NtHandle h) {
  auto ref = handles_.acquire(h);
  if (!ref) return fail(ERROR_INVALID_HANDLE);
  FileObject& fo = *ref.get();
  if (fo.directory || !(fo.access & kWriteAccess) || !fo.fd_writable) return fail(ERROR_ACCESS_DENIED);
  if (os::ftruncate(fo.fd, static_cast<off_t>(fo.position.load())) != 0) return fail(errno_to_nt_error(errno));
  return true;
}

bool NtFileSystem::flush_file_buffers(NtHandle h) {
  auto ref = handles_.acquire(h);
  if (!ref) return fail(ERROR_INVALID_HANDLE);
  if (!(ref->access & kWriteAccess)) return fail(ERROR_ACCESS_DENIED);
  if (os::fsync(ref->fd) != 0) return fail(errno_to_nt_error(errno));
  return true;
}

bool NtFileSystem::get_file_size(NtHandle h, uint64_t* size) {
  auto ref = handles_.acquire(h);
  if (!ref) return fail(ERROR_INVALID_HANDLE);
  struct stat st {};
  if (os::fstat(ref->fd, &st) != 0) return fail(errno_to_nt_error(errno));
  *size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  return true;
}

bool NtFileSystem::get_file_time(NtHandle h, uint64_t* creation, uint64_t* last_access, uint64_t* last_write) {
  auto ref = handles_.acquire(h);
  if (!ref) return fail(ERROR_INVALID_HANDLE);
  FileFacts f;
  if (uint32_t err = facts_of_fd(ref->fd, &f)) return fail(err);
  if (creation) *creation = f.creation_time;
  if (last_access) *last_access = f.last_access_time;
  if (last_write) *last_write = f.last_write_time;
  return true;
}

// The times are handled under a mutex of the shared record, so setters working through different
// opens of one file take turns.
bool NtFileSystem::set_file_time(NtHandle h, const uint64_t* creation, const uint64_t* last_access,
                                 const uint64_t* last_write) {
  auto ref = handles_.acquire(h);
  if (!ref) return fail(ERROR_INVALID_HANDLE);
  FileObject& fo = *ref.get();
  if (!(fo.access & FILE_WRITE_ATTRIBUTES)) return fail(ERROR_ACCESS_DENIED);
  // A null pointer, 0 and -1 leave a time as it is.
  auto given = [](const uint64_t* t) { return t && *t != 0 && *t != UINT64_MAX ? t : nullptr; };
  MutexLock g(fo.shared->times_mu);
  if (uint32_t err = set_times_fd(fo.fd, given(creation), given(last_access), given(last_write))) return fail(err);
  return true;
}

bool NtFileSystem::get_file_information_by_handle(NtHandle h, ByHandleFileInformation* info) {
  auto ref = handles_.acquire(h);
  if (!ref) return fail(ERROR_INVALID_HANDLE);
  FileFacts f;
  if (uint32_t err = facts_of_fd(ref->fd, &f)) return fail(err);
  info->file_attributes = f.attributes;
  info->creation_time = f.creation_time;
  info->last_access_time = f.last_access_time;
  info->last_write_time = f.last_write_time;
  // Device number and root inode are mixed and cut to 32 bits: device 0x801 with root inode 2
  // gives 0x803.
  info->volume_serial_number = static_cast<uint32_t>(ref->vol->dev ^ ref->vol->root_ino);
  info->file_size = f.size;
  info->number_of_links = f.links;
  info->file_index = f.index;
  return true;
}

uint32_t NtFileSystem::query_information_file(NtHandle h, FileBasicInformation* info) {
  auto ref = handles_.acquire(h);
  if (!ref) return STATUS_INVALID_HANDLE;
  FileFacts f;
  if (uint32_t err = facts_of_fd(ref->fd, &f)) return nt_status_of_error(err);
  info->creation_time = static_cast<int64_t>(f.creation_time);
  info->last_access_time = static_cast<int64_t>(f.last_access_time);
  info->last_write_time = static_cast<int64_t>(f.last_write_time);
  info->change_time = static_cast<int64_t>(f.change_time);
  info->file_attributes = f.attributes;
  return STATUS_SUCCESS;
}

uint32_t NtFileSystem::get_file_attributes_by_handle(NtHandle h) {
  auto ref = handles_.acquire(h);
  if (!ref) {
    set_last_error(ERROR_INVALID_HANDLE);
    return INVALID_FILE_ATTRIBUTES;
  }
  // A link has a fixed set of attributes; its descriptor is not asked for stored ones.
  if (ref->link) return LINK_ATTRIBUTES;
  return visible_attributes(stored_attributes_fd(ref->fd), ref->directory);
}

// Common first step of the two queries below that need plain fstat fields, with errors already
// turned into NT status codes.
uint32_t NtFileSystem::stat_handle(NtHandle h, struct stat* st) {
  auto ref = handles_.acquire(h);
  if (!ref) return STATUS_INVALID_HANDLE;
  if (os::fstat(ref->fd, st) != 0) return nt_status_of_error(errno_to_nt_error(errno));
  return STATUS_SUCCESS;
}

uint32_t NtFileSystem::query_information_file(NtHandle h, FileStandardInformation* info) {
  struct stat st {};
  if (uint32_t status = stat_handle(h, &st)) return status;
  const bool dir = S_ISDIR(st.st_mode);
  // st_blocks counts units of 512 bytes whatever the block size of the file system, so 8 blocks
  // are 4096 bytes. A sparse file can thus show less than its end_of_file.
  info->allocation_size = static_cast<int64_t>(st.st_blocks) * 512;
  info->end_of_file = dir ? 0 : st.st_size;
  info->number_of_links = static_cast<uint32_t>(st.st_nlink);
  info->delete_pending = 0;
  info->directory = dir;
  return STATUS_SUCCESS;
}

uint32_t NtFileSystem::query_information_file(NtHandle h, FileInternalInformation* info) {
  struct stat st {};
  if (uint32_t status = stat_handle(h, &st)) return status;
  info->index_number = static_cast<int64_t>(st.st_ino);
  return STATUS_SUCCESS;
}

// Stores attributes first, then times. If the times fail, attributes already stored stay changed.
uint32_t NtFileSystem::set_information_file(NtHandle h, const FileBasicInformation& info) {
  {
    auto ref = handles_.acquire(h);
    if (!ref) return STATUS_INVALID_HANDLE;
    if (!(ref->access & FILE_WRITE_ATTRIBUTES)) return STATUS_ACCESS_DENIED;
    if (info.file_attributes != 0) {
      // 0 means leave the attributes alone, so FILE_ATTRIBUTE_NORMAL is the way to clear them and
      // is stored as 0.
      uint32_t a = info.file_attributes == FILE_ATTRIBUTE_NORMAL ? 0 : info.file_attributes;
      if (uint32_t err = store_attributes_fd(ref->fd, a)) return nt_status_of_error(err);
    }
  }
  // The casts keep the special values: -1 becomes UINT64_MAX, which set_file_time takes, like 0,
  // as leave unchanged.
  uint64_t c = static_cast<uint64_t>(info.creation_time), a = static_cast<uint64_t>(info.last_access_time),
           w = static_cast<uint64_t>(info.last_write_time);
  if (!set_file_time(h, &c, &a, &w)) return nt_status_of_error(get_last_error());
  return STATUS_SUCCESS;
}

bool NtFileSystem::lock_file_ex(NtHandle h, uint32_t flags, uint64_t offset, uint64_t length) {
  auto ref = handles_.acquire(h);
  if (!ref) return fail(ERROR_INVALID_HANDLE);
  FileObject& fo = *ref.get();
  if (fo.directory) return fail(ERROR_INVALID_FUNCTION);
  // Either reading or writing data is enough to lock a range; an open for attributes alone is not.
  if (!(fo.access & (FILE_READ_DATA | kWriteAccess))) return fail(ERROR_ACCESS_DENIED);
  if (uint32_t err = lock_range(fo, offset, length, (flags & LOCKFILE_EXCLUSIVE_LOCK) != 0)) return fail(err);
  return true;
}

bool NtFileSystem::unlock_file(NtHandle h, uint64_t offset, uint64_t length) {
  auto ref = handles_.acquire(h);
  if (!ref) return fail(ERROR_INVALID_HANDLE);
  if (ref->directory) return fail(ERROR_INVALID_FUNCTION);
  if (uint32_t err = unlock_range(*ref.get(), offset, length)) return fail(err);
  return true;
}

// The descriptor still belongs to the open: the caller must not close it and may use it just as
// long as the handle stays open. -1 means an unknown handle.
int NtFileSystem::handle_fd(NtHandle h) {
  auto ref = handles_.acquire(h);
  return ref ? ref->fd : -1;
}

std::string NtFileSystem::handle_linux_path(NtHandle h) {
  auto ref = handles_.acquire(h);
  if (!ref) return std::string();
  // rel is read under share_mu_, so code that changes the path of an open object has to hold the
  // same lock.
  MutexLock g(share_mu_);
  return ref->vol->linux_path(ref->rel);
}

// Succeeds for a name that does not exist yet, provided the path resolves; the caller has to test
// for existence.
uint32_t NtFileSystem::linux_path(std::string_view nt_path, std::string* out) {
  ResolvedPath rp;
  uint32_t err = resolver_.resolve_checked(nt_path, &rp);
  if (err) return err;
  *out = rp.linux_path();
  return ERROR_SUCCESS;
}

}  // namespace platform

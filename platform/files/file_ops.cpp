// Operations on names: attributes by path, directories, deletion, rename
// and hard links.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/files/file_info.h"
#include "platform/files/linux_io.h"
#include "platform/files/nt_file_system.h"
#include "platform/files/short_names.h"
#include "platform/nt_errors.h"
#include "platform/security/file_security.h"
#include "platform/system_calls.h"

namespace platform {

namespace {

// Lets the bool methods below end with `return fail(err)`: the error becomes the thread's last
// error and the result is false. The methods that return a uint32_t hand the code back instead.
bool fail(uint32_t err) {
  set_last_error(err);
  return false;
}

// An empty dir is the volume root, so join("", "a") is "a" and join("a/b", "c") is "a/b/c". No
// leading slash is ever added, since relative paths are resolved beneath root_fd.
std::string join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// The reverse of join: "a/b/c" gives name "c" and returns "a/b", while "c" gives name "c" and
// returns the empty root path. The root itself (empty rel) gives an empty name, which callers must
// rule out.
std::string parent_of(const std::string& rel, std::string* name) {
  size_t slash = rel.rfind('/');
  if (slash == std::string::npos) {
    *name = rel;
    return std::string();
  }
  *name = rel.substr(slash + 1);
  return rel.substr(0, slash);
}

// Returns an empty string when the attribute is missing, empty or longer than 15 bytes, as
// fgetxattr fails if the buffer is too small. The length comes from n, so the stored value needs
// no terminator.
std::string read_short_name(int fd) {
  char buf[16];
  ssize_t n = os::fgetxattr(fd, SHORT_NAME_XATTR, buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Keeps the short name xattr of an open file in step with its entry.
void store_short_name(int fd, const std::string& had, const std::string& now) {
  // An unchanged name costs no write to the inode; an empty new name removes the attribute instead
  // of storing an empty value.
  if (now == had) return;
  if (now.empty())
    os::fremovexattr(fd, SHORT_NAME_XATTR);
  else
    os::fsetxattr(fd, SHORT_NAME_XATTR, now.data(), now.size(), 0);
}

// Numbers the temporary names rename_or_link uses to replace a file by a link. Together with the
// process id it keeps concurrent calls from choosing the same name.
std::atomic<uint64_t> g_link_counter{0};

// The object at rp.rel, by an lstat taken after what was read of it: still
// the one rp names.
bool still_there(const ResolvedPath& rp, struct stat* st) {
  return lstat_beneath(rp.vol->root_fd, rp.rel, st) == 0 && PathResolver::confirms(rp, *st);
}

}  // namespace

// The answer holds only for the moment share_mu_ is held; the file may be opened or closed as soon
// as this returns. Callers must not already hold share_mu_.
bool NtFileSystem::is_open(uint64_t dev, uint64_t ino) {
  MutexLock g(share_mu_);
  return shared_.count({dev, ino}) != 0;
}

// True when at least one counted open did not grant delete sharing: with open_count 3 and
// shared_delete 2 the test is 2 < 3. A file this process does not hold open gives false.
bool NtFileSystem::open_without_delete_sharing(uint64_t dev, uint64_t ino) {
  MutexLock g(share_mu_);
  auto it = shared_.find({dev, ino});
  return it != shared_.end() && it->second->shared_delete < it->second->open_count;
}

// Runs `read` on the resolved path and repeats the walk when the object turns out to be gone. The
// first attempt may use a cached resolution, the other two walk the disk; after three the last
// error is returned. `read` can therefore run up to three times and must report a vanished or
// exchanged object as one of the three not-found errors, or no new walk is made.
template <class Read>
uint32_t NtFileSystem::read_by_name(std::string_view path, Read&& read) {
  uint32_t err = ERROR_FILE_NOT_FOUND;
  bool use_cache = true;
  for (int attempt = 0; attempt < 3; ++attempt) {
    ResolvedPath rp;
    err = use_cache ? resolver_.resolve_cached(path, &rp) : resolver_.resolve(path, &rp);
    // A name the resolver reports as absent is final, even from the cached lookup; only a failure
    // inside `read` leads to another attempt.
    if (!err && !rp.exists) return ERROR_FILE_NOT_FOUND;
    if (err) return err;
    err = read(rp);
    // The path no longer led to the object (a cached answer gone stale, or
    // a change on disk since the walk): walk again. Other failures are the
    // object's own.
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND && err != ERROR_CANT_RESOLVE_FILENAME) return err;
    // The stale answer is dropped before the next attempt, so later callers do not get it from the
    // cache either.
    resolver_.forget(rp);
    use_cache = false;
  }
  return err;
}

// Gives the last component of the path as resolved, not as the caller spelled it. The root has no
// such component and is reported as not found.
bool NtFileSystem::get_stored_name(std::string_view path, std::string* name) {
  ResolvedPath rp;
  uint32_t err = resolver_.resolve_checked(path, &rp);
  if (err) return fail(err);
  if (!rp.exists || rp.is_root) return fail(ERROR_FILE_NOT_FOUND);
  parent_of(rp.rel, name);
  return true;
}

// The attributes are read by path, with no descriptor to pin the object, so the lstat must come
// after the read: if the name has come to lead elsewhere meanwhile, still_there fails and
// read_by_name walks again. A link gets the fixed LINK_ATTRIBUTES, whatever was stored.
uint32_t NtFileSystem::get_file_attributes(std::string_view path) {
  uint32_t attributes = INVALID_FILE_ATTRIBUTES;
  uint32_t err = read_by_name(path, [&](const ResolvedPath& rp) -> uint32_t {
    uint32_t err = 0;
    uint32_t stored = stored_attributes_path(rp.linux_path(), &err);
    if (err) return err;
    struct stat st {};
    if (!still_there(rp, &st)) return ERROR_FILE_NOT_FOUND;
    attributes = S_ISLNK(st.st_mode) ? LINK_ATTRIBUTES : visible_attributes(stored, S_ISDIR(st.st_mode));
    return ERROR_SUCCESS;
  });
  if (err) {
    set_last_error(err);
    return INVALID_FILE_ATTRIBUTES;
  }
  return attributes;
}

// Answers with an NT status and leaves the last error alone, unlike the bool methods. `info` is
// written only after the facts were read and the type accepted, so a failed call leaves it
// untouched.
uint32_t NtFileSystem::query_information_by_name(std::string_view path, FileStatInformation* info) {
  uint32_t err = read_by_name(path, [&](const ResolvedPath& rp) -> uint32_t {
    FileFacts f;
    if (uint32_t e = facts_of_path(*rp.vol, rp.rel, &f, &rp.st)) return e;
    // Devices, pipes and sockets do not open.
    if (!f.directory && !f.regular && !f.link) return ERROR_ACCESS_DENIED;
    info->file_id = static_cast<int64_t>(f.index);
    info->creation_time = static_cast<int64_t>(f.creation_time);
    info->last_access_time = static_cast<int64_t>(f.last_access_time);
    info->last_write_time = static_cast<int64_t>(f.last_write_time);
    info->change_time = static_cast<int64_t>(f.change_time);
    info->allocation_size = static_cast<int64_t>(f.allocation);
    info->end_of_file = static_cast<int64_t>(f.size);
    info->file_attributes = f.attributes;
    info->number_of_links = f.links;
    return ERROR_SUCCESS;
  });
  return err ? nt_status_of_error(err) : STATUS_SUCCESS;
}

// Works like query_information_by_name but returns the plain error code. `out` is passed straight
// to stat_facts and can be filled before the type is refused, so its content counts only on
// ERROR_SUCCESS.
uint32_t NtFileSystem::stat_by_name(std::string_view path, FileFacts* out) {
  return read_by_name(path, [&](const ResolvedPath& rp) -> uint32_t {
    if (uint32_t e = stat_facts(*rp.vol, rp.rel, out, &rp.st)) return e;
    // Devices, pipes and sockets do not open; a link is an object of its own.
    if (!out->directory && !out->regular && !out->link) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
  });
}

uint32_t NtFileSystem::stored_facts_by_name(std::string_view path, StoredFacts* out) {
  return read_by_name(path,
                      [&](const ResolvedPath& rp) -> uint32_t { return read_stored_facts(*rp.vol, rp.rel, out); });
}

bool NtFileSystem::get_file_security(std::string_view nt_path, uint32_t info, SecurityDescriptor* out) {
  uint32_t err = read_by_name(nt_path, [&](const ResolvedPath& rp) -> uint32_t {
    struct stat st {};
    // read_file_security reports failure through the last error; it is turned into a return value
    // here so that read_by_name can tell a vanished object from a real refusal. On success, st is
    // compared with the resolved entry, so a descriptor read from an exchanged file is discarded
    // and the walk repeated.
    if (!read_file_security(rp.linux_path(), info, out, &st)) return get_last_error();
    return PathResolver::confirms(rp, st) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
  if (err) return fail(err);
  return true;
}

bool NtFileSystem::set_file_attributes(std::string_view path, uint32_t attributes) {
  ResolvedPath rp;
  uint32_t err = resolver_.resolve_checked(path, &rp);
  if (!err && !rp.exists) err = ERROR_FILE_NOT_FOUND;
  if (err) return fail(err);
  if (rp.vol->kind.read_only()) return fail(ERROR_WRITE_PROTECT);
  // NORMAL stands for "no attributes" only when it is alone: 0x80 becomes 0, which clears the
  // stored ones, while 0x81 goes on unchanged.
  if (attributes == FILE_ATTRIBUTE_NORMAL) attributes = 0;
  if ((err = store_attributes_path(rp.linux_path(), attributes))) return fail(err);
  return true;
}

// Makes the entry on disk inside dirs_.change, so that the cached names and the disk change
// together, and applies inheritance afterwards through the descriptor opened on the new directory.
// Failing to open that descriptor does not fail the call, because the directory already exists by
// then.
bool NtFileSystem::create_directory(std::string_view path) {
  ResolvedPath rp;
  uint32_t err = resolver_.resolve(path, &rp);
  if (err) return fail(err);
  if (rp.exists) return fail(ERROR_ALREADY_EXISTS);
  const Volume& v = *rp.vol;
  if (v.kind.read_only()) return fail(ERROR_WRITE_PROTECT);
  // A copy, because check_create_name takes the name by pointer and may alter it; from here on
  // `name`, not rp.name, is what gets created.
  std::string name = rp.name;
  if ((err = check_create_name(v, &name))) return fail(err);
  const std::string& prel = rp.parent.rel;
  // A change beside the directory's other changes (as a new file is): the
  // directory is not held against them while the disk makes the entry.
  DirCacheTable::NameChange change;
  change.adds = name;
  change.type = DT_DIR;
  int dfd = -1;
  err = dirs_.change(rp.parent, change, [&](DirEntry& de, bool&) -> uint32_t {
    int pfd = open_beneath(v.root_fd, prel, O_PATH | O_DIRECTORY);
    if (pfd < 0) return open_dir_error(errno);
    uint32_t e = ERROR_SUCCESS;
    if (os::mkdirat(pfd, name.c_str(), 0777) != 0) {
      // The resolver found no such name, but another program can have made it since; mkdirat
      // decides, and the caller gets the same error as for a name that was seen earlier.
      e = errno == EEXIST ? ERROR_ALREADY_EXISTS : errno_to_nt_error(errno);
    } else {
      // O_NOFOLLOW refuses a link that took the new directory's place in the meantime, so the
      // inode number and short name are not taken from or written to another object.
      dfd = os::openat(pfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st {};
      if (dfd >= 0 && os::fstat(dfd, &st) == 0) {
        de.ino = st.st_ino;
        store_short_name(dfd, std::string(), de.short_name);
      }
    }
    ::close(pfd);
    return e;
  });
  if (err) {
    // dfd is opened only after mkdirat succeeded, and the callback then returns success, so this
    // covers an error that dirs_.change itself reports.
    if (dfd >= 0) ::close(dfd);
    return fail(err);
  }
  // The descriptor goes to the directory just made, through its open.
  inherit(v, prel, join(prel, name), true, dfd);
  if (dfd >= 0) ::close(dfd);
  return true;
}

// Opens a directory to everyone: mode 01777 lets all users create entries, while the sticky bit
// keeps them from removing or renaming each other's. A stored security descriptor is brought into
// line as well, with its DACL rebuilt from the directory's owner, group and mode 0777.
bool NtFileSystem::share_directory(std::string_view path) {
  ResolvedPath rp;
  uint32_t err = resolver_.resolve(path, &rp);
  if (err) return fail(err);
  if (!rp.exists) return fail(ERROR_FILE_NOT_FOUND);
  if (rp.vol->kind.read_only()) return fail(ERROR_WRITE_PROTECT);
  int fd = open_beneath(rp.vol->root_fd, rp.rel, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fail(errno == ENOTDIR || errno == ELOOP ? ERROR_DIRECTORY : errno_to_nt_error(errno));
  struct stat st {};
  // The fstat comes first because its owner and group are needed for the DACL below; if it fails,
  // the mode is not touched.
  bool ok = os::fstat(fd, &st) == 0 && os::fchmod(fd, S_ISVTX | 0777) == 0;
  err = ok ? ERROR_SUCCESS : errno_to_nt_error(errno);
  // An inherited descriptor would still decide who may create files.
  if (ok && os::fgetxattr(fd, kSecurityXattrName, nullptr, 0) >= 0 &&
      !write_file_security(fd, DACL_SECURITY_INFORMATION, synthesize_security(st.st_uid, st.st_gid, 0777))) {
    ok = false;
    err = get_last_error();
  }
  ::close(fd);
  if (!ok) return fail(err);
  return true;
}

// Shared by delete_file and remove_directory, with `directory` saying which kind the caller
// expects. The refusals come first, then the entry is unlinked inside dirs_.change. It returns the
// error without setting the last error, which the two callers do.
uint32_t NtFileSystem::delete_entry(std::string_view path, bool directory) {
  ResolvedPath rp;
  uint32_t err = resolver_.resolve(path, &rp);
  if (err) return err;
  if (!rp.exists) return ERROR_FILE_NOT_FOUND;
  if (rp.is_root) return ERROR_ACCESS_DENIED;
  const Volume& v = *rp.vol;
  if (v.kind.read_only()) return ERROR_WRITE_PROTECT;
  // A symbolic link is not a directory here, even if it points to one, so it is removed with
  // delete_file and its target stays.
  const bool isdir = S_ISDIR(rp.st.st_mode);
  if (directory && !isdir) return ERROR_DIRECTORY;
  if (!directory && isdir) return ERROR_ACCESS_DENIED;
  // Links are left out of the read-only test, which applies to files and directories.
  if (!S_ISLNK(rp.st.st_mode) && (stored_attributes_path(rp.linux_path()) & FILE_ATTRIBUTE_READONLY))
    return ERROR_ACCESS_DENIED;
  if (open_without_delete_sharing(rp.st.st_dev, rp.st.st_ino)) return ERROR_SHARING_VIOLATION;
  DirCacheTable::NameChange change;
  change.removes.push_back(rp.name);
  err = dirs_.change(rp.parent, change, [&](DirEntry&, bool&) -> uint32_t {
    int pfd = open_beneath(v.root_fd, rp.parent.rel, O_PATH | O_DIRECTORY);
    if (pfd < 0) return open_dir_error(errno);
    int r = os::unlinkat(pfd, rp.name.c_str(), directory ? AT_REMOVEDIR : 0);
    // errno is saved at once because close may overwrite it before it is examined.
    int e = errno;
    ::close(pfd);
    if (r != 0) {
      // POSIX lets rmdir report a directory that still has entries with either of these two codes.
      if (e == ENOTEMPTY || e == EEXIST) return ERROR_DIR_NOT_EMPTY;
      if (e == ENOENT) return ERROR_FILE_NOT_FOUND;
      return errno_to_nt_error(e);
    }
    return ERROR_SUCCESS;
  });
  // The removed directory's own cached names go too. File systems reuse inode numbers, so a later
  // directory could otherwise be taken for this one.
  if (!err && directory) dirs_.forget(rp.st);
  return err;
}

bool NtFileSystem::delete_file(std::string_view path) {
  if (uint32_t err = delete_entry(path, false)) return fail(err);
  return true;
}

bool NtFileSystem::remove_directory(std::string_view path) {
  if (uint32_t err = delete_entry(path, true)) return fail(err);
  return true;
}

uint32_t NtFileSystem::set_rename_information(NtHandle h, const FileRenameInformation& info) {
  return rename_or_link(h, info, false);
}

// Both information structures are the same type, so only the last argument tells a link from a
// rename.
uint32_t NtFileSystem::set_link_information(NtHandle h, const FileLinkInformation& info) {
  return rename_or_link(h, info, true);
}

// Checks the request, resolves the target, decides whether an existing entry is replaced, and then
// changes disk and cached names together. A rename within one directory goes through dirs_.change;
// a rename between directories, and every link, goes through dirs_.mutate2. All results are NT
// statuses, so the Win32 codes of the helpers are converted on return.
uint32_t NtFileSystem::rename_or_link(NtHandle h, const FileRenameInformation& info, bool link) {
  auto ref = handles_.acquire(h);
  if (!ref) return STATUS_INVALID_HANDLE;
  FileObject& fo = *ref.get();
  if (info.root_directory != 0 || !info.file_name) return STATUS_INVALID_PARAMETER;
  // The given length may include terminators, which are cut off: "c:\a" passed with length 5
  // becomes the 4-byte path.
  std::string_view target(info.file_name, info.file_name_length);
  while (!target.empty() && target.back() == '\0') target.remove_suffix(1);
  // Directories cannot be hard-linked. The link branch below relies on this when it enters the new
  // name as DT_REG.
  if (link && fo.directory) return STATUS_FILE_IS_A_DIRECTORY;
  if (!link && !(fo.access & DELETE)) return STATUS_ACCESS_DENIED;

  NtPathParts parts;
  uint32_t err = parse_nt_path(target, false, &parts);
  // A path-not-found from the parser concerns the form of the path, since nothing has been looked
  // up yet, hence the syntax status.
  if (err) return err == ERROR_PATH_NOT_FOUND ? STATUS_OBJECT_PATH_SYNTAX_BAD : nt_status_of_error(err);
  if (parts.components.empty()) return STATUS_ACCESS_DENIED;
  const Volume* tv = volumes_.get(parts.drive, &err);
  if (!tv) return nt_status_of_error(err);
  if (tv != fo.vol) return STATUS_NOT_SAME_DEVICE;
  const Volume& v = *tv;
  if (v.kind.read_only()) return STATUS_MEDIA_WRITE_PROTECTED;
  ResolvedPath tp;
  if ((err = resolver_.resolve_parts(parts, &tp))) return nt_status_of_error(err);
  // The caller's spelling is kept apart from tp.name, the spelling of an entry that already
  // exists. The two can differ in case, and the replacing code below depends on having both.
  std::string new_name = parts.components.back();
  if ((err = check_create_name(v, &new_name))) return nt_status_of_error(err);

  struct stat fst {};
  if (os::fstat(fo.fd, &fst) != 0) return STATUS_INVALID_HANDLE;
  std::string src_rel;
  {
    MutexLock g(share_mu_);
    // rel is copied under the share lock because a rename through another handle can rewrite it,
    // as `moved` does below.
    src_rel = fo.rel;
  }
  std::string src_name;
  std::string src_parent = parent_of(src_rel, &src_name);
  if (src_rel.empty()) return STATUS_ACCESS_DENIED;  // the drive root

  bool replace = false;  // an existing other entry is replaced
  bool twin = false;     // the target is another link of this very file
  if (tp.exists) {
    // Device and inode identify the file, since two different paths may be hard links of one file.
    bool same_file = tp.st.st_dev == fst.st_dev && tp.st.st_ino == fst.st_ino;
    if (same_file && tp.rel == src_rel) {
      // With the same path but another spelling, such as "Readme" to "README", the rename goes on
      // with neither `replace` nor `twin` set.
      if (link || tp.name == new_name) return STATUS_SUCCESS;  // nothing to change
    } else if (same_file && link) {
      return STATUS_SUCCESS;  // the name already is a link of the file
    } else {
      if (!info.replace_if_exists) return STATUS_OBJECT_NAME_COLLISION;
      if (S_ISDIR(tp.st.st_mode) || (!link && fo.directory)) return STATUS_ACCESS_DENIED;
      if (!S_ISLNK(tp.st.st_mode) && (stored_attributes_path(tp.linux_path()) & FILE_ATTRIBUTE_READONLY))
        return STATUS_ACCESS_DENIED;
      // A target open in this process cannot be replaced. Another link of the same file is exempt,
      // because that file is necessarily open through `fo` itself.
      if (!same_file && is_open(tp.st.st_dev, tp.st.st_ino)) return STATUS_ACCESS_DENIED;
      replace = true;
      twin = same_file;
    }
  }
  if (!link && fo.directory) {
    // NT refuses to rename a directory while files below it are open.
    std::string prefix = src_rel + "/";
    // The trailing slash in the prefix matters: for "a/b" it matches "a/b/c" but not "a/bc", nor
    // the open objects of "a/b" itself, such as the handle being renamed.
    MutexLock g(share_mu_);
    for (const auto& kv : shared_)
      for (const FileObject* o : kv.second->objects)
        if (o->vol == fo.vol && o->rel.compare(0, prefix.size(), prefix) == 0) return STATUS_ACCESS_DENIED;
  }

  DirRef src_dir{&v, src_parent, {}, false};
  if (lstat_beneath(v.root_fd, src_parent, &src_dir.st) != 0) return STATUS_OBJECT_PATH_NOT_FOUND;
  src_dir.st_valid = true;
  const std::string dst_parent = tp.parent.rel;
  // Built from new_name, so open objects end up with the requested spelling and not that of a
  // replaced entry.
  const std::string dst_rel = join(dst_parent, new_name);
  const bool make_short = !v.only_83();
  // The renamed file's short name is written with it, and its open
  // objects follow it to the new name.
  auto moved = [&](const std::string& had, const std::string& given) {
    store_short_name(fo.fd, had, given);
    // This runs inside the dirs_ callbacks, so share_mu_ is taken after whatever dirs_ holds. The
    // earlier uses of share_mu_ end before dirs_ is entered, and code added here must keep that
    // order.
    MutexLock g(share_mu_);
    // Only objects opened under the old path follow the rename; those opened through another hard
    // link of the file keep their own path.
    for (FileObject* o : fo.shared->objects)
      if (o->rel == src_rel) o->rel = dst_rel;
  };

  // Compared by device and inode rather than by path text, so one directory reached by two
  // spellings still counts as the same.
  const bool same_dir = src_dir.st.st_dev == tp.parent.st.st_dev && src_dir.st.st_ino == tp.parent.st.st_ino;
  if (!link && same_dir) {
    // Within one directory the rename is made with the directory not held
    // (see DirCacheTable::change). Renames and links of one file do not
    // meet here: each holds the file open for DELETE without delete
    // sharing, so a second one's open is refused.
    const std::string had = read_short_name(fo.fd);
    DirCacheTable::NameChange change;
    change.removes.push_back(src_name);
    // tp.name is listed besides new_name because they can differ in case; both the source and the
    // replaced entry must leave the cached names.
    if (replace) change.removes.push_back(tp.name);
    change.adds = new_name;
    change.short_name = had;
    change.type = fo.directory ? DT_DIR : DT_REG;
    err = dirs_.change(src_dir, change, [&](DirEntry& de, bool& unsure) -> uint32_t {
      int pfd = open_beneath(v.root_fd, src_parent, O_PATH | O_DIRECTORY);
      if (pfd < 0) return open_dir_error(errno);
      // Closes the directory on every way out. Callers pass errno already converted as the
      // argument, so it is read before close can change it.
      auto done = [&](uint32_t e) {
        ::close(pfd);
        return e;
      };
      if (twin) {
        // rename does nothing and reports success when both names are links of one inode, which
        // would leave both in place. The other link is therefore removed first, and the plain
        // rename below then finds the name free.
        if (os::unlinkat(pfd, tp.name.c_str(), 0) != 0) return done(errno_to_nt_error(errno));
        unsure = true;  // should the rename fail now, the other link is gone all the same
      }
      if (replace && !twin) {
        // Renaming onto the existing spelling replaces the old file in one step. Going straight
        // from "x" to "REPORT.TXT" while "Report.txt" exists would leave two entries on a
        // case-sensitive host, so the requested spelling is applied by a second rename.
        if (os::renameat(pfd, src_name.c_str(), pfd, tp.name.c_str()) != 0) return done(errno_to_nt_error(errno));
        if (tp.name != new_name && os::renameat(pfd, tp.name.c_str(), pfd, new_name.c_str()) != 0) unsure = true;
      } else if (os::renameat2(pfd, src_name.c_str(), pfd, new_name.c_str(), RENAME_NOREPLACE) != 0) {
        // RENAME_NOREPLACE makes the kernel refuse a name that another program created since the
        // target was resolved, instead of overwriting it.
        return done(errno == EEXIST ? ERROR_ALREADY_EXISTS : errno_to_nt_error(errno));
      }
      unsure = false;
      de.ino = static_cast<uint64_t>(fst.st_ino);
      moved(had, de.short_name);
      return done(ERROR_SUCCESS);
    });
    return nt_status_of_error(err);
  }

  // Here the callback edits the cached names itself, sn for the source directory and dn for the
  // target. Each edit follows the disk step it reflects, so a step that fails leaves the matching
  // names as they were.
  err = dirs_.mutate2(src_dir, tp.parent, [&](DirectoryNames& sn, DirectoryNames& dn) -> uint32_t {
    int spfd = open_beneath(v.root_fd, src_parent, O_PATH | O_DIRECTORY);
    int dpfd = open_beneath(v.root_fd, dst_parent, O_PATH | O_DIRECTORY);
    auto done = [&](uint32_t e) {
      if (spfd >= 0) ::close(spfd);
      if (dpfd >= 0) ::close(dpfd);
      return e;
    };
    if (spfd < 0 || dpfd < 0) return done(ERROR_PATH_NOT_FOUND);
    const std::string had = read_short_name(fo.fd);
    if (link) {
      char proc[64];
      // Linking through /proc with AT_SYMLINK_FOLLOW links the open file itself, even if its old
      // name has since been moved or given to another file.
      std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fo.fd);
      if (replace) {
        char tmp[64];
        // linkat cannot replace an existing name, so the link is first made under a temporary name
        // in the target directory and then renamed over the old entry, which is never missing in
        // between. That rename takes effect because a target that is already a link of this file
        // returned earlier.
        std::snprintf(tmp, sizeof tmp, ".zrlink~%d~%llu", static_cast<int>(::getpid()),
                      static_cast<unsigned long long>(g_link_counter.fetch_add(1)));
        if (os::linkat(AT_FDCWD, proc, dpfd, tmp, AT_SYMLINK_FOLLOW) != 0) return done(errno_to_nt_error(errno));
        if (os::renameat(dpfd, tmp, dpfd, tp.name.c_str()) != 0) {
          // The error is converted before the temporary link is removed, as unlinkat may change
          // errno.
          uint32_t e = errno_to_nt_error(errno);
          os::unlinkat(dpfd, tmp, 0);
          return done(e);
        }
        dn.remove(tp.name);
        if (tp.name != new_name) os::renameat(dpfd, tp.name.c_str(), dpfd, new_name.c_str());
      } else if (os::linkat(AT_FDCWD, proc, dpfd, new_name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return done(errno == EEXIST ? ERROR_ALREADY_EXISTS : errno_to_nt_error(errno));
      }
      // One inode keeps one short name: a link gets its own only in the cache
      // when the file's name is taken here.
      const DirEntry& de = dn.add(DirEntry{new_name, had, static_cast<uint64_t>(fst.st_ino), DT_REG}, make_short);
      // A file without a stored short name takes the one just given to this link; a file that has
      // one keeps it, since the attribute belongs to the inode and not to a name.
      if (had.empty() && !de.short_name.empty()) store_short_name(fo.fd, had, de.short_name);
      return done(ERROR_SUCCESS);
    }
    // As in the one-directory case, the other link must go first, or rename would see two names of
    // one inode and do nothing.
    if (twin && os::unlinkat(dpfd, tp.name.c_str(), 0) != 0) return done(errno_to_nt_error(errno));
    if (replace && !twin) {
      if (os::renameat(spfd, src_name.c_str(), dpfd, tp.name.c_str()) != 0) return done(errno_to_nt_error(errno));
      dn.remove(tp.name);
      sn.remove(src_name);
      if (tp.name != new_name) os::renameat(dpfd, tp.name.c_str(), dpfd, new_name.c_str());
    } else {
      // Dropped from the cached names before the rename is tried, because the link is already gone
      // from disk even if the rename then fails.
      if (twin) dn.remove(tp.name);
      if (os::renameat2(spfd, src_name.c_str(), dpfd, new_name.c_str(), RENAME_NOREPLACE) != 0)
        return done(errno == EEXIST ? ERROR_ALREADY_EXISTS : errno_to_nt_error(errno));
      sn.remove(src_name);
    }
    unsigned char type = fo.directory ? DT_DIR : DT_REG;
    // The old short name is offered with the entry, but the one dn.add returns may differ, so
    // `moved` stores the returned one on the file.
    const DirEntry& de = dn.add(DirEntry{new_name, had, static_cast<uint64_t>(fst.st_ino), type}, make_short);
    moved(had, de.short_name);
    return done(ERROR_SUCCESS);
  });
  return nt_status_of_error(err);
}

}  // namespace platform

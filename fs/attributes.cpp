#include "fs/attributes.h"

#include <ctime>

#include "fs/attribute_cache.h"
#include "fs/fs_env.h"
#include "fs/handles.h"
#include "fs/open_file_cache.h"
#include "fs/security_reader.h"
#include "platform/files/nt_file_system.h"
#include "platform/nt_errors.h"
#include "rpc/xdr.h"

namespace fs {

namespace {

// Opens an object for its information only (no data access), for the
// volume query: sharing read and write, directories included.
platform::NtHandle open_for_info(FsEnv& ctx, const char* path) {
  return ctx.nt->create_file(
      path, platform::ACCESS_SYSTEM_SECURITY | platform::READ_CONTROL,
      platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING,
      platform::FILE_FLAG_SEQUENTIAL_SCAN | platform::FILE_FLAG_BACKUP_SEMANTICS | platform::FILE_ATTRIBUTE_NORMAL);
}

bool is_drive_root(const char* p) { return p[0] && p[1] == ':' && p[2] == '\\' && p[3] == 0; }

uint8_t drive_of(const char* p) {
  char c = p[0];
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 1);
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A' + 1);
  return 0;
}

uint32_t now_seconds() { return static_cast<uint32_t>(time(nullptr)); }

// Permission bits, owner and group, as both encoders compute them.
struct Perm {
  uint32_t bits;
  uint32_t uid;
  uint32_t gid;
};

Perm permissions(FsEnv& ctx, const FileAttributes& a, const NfsFileHandle& h, const char* nt_path, const FsCall& call,
                 const SecurityMode* known) {
  const rpc::Credential& who = call.cred;
  Perm p{0, who.uid, who.gid};
  if (ctx.volume_flags.kind(h.drive).security_descriptors()) {
    if (known) {
      p.bits = known->bits;
      if (known->uid != UNKNOWN_ID) p.uid = known->uid;
      if (known->gid != UNKNOWN_ID) p.gid = known->gid;
    } else {
      p.bits = ctx.security_reader->read_security_mode(nt_path, &p.uid, &p.gid);
    }
    if (!(a.mode & MODE_OWNER_WRITE)) p.bits &= ~0222u;
  } else {
    p.bits = (h.is_directory || (a.mode & MODE_OWNER_WRITE)) ? 0777 : 0555;
  }
  return p;
}

}  // namespace

namespace {

// The attribute record from what NT reports of an object (by name, by
// handle or in a directory scan), taken straight from NT's own structure:
// sizes, times, the mode word, links and the file id.
struct NtFacts {
  uint32_t nt_attributes;
  uint64_t creation_time, last_access_time, last_write_time;
  uint64_t end_of_file;
  uint32_t link_count;
  uint64_t file_index;
};

void fill_attributes(FsEnv& ctx, const NtFacts& info, uint8_t drive, FileAttributes* out) {
  out->size = info.end_of_file;
  out->mtime = filetime_to_unix(info.last_write_time);
  out->atime = info.last_access_time ? filetime_to_unix(info.last_access_time) : out->mtime;
  out->ctime = info.creation_time ? filetime_to_unix(info.creation_time) : out->mtime;
  uint32_t attrs = info.nt_attributes;
  if (attrs & platform::FILE_ATTRIBUTE_DIRECTORY) {
    out->mode = MODE_DIR | MODE_OWNER_READ;
    if (!ctx.volume_flags.kind(drive).keeps_directory_times()) out->mtime = NfsTime{now_seconds(), 0};
  } else {
    out->mode = MODE_REG | MODE_OWNER_READ;
  }
  if (!(attrs & platform::FILE_ATTRIBUTE_READONLY)) out->mode |= MODE_OWNER_WRITE;
  if ((attrs & platform::FILE_ATTRIBUTE_SYSTEM) && (out->mode & MODE_OWNER_WRITE)) out->mode = 0x1180;
  if (attrs & platform::FILE_ATTRIBUTE_HIDDEN) out->mode = MODE_HIDDEN;
  out->nlink = info.link_count;
  out->fileid = file_id_of_index(info.file_index);
}

}  // namespace

NfsTime filetime_to_unix(uint64_t filetime) {
  uint64_t d = filetime - FILETIME_1970;
  return NfsTime{static_cast<uint32_t>(d / 10000000), static_cast<uint32_t>((d % 10000000) / 10)};
}

uint64_t unix_to_filetime(uint32_t seconds, uint32_t useconds) {
  return uint64_t{seconds} * 10000000 + uint64_t{useconds} * 10 + FILETIME_1970;
}

uint32_t file_id_of_index(uint64_t index) {
  return (static_cast<uint32_t>(index) ^ static_cast<uint32_t>(index >> 32)) + 2;
}

uint32_t file_id(FsEnv& ctx, const char* nt_path) {
  platform::FileStatInformation info;
  if (ctx.nt->query_information_by_name(nt_path, &info) != platform::STATUS_SUCCESS) return 0;
  return file_id_of_index(static_cast<uint64_t>(info.file_id));
}

namespace {

// What object_facts and the directory listing share: given the facts of
// one stat taken after `start`, the stored half and the descriptor's answer
// from the attribute cache, or else read (read_stored, read_descriptor)
// and kept.
// With `proof` (the change watch's epoch before the stat), the entry also
// keeps the stat, so that later listings may do without it.
template <class ReadStored, class ReadDescriptor>
bool complete_facts(FsEnv& ctx, platform::FileFacts* f, SecurityMode* security, int64_t start, uint64_t proof,
                    ReadStored&& read_stored, ReadDescriptor&& read_descriptor) {
  const uint64_t generation = security ? ctx.security_reader->generation() : 0;
  auto seen = [](const platform::FileFacts& a) {
    return CachedAttributes::Seen{a.attributes,       a.links,           a.creation_time,
                                  a.last_access_time, a.last_write_time, a.size};
  };
  CachedAttributes c;
  if (ctx.attribute_cache.find(f->dev, f->index, f->ctime_sec, f->ctime_nsec, &c) &&
      (!security || (c.has_security && c.security_generation == generation))) {
    platform::apply_stored_facts(c.stored, f);
    if (security) *security = SecurityMode{c.security_bits, c.security_uid, c.security_gid};
    if (proof) {
      // The stored half still holds (its change time says so); the stat is
      // this one.
      c.proof = proof;
      c.seen = seen(*f);
      ctx.attribute_cache.store(c, start);
    }
    return true;
  }
  platform::StoredFacts stored;
  if (!read_stored(&stored)) return false;
  platform::apply_stored_facts(stored, f);
  SecurityMode m{0, UNKNOWN_ID, UNKNOWN_ID};
  if (security) {
    // Without a stored descriptor the one made up from the owner, group
    // and mode that the stat saw stands.
    if (stored.security_absent && (f->regular || f->directory)) {
      const uint32_t mode = f->posix_mode & 0777;
      AttributeCache::PosixAnswer pa;
      if (ctx.attribute_cache.find_posix(f->posix_uid, f->posix_gid, mode, generation, &pa)) {
        m = SecurityMode{pa.bits, pa.uid, pa.gid};
      } else {
        m.bits = ctx.security_reader->read_security_mode_posix(f->posix_uid, f->posix_gid, mode, &m.uid, &m.gid);
        ctx.attribute_cache.store_posix(f->posix_uid, f->posix_gid, mode, generation,
                                        AttributeCache::PosixAnswer{m.bits, m.uid, m.gid});
      }
    } else
      read_descriptor(&m);
    *security = m;
    if (m.uid == UNKNOWN_ID) return true;  // the descriptor could not be read: nothing to keep
  }
  c = CachedAttributes{};
  c.dev = f->dev;
  c.ino = f->index;
  c.ctime_sec = f->ctime_sec;
  c.ctime_nsec = f->ctime_nsec;
  c.stored = stored;
  if (security) {
    c.has_security = true;
    c.security_generation = generation;
    c.security_bits = m.bits;
    c.security_uid = m.uid;
    c.security_gid = m.gid;
  }
  c.proof = proof;
  if (proof) c.seen = seen(*f);
  ctx.attribute_cache.store(c, start);
  return true;
}

// The facts of the object at `nt_path` and, with `security`, what its
// descriptor says: one stat when the attribute cache holds the rest (that
// stat is also the check of the path's cached resolution). Otherwise the
// extended attributes and the descriptor are read after the stat and kept
// under the change time the stat saw, when that is old enough to be
// trusted (attribute_cache.h). Reading after the stat is what makes the
// entry sound: whatever happens to the object after the reading began
// (its attributes changed, or the name led elsewhere by the time they were
// read: a rename or an unlink of one of its names) moves its change time
// past the one kept.
bool object_facts(FsEnv& ctx, const char* nt_path, platform::FileFacts* f, SecurityMode* security) {
  const int64_t start = platform::realtime_now_ns();
  if (ctx.nt->stat_by_name(nt_path, f) != platform::ERROR_SUCCESS) return false;
  return complete_facts(
      ctx, f, security, start, 0,
      [&](platform::StoredFacts* s) { return ctx.nt->stored_facts_by_name(nt_path, s) == platform::ERROR_SUCCESS; },
      [&](SecurityMode* m) { m->bits = ctx.security_reader->read_security_mode(nt_path, &m->uid, &m->gid); });
}

}  // namespace

void forget_attributes(FsEnv& ctx, const char* nt_path) {
  platform::FileFacts f;
  if (ctx.nt->stat_by_name(nt_path, &f) == platform::ERROR_SUCCESS) ctx.attribute_cache.forget(f.dev, f.index);
}

int get_entry_attributes(FsEnv& ctx, platform::NtHandle find, const platform::FindData& entry, const char* entry_path,
                         uint8_t drive, int64_t read_start_ns, uint64_t proof, FileAttributes* out,
                         SecurityMode* security, bool* proven) {
  *out = FileAttributes{};
  *proven = false;
  SecurityMode* want = security && ctx.volume_flags.kind(drive).security_descriptors() ? security : nullptr;
  if (security) *security = SecurityMode{0, UNKNOWN_ID, UNKNOWN_ID};
  const int64_t start = read_start_ns;
  CachedAttributes c;
  if (proof && entry.file_device &&
      ctx.attribute_cache.find_proven(entry.file_device, entry.file_index, want != nullptr,
                                      want ? ctx.security_reader->generation() : 0, &c)) {
    // Nothing has happened to the object since it was read: no stat.
    *proven = true;
    if (want) *want = SecurityMode{c.security_bits, c.security_uid, c.security_gid};
    fill_attributes(ctx,
                    NtFacts{c.seen.attributes, c.seen.creation, c.seen.access, c.seen.write, c.seen.size, c.seen.links,
                            entry.file_index},
                    drive, out);
    return 0;
  }
  // The cache's slot comes in while the stat runs: an entry's file index
  // is its inode, and its device most likely the last entry's.
  static thread_local uint64_t last_dev = 0;
  ctx.attribute_cache.prefetch(last_dev, entry.file_index);
  platform::FileFacts f;
  if (ctx.nt->find_entry_stat(find, entry, &f) != platform::ERROR_SUCCESS) return -1;
  last_dev = f.dev;
  // Only what the listing names is proven from now on: the inode
  // of the entry (not a file system mounted on it), where the watch sees
  // its changes.
  const uint64_t p = proof && f.dev == entry.file_device && f.index == entry.file_index &&
                             ctx.nt->change_watch().watches(f.dev, f.index)
                         ? proof
                         : 0;
  bool ok = complete_facts(
      ctx, &f, want, start, p,
      [&](platform::StoredFacts* s) { return ctx.nt->find_entry_stored(find, entry, s) == platform::ERROR_SUCCESS; },
      [&](SecurityMode* m) { m->bits = ctx.security_reader->read_security_mode(entry_path, &m->uid, &m->gid); });
  if (!ok) return -1;
  fill_attributes(
      ctx, NtFacts{f.attributes, f.creation_time, f.last_access_time, f.last_write_time, f.size, f.links, f.index},
      drive, out);
  return 0;
}

int get_attributes(FsEnv& ctx, const char* nt_path, FileAttributes* out, SecurityMode* security) {
  *out = FileAttributes{};
  const uint8_t drive = drive_of(nt_path);
  // The descriptor matters only where the encoders read it.
  SecurityMode* want = security && ctx.volume_flags.kind(drive).security_descriptors() ? security : nullptr;
  if (security) *security = SecurityMode{0, UNKNOWN_ID, UNKNOWN_ID};
  platform::FileFacts f;
  if (is_drive_root(nt_path)) {
    // A drive root always has attributes, fixed ones but its file id.
    if (!object_facts(ctx, nt_path, &f, want)) f = platform::FileFacts{};
    out->size = 0;
    out->atime = out->ctime = NfsTime{DRIVE_ROOT_TIME, 0};
    out->mtime = NfsTime{now_seconds(), 0};
    out->mode = MODE_DIR | MODE_OWNER_READ | MODE_OWNER_WRITE;
    out->nlink = 1;
    out->fileid = f.index ? file_id_of_index(f.index) : 0;
    return 0;
  }
  if (!object_facts(ctx, nt_path, &f, want)) return -1;
  fill_attributes(
      ctx, NtFacts{f.attributes, f.creation_time, f.last_access_time, f.last_write_time, f.size, f.links, f.index},
      drive, out);
  return 0;
}

int get_attributes_of_handle(FsEnv& ctx, platform::NtHandle h, const char* nt_path, FileAttributes* out) {
  if (is_drive_root(nt_path)) return get_attributes(ctx, nt_path, out);
  *out = FileAttributes{};
  platform::FileStandardInformation st;
  platform::FileBasicInformation basic;
  platform::FileInternalInformation internal;
  bool ok = ctx.nt->query_information_file(h, &st) == platform::STATUS_SUCCESS &&
            ctx.nt->query_information_file(h, &basic) == platform::STATUS_SUCCESS &&
            ctx.nt->query_information_file(h, &internal) == platform::STATUS_SUCCESS;
  if (!ok) return -1;
  fill_attributes(
      ctx,
      NtFacts{basic.file_attributes, static_cast<uint64_t>(basic.creation_time),
              static_cast<uint64_t>(basic.last_access_time), static_cast<uint64_t>(basic.last_write_time),
              static_cast<uint64_t>(st.end_of_file), st.number_of_links, static_cast<uint64_t>(internal.index_number)},
      drive_of(nt_path), out);
  return 0;
}

void attributes_from_find_data(FsEnv& ctx, const platform::FindData& fd, uint8_t drive, FileAttributes* out) {
  *out = FileAttributes{};
  fill_attributes(ctx,
                  NtFacts{fd.file_attributes, fd.creation_time, fd.last_access_time, fd.last_write_time, fd.file_size,
                          fd.number_of_links, fd.file_index},
                  drive, out);
}

namespace {

// The NFS file type (the same numbers in both versions); sets the handle's
// is_directory from it.
uint32_t file_type(const FileAttributes& a, NfsFileHandle* h) {
  uint32_t type = (a.mode & MODE_DIR) ? NFDIR : NFREG;
  if (a.mode & MODE_SYMLINK) type = NFLNK;
  h->is_directory = type == NFDIR;
  return type;
}

}  // namespace

SecurityMode read_security_mode_of(FsEnv& ctx, const char* nt_path) {
  SecurityMode m{0, UNKNOWN_ID, UNKNOWN_ID};
  m.bits = ctx.security_reader->read_security_mode(nt_path, &m.uid, &m.gid);
  return m;
}

ObjectAttributes describe_attributes(const FileAttributes& a, NfsFileHandle* h, const char* nt_path, const FsCall& call,
                                     const SecurityMode* known) {
  FsEnv& ctx = call.env;
  ObjectAttributes o;
  o.type = file_type(a, h);
  Perm p = permissions(ctx, a, *h, nt_path, call, known);
  o.mode = a.mode;
  o.perm_bits = p.bits;
  o.uid = p.uid;
  o.gid = p.gid;
  o.nlink = a.nlink;
  o.size = a.size;
  o.drive = h->drive;
  o.fileid = a.fileid;
  o.atime = a.atime;
  o.mtime = a.mtime;
  o.ctime = a.ctime;
  return o;
}

uint32_t nfs_getattr(NfsFileHandle* h, ObjectAttributes* out, const FsCall& call) {
  FsEnv& ctx = call.env;
  // An idle cached open is closed first, so that the size and times are
  // those NT holds after the last write.
  close_open_file(*h, call);
  const char* path = handle_path(*h, call);
  FileAttributes a;
  SecurityMode security;
  if (!path || get_attributes(ctx, path, &a, &security) != 0) return 70;  // NFSERR_STALE
  *out = describe_attributes(a, h, path, call, &security);
  return 0;
}

uint32_t nfs_attributes_before(const NfsFileHandle& h, FileAttributes* out, const FsCall& call) {
  // As nfs_getattr: an idle cached open is closed first.
  close_open_file(h, call);
  const char* path = handle_path(h, call);
  if (!path || get_attributes(call.env, path, out) != 0) return 70;  // NFSERR_STALE
  return 0;
}

uint32_t nfs_access3(const NfsFileHandle& h, uint32_t requested, const rpc::Credential& who, const FsCall& call) {
  FsEnv& ctx = call.env;
  if (who.uid == 0) return requested;
  // Without attributes nothing is granted; on volumes other than NTFS the
  // three triples are equal and no owner is known.
  FileAttributes a{};
  Perm p{0, UNKNOWN_ID, UNKNOWN_ID};
  const char* path = handle_path(h, call);
  SecurityMode security;
  if (path && get_attributes(ctx, path, &a, &security) == 0) p = permissions(ctx, a, h, path, call, &security);
  uint32_t bits = p.bits, owner = p.uid, group = p.gid;
  const uint32_t triple = class_bits(bits, owner, group, who);
  uint32_t granted = requested;
  if (!(triple & 1)) granted &= ~(ACCESS3_LOOKUP | ACCESS3_EXECUTE);
  if (!(triple & 2)) granted &= ~(ACCESS3_MODIFY | ACCESS3_EXTEND | ACCESS3_DELETE);
  if (!(triple & 4)) granted &= ~ACCESS3_READ;
  return granted;
}

bool query_volume_size(FsEnv& ctx, const char* root_path, VolumeSize* out) {
  platform::NtHandle h = open_for_info(ctx, root_path);
  if (h == platform::INVALID_HANDLE_VALUE) return false;
  platform::FileFsSizeInformation fs;
  bool ok = ctx.nt->query_volume_information_file(h, &fs) == platform::STATUS_SUCCESS;
  ctx.nt->close_handle(h);
  if (!ok) return false;
  out->sectors_per_unit = fs.sectors_per_allocation_unit;
  out->bytes_per_sector = fs.bytes_per_sector;
  out->available_units = static_cast<uint64_t>(fs.available_allocation_units);
  out->total_units = static_cast<uint64_t>(fs.total_allocation_units);
  return true;
}

}  // namespace fs

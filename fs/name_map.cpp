#include "fs/name_map.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fs/error_status.h"
#include "fs/fs_env.h"
#include "fs/handles.h"
#include "fs/nfs_status.h"
#include "fs/request_work.h"
#include "platform/files/nt_file_system.h"
#include "platform/nt_errors.h"

namespace fs {

namespace {

constexpr char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
constexpr size_t PREFIX_LEN = 7;

uint32_t le32(const uint8_t* p) { return NfsFileHandle::le32(p); }
void put_le32(uint8_t* p, uint32_t v) { NfsFileHandle::put_le32(p, v); }

// The value of a base-32 digit, or -1.
int digit_value(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '0' && c <= '5') return c - '0' + 26;
  return -1;
}

// "dir\name" (no backslash after a drive root's "x:\") into out, or false
// when the directory's handle is stale or the path does not fit.
bool child_path(FsEnv& env, const NfsFileHandle& dir, const char* name, char* out, size_t cap) {
  char dir_path[PATH_BUFFER_SIZE];
  if (!handle_path_into(env.handle_table, dir, dir_path)) return false;
  size_t len = strlen(dir_path), nlen = strlen(name);
  bool root = len == 3;
  if (len + (root ? 0 : 1) + nlen + 1 > cap) return false;
  memcpy(out, dir_path, len + 1);
  if (!root) out[len++] = '\\';
  memcpy(out + len, name, nlen + 1);
  return true;
}

// Under map_lock: the index handle of `dir`, cached for the next call, or
// INVALID_HANDLE_VALUE when the directory has no index (asked again at the
// next use). Records `dir` in work.map_dir_handle. *open_error receives the
// open's NT error when it fails.
platform::NtHandle open_map_index(FsEnv& env, NameMapWork& work, const NfsFileHandle& dir,
                                  uint32_t* open_error = nullptr) REQUIRES(env.sync.map_lock) {
  NameMapTable& t = env.name_map;
  work.map_dir_handle = dir;
  if (t.index_handle != platform::INVALID_HANDLE_VALUE && t.index_dir == dir) return t.index_handle;
  if (t.index_handle != platform::INVALID_HANDLE_VALUE) env.nt->close_handle(t.index_handle);
  t.index_handle = platform::INVALID_HANDLE_VALUE;
  t.index_dir = dir;
  char path[PATH_BUFFER_SIZE + 16];
  if (!child_path(env, dir, MAP_INDEX_NAME, path, sizeof path)) {
    if (open_error) *open_error = platform::ERROR_PATH_NOT_FOUND;
    return platform::INVALID_HANDLE_VALUE;
  }
  t.index_handle = env.nt->create_file(path, platform::GENERIC_READ | platform::GENERIC_WRITE,
                                       platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING,
                                       platform::FILE_FLAG_BACKUP_SEMANTICS | platform::FILE_ATTRIBUTE_NORMAL);
  if (t.index_handle == platform::INVALID_HANDLE_VALUE && open_error) *open_error = platform::get_last_error();
  return t.index_handle;
}

// Reads the index through a window, so that a walk costs one read per few
// hundred records rather than one per record. at() never hands out bytes
// beyond what the file gave.
class IndexReader {
 public:
  IndexReader(platform::NtFileSystem& nt, platform::NtHandle h) : nt_(nt), h_(h) {}
  // Up to `want` bytes at `offset` (want <= MAP_RECORD_READ): a pointer to
  // them and *got, which is smaller than want only at the end of the file
  // (or when a read fails).
  const uint8_t* at(uint32_t offset, uint32_t want, uint32_t* got) {
    bool inside = offset >= start_ && offset <= start_ + len_;
    // The window holds the bytes, or holds all the file has from offset.
    if (!inside || (offset + want > start_ + len_ && !eof_)) fill(offset);
    uint32_t have = start_ + len_ - offset;
    *got = have < want ? have : want;
    return buf_ + (offset - start_);
  }

 private:
  void fill(uint32_t offset) {
    start_ = offset;
    len_ = 0;
    uint64_t off = offset;
    uint32_t done = 0;
    eof_ = true;
    if (nt_.read_file(h_, buf_, sizeof buf_, &done, &off)) {
      len_ = done;
      eof_ = done < sizeof buf_;
    }
  }

  platform::NtFileSystem& nt_;
  platform::NtHandle h_;
  uint8_t buf_[16384];
  uint32_t start_ = 0, len_ = 0;
  bool eof_ = false;
};

// One record as a walk sees it.
struct Record {
  uint32_t next = 0;
  uint32_t capacity = 0;
  bool free = false;
  const uint8_t* bytes = nullptr;  // the record from its header, `got` bytes
  uint32_t got = 0;
};

// Reads the record at `offset` of an index of `size` bytes. 1: a sound
// record; 0: the end of the file; -1: damage (a torn header, upper bits set,
// next_offset not moving forward, disagreeing with the capacity or beyond
// the end of the file).
int parse_record(const uint8_t* bytes, uint32_t got, uint32_t offset, uint64_t size, Record* rec) {
  rec->bytes = bytes;
  rec->got = got;
  if (rec->got == 0) return 0;
  if (rec->got < 8) return -1;
  rec->next = le32(rec->bytes);
  uint32_t word = le32(rec->bytes + 4);
  rec->capacity = word & MAP_CAPACITY_MASK;
  rec->free = (word & MAP_FREE) != 0;
  if (word >> 16) return -1;
  if (rec->next <= offset || rec->next != offset + 8 + rec->capacity || rec->next > size) return -1;
  return 1;
}

int read_record(IndexReader& r, uint32_t offset, uint64_t size, Record* rec) {
  uint32_t got = 0;
  const uint8_t* bytes = r.at(offset, MAP_RECORD_READ, &got);
  return parse_record(bytes, got, offset, size, rec);
}

// Whether a live record holds exactly `name` (length len) with its zero,
// within the bytes read and within its capacity.
bool record_holds(const Record& rec, const char* name, size_t len) {
  if (rec.free || rec.capacity < len + 1 || rec.got < 8 + len + 1) return false;
  return memcmp(rec.bytes + 8, name, len + 1) == 0;
}

// Under map_lock: the offset of the live record holding `name` in the open
// index, or false. Stops at the end, at damage, and at MAP_OFFSET_LIMIT.
bool find_record(FsEnv& env, platform::NtHandle h, const char* name, uint32_t* offset) REQUIRES(env.sync.map_lock) {
  size_t len = strlen(name);
  uint64_t size = 0;
  if (len > MAP_NAME_MAX || !env.nt->get_file_size(h, &size)) return false;
  IndexReader r(*env.nt, h);
  Record rec;
  for (uint32_t off = 0; off < MAP_OFFSET_LIMIT;) {
    if (read_record(r, off, size, &rec) != 1) return false;
    if (record_holds(rec, name, len)) {
      *offset = off;
      return true;
    }
    off = rec.next;
  }
  return false;
}

bool write_at(FsEnv& env, platform::NtHandle h, const void* data, uint32_t n, uint64_t offset, uint32_t* error) {
  uint32_t done = 0;
  if (!env.nt->write_file(h, data, n, &done, &offset)) {
    *error = platform::get_last_error();
    return false;
  }
  if (done == n) return true;
  *error = platform::ERROR_DISK_FULL;  // a short write: the disk is full
  return false;
}

// An index that cannot be written: no room, or else an I/O error, whatever
// the table says of the error.
uint32_t write_status(uint32_t error) {
  return nfs_status_of(error,
                       {{{platform::ERROR_DISK_FULL, NFSERR_NOSPC}, {platform::ERROR_HANDLE_DISK_FULL, NFSERR_NOSPC}},
                        NFSERR_IO,
                        false});
}

// Whether `dir` holds a file under the generated name of `offset` (in any
// case, as NT finds it).
bool generated_file_exists(FsEnv& env, const NfsFileHandle& dir, uint32_t offset) {
  char g[13], path[PATH_BUFFER_SIZE + 16];
  if (!generated_name(offset, g) || !child_path(env, dir, g, path, sizeof path)) return false;
  platform::FindData fd;
  platform::NtHandle fh = env.nt->find_first_file(path, &fd);
  if (fh == platform::INVALID_HANDLE_VALUE) return false;
  env.nt->find_close(fh);
  return true;
}

}  // namespace

bool generated_name(uint32_t offset, char* out) {
  if (offset >= MAP_OFFSET_LIMIT) return false;
  memcpy(out, MAP_FILE_PREFIX, PREFIX_LEN);
  size_t n = PREFIX_LEN;
  for (bool first = true; offset; first = false) {
    if (!first && n == PREFIX_LEN + 1) out[n++] = '.';
    out[n++] = DIGITS[offset % 32];
    offset /= 32;
  }
  out[n] = 0;
  return true;
}

bool generated_offset(const char* name, uint32_t* offset) {
  if (!is_generated_name(name)) return false;
  const char* d = name + PREFIX_LEN;
  size_t n = strlen(d);
  // "", "x", "x.y", "x.yz" or "x.yzw".
  if (n == 0) {
    *offset = 0;
    return true;
  }
  if (n == 2 || n > 5 || (n > 1 && d[1] != '.')) return false;
  uint32_t v = 0;
  for (size_t i = n; i-- > 0;) {
    if (i == 1) continue;  // the dot
    int dv = digit_value(d[i]);
    if (dv < 0) return false;
    v = v * 32 + static_cast<uint32_t>(dv);
  }
  // A most significant "A" (0) is never written: such a name is not ours.
  if (digit_value(d[n - 1]) == 0) return false;
  *offset = v;
  return true;
}

bool is_generated_name(const char* name) { return strncasecmp(name, MAP_FILE_PREFIX, PREFIX_LEN) == 0; }

bool is_reserved_name(const char* name) { return strcasecmp(name, MAP_INDEX_NAME) == 0 || is_generated_name(name); }

namespace {

// Whether NT cannot store the name as it is, whoever's it is: path syntax
// and the characters NT refuses, names of dots only, a trailing dot or blank.
bool unstorable(const char* name) {
  size_t len = strlen(name);
  if (len == 0 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  if (strpbrk(name, "/\\:=*><|?")) return true;
  if (strspn(name, ".") == len) return true;  // three or more dots
  return name[len - 1] == '.' || name[len - 1] == ' ';
}

// Whether NT holds `name` in `dir` under exactly that name (ignoring case on
// a drive whose names reach clients in lower case: VolumeFlags::exact_case). *found_other: NT has
// an object by that name in another case or by its short name.
bool held_as_is(FsEnv& env, const NfsFileHandle& dir, const char* name, bool* found_other) {
  char path[PATH_BUFFER_SIZE + 264];
  if (!child_path(env, dir, name, path, sizeof path)) return false;
  // Scratch space only, kept per thread so that its room is made once.
  static thread_local std::string stored;
  if (!env.nt->get_stored_name(path, &stored)) return false;
  const bool exact_case = env.volume_flags.exact_case(dir.drive);
  if (exact_case ? stored == name : strcasecmp(stored.c_str(), name) == 0) return true;
  *found_other = true;
  return false;
}

// Under map_lock: whether the open index has a live record at `offset`.
bool record_live(FsEnv& env, platform::NtHandle h, uint32_t offset) REQUIRES(env.sync.map_lock) {
  uint64_t size = 0;
  if (h == platform::INVALID_HANDLE_VALUE || offset >= MAP_OFFSET_LIMIT || !env.nt->get_file_size(h, &size))
    return false;
  IndexReader r(*env.nt, h);
  Record rec;
  return read_record(r, offset, size, &rec) == 1 && !rec.free;
}

}  // namespace

bool needs_mapping(const char* name) { return unstorable(name) || is_reserved_name(name); }

namespace {

const char* map_name(FsEnv& env, NameMapWork& work, const NfsFileHandle& dir, const char* name, bool for_create) {
  // A new operation: what an earlier one added is no longer this one's to undo.
  work.map_hit = 0;
  work.map_added = 0;
  if (!name[0] || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return name;
  bool mapped_only = needs_mapping(name);
  bool found_other = false;
  if (!mapped_only && held_as_is(env, dir, name, &found_other)) return name;
  // A file under a server's name that no live record claims (its record was
  // freed, or the index lost, while the file stayed) is nobody's generated
  // file: it is listed under that name, and found by it. The index itself
  // and the file of a live record never are.
  bool orphan = false;
  {
    platform::CriticalSectionLock g(env.sync.map_lock);
    platform::NtHandle h = open_map_index(env, work, dir);
    uint32_t off = 0;
    if (h != platform::INVALID_HANDLE_VALUE && find_record(env, h, name, &off) &&
        generated_name(off, work.name_buffer)) {
      work.map_hit = 1;
      work.map_offset = off;
      return work.name_buffer;
    }
    if (!for_create && mapped_only && !unstorable(name) && strcasecmp(name, MAP_INDEX_NAME) != 0)
      orphan = !generated_offset(name, &off) || !record_live(env, h, off);
  }
  if (orphan && held_as_is(env, dir, name, &found_other)) return name;
  if (!for_create || found_other || mapped_only) return nullptr;
  return name;  // new, and NT can store it as it is
}

const char* add_name_mapping(FsEnv& env, NameMapWork& work, const NfsFileHandle& dir, const char* name,
                             uint32_t* status) {
  work.map_added = 0;
  size_t len = strlen(name);
  if (len == 0 || len > MAP_NAME_MAX) {
    *status = NFSERR_NAMETOOLONG;
    return nullptr;
  }
  platform::CriticalSectionLock g(env.sync.map_lock);
  uint32_t open_error = 0;
  platform::NtHandle h = open_map_index(env, work, dir, &open_error);
  if (h == platform::INVALID_HANDLE_VALUE) {
    // Only a missing index is made; an index that exists but would not open
    // is never replaced (its records would be lost).
    char path[PATH_BUFFER_SIZE + 16];
    if (open_error != platform::ERROR_FILE_NOT_FOUND || !child_path(env, dir, MAP_INDEX_NAME, path, sizeof path)) {
      *status = NFSERR_NAMETOOLONG;
      return nullptr;
    }
    h = env.nt->create_file(path, platform::GENERIC_READ | platform::GENERIC_WRITE,
                            platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::CREATE_NEW,
                            platform::FILE_FLAG_BACKUP_SEMANTICS | platform::FILE_ATTRIBUTE_HIDDEN);
    if (h == platform::INVALID_HANDLE_VALUE) {
      *status = NFSERR_NAMETOOLONG;
      return nullptr;
    }
    env.name_map.index_handle = h;
    env.name_map.index_dir = dir;
  }
  uint64_t size = 0;
  if (!env.nt->get_file_size(h, &size)) {
    *status = NFSERR_IO;
    return nullptr;
  }
  // Walk every record: the name may be recorded already (another request
  // added it since this one's map_name), and the smallest free record that
  // holds it wins, the first of equals.
  IndexReader r(*env.nt, h);
  Record rec;
  // Free records that hold the name: (capacity, offset).
  std::vector<std::pair<uint32_t, uint32_t>> candidates;
  uint32_t off = 0;
  while (off < size && off < MAP_OFFSET_LIMIT) {
    if (read_record(r, off, size, &rec) != 1) {
      *status = NFSERR_NAMETOOLONG;  // damaged: no addition
      return nullptr;
    }
    if (record_holds(rec, name, len)) {
      generated_name(off, work.name_buffer);
      work.map_hit = 1;
      work.map_offset = off;
      return work.name_buffer;
    }
    if (rec.free && rec.capacity > len && rec.capacity < MAP_REUSE_LIMIT) candidates.emplace_back(rec.capacity, off);
    off = rec.next;
  }
  // The smallest first, the first of equals. A generated name whose file is
  // still there (its record was freed while the file stayed) is not handed
  // out again: the new name would reach the old file.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  uint32_t error = 0;
  uint8_t record[8 + MAP_NAME_MAX + 1];
  bool reused = false;
  for (const auto& [capacity, at] : candidates) {
    if (generated_file_exists(env, dir, at)) continue;
    // The name first, while the record is still free, then the word that
    // makes it live: a failure in between leaves a free record.
    if (!write_at(env, h, name, static_cast<uint32_t>(len + 1), at + 8ULL, &error)) {
      *status = write_status(error);
      return nullptr;
    }
    put_le32(record, capacity);
    if (!write_at(env, h, record, 4, at + 4ULL, &error)) {
      *status = write_status(error);
      return nullptr;
    }
    off = at;
    reused = true;
    break;
  }
  // Appended at the end; an offset whose generated file is there already
  // gets a free record of its own (listed under its generated name, that
  // file stays as it is), and the name goes after it.
  uint32_t capacity = static_cast<uint32_t>(len + 1);
  while (!reused) {
    if (off >= MAP_OFFSET_LIMIT) {
      // The index is full: no 8.3 name is left. The disk is not full, and
      // the name is not too long: this directory holds all the mapped names
      // it can ("Too many links" at the client).
      *status = NFSERR_MLINK;
      return nullptr;
    }
    bool taken = generated_file_exists(env, dir, off);
    // One write: a record is either all there or cut off at the end.
    put_le32(record, off + 8 + capacity);
    put_le32(record + 4, capacity | (taken ? MAP_FREE : 0));
    if (taken)
      memset(record + 8, 0, capacity);
    else
      memcpy(record + 8, name, len + 1);
    if (!write_at(env, h, record, 8 + capacity, off, &error)) {
      // Cut off what was written, so the index stays sound.
      uint64_t pos = 0;
      if (env.nt->set_file_pointer(h, off, 0, &pos)) env.nt->set_end_of_file(h);
      *status = write_status(error);
      return nullptr;
    }
    if (!taken) break;
    off += 8 + capacity;
  }
  // On disk before the file is made under the generated name: a node that
  // takes over after a crash finds the name the client was answered.
  if (!env.nt->flush_file_buffers(h)) {
    uint8_t word[4];
    put_le32(word, (reused ? le32(record) : capacity) | MAP_FREE);
    write_at(env, h, word, 4, off + 4ULL, &error);
    *status = NFSERR_IO;
    return nullptr;
  }
  generated_name(off, work.name_buffer);
  work.map_offset = off;
  work.map_added = 1;
  return work.name_buffer;
}

void free_name_mapping(FsEnv& env, NameMapWork& work) {
  platform::CriticalSectionLock g(env.sync.map_lock);
  NfsFileHandle dir = work.map_dir_handle;
  platform::NtHandle h = open_map_index(env, work, dir);
  uint64_t size = 0;
  if (h == platform::INVALID_HANDLE_VALUE || work.map_offset >= MAP_OFFSET_LIMIT || !env.nt->get_file_size(h, &size))
    return;
  IndexReader r(*env.nt, h);
  Record rec;
  if (read_record(r, work.map_offset, size, &rec) != 1 || rec.free) return;
  uint8_t word[4];
  put_le32(word, rec.capacity | MAP_FREE);
  uint32_t error = 0;
  if (write_at(env, h, word, 4, work.map_offset + 4ULL, &error)) env.nt->flush_file_buffers(h);
}

void undo_name_mapping(FsEnv& env, NameMapWork& work) {
  if (!work.map_added) return;
  work.map_added = 0;
  free_name_mapping(env, work);
}

const char* mapped_long_name(FsEnv& env, NameMapWork& work, const NfsFileHandle& dir, const char* generated) {
  work.map_offset = 0;
  work.map_added = 0;
  uint32_t off = 0;
  if (!generated_offset(generated, &off)) return nullptr;
  platform::CriticalSectionLock g(env.sync.map_lock);
  platform::NtHandle h = open_map_index(env, work, dir);
  if (h == platform::INVALID_HANDLE_VALUE) return nullptr;
  uint64_t at = off, size = 0;
  uint32_t got = 0;
  if (!env.nt->get_file_size(h, &size) ||
      !env.nt->read_file(h, work.record_buffer, sizeof work.record_buffer, &got, &at))
    return nullptr;
  Record rec;
  if (parse_record(work.record_buffer, got, off, size, &rec) != 1 || rec.free) return nullptr;
  // The name ends with its zero inside what was read and inside the record.
  uint32_t end = 8 + rec.capacity;
  if (end > got) end = got;
  const uint8_t* zero = static_cast<const uint8_t*>(memchr(work.record_buffer + 8, 0, end - 8));
  if (!zero || zero == work.record_buffer + 8) return nullptr;
  work.map_offset = off;
  return reinterpret_cast<const char*>(work.record_buffer + 8);
}

}  // namespace

const char* map_name(const NfsFileHandle& dir, const char* name, bool for_create, const FsCall& call) {
  return map_name(call.env, call.work.map_work, dir, name, for_create);
}

const char* add_name_mapping(const NfsFileHandle& dir, const char* name, uint32_t* status, const FsCall& call) {
  return add_name_mapping(call.env, call.work.map_work, dir, name, status);
}

void free_name_mapping(const FsCall& call) { free_name_mapping(call.env, call.work.map_work); }

void undo_name_mapping(const FsCall& call) { undo_name_mapping(call.env, call.work.map_work); }

const char* mapped_long_name(const NfsFileHandle& dir, const char* generated, const FsCall& call) {
  return mapped_long_name(call.env, call.work.map_work, dir, generated);
}

platform::NtHandle open_map_index(const NfsFileHandle& dir, const FsCall& call) REQUIRES(call.env.sync.map_lock) {
  return open_map_index(call.env, call.work.map_work, dir);
}

void close_map_index(FsEnv& env) {
  platform::CriticalSectionLock g(env.sync.map_lock);
  NameMapTable& t = env.name_map;
  if (t.index_handle != platform::INVALID_HANDLE_VALUE) env.nt->close_handle(t.index_handle);
  t.index_handle = platform::INVALID_HANDLE_VALUE;
  t.index_dir = NfsFileHandle{};
}

}  // namespace fs

// The name map: client names that NT cannot hold, stored under generated
// 8.3 names.
//
// A UNIX client may send names with / \ : = * > < | ?, names ending in a dot
// or a blank (NT drops both), names of three or more dots, and names that
// differ from an existing name only in case. Such a file is stored under a
// generated name, "ZRMAPFL" followed by the offset of its record in the
// directory's hidden index file ZRMAPTBL.IDX written in base 32, and the
// index records the client's name. Every name a client sends passes through
// map_name; every name a listing returns passes back through
// mapped_long_name, so clients never see generated names nor the index.
//
// The index is a sequence of records with no header, the first at offset 0,
// all words little-endian:
//   0  next_offset   offset just past the record (offset + 8 + capacity)
//   4  capacity      bits 0-14: name bytes reserved; bit 15 MAP_FREE; 16-31 0
//   8  long_name     the client's name and its zero; a shorter name reusing
//                    the record leaves the old tail behind its zero
// Records are never moved or removed; a freed record is reused by a later
// name that fits (the smallest that does, the first of equals).
//
// The index file and the generated names belong to the server: a client name
// equal to ZRMAPTBL.IDX (in any case) or beginning with ZRMAPFL (in any
// case) is itself mapped, so no client reaches the index or another entry's
// generated file by naming it. A file under such a name that no live record
// claims (its record freed, or the index lost, while the file stayed) is
// nobody's: it is listed and found under its own name, and its generated
// name is not handed out again while it is there.
//
// All index access, and the one cached index handle, are serialised by
// map_lock. The work fields (NameMapWork) belong to the request's thread;
// between map_name and a later free_name_mapping of the same request the
// lock is not held, so a record is identified by its offset alone.
//
// How the procedures call it (w = call.work.map_work):
//   LOOKUP, REMOVE, RMDIR, a RENAME source, export path components:
//     nt = map_name(dir, name, false, call); nullptr: NFSERR_NOENT.
//     After a successful REMOVE, RMDIR or RENAME: if (w.map_hit)
//     free_name_mapping(call) (a RENAME maps its source again first).
//   CREATE, MKDIR, SYMLINK, the target of RENAME and LINK:
//     nt = map_name(dir, name, true, call);
//     if (!nt) nt = add_name_mapping(dir, name, &status, call);
//     if (!nt) answer status;
//     ... and when the operation then fails: undo_name_mapping(call).
//   RMDIR, before it removes a directory: close_map_index(call.env).
//   Directory listings: a name for which is_generated_name holds is shown as
//     mapped_long_name(dir, name, call) when that is not nullptr.
// The name map keeps its own scratch space: it never touches the path
// handle_path leaves in the record's work areas.
#pragma once
#include <cstddef>
#include <cstdint>

#include "fs/fs_call.h"
#include "fs/nfs_file_handle.h"
#include "platform/files/file_types.h"

namespace fs {

struct FsEnv;

constexpr const char* MAP_INDEX_NAME = "ZRMAPTBL.IDX";
constexpr const char* MAP_FILE_PREFIX = "ZRMAPFL";
constexpr uint32_t MAP_FREE = 0x8000;
constexpr uint32_t MAP_CAPACITY_MASK = 0x7FFF;
// A record is read into this many bytes to be compared or returned.
constexpr size_t MAP_RECORD_READ = 140;
// The longest name whose record fits the read: 8 + 131 + its zero = 140.
constexpr size_t MAP_NAME_MAX = MAP_RECORD_READ - 9;
// Offsets below this give generated names of at most 4 digits, the 8.3
// form (ZRMAPFLx.yzw); no record is added or looked for at or past it.
constexpr uint32_t MAP_OFFSET_LIMIT = 1u << 20;
// A free record is reused only when it reserves fewer bytes than this.
constexpr uint32_t MAP_REUSE_LIMIT = 1024;

// The cached index: one open index file, that of the directory used last,
// shared by every request (FsEnv::name_map). Guarded by map_lock.
struct NameMapTable {
  platform::NtHandle index_handle = platform::INVALID_HANDLE_VALUE;
  NfsFileHandle index_dir{};  // the directory index_handle serves
};

// The name map's per-request work fields (in the record's work areas).
struct NameMapWork {
  uint32_t map_hit = 0;     // the last map_name found the name in an index
  uint32_t map_offset = 0;  // offset of the record found or added last
  // add_name_mapping wrote the record at map_offset (rather than finding the
  // name recorded already) since the last map_name: undo_name_mapping frees
  // only such a record.
  uint32_t map_added = 0;
  NfsFileHandle map_dir_handle{};               // the directory whose index was opened last
  char name_buffer[13] = {};                    // the generated name returned
  uint8_t record_buffer[MAP_RECORD_READ] = {};  // the record mapped_long_name read
};

// Below, `work` is the record's call.work.map_work.

// The NT name under which the client's `name` is found in `dir`, or nullptr.
// The result is `name` itself or work.name_buffer (the generated name), valid
// until the next name-map call on the same record.
// for_create false (LOOKUP, REMOVE, RMDIR, a RENAME source, export path
// components): nullptr means the object does not exist (NFSERR_NOENT).
// for_create true (CREATE, MKDIR, SYMLINK, RENAME and LINK targets): nullptr
// means the name needs a mapping: call add_name_mapping.
// "", "." and ".." are returned as they are. A name that NT holds as it is
// is returned when NT has it under exactly that name (ignoring case on a
// drive whose names reach clients in lower case), or, for_create, when it
// does not exist at all. Otherwise the directory's index is searched: a hit
// sets work.map_hit and work.map_offset and returns the generated name. A
// name NT has under another case or by its short name is not found unless
// it is mapped (so for_create, README beside readme needs a mapping). A name
// that never reaches the disk as it is (see the file comment) is only looked
// for in the index, but for a file under a server's name that no live record
// claims (for_create false).
const char* map_name(const NfsFileHandle& dir, const char* name, bool for_create, const FsCall& call);

// Records `name` in `dir`'s index (creating the index, hidden, when the
// directory has none) and returns its generated name in work.name_buffer; sets
// work.map_offset and work.map_added. A generated name whose file exists is
// skipped (a free record of its own marks it when it lies at the end). When the name is recorded already (a
// request adding it at the same moment), its record is returned and
// work.map_hit set instead, with map_added 0. nullptr with *status:
// NFSERR_NAMETOOLONG for a name longer than MAP_NAME_MAX (nothing written),
// an index that cannot be created or opened, or a damaged index; NFSERR_MLINK
// when the index has no room left below MAP_OFFSET_LIMIT; NFSERR_NOSPC when
// the disk is full;
// NFSERR_IO when the write fails otherwise.
const char* add_name_mapping(const NfsFileHandle& dir, const char* name, uint32_t* status, const FsCall& call);

// Marks the record at work.map_offset in the index of work.map_dir_handle
// free, as the last mapping call of this work left them. Called after a
// REMOVE, RMDIR or RENAME of a name map_name found (work.map_hit). Any
// failure (no index, a short read, a damaged record) leaves the file as it is.
void free_name_mapping(const FsCall& call);

// Undoes add_name_mapping when the operation that needed the name failed:
// frees the record only when this work's add_name_mapping wrote it.
void undo_name_mapping(const FsCall& call);

// The client's name of the generated name `generated` in `dir`, pointing
// into work.record_buffer, or nullptr: no index, not a generated name, no
// record there, a free record, or a record without its zero.
const char* mapped_long_name(const NfsFileHandle& dir, const char* generated, const FsCall& call);

// The open index file of `dir` (the cached handle, opened when the cache
// held another directory's), or INVALID_HANDLE_VALUE when the directory has
// none; a directory without an index is asked again at every call. Records
// `dir` in work.map_dir_handle. The caller holds call.env.sync.map_lock
// until it is done with the handle, which stays the cache's.
platform::NtHandle open_map_index(const NfsFileHandle& dir, const FsCall& call);

// Closes the cached index handle: the 30-second housekeeping, and RMDIR
// before it removes a directory (so the index file can go). Takes map_lock.
void close_map_index(FsEnv& env);

// The generated name of the record at `offset` into out (13 bytes): "ZRMAPFL"
// and the offset in base 32 with the digits "A".."Z", "0".."5", least
// significant first, a dot after the first digit when more follow. False
// (out untouched) when offset >= MAP_OFFSET_LIMIT: no 8.3 name exists for it.
bool generated_name(uint32_t offset, char* out);
// The reverse: the offset that a generated name names (letters in either
// case). False when `name` does not have exactly the generated form.
bool generated_offset(const char* name, uint32_t* offset);

// Whether a name found in a listing is one the server generated: its first 7
// characters are ZRMAPFL in any case.
bool is_generated_name(const char* name);
// Whether a name is the server's own: ZRMAPTBL.IDX in any case, or a
// generated name as is_generated_name tells.
bool is_reserved_name(const char* name);
// Whether a client name can never be stored as it is: it holds one of
// / \ : = * > < | ?, consists of three or more dots, ends with a dot or a
// blank, or is reserved. "", "." and ".." are not.
bool needs_mapping(const char* name);

}  // namespace fs

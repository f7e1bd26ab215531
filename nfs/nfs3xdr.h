// The version 3 wire forms: per procedure the arguments and the results,
// each with its decoder or encoder over the bounded XDR reader and writer.
// The procedures (nfs3.cpp) see only these structs; nothing here decides.
#pragma once
#include <cstddef>
#include <cstdint>

#include "fs/attributes.h"
#include "fs/lookup.h"
#include "fs/nfs_file_handle.h"
#include "fs/set_attributes.h"
#include "nfs/wire_handle.h"
#include "rpc/xdr.h"

namespace nfs::v3 {

constexpr size_t FATTR3_SIZE = 84;

// fattr3 and post_op_attr (FALSE without attributes).
void encode_fattr3(rpc::XdrWriter& w, const fs::ObjectAttributes& a);
void encode_post_op_attr(rpc::XdrWriter& w, const fs::ObjectAttributes* a);

// wcc_data: what a changed object was before the change (its size and
// times as its fattr3 reported them) and its attributes after; either may
// be unknown (FALSE). A client that sees its own cached attributes in the
// "before" part takes the change for its own and keeps what it cached.
struct WccBefore {
  uint64_t size = 0;
  fs::NfsTime mtime{};
  fs::NfsTime ctime{};
};
struct Wcc {
  bool has_before = false;
  bool has_after = false;
  WccBefore before{};
  fs::ObjectAttributes after{};
  static void largest(Wcc& r) { r.has_before = r.has_after = true; }
};
// The "before" part of what a GETATTR of the object would report.
WccBefore wcc_before_of(const fs::FileAttributes& a);
void encode_wcc_data(rpc::XdrWriter& w, const Wcc& wcc);
// The most bytes a wcc_data takes: TRUE and six words, TRUE and fattr3.
constexpr size_t WCC_DATA_SIZE = 4 + 24 + 4 + 84;
// An nfs_fh3: length word and the 32 bytes.
void encode_fh3(rpc::XdrWriter& w, const fs::NfsFileHandle& h);

// The pieces of the results at their largest, from which the procedure
// table's maximum result sizes are built: a status (or any one word), an
// nfs_fh3, a post_op_attr, a wcc_data, a write verifier.
constexpr size_t ST = 4;
constexpr size_t FH = 4 + sizeof(fs::NfsFileHandle);
constexpr size_t PAT = 4 + FATTR3_SIZE;
constexpr size_t WC = WCC_DATA_SIZE;
constexpr size_t VERF = 8;

// A version 3 handle: length word (at most 64) and bytes.
bool decode_fh3(rpc::XdrReader& r, WireHandle* out);
// A name: an XDR string of at most 255 bytes, terminated into buf (256
// bytes); a name with a zero byte inside becomes the empty name.
bool decode_name(rpc::XdrReader& r, char* buf);

// The results every failing procedure sends: the status, then as many
// FALSE words as the procedure's error layout holds (absent attributes).
struct StatusRes {
  uint32_t status = 0;
  int falses = 0;
};
void encode_status(rpc::XdrWriter& w, const StatusRes& r);

struct GetattrArgs {
  WireHandle object;
  static constexpr size_t HANDLES = 1;
  HandleList<1> handles() const { return {{{&object, nullptr}}}; }
};
struct GetattrRes {
  uint32_t status = 0;
  fs::ObjectAttributes attributes{};
};
bool decode_getattr(rpc::XdrReader& r, GetattrArgs* a);
void encode_getattr(rpc::XdrWriter& w, const GetattrRes& r);

struct LookupArgs {
  WireHandle dir;
  char name[256];
  static constexpr size_t HANDLES = 1;
  HandleList<1> handles() const { return {{{&dir, name}}}; }
};
struct LookupRes {
  uint32_t status = 0;
  fs::NfsFileHandle object{};
  fs::ObjectAttributes attributes{};
  bool has_dir_attributes = false;
  fs::ObjectAttributes dir_attributes{};
  static void largest(LookupRes& r) { r.has_dir_attributes = true; }
};
bool decode_lookup(rpc::XdrReader& r, LookupArgs* a);
void encode_lookup(rpc::XdrWriter& w, const LookupRes& r);

struct AccessArgs {
  WireHandle object;
  uint32_t access = 0;
  static constexpr size_t HANDLES = 1;
  HandleList<1> handles() const { return {{{&object, nullptr}}}; }
};
struct AccessRes {
  uint32_t status = 0;
  uint32_t access = 0;
  bool has_attributes = false;
  fs::ObjectAttributes attributes{};
  static void largest(AccessRes& r) { r.has_attributes = true; }
};
bool decode_access(rpc::XdrReader& r, AccessArgs* a);
void encode_access(rpc::XdrWriter& w, const AccessRes& r);

// READ and READLINK: the data are read straight into the reply, at the
// place the encoder puts them (read_data_area); the encoder writes the
// words around them and the padding.
struct ReadArgs {
  WireHandle file;
  uint64_t offset = 0;
  uint32_t count = 0;
  static constexpr size_t HANDLES = 1;
  HandleList<1> handles() const { return {{{&file, nullptr}}}; }
};
struct ReadRes {
  uint32_t status = 0;
  fs::ObjectAttributes attributes{};
  uint32_t count = 0;
  bool eof = false;
};
bool decode_read(rpc::XdrReader& r, ReadArgs* a);
// Where a successful READ's data go in the results at `res`, and the room.
// Status, TRUE and fattr3, then for READ count and eof, then the length.
constexpr size_t READ_DATA_AT = 8 + FATTR3_SIZE + 12;
constexpr size_t READLINK_DATA_AT = 8 + FATTR3_SIZE + 4;
uint8_t* read_data_area(uint8_t* res, size_t capacity, size_t* room);
void encode_read(rpc::XdrWriter& w, const ReadRes& r);
uint8_t* readlink_data_area(uint8_t* res, size_t capacity, size_t* room);
void encode_readlink(rpc::XdrWriter& w, const ReadRes& r);

constexpr uint32_t UNSTABLE = 0;
constexpr uint32_t FILE_SYNC = 2;
struct WriteArgs {
  WireHandle file;
  uint64_t offset = 0;
  uint32_t count = 0;
  uint32_t stable = 0;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  static constexpr size_t HANDLES = 1;
  HandleList<1> handles() const { return {{{&file, nullptr}}}; }
};
struct WriteRes {
  uint32_t status = 0;
  Wcc file;
  uint32_t count = 0;
  uint32_t committed = 0;
  uint8_t verifier[8] = {};
  static void largest(WriteRes& r) { Wcc::largest(r.file); }
};
bool decode_write(rpc::XdrReader& r, WriteArgs* a);
void encode_write(rpc::XdrWriter& w, const WriteRes& r);

struct CommitArgs {
  WireHandle file;
  uint64_t offset = 0;
  uint32_t count = 0;
  static constexpr size_t HANDLES = 1;
  HandleList<1> handles() const { return {{{&file, nullptr}}}; }
};
struct CommitRes {
  uint32_t status = 0;
  Wcc file;
  uint8_t verifier[8] = {};
  static void largest(CommitRes& r) { Wcc::largest(r.file); }
};
bool decode_commit(rpc::XdrReader& r, CommitArgs* a);
void encode_commit(rpc::XdrWriter& w, const CommitRes& r);

// READDIR and READDIRPLUS; the entries are written in place by an
// EntryWriter while the directory is read.
struct ReaddirArgs {
  WireHandle dir;
  uint64_t cookie = 0;
  uint32_t dircount = 0;
  uint32_t count = 0;
  static constexpr size_t HANDLES = 1;
  HandleList<1> handles() const { return {{{&dir, nullptr}}}; }
};
bool decode_readdir(rpc::XdrReader& r, ReaddirArgs* a);
bool decode_readdirplus(rpc::XdrReader& r, ReaddirArgs* a);
// The words before the entries: status, no directory attributes, the zero
// cookie verifier.
constexpr size_t READDIR_HEAD = 16;
// With the directory's attributes the head is FATTR3_SIZE longer.
void encode_readdir_head(rpc::XdrWriter& w, const fs::ObjectAttributes* dir);

// FSSTAT, FSINFO and PATHCONF carry the attributes of the object named
// (post_op_attr) when they could be read.
struct FsstatRes {
  uint32_t status = 0;
  bool has_attributes = false;
  fs::ObjectAttributes attributes{};
  uint64_t tbytes = 0, fbytes = 0, abytes = 0;
  uint64_t tfiles = 0, ffiles = 0, afiles = 0;
  uint32_t invarsec = 0;
  static void largest(FsstatRes& r) { r.has_attributes = true; }
};
void encode_fsstat(rpc::XdrWriter& w, const FsstatRes& r);

struct FsinfoRes {
  uint32_t status = 0;
  bool has_attributes = false;
  fs::ObjectAttributes attributes{};
  uint32_t rtmax = 0, rtpref = 0, rtmult = 0;
  uint32_t wtmax = 0, wtpref = 0, wtmult = 0;
  uint32_t dtpref = 0;
  uint64_t maxfilesize = 0;
  uint32_t time_delta_seconds = 0, time_delta_nseconds = 0;
  uint32_t properties = 0;
  static void largest(FsinfoRes& r) { r.has_attributes = true; }
};
void encode_fsinfo(rpc::XdrWriter& w, const FsinfoRes& r);

struct PathconfRes {
  uint32_t status = 0;
  bool has_attributes = false;
  fs::ObjectAttributes attributes{};
  uint32_t linkmax = 0, name_max = 0;
  bool no_trunc = false, chown_restricted = false, case_insensitive = false, case_preserving = false;
  static void largest(PathconfRes& r) { r.has_attributes = true; }
};
void encode_pathconf(rpc::XdrWriter& w, const PathconfRes& r);

// A sattr3 as values: items not to be set are fs::NOT_SET / keep; client
// times in microseconds (the nanoseconds divided by 1000).
bool decode_sattr3(rpc::XdrReader& r, fs::NewAttributes* out);

struct SetattrArgs {
  WireHandle object;
  fs::NewAttributes attributes;
  static constexpr size_t HANDLES = 1;
  HandleList<1> handles() const { return {{{&object, nullptr}}}; }
};
bool decode_setattr(rpc::XdrReader& r, SetattrArgs* a);
// SETATTR, REMOVE, RMDIR, MKNOD: the status and the wcc_data of the one
// object changed (SETATTR: the object; REMOVE and RMDIR: the directory;
// MKNOD, which changes nothing: an empty one).
struct WccRes {
  uint32_t status = 0;
  Wcc object;
  static void largest(WccRes& r) { Wcc::largest(r.object); }
};
void encode_wcc_res(rpc::XdrWriter& w, const WccRes& r);

// CREATE, MKDIR, SYMLINK: the directory and the name, then the create mode
// and the sattr3 or the verifier (CREATE), the sattr3 (MKDIR), the sattr3
// and the link text (SYMLINK, pointing into the call).
struct CreateArgs {
  WireHandle dir;
  char name[256];
  uint32_t mode = 0;
  uint8_t verifier[8] = {};
  fs::NewAttributes attributes;
  const uint8_t* path = nullptr;
  uint32_t path_length = 0;
  static constexpr size_t HANDLES = 1;
  HandleList<1> handles() const { return {{{&dir, name}}}; }
};
bool decode_create(rpc::XdrReader& r, CreateArgs* a);
bool decode_mkdir(rpc::XdrReader& r, CreateArgs* a);
bool decode_symlink(rpc::XdrReader& r, CreateArgs* a);
// The results of the three: on success the new handle and, when
// has_attributes, its attributes; then the directory's wcc_data.
struct CreateRes {
  uint32_t status = 0;
  fs::NfsFileHandle object{};
  bool has_attributes = false;
  fs::ObjectAttributes attributes{};
  Wcc dir;
  static void largest(CreateRes& r) {
    r.has_attributes = true;
    Wcc::largest(r.dir);
  }
};
void encode_create(rpc::XdrWriter& w, const CreateRes& r);

// REMOVE and RMDIR take a directory and a name (LookupArgs).
struct RenameArgs {
  WireHandle from_dir;
  char from_name[256];
  WireHandle to_dir;
  char to_name[256];
  static constexpr size_t HANDLES = 2;
  HandleList<2> handles() const { return {{{&from_dir, from_name}, {&to_dir, to_name}}}; }
};
bool decode_rename(rpc::XdrReader& r, RenameArgs* a);
struct RenameRes {
  uint32_t status = 0;
  Wcc from_dir, to_dir;
  static void largest(RenameRes& r) {
    Wcc::largest(r.from_dir);
    Wcc::largest(r.to_dir);
  }
};
void encode_rename(rpc::XdrWriter& w, const RenameRes& r);

struct LinkArgs {
  WireHandle file;
  WireHandle dir;
  char name[256];
  static constexpr size_t HANDLES = 2;
  HandleList<2> handles() const { return {{{&file, nullptr}, {&dir, name}}}; }
};
bool decode_link(rpc::XdrReader& r, LinkArgs* a);
// LINK: the file's attributes after (its link count moved), the
// directory's wcc_data.
struct LinkRes {
  uint32_t status = 0;
  bool has_attributes = false;
  fs::ObjectAttributes attributes{};
  Wcc dir;
  static void largest(LinkRes& r) {
    r.has_attributes = true;
    Wcc::largest(r.dir);
  }
};
void encode_link(rpc::XdrWriter& w, const LinkRes& r);

// Arguments of the procedures that take one handle and nothing else.
struct HandleArgs {
  WireHandle object;
  static constexpr size_t HANDLES = 1;
  HandleList<1> handles() const { return {{{&object, nullptr}}}; }
};
bool decode_handle_only(rpc::XdrReader& r, HandleArgs* a);

}  // namespace nfs::v3

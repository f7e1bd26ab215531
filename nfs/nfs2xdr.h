// The version 2 wire forms: per procedure the arguments and the results,
// each with its decoder or encoder over the bounded XDR reader and writer.
// The procedures (nfs2.cpp) see only these structs; nothing here decides.
#pragma once
#include <cstddef>
#include <cstdint>

#include "fs/attributes.h"
#include "fs/nfs_file_handle.h"
#include "fs/set_attributes.h"
#include "nfs/wire_handle.h"
#include "rpc/xdr.h"

namespace nfs::v2 {

constexpr size_t FATTR2_SIZE = 68;

void encode_fattr2(rpc::XdrWriter& w, const fs::ObjectAttributes& a);

// A version 2 handle: 32 bytes. With the public-handle rule, a handle of
// no directory with an empty name is the public handle.
bool decode_fhandle(rpc::XdrReader& r, WireHandle* out, bool public_rule);

struct HandleArgs {
  WireHandle object;
  static constexpr size_t HANDLES = 1;
  HandleList<1> handles() const { return {{{&object, nullptr}}}; }
};
bool decode_handle_only(rpc::XdrReader& r, HandleArgs* a);
// ROOT and WRITECACHE: no arguments are read, no handle is named.
struct NoArgs {
  static constexpr size_t HANDLES = 0;
  HandleList<0> handles() const { return {}; }
};
bool decode_nothing(rpc::XdrReader& r, NoArgs* a);

// The results of a procedure that answers with its status only.
struct StatusRes {
  uint32_t status = 0;
};
void encode_status(rpc::XdrWriter& w, const StatusRes& r);
// ROOT and WRITECACHE: no results at all (nothing refuses them: they name
// no handle).
struct EmptyRes {
  uint32_t status = 0;
};
inline void encode_empty(rpc::XdrWriter&, const EmptyRes&) {}

// GETATTR and WRITE: the status and on success the attributes.
struct AttrRes {
  uint32_t status = 0;
  fs::ObjectAttributes attributes{};
};
void encode_attrstat(rpc::XdrWriter& w, const AttrRes& r);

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
};
bool decode_lookup(rpc::XdrReader& r, LookupArgs* a);
void encode_lookup(rpc::XdrWriter& w, const LookupRes& r);

// READ and READLINK: the data are read straight into the reply, at the
// place the encoder puts them; the encoder writes the words before them
// and the padding.
struct ReadArgs {
  WireHandle file;
  uint32_t offset = 0;
  uint32_t count = 0;
  uint32_t totalcount = 0;
  static constexpr size_t HANDLES = 1;
  HandleList<1> handles() const { return {{{&file, nullptr}}}; }
};
struct ReadRes {
  uint32_t status = 0;
  fs::ObjectAttributes attributes{};
  uint32_t count = 0;
};
bool decode_read(rpc::XdrReader& r, ReadArgs* a);
uint8_t* read_data_area(uint8_t* res, size_t capacity, size_t* room);
void encode_read(rpc::XdrWriter& w, const ReadRes& r);
uint8_t* readlink_data_area(uint8_t* res, size_t capacity, size_t* room);
void encode_readlink(rpc::XdrWriter& w, const ReadRes& r);

struct WriteArgs {
  WireHandle file;
  uint32_t beginoffset = 0;
  uint32_t offset = 0;
  uint32_t totalcount = 0;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  static constexpr size_t HANDLES = 1;
  HandleList<1> handles() const { return {{{&file, nullptr}}}; }
};
bool decode_write(rpc::XdrReader& r, WriteArgs* a);

struct ReaddirArgs {
  WireHandle dir;
  uint32_t cookie = 0;
  uint32_t count = 0;
  static constexpr size_t HANDLES = 1;
  HandleList<1> handles() const { return {{{&dir, nullptr}}}; }
};
bool decode_readdir(rpc::XdrReader& r, ReaddirArgs* a);
constexpr size_t READDIR_HEAD = 4;  // the status

struct StatfsRes {
  uint32_t status = 0;
  uint32_t tsize = 0, bsize = 0, blocks = 0, bfree = 0, bavail = 0;
};
void encode_statfs(rpc::XdrWriter& w, const StatfsRes& r);

// A sattr as values: a word of all ones is not set; a time whose
// microseconds are 1000000 asks for the server's time.
bool decode_sattr(rpc::XdrReader& r, fs::NewAttributes* out);

struct SetattrArgs {
  WireHandle file;
  fs::NewAttributes attributes;
  static constexpr size_t HANDLES = 1;
  HandleList<1> handles() const { return {{{&file, nullptr}}}; }
};
bool decode_setattr(rpc::XdrReader& r, SetattrArgs* a);

// CREATE, MKDIR (directory, name, sattr) and SYMLINK (directory, name, the
// link text pointing into the call, sattr). Their successful results are
// LOOKUP's (handle and attributes); SYMLINK answers with the status alone.
struct CreateArgs {
  WireHandle dir;
  char name[256];
  fs::NewAttributes attributes;
  const uint8_t* path = nullptr;
  uint32_t path_length = 0;
  static constexpr size_t HANDLES = 1;
  HandleList<1> handles() const { return {{{&dir, name}}}; }
};
bool decode_create(rpc::XdrReader& r, CreateArgs* a);
bool decode_symlink(rpc::XdrReader& r, CreateArgs* a);

// REMOVE and RMDIR take LookupArgs.
struct RenameArgs {
  WireHandle from_dir;
  char from_name[256];
  WireHandle to_dir;
  char to_name[256];
  static constexpr size_t HANDLES = 2;
  HandleList<2> handles() const { return {{{&from_dir, from_name}, {&to_dir, to_name}}}; }
};
bool decode_rename(rpc::XdrReader& r, RenameArgs* a);

// LINK: the file, then the target directory (taken as sent) and name.
struct LinkArgs {
  WireHandle file;
  WireHandle dir;
  char name[256];
  static constexpr size_t HANDLES = 2;
  HandleList<2> handles() const { return {{{&file, nullptr}, {&dir, name}}}; }
};
bool decode_link(rpc::XdrReader& r, LinkArgs* a);

}  // namespace nfs::v2

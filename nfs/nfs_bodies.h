// The procedure bodies that NFS 2 and NFS 3 share: each runs on the call's
// handles and plain values and answers with a status, and the versions
// differ only in their wire forms around them. Where version 3 reports
// what a changed object was before and after (wcc_data), it hands the
// body the Wcc to fill; version 2 hands nullptr.
#pragma once
#include <cstddef>
#include <cstdint>

#include "fs/attributes.h"
#include "fs/read_write.h"
#include "fs/set_attributes.h"
#include "nfs/nfs3xdr.h"
#include "nfs/nfs_call.h"

namespace fs {
struct VolumeSize;
}

namespace nfs {

using v3::Wcc;

// What `h` is before a change and after it, into `w` (nothing for null).
void read_before(NfsCall& c, const fs::NfsFileHandle& h, Wcc* w);
void read_after(NfsCall& c, const fs::NfsFileHandle& h, Wcc* w);

// LOOKUP of the client's `name` in the call's directory: the object and
// its attributes.
uint32_t lookup_body(NfsCall& c, const char* name, fs::NfsFileHandle* object, fs::ObjectAttributes* attributes);

// READ of the call's file into `data` (room bytes), with the attributes of
// the version's form.
uint32_t read_body(NfsCall& c, uint64_t offset, uint32_t count, uint8_t* data, size_t room, int version,
                   fs::ReadResult* got);

// WRITE of `count` bytes at `offset`; `stable`: on stable storage before
// the reply. `before` (may be null): the file before the write.
uint32_t write_body(NfsCall& c, uint64_t offset, uint32_t count, const uint8_t* data, bool stable,
                    fs::ObjectAttributes* after, fs::FileAttributes* before);

// SETATTR of the call's object: only root gives a file away.
uint32_t setattr_body(NfsCall& c, const fs::NewAttributes& attributes, fs::ObjectAttributes* after, Wcc* wcc);

// REMOVE and RMDIR of `name` in the call's directory.
uint32_t remove_body(NfsCall& c, const char* name, bool is_rmdir, Wcc* dir);

// RENAME of `from` in the call's directory to `to` in its second one.
uint32_t rename_body(NfsCall& c, const char* from, const char* to, Wcc* from_dir, Wcc* to_dir);

// LINK of the call's file as `name` in its second handle's directory;
// once tried, the file's attributes into `file` (null: not wanted).
uint32_t link_body(NfsCall& c, const char* name, Wcc* dir, fs::ObjectAttributes* file = nullptr,
                   bool* has_file = nullptr);

// The size of the call's drive: false when the handle names none.
bool volume_size(NfsCall& c, fs::VolumeSize* vs);

}  // namespace nfs

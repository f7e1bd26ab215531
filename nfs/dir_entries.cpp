#include "nfs/dir_entries.h"

#include <algorithm>

#include "fs/fs_env.h"
#include "nfs/nfs3xdr.h"
#include "rpc/xdr.h"

namespace nfs {

namespace {

// entry (version 2), entry3 or entryplus3, one after another, then FALSE
// and eof. The budget counts the entries as the client sizes its count:
// name and fixed words, with READDIRPLUS 128 more for attributes and
// handle (8 given back when an entry has none).
class EntryEncoder : public fs::DirEntryWriter {
 public:
  EntryEncoder(uint8_t* out, size_t capacity, long room, int mode)
      : w_(out, capacity), room_(room), v3_(mode != 0), plus_(mode == 3) {}

  bool wants_attributes() const override { return plus_; }

  bool fits(uint32_t name_length) override { return entry_size(name_length) <= room_; }

  void add(uint32_t previous_cookie, uint32_t fileid, const char* name, uint32_t name_length,
           const fs::ObjectAttributes* attributes, const fs::NfsFileHandle* handle) override {
    if (last_cookie_) rpc::xdr_put_long(last_cookie_, previous_cookie);
    w_.put(1);
    if (v3_) w_.put(0);
    w_.put(fileid);
    w_.put_opaque(name, name_length);
    if (v3_) w_.put(0);
    last_cookie_ = w_.here();
    w_.put(0);
    room_ -= entry_size(name_length);
    if (!plus_) return;
    if (!attributes) {
      w_.put(0);
      w_.put(0);
      room_ += 120;
      return;
    }
    v3::encode_post_op_attr(w_, attributes);
    w_.put(1);
    w_.put_opaque(handle, sizeof *handle);
  }

  void finish(uint32_t last_cookie, bool eof) override {
    if (last_cookie_) rpc::xdr_put_long(last_cookie_, last_cookie);
    w_.put(0);
    w_.put(eof ? 1 : 0);
  }

  size_t length() const { return w_.pos(); }

 private:
  long entry_size(uint32_t name_length) const {
    return static_cast<long>(rpc::padded_length(name_length)) + (v3_ ? 24 : 16) + (plus_ ? 128 : 0);
  }
  rpc::XdrWriter w_;
  long room_;
  bool v3_, plus_;
  uint8_t* last_cookie_ = nullptr;  // the low cookie word of the last entry written
};

}  // namespace

long nfs_readdir(const fs::NfsFileHandle& dir, uint32_t cookie, uint32_t count, uint8_t* out, size_t capacity, int mode,
                 const fs::FsCall& call) {
  uint32_t budget = std::min(count, call.transfer_size ? call.transfer_size : call.env.settings.transfer_size);
  long room = static_cast<long>(budget) - (mode != 0 ? 20 : 8);
  // Never write past the caller's area: the closing FALSE and eof need 8.
  if (room > static_cast<long>(capacity) - 8) room = static_cast<long>(capacity) - 8;
  EntryEncoder e(out, capacity, room, mode);
  uint32_t st = fs::read_directory(dir, cookie, e, call);
  if (st != 0) return -static_cast<long>(st);
  return static_cast<long>(e.length());
}

}  // namespace nfs

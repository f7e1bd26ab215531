// What the file system core asks of the security code: an object's owner,
// group and mode bits as its security descriptor gives them. The identity
// subsystem implements it (it holds the uid and gid maps); start-up hands the
// implementation to the core in its environment.
#pragma once
#include <cstdint>

namespace fs {

class SecurityReader {
 public:
  virtual ~SecurityReader() = default;
  // The nine mode bits of the descriptor of the object at nt_path, with its
  // owner and group as uid and gid; 0 and *uid, *gid untouched when the
  // descriptor cannot be read.
  virtual uint32_t read_security_mode(const char* nt_path, uint32_t* uid, uint32_t* gid) = 0;
  // The same for an object without a stored descriptor, from its POSIX
  // owner, group and mode (the descriptor the platform makes up for it).
  virtual uint32_t read_security_mode_posix(uint32_t posix_uid, uint32_t posix_gid, uint32_t posix_mode, uint32_t* uid,
                                            uint32_t* gid) = 0;
  // Changes whenever the answers above may change for the same descriptor
  // (the identity maps reloaded or changed, the AttrNTStyle setting): the
  // attribute cache keeps an answer only under the generation it was read
  // in.
  virtual uint64_t generation() = 0;
};

}  // namespace fs

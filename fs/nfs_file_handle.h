// The NFS file handle and the per-drive volume flags.
#pragma once
#include <cstdint>
#include <cstring>

#include "platform/files/volume_kind.h"

namespace fs {

// 32 bytes, the same in NFS versions 2 and 3. Handles carry no path: see
// handle_path. Multi-byte fields are little-endian (the client never looks
// inside). Handles are compared byte for byte everywhere.
struct NfsFileHandle {
  uint8_t drive;         // 1 = A: .. 26 = Z:
  uint8_t read_only;     // mounted read-only
  uint8_t is_directory;  // set from attributes whenever they are encoded
  uint8_t is_public;     // reached through the public export
  uint8_t dir_node[4];   // node of the directory holding the object (0: drive root)
  uint8_t root_node[4];  // node of the export through which it was reached
  char name[13];         // lower-cased short name, zero-padded; empty: node form
  uint8_t zero[7];

  uint32_t get_dir_node() const { return le32(dir_node); }
  uint32_t get_root_node() const { return le32(root_node); }
  void set_dir_node(uint32_t v) { put_le32(dir_node, v); }
  void set_root_node(uint32_t v) { put_le32(root_node, v); }
  bool operator==(const NfsFileHandle& o) const { return memcmp(this, &o, sizeof *this) == 0; }

  static uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  static void put_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
  }
};
static_assert(sizeof(NfsFileHandle) == 32);

constexpr uint8_t VOL_LONG_NAMES = 0x01;
constexpr uint8_t VOL_NTFS = 0x02;
constexpr uint8_t VOL_LOWER = 0x04;
constexpr uint8_t VOL_CDFS = 0x08;
constexpr uint8_t VOL_OTHER_FS = 0x10;

// Indexed by drive number (1 = A .. 26 = Z); index 0 is never a drive.
// The bits of a drive of the given kind (the exports load fills
// VolumeFlags with them).
inline uint8_t volume_bits(const platform::VolumeKind& kind) {
  uint8_t bits = kind.long_names() ? VOL_LONG_NAMES : 0;
  if (kind.ntfs()) return bits | VOL_NTFS;
  if (kind.read_only()) return bits | VOL_CDFS;
  return bits | VOL_OTHER_FS;
}

struct VolumeFlags {
  uint8_t flags[27] = {};
  uint8_t of(uint8_t drive) const { return drive < 27 ? flags[drive] : 0; }
};

}  // namespace fs

// The NFS file handle and what the core knows of each drive's volume.
#pragma once
#include <array>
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

// What the core knows of each drive (1 = A .. 26 = Z; 0 is never a drive):
// its kind, as the exports load found it, and whether an export of it asks
// for names in lower case. A drive no export names has the unknown kind.
// The layers ask the kind's policies (kind(drive).security_descriptors()),
// so a new kind of file system is taught in platform alone.
struct VolumeFlags {
  VolumeFlags() { kinds_.fill(platform::VolumeKind::unknown()); }

  const platform::VolumeKind& kind(uint8_t drive) const {
    static constexpr platform::VolumeKind none = platform::VolumeKind::unknown();
    return drive < kDrives ? kinds_[drive] : none;
  }
  bool lower_case(uint8_t drive) const { return drive < kDrives && lower_[drive]; }
  // Names reach clients as they are stored: the kind keeps their case and
  // no export of the drive lowers it.
  bool exact_case(uint8_t drive) const { return kind(drive).keeps_case() && !lower_case(drive); }

  void set_kind(uint8_t drive, const platform::VolumeKind& kind) {
    if (drive < kDrives) kinds_[drive] = kind;
  }
  void set_lower_case(uint8_t drive) {
    if (drive < kDrives) lower_[drive] = true;
  }

 private:
  static constexpr uint8_t kDrives = 27;
  std::array<platform::VolumeKind, kDrives> kinds_;
  std::array<bool, kDrives> lower_{};
};

}  // namespace fs

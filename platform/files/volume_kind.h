// What kind of file system a drive has: decided once, from its declaration
// (FileSystem and MaximumComponentLength), and asked by every layer for
// what that kind implies, instead of each comparing the name.
#pragma once
#include <cstdint>
#include <string_view>

namespace platform {

struct VolumeKind {
  // none: no declaration was read for the drive (the server's tables
  // hold it for a drive that no export names).
  enum class System : uint8_t { ntfs, cdfs, other, none };
  System system = System::other;
  uint32_t max_component_length = 255;

  // The kind of a declared file system name (any case; FAT, NWFS, NWCompat
  // and unknown names are "other") with its longest component.
  static VolumeKind of(std::string_view file_system, uint32_t max_component_length);
  // The kind of a drive nothing was declared for: no policy of a kind
  // applies to it (no descriptors, no long names, nothing read-only).
  static constexpr VolumeKind unknown() { return VolumeKind{System::none, 0}; }

  bool ntfs() const { return system == System::ntfs; }
  // Security descriptors are kept (NTFS).
  bool security_descriptors() const { return ntfs(); }
  // A read-only medium: every change fails with ERROR_WRITE_PROTECT (CDFS).
  bool read_only() const { return system == System::cdfs; }
  // Names longer than 8.3 are the rule (NTFS, or components past 15).
  bool long_names() const { return ntfs() || max_component_length > 15; }
  // Only 8.3 names are valid, stored in upper case.
  bool only_83() const { return max_component_length <= 12; }
  // Short names are written to disk only where the medium can be written.
  bool persist_short_names() const { return !read_only(); }
  // Names reach clients in the case they were given; elsewhere they are
  // shown in lower case (an export can ask for that on any drive).
  bool keeps_case() const { return long_names(); }
  // A directory's last-write time moves with its entries (NTFS); elsewhere
  // a directory shows the present time, so that clients read it again.
  bool keeps_directory_times() const { return ntfs(); }
  // Two names may be links of one file (NTFS; a drive of no known kind is
  // taken to have them: asking costs no more than two look-ups).
  bool hard_links() const { return system == System::ntfs || system == System::none; }
};

}  // namespace platform

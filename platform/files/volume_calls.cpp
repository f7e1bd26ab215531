// Volume queries: GetVolumeInformation, GetDiskFreeSpace and
// NtQueryVolumeInformationFile's FileFsSizeInformation, from the drive table
// and statvfs.
#include <sys/statvfs.h>

#include <cstring>

#include "platform/files/nt_file_system.h"
#include "platform/files/short_names.h"
#include "platform/nt_errors.h"

namespace platform {

namespace {

bool fail(uint32_t err) {
  set_last_error(err);
  return false;
}

// Allocation units of `sv`: 512-byte sectors when the unit is a multiple of 512.
void size_of(const struct statvfs& sv, uint32_t* sectors_per_unit, uint32_t* bytes_per_sector, uint64_t* available,
             uint64_t* total) {
  // statvfs counts blocks in f_frsize units, so f_bsize is used only when that is zero. A unit of
  // 4096 comes out as 8 sectors of 512 bytes, one of 1000 as a single 1000-byte sector; the
  // product is the unit either way.
  uint64_t unit = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
  if (unit == 0) unit = 512;
  if (unit % 512 == 0) {
    *bytes_per_sector = 512;
    *sectors_per_unit = static_cast<uint32_t>(unit / 512);
  } else {
    *bytes_per_sector = static_cast<uint32_t>(unit);
    *sectors_per_unit = 1;
  }
  *available = sv.f_bavail;
  *total = sv.f_blocks;
}

// The volume of a drive root path such as "c:\\" (last error set when none).
const Volume* root_volume(VolumeTable& volumes, std::string_view root) {
  NtPathParts parts;
  uint32_t err = parse_nt_path(root, false, &parts);
  const Volume* v = err ? nullptr : volumes.get(parts.drive, &err);
  if (!v) set_last_error(err);
  return v;
}

}  // namespace

uint32_t NtFileSystem::query_volume_information_file(NtHandle h, FileFsSizeInformation* info) {
  auto ref = handles_.acquire(h);
  if (!ref) return STATUS_INVALID_HANDLE;
  struct statvfs sv {};
  // Asked through the open descriptor, so the figures are those of the file system the file is on,
  // even if it is mounted below the drive root.
  if (::fstatvfs(ref->fd, &sv) != 0) return STATUS_UNSUCCESSFUL;
  uint64_t avail = 0, total = 0;
  size_of(sv, &info->sectors_per_allocation_unit, &info->bytes_per_sector, &avail, &total);
  info->available_allocation_units = static_cast<int64_t>(avail);
  info->total_allocation_units = static_cast<int64_t>(total);
  return STATUS_SUCCESS;
}

bool NtFileSystem::get_volume_information(std::string_view root, VolumeInformation* info) {
  const Volume* v = root_volume(volumes_, root);
  if (!v) return false;
  *info = VolumeInformation();
  // Derived, not stored: device 0x801 and root inode 2 give 0x803, and the number stays the same
  // as long as both do.
  info->serial_number = static_cast<uint32_t>(v->dev ^ v->root_ino);
  info->maximum_component_length = v->kind.max_component_length;
  // The order matters: a read-only drive is caught before the 8.3 test, and an 8.3 drive that is
  // neither kind keeps the flags from the reset above.
  if (v->kind.ntfs()) {
    info->file_system_flags =
        FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS | FILE_SUPPORTS_HARD_LINKS;
  } else if (v->kind.read_only()) {
    info->file_system_flags = FILE_CASE_PRESERVED_NAMES | FILE_READ_ONLY_VOLUME;
  } else if (!v->only_83()) {
    info->file_system_flags = FILE_CASE_PRESERVED_NAMES;
  }
  size_t n = v->file_system.size() < sizeof info->file_system_name - 1 ? v->file_system.size()
                                                                       : sizeof info->file_system_name - 1;
  std::memcpy(info->file_system_name, v->file_system.data(), n);
  info->kind = v->kind;
  return true;
}

bool NtFileSystem::get_disk_free_space(std::string_view root, DiskFreeSpace* info) {
  const Volume* v = root_volume(volumes_, root);
  if (!v) return false;
  struct statvfs sv {};
  // root_volume has set the last error for its own failures; this one needs fail().
  if (::statvfs(v->root.c_str(), &sv) != 0) return fail(ERROR_NOT_READY);
  size_of(sv, &info->sectors_per_cluster, &info->bytes_per_sector, &info->free_clusters, &info->total_clusters);
  return true;
}

}  // namespace platform

// Constants and records of the NT file calls: access masks, share modes,
// dispositions, attributes, the find record and the information classes
// that NtQueryInformationFile / NtSetInformationFile and
// NtQueryVolumeInformationFile exchange. The numbers are NT's published ones.
#pragma once
#include <cstdint>
#include <ctime>

#include "platform/files/volume_kind.h"
#include "platform/security/access_rights.h"

namespace platform {

// A file or find handle. 0 is never a valid handle.
using NtHandle = uint64_t;
constexpr NtHandle INVALID_HANDLE_VALUE = 0;

// Access rights: access_rights.h. FILE_LIST_DIRECTORY and FILE_ADD_FILE are
// the directory names of FILE_READ_DATA and FILE_WRITE_DATA.
constexpr uint32_t FILE_LIST_DIRECTORY = FILE_READ_DATA;
constexpr uint32_t FILE_ADD_FILE = FILE_WRITE_DATA;

// Share modes.
constexpr uint32_t FILE_SHARE_READ = 0x1;
constexpr uint32_t FILE_SHARE_WRITE = 0x2;
constexpr uint32_t FILE_SHARE_DELETE = 0x4;

// Creation dispositions.
constexpr uint32_t CREATE_NEW = 1;
constexpr uint32_t CREATE_ALWAYS = 2;
constexpr uint32_t OPEN_EXISTING = 3;
constexpr uint32_t OPEN_ALWAYS = 4;
constexpr uint32_t TRUNCATE_EXISTING = 5;

// File attributes.
constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
// The attributes kept per file; DIRECTORY comes from the file type.
constexpr uint32_t STORED_ATTRIBUTE_MASK =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// CreateFile flags (ORed with the attributes).
constexpr uint32_t FILE_FLAG_POSIX_SEMANTICS = 0x01000000;
constexpr uint32_t FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
constexpr uint32_t FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
constexpr uint32_t FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
constexpr uint32_t FILE_FLAG_RANDOM_ACCESS = 0x10000000;
constexpr uint32_t FILE_FLAG_NO_BUFFERING = 0x20000000;
constexpr uint32_t FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr uint32_t FILE_FLAG_WRITE_THROUGH = 0x80000000;

// LockFileEx flags.
constexpr uint32_t LOCKFILE_FAIL_IMMEDIATELY = 0x1;
constexpr uint32_t LOCKFILE_EXCLUSIVE_LOCK = 0x2;

// File system flags of GetVolumeInformation.
constexpr uint32_t FILE_CASE_SENSITIVE_SEARCH = 0x00000001;
constexpr uint32_t FILE_CASE_PRESERVED_NAMES = 0x00000002;
constexpr uint32_t FILE_UNICODE_ON_DISK = 0x00000004;
constexpr uint32_t FILE_PERSISTENT_ACLS = 0x00000008;
constexpr uint32_t FILE_READ_ONLY_VOLUME = 0x00080000;
constexpr uint32_t FILE_SUPPORTS_HARD_LINKS = 0x00400000;

constexpr uint32_t MAX_PATH = 260;

// FILETIME: 100-nanosecond units since 1601-01-01 UTC.
constexpr uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ULL;
// FILETIME of a Linux time; times before 1601 give 0.
uint64_t timespec_to_filetime(const struct timespec& ts);
// Linux time of a FILETIME.
struct timespec filetime_to_timespec(uint64_t ft);

// WIN32_FIND_DATA: one directory entry.
struct FindData {
  uint32_t file_attributes = 0;
  uint64_t creation_time = 0;
  uint64_t last_access_time = 0;
  uint64_t last_write_time = 0;
  uint64_t file_size = 0;
  char file_name[MAX_PATH] = {};
  char alternate_file_name[14] = {};  // the short name, empty when the name is 8.3 itself
  // Beyond WIN32_FIND_DATA, from the same look at the entry: what
  // FileInternalInformation and FileStandardInformation would report, so a
  // listing need not open every entry for them.
  uint64_t file_index = 0;
  uint32_t number_of_links = 0;
  // The POSIX owner, group and mode; security_absent: the entry certainly
  // has no stored security descriptor (the one made up from these stands).
  uint32_t posix_uid = 0, posix_gid = 0, posix_mode = 0;
  bool security_absent = false;
  // find_first_name: only the names, file_index, DIRECTORY and the listed
  // directory's device are filled.
  bool facts_deferred = false;
  uint64_t file_device = 0;
};

// BY_HANDLE_FILE_INFORMATION (GetFileInformationByHandle).
struct ByHandleFileInformation {
  uint32_t file_attributes = 0;
  uint64_t creation_time = 0;
  uint64_t last_access_time = 0;
  uint64_t last_write_time = 0;
  uint32_t volume_serial_number = 0;
  uint64_t file_size = 0;
  uint32_t number_of_links = 0;
  uint64_t file_index = 0;  // the inode: stable for the life of the file
};

// FileBasicInformation (40 bytes on NT). A time of 0 in a set leaves that
// time unchanged; attributes 0 in a set leave the attributes unchanged.
struct FileBasicInformation {
  int64_t creation_time = 0;
  int64_t last_access_time = 0;
  int64_t last_write_time = 0;
  int64_t change_time = 0;
  uint32_t file_attributes = 0;
};

// FileStandardInformation (24 bytes on NT).
struct FileStandardInformation {
  int64_t allocation_size = 0;
  int64_t end_of_file = 0;
  uint32_t number_of_links = 0;
  uint8_t delete_pending = 0;
  uint8_t directory = 0;
};

// FileInternalInformation (8 bytes on NT): the file index.
struct FileInternalInformation {
  int64_t index_number = 0;
};

// FileStatInformation (NtQueryInformationByName): what the three classes
// above tell of a file, in one answer. file_id is the file index (the
// inode); a directory has DIRECTORY in file_attributes and end_of_file 0.
struct FileStatInformation {
  int64_t file_id = 0;
  int64_t creation_time = 0;
  int64_t last_access_time = 0;
  int64_t last_write_time = 0;
  int64_t change_time = 0;
  int64_t allocation_size = 0;
  int64_t end_of_file = 0;
  uint32_t file_attributes = 0;
  uint32_t number_of_links = 0;
};

// FileRenameInformation and FileLinkInformation. The target is an NT path
// ("c:\dir\name", optionally behind "\DosDevices\" or "\??\"), 8-bit like
// every name here; root_directory is not supported and must be 0.
struct FileRenameInformation {
  bool replace_if_exists = false;
  NtHandle root_directory = 0;
  const char* file_name = nullptr;
  uint32_t file_name_length = 0;  // bytes
};
using FileLinkInformation = FileRenameInformation;

// FileFsSizeInformation (NtQueryVolumeInformationFile).
struct FileFsSizeInformation {
  int64_t total_allocation_units = 0;
  int64_t available_allocation_units = 0;
  uint32_t sectors_per_allocation_unit = 0;
  uint32_t bytes_per_sector = 0;
};

// GetVolumeInformation.
struct VolumeInformation {
  uint32_t serial_number = 0;
  uint32_t maximum_component_length = 0;
  uint32_t file_system_flags = 0;
  char file_system_name[32] = {};
  VolumeKind kind;  // what the file system is, decided once (volume_kind.h)
};

// GetDiskFreeSpace.
struct DiskFreeSpace {
  uint32_t sectors_per_cluster = 0;
  uint32_t bytes_per_sector = 0;
  uint64_t free_clusters = 0;
  uint64_t total_clusters = 0;
};

}  // namespace platform

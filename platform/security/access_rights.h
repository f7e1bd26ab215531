// NT access rights: the bits of an access mask as they appear in ACEs and in
// the desired access of an open. The numbers are the published NT ones.
#pragma once
#include <cstdint>

namespace platform {

// Specific rights of files and directories.
constexpr uint32_t FILE_READ_DATA = 0x00000001;    // directory: FILE_LIST_DIRECTORY
constexpr uint32_t FILE_WRITE_DATA = 0x00000002;   // directory: FILE_ADD_FILE
constexpr uint32_t FILE_APPEND_DATA = 0x00000004;  // directory: FILE_ADD_SUBDIRECTORY
constexpr uint32_t FILE_READ_EA = 0x00000008;
constexpr uint32_t FILE_WRITE_EA = 0x00000010;
constexpr uint32_t FILE_EXECUTE = 0x00000020;  // directory: FILE_TRAVERSE
constexpr uint32_t FILE_DELETE_CHILD = 0x00000040;
constexpr uint32_t FILE_READ_ATTRIBUTES = 0x00000080;
constexpr uint32_t FILE_WRITE_ATTRIBUTES = 0x00000100;

// Standard rights.
constexpr uint32_t DELETE = 0x00010000;
constexpr uint32_t READ_CONTROL = 0x00020000;
constexpr uint32_t WRITE_DAC = 0x00040000;
constexpr uint32_t WRITE_OWNER = 0x00080000;
constexpr uint32_t SYNCHRONIZE = 0x00100000;
constexpr uint32_t STANDARD_RIGHTS_REQUIRED = 0x000F0000;

constexpr uint32_t ACCESS_SYSTEM_SECURITY = 0x01000000;
constexpr uint32_t MAXIMUM_ALLOWED = 0x02000000;

// Generic rights, mapped to file rights by map_generic_file_rights.
constexpr uint32_t GENERIC_ALL = 0x10000000;
constexpr uint32_t GENERIC_EXECUTE = 0x20000000;
constexpr uint32_t GENERIC_WRITE = 0x40000000;
constexpr uint32_t GENERIC_READ = 0x80000000;

// The file generic mapping.
constexpr uint32_t FILE_GENERIC_READ = 0x00120089;
constexpr uint32_t FILE_GENERIC_WRITE = 0x00120116;
constexpr uint32_t FILE_GENERIC_EXECUTE = 0x001200A0;
constexpr uint32_t FILE_ALL_ACCESS = 0x001F01FF;

// MapGenericMask with the file generic mapping: each generic bit is replaced
// by the file rights it stands for; every other bit is kept.
constexpr uint32_t map_generic_file_rights(uint32_t mask) {
  uint32_t out = mask & ~(GENERIC_ALL | GENERIC_EXECUTE | GENERIC_WRITE | GENERIC_READ);
  if (mask & GENERIC_READ) out |= FILE_GENERIC_READ;
  if (mask & GENERIC_WRITE) out |= FILE_GENERIC_WRITE;
  if (mask & GENERIC_EXECUTE) out |= FILE_GENERIC_EXECUTE;
  if (mask & GENERIC_ALL) out |= FILE_ALL_ACCESS;
  return out;
}

}  // namespace platform

/*
 * Turns an NT error into an NFS status. nfs_status_of tries the operation's overrides, then hands
 * the error to table_status, which scans kTable from the top and falls back to the value its
 * caller passed. The lookups only read constant data and their arguments, so they need no lock.
 */
#include "fs/error_status.h"

#include "platform/nt_errors.h"

namespace fs {

namespace {

using namespace platform;

// The first match wins, so a second entry for the same error would never be reached. ERROR_SUCCESS
// has no entry and gets the caller's fallback, like an unknown error.
constexpr ErrorStatus kTable[] = {
    // No descriptor left: the client is to try again later, not to take
    // its directory for gone.
    {ERROR_TOO_MANY_OPEN_FILES, NFS3ERR_JUKEBOX},
    // Nothing there (any more): the directory of the handle is gone.
    {ERROR_FILE_NOT_FOUND, NFSERR_STALE},
    {ERROR_PATH_NOT_FOUND, NFSERR_STALE},
    {ERROR_INVALID_DRIVE, NFSERR_STALE},
    {ERROR_DIRECTORY, NFSERR_STALE},
    {ERROR_INVALID_HANDLE, NFSERR_STALE},
    {ERROR_FILE_INVALID, NFSERR_STALE},
    // The device failed.
    {ERROR_NOT_READY, NFSERR_IO},
    {ERROR_SEEK, NFSERR_IO},
    {ERROR_READ_FAULT, NFSERR_IO},
    {ERROR_GEN_FAILURE, NFSERR_IO},
    {ERROR_SEEK_ON_DEVICE, NFSERR_IO},
    {ERROR_NO_MEDIA_IN_DRIVE, NFSERR_IO},
    {ERROR_IO_DEVICE, NFSERR_IO},
    {ERROR_DISK_RECALIBRATE_FAILED, NFSERR_IO},
    {ERROR_DISK_OPERATION_FAILED, NFSERR_IO},
    {ERROR_RETRY, NFSERR_IO},
    {ERROR_FILE_CORRUPT, NFSERR_IO},
    {ERROR_DISK_CORRUPT, NFSERR_IO},
    // No room.
    {ERROR_HANDLE_DISK_FULL, NFSERR_NOSPC},
    {ERROR_DISK_FULL, NFSERR_NOSPC},
    {ERROR_END_OF_MEDIA, NFSERR_NOSPC},
    {ERROR_FILE_EXISTS, NFSERR_EXIST},
    {ERROR_ALREADY_EXISTS, NFSERR_EXIST},
    {ERROR_INVALID_NAME, NFSERR_NAMETOOLONG},
    {ERROR_FILENAME_EXCED_RANGE, NFSERR_NAMETOOLONG},
    {ERROR_WRITE_PROTECT, NFSERR_ROFS},
    // Refused.
    {ERROR_ACCESS_DENIED, NFSERR_ACCES},
    {ERROR_SHARING_VIOLATION, NFSERR_ACCES},
    {ERROR_LOCK_VIOLATION, NFSERR_ACCES},
    {ERROR_SHARING_BUFFER_EXCEEDED, NFSERR_ACCES},
    {ERROR_CANNOT_MAKE, NFSERR_ACCES},
    {ERROR_DRIVE_LOCKED, NFSERR_ACCES},
    {ERROR_OPEN_FAILED, NFSERR_ACCES},
    {ERROR_PATH_BUSY, NFSERR_ACCES},
    {ERROR_TOO_MANY_LINKS, NFSERR_ACCES},
};

}  // namespace

uint32_t table_status(uint32_t nt_error, uint32_t otherwise) {
  for (const ErrorStatus& e : kTable)
    if (e.error == nt_error) return e.status;
  return otherwise;
}

uint32_t nfs_status_of(uint32_t nt_error, const StatusRules& rules) {
  // An override hides the table's entry: ERROR_FILE_NOT_FOUND becomes NFSERR_STALE below unless
  // the operation lists it here.
  for (const ErrorStatus& o : rules.overrides)
    if (o.error == nt_error) return o.status;
  // With use_table false even a listed error such as ERROR_DISK_FULL gets `otherwise`, not
  // NFSERR_NOSPC.
  return rules.use_table ? table_status(nt_error, rules.otherwise) : rules.otherwise;
}

}  // namespace fs

// The core's NT-error table and an operation's overrides over it.
#include "fs/error_status.h"

#include <gtest/gtest.h>

#include "platform/nt_errors.h"

namespace {

using namespace platform;

// Sends each NT error through the table alone, through overrides backed by the table, and through
// overrides with the table switched off, so each row shows which layer answered.
TEST(ErrorStatus, OverridesComeFirstThenTheTableThenTheOperationsOwnAnswer) {
  const fs::StatusRules rules{{{ERROR_SEEK, NFSERR_INVAL}, {ERROR_TOO_MANY_OPEN_FILES, NFSERR_IO}}, NFSERR_IO};
  // The trailing false leaves the table out: ERROR_END_OF_MEDIA, which the table maps to
  // NFSERR_NOSPC, falls to NFSERR_IO here, while ERROR_DISK_FULL still matches its override.
  const fs::StatusRules own_only{{{ERROR_DISK_FULL, NFSERR_NOSPC}}, NFSERR_IO, false};
  struct Case {
    uint32_t error;
    uint32_t table;  // with the table alone (and NFSERR_PERM for what it does not know)
    uint32_t ruled;  // under `rules`
    uint32_t own;    // under `own_only`
  } cases[] = {
      {ERROR_TOO_MANY_OPEN_FILES, NFS3ERR_JUKEBOX, NFSERR_IO, NFSERR_IO},
      {ERROR_SEEK, NFSERR_IO, NFSERR_INVAL, NFSERR_IO},
      {ERROR_PATH_NOT_FOUND, NFSERR_STALE, NFSERR_STALE, NFSERR_IO},
      {ERROR_DISK_FULL, NFSERR_NOSPC, NFSERR_NOSPC, NFSERR_NOSPC},
      {ERROR_END_OF_MEDIA, NFSERR_NOSPC, NFSERR_NOSPC, NFSERR_IO},
      {ERROR_ALREADY_EXISTS, NFSERR_EXIST, NFSERR_EXIST, NFSERR_IO},
      {ERROR_FILENAME_EXCED_RANGE, NFSERR_NAMETOOLONG, NFSERR_NAMETOOLONG, NFSERR_IO},
      {ERROR_WRITE_PROTECT, NFSERR_ROFS, NFSERR_ROFS, NFSERR_IO},
      {ERROR_SHARING_VIOLATION, NFSERR_ACCES, NFSERR_ACCES, NFSERR_IO},
      {ERROR_NOT_ENOUGH_MEMORY, NFSERR_PERM, NFSERR_IO, NFSERR_IO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The fallback is NFSERR_PERM because no table answer in these rows equals it; with NFSERR_IO,
    // the table's own answer for ERROR_SEEK would look like a miss.
    EXPECT_EQ(fs::table_status(c.error, NFSERR_PERM), c.table);
    EXPECT_EQ(fs::nfs_status_of(c.error, rules), c.ruled);
    EXPECT_EQ(fs::nfs_status_of(c.error, own_only), c.own);
  }
}

}  // namespace

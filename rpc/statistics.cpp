/*
 * Names each statistics entry by position: the strings must stay in StatIndex order, so index 25,
 * STAT_FROM_CACHE, reads "from_cache".
 */
#include "rpc/statistics.h"

namespace rpc {

const char* const kStatNames[STAT_COUNT] = {
    "null",     "getattr", "setattr", "root",    "lookup",  "readlink",   "read",  "writecache", "write",
    "create",   "remove",  "rename",  "link",    "symlink", "mkdir",      "rmdir", "readdir",    "statfs",
    "mnt",      "dump",    "umnt",    "umntall", "export",  "auth",       "print", "from_cache", "timeout",
    "priority", "share",   "unshare", "lock",    "unlock",  "unshareall", "test",
};

}  // namespace rpc

// The names under which the tree changes find and make objects: the one
// place where CREATE, MKDIR, SYMLINK, REMOVE, RMDIR, RENAME and LINK ask
// the name map (name_map.h). A client name that NT can hold is used as it
// is; a name NT cannot hold (path syntax, the server's own names, a
// trailing dot or blank, another case of an existing name) is found through
// the directory's mapping records and made under a generated name.
//
// The results point into the request's work areas and stay valid until
// the next call of these on the same request: callers copy what they keep.
#pragma once
#include <cstdint>

#include "fs/fs_call.h"
#include "fs/nfs_file_handle.h"

namespace fs {

// The NT name of the existing object `name` in `dir` (REMOVE, RMDIR, a
// RENAME source), or nullptr when there is none (NFSERR_NOENT). *map_hit:
// the name was found in the directory's mapping records.
const char* existing_name(const NfsFileHandle& dir, const char* name, bool* map_hit, const FsCall& call);

// The NT name under which `name` is made in `dir` (CREATE, MKDIR, SYMLINK,
// the target of RENAME and LINK). A name found in the mapping records sets
// *map_hit; a name that needed a new record sets *added. nullptr with
// *status (NFSERR_NAMETOOLONG, NFSERR_NOSPC, NFSERR_IO) when no name can be
// had.
const char* new_name(const NfsFileHandle& dir, const char* name, bool* map_hit, bool* added, uint32_t* status,
                     const FsCall& call);

// After a failed creation of a name new_name added: frees that record.
void undo_new_name(const FsCall& call);
// After the object of a mapped name is gone: frees the record that the
// last existing_name or new_name call on this request found.
void free_found_name(const FsCall& call);
// Closes the mapping index kept open, so that RMDIR can delete it.
void close_name_index(const FsCall& call);

// Whether NT can hold `name` as it is.
bool storable_name(const char* name);

}  // namespace fs

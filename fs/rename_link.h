// Renaming and linking: RENAME and LINK of both versions. Either replaces
// an existing target file in one step (the platform's rename and link with
// replace-if-exists), so a failed rename or link leaves the old target as it
// was. RENAME leaves an alias from the old handle to the new one in the
// open-file cache, so clients that still use the old handle reach the file.
#pragma once
#include <cstdint>

#include "fs/fs_call.h"
#include "fs/nfs_file_handle.h"

namespace fs {

struct FsEnv;

// RENAME of `from_name` in `from_dir` to `to_name` in `to_dir`. Statuses:
// ACCES (across drives, or the rename refused), ROFS, NOENT, INVAL (the
// target is the source under another case of its name), NAMETOOLONG. A
// rename onto the same name, and with CheckHardLinks a rename of one link
// of a file onto another link of it, succeed and change nothing.
uint32_t nfs_rename(const NfsFileHandle& from_dir, const char* from_name, const NfsFileHandle& to_dir,
                    const char* to_name, const FsCall& call);

// LINK: a new name `to_name` in `to_dir` for the file of `file`. An
// existing other file of that name is replaced; a name that already is a
// link of the file answers INVAL.
uint32_t nfs_link(const NfsFileHandle& file, const NfsFileHandle& to_dir, const char* to_name, const FsCall& call);

// The NT rename and link, replacing an existing target in one step. 0, or
// -1 with the last error 2 (the source cannot be opened) or 13 (the rename
// or link failed).
int nt_rename(FsEnv& ctx, const char* source, const char* target);
int nt_link(FsEnv& ctx, const char* source, const char* target);

}  // namespace fs

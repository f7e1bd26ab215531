// Building handles from a directory and a name, and turning handles back
// into NT paths through the handle table.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "fs/fs_call.h"
#include "fs/nfs_file_handle.h"

namespace fs {

// The handle of `name` inside the directory `dir`, built in
// call.work.handle_work. On a long-name volume a name without 8.3 shape becomes
// the object's short name, or "$INVALID$" when there is none. A directory
// handle in the usual form that names no existing directory gets no node:
// the handle built carries NO_NODE and names nothing. nullptr, with the
// last NT error, when the name does not fit or the handle table cannot
// grow durably (child_handle_status gives the callers' answer).
const NfsFileHandle* child_handle(const NfsFileHandle& dir, const char* name, const FsCall& call);

// The status of a failed child_handle, from the last NT error: a name that
// does not fit NFSERR_NAMETOOLONG; a node that could not be made durable
// NFS3ERR_JUKEBOX (the client tries again later; version 2 answers
// NFSERR_IO).
uint32_t child_handle_status();

// The NT path of a handle in call.work.path_buffer ("c:\users\pub\file.txt").
// nullptr when a node of its chain is unknown (a forged handle, or one from
// a lost state file: the callers answer NFSERR_STALE) or the path does not
// fit. Does not touch the disk.
const char* handle_path(const NfsFileHandle& h, const FsCall& call);
// The same into `buf` (PATH_BUFFER_SIZE bytes), through `table` (nullptr:
// only handles of drive-root entries resolve): for code that keeps its own
// scratch space.
class HandleTable;
const char* handle_path_into(const HandleTable* table, const NfsFileHandle& h, char* buf);

// Rewrites `h` into the handle of the directory that holds it, never above
// the export root.
void parent_handle(NfsFileHandle* h, const FsCall& call);

// Whether a name has 8.3 shape: no base, no extension and fewer than three
// dots, or at most one dot with a base of 1 to 8 and an extension of at
// most 3 characters (only the counts matter).
bool has_83_shape(const char* name);

struct FsEnv;
// Reads the handle table from ZRKSTATE.SAV in the Installation Directory
// (an NT path), after emptying it. 1 on success; -1 when the registry value
// is missing; -2 when the state file can neither be opened nor created.
// *state_path receives the file's NT path.
int load_handle_state(FsEnv& ctx, std::string* state_path);
// Why the state file at the NT path state_path cannot be opened or created
// (after load_handle_state gave -2): the drive that cannot be used and why,
// a missing installation directory, or the system's error.
std::string state_file_problem(FsEnv& ctx, const std::string& state_path);

}  // namespace fs

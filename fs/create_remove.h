// Making and deleting directory entries: CREATE (also the first step of
// SYMLINK), MKDIR, REMOVE and RMDIR. Each keeps the open-file cache, the
// lock table, the directory scans and the name map consistent with the
// change and answers with an NFS status (the version 2 numbers, which
// version 3 shares).
#pragma once
#include <cstdint>

#include "fs/attributes.h"
#include "fs/fs_call.h"
#include "fs/nfs_file_handle.h"

namespace fs {

struct FsEnv;

// The version 3 create modes; version 2 CREATE is UNCHECKED, SYMLINK
// GUARDED.
constexpr uint32_t CREATE_UNCHECKED = 0;
constexpr uint32_t CREATE_GUARDED = 1;
constexpr uint32_t CREATE_EXCLUSIVE = 2;

// Creates (or, UNCHECKED, opens without truncating) the regular file `name`
// in `dir`; its handle goes to *out. EXCLUSIVE keeps the 8-byte verifier as
// the new file's last write time, so that the same CREATE sent again (also
// after a restart) succeeds and another one answers NFSERR_EXIST. The new
// file's mode, owner and size are the caller's SETATTR. Statuses: ROFS,
// NOTDIR, NAMETOOLONG, EXIST (GUARDED, EXCLUSIVE with another verifier, or
// a directory of that name), STALE (the directory is gone), IO, NOSPC,
// ACCES. *existed (when given) tells whether the file was there before.
uint32_t nfs_create(const NfsFileHandle& dir, const char* name, NfsFileHandle* out, uint32_t mode,
                    const uint8_t* verifier, const FsCall& call, bool* existed = nullptr);

// Creates the directory `name` in `dir` (inheriting its parent's security);
// its handle goes to *out and its attributes to *attr_out.
uint32_t nfs_mkdir(const NfsFileHandle& dir, const char* name, NfsFileHandle* out, ObjectAttributes* attr_out,
                   const FsCall& call);

// REMOVE (is_rmdir false) or RMDIR of `name` in `dir`. A READONLY file is
// removed (the attribute is cleared first), a file's byte-range locks are
// dropped with it, and a directory that holds nothing but its mapping index
// is removed with the index. Statuses: NOTDIR (dir is no directory, or
// RMDIR of a file), ISDIR (REMOVE of a directory), ROFS, NOENT, NOTEMPTY,
// ACCES (busy or refused), IO, NAMETOOLONG.
uint32_t nfs_remove(const NfsFileHandle& dir, const char* name, bool is_rmdir, const FsCall& call);

// Whether the directory has the sticky bit on the host (restricted
// deletion, mode 1777 as /tmp): only the owner of an entry, the owner of
// the directory or root may remove, rename or replace the entry. False
// when the directory cannot be found.
bool sticky_directory(const NfsFileHandle& dir, const FsCall& call);

// Deletes a file or an empty directory. 0, or -1 with the C run-time's
// error number as crt_errno() (and the NT error as the last error).
int delete_path(FsEnv& ctx, const char* nt_path, bool is_directory);

// Marks the file of h a symbolic link: SYSTEM as its only attribute (its
// content is the link text).
bool mark_symlink(const NfsFileHandle& h, const FsCall& call);

// Drops the lock table's hold on h's file (its handle and every lock and
// share reservation), before the file is removed, renamed over or linked
// over.
void drop_file_locks(FsEnv& ctx, const NfsFileHandle& h);

// The NT path of `name` inside the directory at dir_path ("c:\" for a drive
// root), into out; false when it does not fit.
bool join_path(const char* dir_path, const char* name, char* out, size_t room);

}  // namespace fs

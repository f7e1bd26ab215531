// Moving file data: READ (and READLINK: a symbolic link is a file whose
// bytes are its text) and WRITE of both versions, on the open-file
// cache. Every read and write carries its own file offset, so calls sharing
// one cached open do not disturb each other. Replies carry the attributes
// kept with the cached open, so a stream of READs or WRITEs touches only the
// open file and not its metadata.
#pragma once
#include <cstddef>
#include <cstdint>

#include "fs/attributes.h"
#include "fs/fs_call.h"
#include "fs/nfs_file_handle.h"

namespace fs {

// What a READ gives besides the data: the byte count, whether the read
// ended before what was allowed (end of file), the attributes.
struct ReadResult {
  uint32_t count = 0;
  bool eof = false;
  ObjectAttributes attributes{};
};

// Reads up to `count` bytes at `offset` of h's file to data_out (the place
// the reply's encoder keeps for them: nothing is copied afterwards). At
// most the transfer size and at most data_room bytes rounded down to a
// multiple of 4 are read, whatever the count asks. A read at or past the
// end gives 0 bytes and end of file. Returns an NFS status: a directory
// ISDIR (version 3: INVAL), a file that cannot be opened STALE, other read
// errors ACCES, NFS3ERR_JUKEBOX when all cache entries stayed busy.
uint32_t nfs_read(const NfsFileHandle& h, uint64_t offset, uint32_t count, uint8_t* data_out, size_t data_room,
                  ReadResult* out, int version, const FsCall& call);

// READLINK: the whole text of h's link file, at most `longest` bytes and
// at most data_room; a longer text gives NAMETOOLONG rather than a cut one
// (a cut text names another place). The transfer size does not bound it.
uint32_t nfs_read_link(const NfsFileHandle& h, uint32_t longest, uint8_t* data_out, size_t data_room, ReadResult* out,
                       int version, const FsCall& call);

// Writes `count` bytes of `data` at `offset` of h's file. With `stable`
// the data are on disk before it returns (FlushFileBuffers), or the write
// fails with IO. On success the attributes go to attr_out when it is
// given. A write of 0 bytes succeeds without touching the file. Returns an
// NFS status: ROFS for a read-only handle, ISDIR for a directory, STALE
// when the file cannot be opened, NFS3ERR_JUKEBOX when all cache entries
// stayed busy, and the write error's status otherwise. With before_out,
// the attributes kept with the cached open just before the write (what
// version 3 reports as the file before it).
uint32_t nfs_write(const NfsFileHandle& h, uint64_t offset, uint32_t count, const uint8_t* data,
                   ObjectAttributes* attr_out, bool stable, const FsCall& call, FileAttributes* before_out = nullptr);

// The status of a failed WriteFile's NT error (0 for a short write).
uint32_t write_error_status(uint32_t nt_error);

}  // namespace fs

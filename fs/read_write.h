// Moving file data: READ (and READLINK: a symbolic link is a file whose
// first bytes are its text) and WRITE of both versions, on the open-file
// cache. Every read and write carries its own file offset, so calls sharing
// one cached open do not disturb each other. Replies carry the attributes
// kept with the cached open, so a stream of READs or WRITEs touches only the
// open file and not its metadata.
#pragma once
#include <cstddef>
#include <cstdint>

#include "fs/nfs_file_handle.h"

namespace rpc {
struct RpcRequest;
}

// Result lengths of a READ besides the data: version 2 status, fattr and
// count; version 3 status, attributes flag, fattr3, count, eof and length.
constexpr size_t READ2_OVERHEAD = 76;
constexpr size_t READ3_OVERHEAD = 104;

// Reads up to `count` bytes at `offset` of h's file to data_out. At most
// the transfer size and at most data_room bytes are read, whatever the
// count asks. The byte count goes to count_out, the attributes to attr_out
// (fattr, or fattr3 with version 3), zero padding after the data to a
// multiple of 4; with version 3, TRUE to eof_out when fewer bytes than
// allowed were read (the caller writes FALSE there first). A read at or
// past the end gives 0 bytes (and with version 3 end of file).
// Returns the result length (the padded data plus READ2_OVERHEAD or
// READ3_OVERHEAD), or a negated status: a directory ISDIR (version 3:
// INVAL), a file that cannot be opened STALE, other read errors ACCES,
// NFS3ERR_JUKEBOX when all cache entries stayed busy.
long nfs_read(const NfsFileHandle& h, uint64_t offset, uint32_t count, uint8_t* attr_out, uint8_t* data_out,
              size_t data_room, uint8_t* count_out, uint8_t* eof_out, int version, rpc::RpcRequest* req);

// Writes `count` bytes of `data` at `offset` of h's file. With `stable`
// the data are on disk before it returns (FlushFileBuffers), or the write
// fails with IO. On success the attributes are encoded at attr_out when it
// is given. A write of 0 bytes succeeds without touching the file. Returns
// an NFS status: ROFS for a read-only handle, ISDIR for a directory, STALE
// when the file cannot be opened, NFS3ERR_JUKEBOX when all cache entries
// stayed busy, and the write error's status otherwise.
uint32_t nfs_write(const NfsFileHandle& h, uint64_t offset, uint32_t count, const uint8_t* data, uint8_t* attr_out,
                   int version, bool stable, rpc::RpcRequest* req);

// The status of a failed WriteFile's NT error (0 for a short write).
uint32_t write_error_status(uint32_t nt_error);

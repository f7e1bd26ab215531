// NFS status numbers; versions 2 and 3 share them (the NFS3ERR_ names are
// version 3 only).
#pragma once
#include <cstdint>

constexpr uint32_t NFS_OK = 0;
// Not the owner: what a sticky directory answers one who may write it but
// not remove another's entry.
constexpr uint32_t NFSERR_PERM = 1;
constexpr uint32_t NFSERR_NOENT = 2;
constexpr uint32_t NFSERR_IO = 5;
constexpr uint32_t NFSERR_ACCES = 13;
constexpr uint32_t NFSERR_EXIST = 17;
constexpr uint32_t NFSERR_NOTDIR = 20;
constexpr uint32_t NFSERR_ISDIR = 21;
constexpr uint32_t NFSERR_INVAL = 22;
constexpr uint32_t NFSERR_NOSPC = 28;
constexpr uint32_t NFSERR_ROFS = 30;
// Too many links: what a directory whose name index can hold no more names
// answers (each name a directory holds is a link of it).
constexpr uint32_t NFSERR_MLINK = 31;
constexpr uint32_t NFSERR_NAMETOOLONG = 63;
constexpr uint32_t NFSERR_NOTEMPTY = 66;
constexpr uint32_t NFSERR_STALE = 70;
constexpr uint32_t NFS3ERR_BADHANDLE = 10001;
// A listing cannot be resumed at the cookie given.
constexpr uint32_t NFS3ERR_BAD_COOKIE = 10003;
constexpr uint32_t NFS3ERR_NOTSUPP = 10004;
// Try again later: all the server's resources for the call are busy.
// Version 2 has no such status; such a call goes unanswered there, and the
// client sends it again.
constexpr uint32_t NFS3ERR_JUKEBOX = 10008;

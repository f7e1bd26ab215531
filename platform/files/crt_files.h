// The C run-time's error numbers, as its file calls (_open, fopen, _unlink,
// _rmdir, _mkdir, _chmod, rename) report them; they differ from Linux's
// (ENOTEMPTY is 41 there). NtFileSystem's crt_* calls set crt_errno().
#pragma once

namespace platform {

constexpr int CRT_ENOENT = 2;
constexpr int CRT_EBADF = 9;
constexpr int CRT_ENOMEM = 12;
constexpr int CRT_EACCES = 13;
constexpr int CRT_EEXIST = 17;
constexpr int CRT_EXDEV = 18;
constexpr int CRT_EINVAL = 22;
constexpr int CRT_EMFILE = 24;
constexpr int CRT_ENOSPC = 28;
constexpr int CRT_ENOTEMPTY = 41;

// The permission bits of _chmod / _open (the same values as S_IWUSR / S_IRUSR).
constexpr int CRT_S_IWRITE = 0200;
constexpr int CRT_S_IREAD = 0400;

// The calling thread's C run-time error number.
int crt_errno();
void set_crt_errno(int e);

// The C run-time error number of an NT error, as the run-time maps them.
int crt_errno_of_error(unsigned error);

}  // namespace platform

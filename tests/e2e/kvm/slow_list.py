#!/usr/bin/env python3
# Lists a directory slowly: getdents64 into a 1 KiB buffer, 100 ms between
# calls, so that the kernel client asks the server for the listing in many
# calls spread over a few seconds. Prints one name a line; exit 1 on an error.
import ctypes, os, sys, time

libc = ctypes.CDLL(None, use_errno=True)
SYS_getdents64 = 217  # x86_64
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
buf = ctypes.create_string_buffer(1024)
names = []
for _ in range(100000):
    n = libc.syscall(SYS_getdents64, fd, buf, len(buf))
    if n < 0:
        print("getdents64: " + os.strerror(ctypes.get_errno()), file=sys.stderr)
        sys.exit(1)
    if n == 0:
        break
    raw = buf.raw[:n]
    pos = 0
    while pos < n:
        reclen = int.from_bytes(raw[pos + 16:pos + 18], "little")
        name = raw[pos + 19:pos + reclen].split(b"\0", 1)[0]
        names.append(name.decode("utf-8", "replace"))
        pos += reclen
    time.sleep(0.1)
os.close(fd)
sys.stdout.write("".join(n + "\n" for n in names))

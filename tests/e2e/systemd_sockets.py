#!/usr/bin/env python3
"""The two sockets systemd gives a service, for the server under test: the
notification socket (sd_notify) and /dev/log (syslog). Every datagram either
socket receives is appended, one line each, to OUT as "notify TEXT" or
"syslog TEXT" (newlines inside a datagram written as |). Ends by itself
after SECONDS.

    systemd_sockets.py NOTIFY_PATH LOG_PATH OUT SECONDS
"""
import os
import select
import socket
import sys
import time

notify_path, log_path, out_path, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
socks = {}
for kind, path in (("notify", notify_path), ("syslog", log_path)):
    if os.path.exists(path):
        os.unlink(path)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(path)
    socks[s] = kind
deadline = time.monotonic() + seconds
with open(out_path, "a", buffering=1) as out:
    out.write("listening\n")
    while time.monotonic() < deadline:
        ready, _, _ = select.select(list(socks), [], [], 0.5)
        for s in ready:
            data = s.recv(65536).decode("utf-8", "replace").rstrip("\n").replace("\n", "|")
            out.write(f"{socks[s]} {data}\n")

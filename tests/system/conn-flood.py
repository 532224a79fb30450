#!/usr/bin/env python3
# A host that floods a TCP service with connections: it keeps COUNT connections to HOST:PORT open
# for SECONDS (or until SIGTERM), sends each one byte a second (a header that never completes), and opens a new one
# for each the service closes. Prints what it held and what the service closed. SOURCE, when
# given, is the local address the connections come from.
#   conn-flood.py HOST PORT COUNT SECONDS [SOURCE]
import errno
import resource
import selectors
import signal
import socket
import sys
import time

host, port, count, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
source = sys.argv[5] if len(sys.argv) > 5 else ""
resource.setrlimit(resource.RLIMIT_NOFILE, (count + 256, count + 256))
sel = selectors.DefaultSelector()
opened = closed = failed = most = 0
live = set()


def open_one():
    global opened, failed
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if source:
        s.bind((source, 0))
    s.setblocking(False)
    rc = s.connect_ex((host, port))
    if rc not in (0, errno.EINPROGRESS):
        s.close()
        failed += 1
        return
    sel.register(s, selectors.EVENT_READ)
    live.add(s)
    opened += 1


end = time.monotonic() + seconds


def stop(*_):
    global end
    end = 0


signal.signal(signal.SIGTERM, stop)
next_byte = time.monotonic() + 1
while time.monotonic() < end:
    while len(live) < count:
        open_one()
    most = max(most, len(live))
    for key, _ in sel.select(timeout=0.2):
        s = key.fileobj
        try:
            data = s.recv(4096)
        except OSError:
            data = b""
        if not data:
            sel.unregister(s)
            live.discard(s)
            s.close()
            closed += 1
    if time.monotonic() >= next_byte:
        next_byte += 1
        for s in list(live):
            try:
                s.send(b"M")
            except OSError:
                pass
print(f"held up to {most} connections at once, opened {opened}, the service closed {closed}, {failed} connects failed")

#!/usr/bin/env python3
# Many hosts that each hold connections to a TCP service and never send a byte: COUNT
# connections to HOST:PORT from every source address given (each address below a per-address
# bound), held until SIGTERM or SECONDS pass, each one the service closes opened again from its
# address. Prints what it held and what the service closed.
#   addr-flood.py HOST PORT COUNT_PER_ADDRESS SECONDS ADDRESS...
import errno
import resource
import selectors
import signal
import socket
import sys
import time

host, port, count, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
sources = sys.argv[5:]
want = count * len(sources)
resource.setrlimit(resource.RLIMIT_NOFILE, (want + 256, want + 256))
sel = selectors.DefaultSelector()
opened = closed = failed = most = 0
live = {a: set() for a in sources}


def open_one(addr):
    global opened, failed
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.bind((addr, 0))
    except OSError:
        s.close()
        failed += 1
        return
    rc = s.connect_ex((host, port))
    if rc not in (0, errno.EINPROGRESS):
        s.close()
        failed += 1
        return
    sel.register(s, selectors.EVENT_READ, addr)
    live[addr].add(s)
    opened += 1


end = time.monotonic() + seconds


def stop(*_):
    global end
    end = 0


signal.signal(signal.SIGTERM, stop)
while time.monotonic() < end:
    for a in sources:
        while len(live[a]) < count and failed < 100000:
            open_one(a)
    most = max(most, sum(len(v) for v in live.values()))
    for key, _ in sel.select(timeout=0.2):
        s = key.fileobj
        try:
            data = s.recv(4096)
        except OSError:
            data = b""
        if not data:
            sel.unregister(s)
            live[key.data].discard(s)
            s.close()
            closed += 1
print(f"held up to {most} connections at once from {len(sources)} addresses, opened {opened}, "
      f"the service closed {closed}, {failed} connects failed", flush=True)

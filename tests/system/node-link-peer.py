#!/usr/bin/env python3
# A peer on the cluster master's node link that says what it likes: it registers with
# "new_server" as PUBADDR (an isolated gateway when asked), then asks the master to exec the start
# tool for USER's DESKTOP, and prints what came back within a few seconds: each frame's mavo_cmd
# and whether it held a ticket, or that the master closed the link.
#   node-link-peer.py HOST PORT PUBADDR USER DESKTOP [gateway]
import socket
import struct
import sys
import time

host, port, pubaddr, user, desktop = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
gateway = len(sys.argv) > 6 and sys.argv[6] == "gateway"


def frame(body):
    data = body.encode()
    return b"mavocm\0\0" + struct.pack("<Q", len(data)) + data


s = socket.create_connection((host, port), timeout=10)
hello = f"mavo_cmd: new_server\nrole: VDI_Only\npubaddr: {pubaddr}\nuser_addr: {pubaddr}\nuuid: outsider\nversion: 6\n"
hello += "max_sessions: 10\niter: 1\n"
if gateway:
    hello += "is_isolated_gateway: true\n"
args = ["mavompc-start", "-w", "-P", "5", "-u", user, "-c", desktop]
exec_req = f"mavo_cmd: exec\nargs: {len(args)}\n" + "".join(f"arg{i}: {a}\n" for i, a in enumerate(args))
try:
    s.sendall(frame(hello))
    time.sleep(1)
    s.sendall(frame(exec_req))
except OSError as e:
    print(f"the master closed the link ({e.strerror})")
    sys.exit(0)
s.settimeout(1)
end = time.monotonic() + 8
got = b""
closed = False
while time.monotonic() < end:
    try:
        chunk = s.recv(65536)
    except socket.timeout:
        continue
    except OSError:
        closed = True
        break
    if not chunk:
        closed = True
        break
    got += chunk
frames = []
while len(got) >= 16:
    (length,) = struct.unpack("<Q", got[8:16])
    body = got[16:16 + length].decode(errors="replace")
    got = got[16 + length:]
    cmd = next((l.split(": ", 1)[1] for l in body.split("\n") if l.startswith("mavo_cmd: ")), "?")
    frames.append(cmd + (" (with a ticket)" if "ticket" in body else ""))
print(("frames: " + ", ".join(frames) if frames else "no answer") + ("; the master closed the link" if closed else ""))

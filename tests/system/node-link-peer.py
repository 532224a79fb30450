#!/usr/bin/env python3
# A peer on the cluster master's node link that says what it likes: it registers with
# "new_server" as PUBADDR (an isolated gateway when asked), then asks the master to exec the start
# tool for USER's DESKTOP, and prints what came back within a few seconds: each frame's mavo_cmd
# and whether it held a ticket or a password, or that the master closed the link.
#   node-link-peer.py HOST PORT PUBADDR USER DESKTOP [gateway] [uuid=UUID] [password-of=NAME] [privileged]
# uuid=UUID registers with that uuid ("outsider" otherwise); password-of=NAME then also asks for
# NAME's stored password, sets it to the peer's own and has USER's DESKTOP reverted (stopped);
# privileged connects from a source port below 1024 (root only).
import random
import socket
import struct
import sys
import time

host, port, pubaddr, user, desktop = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
opts = sys.argv[6:]
gateway = "gateway" in opts
privileged = "privileged" in opts
uuid = next((o.split("=", 1)[1] for o in opts if o.startswith("uuid=")), "outsider")
password_of = next((o.split("=", 1)[1] for o in opts if o.startswith("password-of=")), "")


def frame(body):
    data = body.encode()
    return b"mavocm\0\0" + struct.pack("<Q", len(data)) + data


def connect():
    if not privileged:
        return socket.create_connection((host, port), timeout=10)
    first = random.randrange(600, 1024)
    for i in range(424):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind(("", 600 + (first - 600 + i) % 424))
        except OSError:
            s.close()
            continue
        s.settimeout(10)
        s.connect((host, port))
        return s
    raise OSError("no privileged port free")


try:
    s = connect()
except OSError as e:
    print(f"no link to the master ({e})")
    sys.exit(0)
hello = f"mavo_cmd: new_server\nrole: VDI_Only\npubaddr: {pubaddr}\nuser_addr: {pubaddr}\nuuid: {uuid}\nversion: 6\n"
hello += "max_sessions: 10\niter: 1\n"
if gateway:
    hello += "is_isolated_gateway: true\n"
args = ["mavompc-start", "-w", "-P", "5", "-u", user, "-c", desktop]
requests = [f"mavo_cmd: exec\nargs: {len(args)}\n" + "".join(f"arg{i}: {a}\n" for i, a in enumerate(args))]
if password_of:
    requests += [
        f"mavo_cmd: get_user_password\nsvc_id: 71\nusername: {password_of}\n",
        f"mavo_cmd: set_user_password\nsvc_id: 72\nusername: {password_of}\npassword: not-{password_of}s\n",
        f"mavo_cmd: revert_desktop\nusername: {user}\ndesktop: {desktop}\n",
    ]
try:
    s.sendall(frame(hello))
    time.sleep(1)
    for r in requests:
        s.sendall(frame(r))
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
    error = next((l.split(": ", 1)[1] for l in body.split("\n") if l.startswith("mavo_error: ")), "")
    told = cmd == "get_user_password" and "\nfound: true" in body
    flags = (" (with a ticket)" if "ticket" in body else "") + (" (with a password)" if told else "")
    frames.append(cmd + flags + (f" (error {error})" if error else ""))
print(("frames: " + ", ".join(frames) if frames else "no answer") + ("; the master closed the link" if closed else ""))

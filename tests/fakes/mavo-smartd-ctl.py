# Stand-in for the product's RUD driver control script: "-c rudDriverService" prints a few
# progress lines and then "url: nbd://<address>:10809/rud-driver" (the address from
# /var/log/mavo/fake/smartd-ctl.addr, default 127.0.0.1). When /var/log/mavo/fake/smartd-ctl.mode
# holds "no-url" the address line is left out. Each call's arguments are appended to
# /var/log/mavo/fake/mavo-smartd-ctl.log.
import os
import sys

FAKE = "/var/log/mavo/fake"


def read(name, default):
    try:
        with open(os.path.join(FAKE, name)) as f:
            return f.read().strip()
    except OSError:
        return default


def main():
    try:
        with open(os.path.join(FAKE, "mavo-smartd-ctl.log"), "a") as log:
            log.write(" ".join(sys.argv[1:]) + "\n")
    except OSError:
        pass
    if sys.argv[1:] != ["-c", "rudDriverService"]:
        print("usage: mavo-smartd-ctl.py -c rudDriverService", file=sys.stderr)
        return 2
    print("starting qemu-nbd for the rud driver image")
    if read("smartd-ctl.mode", "") != "no-url":
        print("url: nbd://%s:10809/rud-driver" % read("smartd-ctl.addr", "127.0.0.1"))
    print("done")
    return 0


if __name__ == "__main__":
    sys.exit(main())

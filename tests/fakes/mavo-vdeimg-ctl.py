# Stand-in for the product's client-device image control script, run by the Python interpreter:
# "-o gold|user -a list|delete [-t name]". Each call appends its arguments, one per line and then
# an empty line, to /var/log/mavo/fake/mavo-vdeimg-ctl.argv, so a test sees where one argument
# ends; it prints a fixed text naming the object and action.
import sys

try:
    with open("/var/log/mavo/fake/mavo-vdeimg-ctl.argv", "a") as log:
        log.write("".join(a + "\n" for a in sys.argv[1:]) + "\n")
except OSError:
    pass
args = sys.argv[1:]
obj = args[args.index("-o") + 1] if "-o" in args else ""
action = args[args.index("-a") + 1] if "-a" in args else ""
if action == "list":
    print(obj + " images:\nwin\nlinux")
else:
    print(obj + " " + action + " done")

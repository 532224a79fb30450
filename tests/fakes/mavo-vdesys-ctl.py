# Stand-in for the product's client-device system control script, run by the Python interpreter:
# "-op reset -f -log <level>". Each call appends its arguments, one per line and then an empty
# line, to /var/log/mavo/fake/mavo-vdesys-ctl.argv; it resets nothing and prints a fixed text.
import sys

try:
    with open("/var/log/mavo/fake/mavo-vdesys-ctl.argv", "a") as log:
        log.write("".join(a + "\n" for a in sys.argv[1:]) + "\n")
except OSError:
    pass
print("system reset scheduled")

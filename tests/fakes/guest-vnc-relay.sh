#!/bin/sh
# The test guest's stand-in for a Linux desktop's own VNC server (the server the broker's VNC
# connections reach through the guest's port 5901): each connection is relayed to the VNC display
# of this guest's own QEMU, which the QEMU stand-in forwards to the guest as 10.0.2.6:5900
# (whatever display number the node gave that QEMU). The viewer sees the guest's screen and
# authenticates to QEMU's display.
exec nc 10.0.2.6 5900

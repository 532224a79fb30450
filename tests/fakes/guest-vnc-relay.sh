#!/bin/sh
# The test guest's stand-in for a Linux desktop's own VNC server (the server the broker's VNC
# connections reach through the guest's port 5901): each connection is relayed to QEMU's VNC
# display of this very guest, which the guest reaches as 10.0.2.2:5900 through its user-mode
# network. The viewer sees the guest's screen and authenticates to QEMU's display.
exec nc 10.0.2.2 5900

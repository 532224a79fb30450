#!/bin/sh
# Stand-in for the product's PCI control script (a shell script under the product's name). This
# machine has no device to pass through and no SR-IOV function: both reports the node service
# asks for (the device list without arguments, the SR-IOV interfaces with "-c
# report_sriov_iface") are empty JSON arrays; the other actions have nothing to do.
case "$*" in
  ""|"-c report_sriov_iface") echo "[]" ;;
esac
exit 0

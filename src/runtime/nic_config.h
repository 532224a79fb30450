// Network cards of the desktop beyond what the configuration phases call: the extra cards on
// persistent taps that are plugged in and out of the running machine, their removal, the
// checks on console-given card fields, and the computer name.
#pragma once

#include <string>

#include "configuration.h"

namespace Runtime {

int unbrige_extra_nic(_NetCardCfg& nic);
// Called once QEMU confirmed the "netdev_del" of the card (its monitor printed no error).
int remove_extra_nic(const std::string& id);
// True when the console's card fields are safe to place on a monitor line.
bool hot_nic_fields_valid(const _NetCardCfg& nic);
bool hot_nic_id_valid(const std::string& id);

void compute_computer_name();
std::string int_to_4_base36(int n);
std::string int_to_string(int n);

}  // namespace Runtime

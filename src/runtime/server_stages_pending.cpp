// Stages of the server command line whose builders are not in this tree yet: the guest
// channels, the network cards, the serial and parallel ports and USB add nothing so far.
#include "server_command_line.h"

namespace Runtime {

void set_agent_channel_args(Qemu_args&) {}
void set_gpu_stream_args(Qemu_args&) {}
void set_network_args(Qemu_args&) {}
void set_serial_parallel_args(Qemu_args&) {}
void set_usb_args(Qemu_args&) {}

}  // namespace Runtime

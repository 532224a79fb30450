// The hot-plug side: decides every present, arriving and departing device by the filter and
// queues attach and detach records for the QMP worker.
#pragma once

#include <libusb.h>

void handle_usb_device(libusb_device* device, int action);
void handle_device_list(libusb_device** list);
void print_redirected_devices();
int on_usb_attach(libusb_context* ctx, libusb_device* device, libusb_hotplug_event event, void* user_data);
int on_usb_detach(libusb_context* ctx, libusb_device* device, libusb_hotplug_event event, void* user_data);

// The whole program: arguments checked, workers started, then libusb's event loop for ever.
int usb_monitor_main(int argc, char** argv);

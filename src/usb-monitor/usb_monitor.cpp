#include "usb_monitor.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <thread>

#include "command_worker.h"
#include "msg_queue.h"
#include "qmp_worker.h"
#include "usb_filter.h"
#include "usb_log.h"

namespace {

constexpr int max_interfaces = 32;
const char* const separator = "--------------------------------------------------\n";

void handle_native(libusb_device* device, int action)
{
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(device, &desc) != 0)
        return;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0)
        return;
    uint8_t classes[max_interfaces] = {}, subclasses[max_interfaces] = {}, protocols[max_interfaces] = {};
    int count = 0;
    for (int i = 0; i < config->bNumInterfaces && count < max_interfaces; ++i) {
        const libusb_interface& itf = config->interface[i];
        if (itf.num_altsetting < 1)
            continue;
        classes[count] = itf.altsetting[0].bInterfaceClass;
        subclasses[count] = itf.altsetting[0].bInterfaceSubClass;
        protocols[count] = itf.altsetting[0].bInterfaceProtocol;
        ++count;
    }
    libusb_free_config_descriptor(config);
    if (check_usb_device(g_usb_rules, g_usb_rule_count, desc.bDeviceClass, desc.bDeviceSubClass,
                         desc.bDeviceProtocol, classes, subclasses, protocols, count, desc.idVendor, desc.idProduct,
                         0xFFFF, 0, redirect_mode_usb) != 0)
        return;
    if (!queue_usb_event(static_cast<uint32_t>(action), libusb_get_bus_number(device),
                         libusb_get_device_address(device), desc.idVendor, desc.idProduct))
        write_usb_log("malloc failed.");
}

void dump_interface(const libusb_interface& itf, const libusb_device_descriptor& desc, int action)
{
    for (int a = 0; a < itf.num_altsetting; ++a) {
        const libusb_interface_descriptor& alt = itf.altsetting[a];
        write_usb_log("Interface:\n");
        write_usb_log("bInterfaceNumber:     %u\n", alt.bInterfaceNumber);
        write_usb_log("bAlternateSetting:    %u\n", alt.bAlternateSetting);
        write_usb_log("bNumEndpoints:        %u\n", alt.bNumEndpoints);
        write_usb_log("bInterfaceClass:      %u\n", alt.bInterfaceClass);
        write_usb_log("bInterfaceSubClass:   %u\n", alt.bInterfaceSubClass);
        write_usb_log("bInterfaceProtocol:   %u\n", alt.bInterfaceProtocol);
        write_usb_log("iInterface:           %u\n", alt.iInterface);
        if (lookup_legacy_rule(desc.idVendor, desc.idProduct, alt.bInterfaceClass) == 1)
            queue_usb_event(static_cast<uint32_t>(action), 0, 0, desc.idVendor, desc.idProduct);
    }
}

void dump_configuration(const libusb_config_descriptor* c, const libusb_device_descriptor& desc, int action)
{
    write_usb_log("Configuration:\n");
    write_usb_log("wTotalLength:          %u\n", c->wTotalLength);
    write_usb_log("bNumInterfaces:        %u\n", c->bNumInterfaces);
    write_usb_log("bConfigurationValue:   %u\n", c->bConfigurationValue);
    write_usb_log("iConfiguration:        %u\n", c->iConfiguration);
    write_usb_log("bmAttributes:          %02xh\n", c->bmAttributes);
    write_usb_log("MaxPower:              %u\n", c->MaxPower);
    for (int i = 0; i < c->bNumInterfaces; ++i)
        dump_interface(c->interface[i], desc, action);
}

void handle_legacy(libusb_device* device, int action)
{
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(device, &desc) != 0) {
        std::fprintf(stderr, "failed to get device descriptor");
        return;
    }
    write_usb_log("%04x:%04x (bus %d, device %d)\n", desc.idVendor, desc.idProduct, libusb_get_bus_number(device),
                  libusb_get_device_address(device));
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) == 0) {
        const struct {
            uint8_t index;
            const char* format;
        } strings[] = {{desc.iManufacturer, "Manufacturer:%s\n"},
                       {desc.iProduct, "Product:%s\n"},
                       {desc.iSerialNumber, "Serial Number:%s\n"}};
        for (const auto& s : strings) {
            if (!s.index)
                continue;
            unsigned char text[256] = {};
            if (libusb_get_string_descriptor_ascii(handle, s.index, text, sizeof text - 1) > 0)
                write_usb_log(s.format, reinterpret_cast<char*>(text));
        }
    }
    for (uint8_t i = 0; i < desc.bNumConfigurations; ++i) {
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_config_descriptor(device, i, &config) != 0) {
            write_usb_log("Couldn't retrieve descriptors\n");
            continue;
        }
        dump_configuration(config, desc, action);
        libusb_free_config_descriptor(config);
    }
    if (handle)
        libusb_close(handle);
}

}  // namespace

void handle_usb_device(libusb_device* device, int action)
{
    if (g_filter_mode == usb_filter_native)
        handle_native(device, action);
    else
        handle_legacy(device, action);
}

void handle_device_list(libusb_device** list)
{
    for (libusb_device** d = list; *d; ++d) {
        write_usb_log("%s", separator);
        handle_usb_device(*d, 0);
    }
}

void print_redirected_devices()
{
    pthread_mutex_lock(&g_redirect_mutex);
    write_usb_log("--------------current redirect device-------------\n");
    for (const redirected_device* d = g_redirected_devices; d; d = d->next)
        write_usb_log("bus:%03d, addr:%03d, vid:0x%04x, pid:0x%04x\n", d->bus, d->address, d->vendor, d->product);
    write_usb_log("-----------------------end-------------------------\n");
    pthread_mutex_unlock(&g_redirect_mutex);
}

int on_usb_attach(libusb_context*, libusb_device* device, libusb_hotplug_event, void*)
{
    write_usb_log("%s", separator);
    write_usb_log("#attach the device:\n");
    handle_usb_device(device, 0);
    print_redirected_devices();
    return 0;
}

int on_usb_detach(libusb_context*, libusb_device* device, libusb_hotplug_event, void*)
{
    write_usb_log("%s", separator);
    write_usb_log("#detach the device:\n");
    handle_usb_device(device, 1);
    print_redirected_devices();
    return 0;
}

int usb_monitor_main(int argc, char** argv)
{
    if (argc != 4) {
        write_usb_log("run:%s filter.txt\n", argv[0]);
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (std::strncmp(argv[3], "standlone", 9) == 0 || std::strncmp(argv[3], "forbid", 6) == 0) {
        g_filter_mode = usb_filter_legacy;
    } else if (std::strncmp(argv[3], "native", 6) == 0) {
        g_filter_mode = usb_filter_native;
    } else {
        write_usb_log("invalid argv[3]");
        return 1;
    }
    load_usb_filter(argv[1], argv[2]);
    print_usb_rules();
    g_usb_event_queue = msgque_create();
    if (g_usb_event_queue == -1) {
        write_usb_log("sys_msgque_init(); msg_ppc_send init failed!\n");
        return 1;
    }
    if (pthread_mutex_init(&g_redirect_mutex, nullptr) != 0) {
        write_usb_log("g_redirect_mutex failed !\n");
        return 1;
    }
    pthread_t qmp_thread, command_thread;
    if (pthread_create(&qmp_thread, nullptr, qmp_redirect_worker, nullptr) != 0 ||
        pthread_create(&command_thread, nullptr, parent_command_worker, nullptr) != 0) {
        write_usb_log("create thread failed\n");
        return 1;
    }
    const int rc = libusb_init(nullptr);
    if (rc != 0) {
        write_usb_log("failed to initialise libusb: %s\n", libusb_error_name(rc));
        return 1;
    }
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(nullptr, &list);
    if (n < 0) {
        libusb_exit(nullptr);
        return static_cast<int>(n);
    }
    handle_device_list(list);
    libusb_free_device_list(list, 1);
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        write_usb_log("Hotplug capabilites are not supported on this platform\n");
        libusb_exit(nullptr);
        return 1;
    }
    libusb_hotplug_callback_handle handles[2];
    const struct {
        libusb_hotplug_event event;
        libusb_hotplug_callback_fn fn;
    } callbacks[] = {{LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, on_usb_attach},
                     {LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, on_usb_detach}};
    for (int i = 0; i < 2; ++i)
        if (libusb_hotplug_register_callback(nullptr, callbacks[i].event, static_cast<libusb_hotplug_flag>(0),
                                             LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                             LIBUSB_HOTPLUG_MATCH_ANY, callbacks[i].fn, nullptr,
                                             &handles[i]) != LIBUSB_SUCCESS) {
            write_usb_log("Error registering callback %d\n", i);
            libusb_exit(nullptr);
            return 1;
        }
    for (;;) {
        const int r = libusb_handle_events(nullptr);
        if (r < 0)
            write_usb_log("libusb_handle_events() failed: %s\n", libusb_error_name(r));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

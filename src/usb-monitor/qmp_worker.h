// The QMP worker: turns attach and detach records of the internal queue into device_add and
// device_del of usb-host devices, and keeps the list of devices it has redirected.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>

struct usb_event_msg {
    uint32_t action;  // 0 attach, 1 detach
    uint16_t bus;
    uint16_t address;
    uint16_t vendor;
    uint16_t product;
};

struct redirected_device {
    uint16_t bus;
    uint16_t address;
    uint16_t vendor;
    uint16_t product;
    redirected_device* next;
};

// Newest first; written only by the QMP worker, every change under g_redirect_mutex.
extern redirected_device* g_redirected_devices;
extern pthread_mutex_t g_redirect_mutex;
// The internal queue every usb_event_msg goes to.
extern int g_usb_event_queue;

// Where QEMU serves QMP for the monitor; tests move the port, and the pause before connecting.
struct qmp_endpoint {
    std::string address = "127.0.0.1";
    int port = 48906;
    unsigned start_delay_ms = 3000;
    unsigned retry_delay_ms = 10000;
};
extern qmp_endpoint g_qmp_endpoint;

int connect_qmp_server(const char* address, int port);
void* qmp_redirect_worker(void*);

// Queues one record; false when it could not be allocated or queued.
bool queue_usb_event(uint32_t action, uint16_t bus, uint16_t address, uint16_t vendor, uint16_t product);

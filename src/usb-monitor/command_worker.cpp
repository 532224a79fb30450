#include "command_worker.h"

#include <libusb.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <chrono>
#include <thread>

#include "qmp_worker.h"
#include "usb_log.h"
#include "usb_monitor.h"

namespace {

int open_command_queue()
{
    const key_t key = ftok("/tmp", runtime_command_project);
    if (key == -1) {
        write_usb_log("ftok error\n");
        return -1;
    }
    // The runtime and its monitor run as one account: nobody else feeds or drains the queue.
    const int queue = msgget(key, IPC_CREAT | 0600);
    if (queue == -1)
        write_usb_log("msgget error\n");
    return queue;
}

void handle_command(int queue)
{
    runtime_command_msg m = {};
    if (msgrcv(queue, &m, runtime_command_size, runtime_command_type, IPC_NOWAIT) < 0)
        return;
    const int command = static_cast<signed char>(m.text[0]);
    write_usb_log("recv parent msgrcv:%d\n", command);
    if (command == 0) {
        write_usb_log("releasing all usb device\n");
        release_all_devices();
    } else if (command == 1) {
        write_usb_log("system is starting, insert the usb\n");
        insert_present_devices();
    }
}

}  // namespace

bool poll_runtime_command()
{
    const int queue = open_command_queue();
    if (queue == -1)
        return false;
    handle_command(queue);
    return true;
}

void* parent_command_worker(void*)
{
    const int queue = open_command_queue();
    if (queue == -1)
        return nullptr;
    for (;;) {
        handle_command(queue);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void release_all_devices()
{
    pthread_mutex_lock(&g_redirect_mutex);
    for (const redirected_device* d = g_redirected_devices; d; d = d->next)
        if (!queue_usb_event(1, d->bus, d->address, d->vendor, d->product))
            break;
    pthread_mutex_unlock(&g_redirect_mutex);
}

void insert_present_devices()
{
    libusb_device** list = nullptr;
    if (libusb_get_device_list(nullptr, &list) < 0)
        return;
    handle_device_list(list);
    libusb_free_device_list(list, 1);
}

#include "qmp_worker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "msg_queue.h"
#include "usb_log.h"

redirected_device* g_redirected_devices = nullptr;
pthread_mutex_t g_redirect_mutex;
int g_usb_event_queue = -1;
qmp_endpoint g_qmp_endpoint;

namespace {

constexpr int attempts = 6;
// QEMU answers within a few milliseconds; events may arrive before the answer.
constexpr auto answer_timeout = std::chrono::seconds(10);

enum class qmp_answer { returned, error, none };

void sleep_ms(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Reads until an answer object ("return" or "error") has arrived; the greeting and events on the
// way are logged and skipped. Objects arrive one a line.
qmp_answer read_answer(int fd)
{
    std::string pending;
    const auto deadline = std::chrono::steady_clock::now() + answer_timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            write_usb_log("no answer from qmp\n");
            return qmp_answer::none;
        }
        pollfd p = {fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        char reply[1024] = {};
        const ssize_t n = ::read(fd, reply, sizeof reply - 1);
        if (n <= 0) {
            write_usb_log("qmp connection closed\n");
            return qmp_answer::none;
        }
        write_usb_log("reply->%s\n", reply);
        pending.append(reply, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string object = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (object.find("\"event\"") != std::string::npos || object.find("\"QMP\"") != std::string::npos)
                continue;
            if (object.find("\"return\"") != std::string::npos)
                return qmp_answer::returned;
            if (object.find("\"error\"") != std::string::npos)
                return qmp_answer::error;
        }
    }
}

bool send_all(int fd, const char* text)
{
    const std::size_t len = std::strlen(text);
    const ssize_t n = ::send(fd, text, len, MSG_NOSIGNAL);
    if (n < 0 || static_cast<std::size_t>(n) != len) {
        write_usb_log("process error:%d,%s\n", errno, std::strerror(errno));
        return false;
    }
    return true;
}

redirected_device* find_redirected(uint16_t bus, uint16_t address)
{
    for (redirected_device* d = g_redirected_devices; d; d = d->next)
        if (d->bus == bus && d->address == address)
            return d;
    return nullptr;
}

void unlink_redirected(redirected_device* device)
{
    pthread_mutex_lock(&g_redirect_mutex);
    for (redirected_device** link = &g_redirected_devices; *link; link = &(*link)->next)
        if (*link == device) {
            *link = device->next;
            break;
        }
    pthread_mutex_unlock(&g_redirect_mutex);
    std::free(device);
}

void handle_event(int fd, const usb_event_msg& m)
{
    redirected_device* known = find_redirected(m.bus, m.address);
    if (m.action != 0 && !known)
        return;
    if (m.action == 0 && known)
        return;
    if (m.action != 0)
        unlink_redirected(known);
    write_usb_log("--------------------------------------------------\n");
    char command[1024] = {};
    if (m.action != 0)
        snprintf(command, sizeof command, "{ \"execute\": \"device_del\", \"arguments\": { \"id\": \"usb_%03d_%03d\" } }",
                 m.bus, m.address);
    else
        snprintf(command, sizeof command,
                 "{ \"execute\": \"device_add\", \"arguments\": {\"driver\":\"usb-host\", \"id\": \"usb_%03d_%03d\" , "
                 "\"hostbus\" : \"%d\", \"hostaddr\":\"%d\"} }",
                 m.bus, m.address, m.bus, m.address);
    write_usb_log("request->bus:%03d, addr=%03d, vid:0x%04x, pid:0x%04x\n", m.bus, m.address, m.vendor, m.product);
    if (!send_all(fd, command))
        return;
    const qmp_answer answer = read_answer(fd);
    if (m.action != 0)
        return;
    // Only a device QEMU accepted is ours to remove later; a refused one is tried again on its
    // next arrival.
    if (answer != qmp_answer::returned) {
        write_usb_log("device_add of usb_%03d_%03d not accepted\n", m.bus, m.address);
        return;
    }
    auto* entry = static_cast<redirected_device*>(std::calloc(1, sizeof(redirected_device)));
    if (!entry)
        return;
    *entry = {m.bus, m.address, m.vendor, m.product, nullptr};
    pthread_mutex_lock(&g_redirect_mutex);
    entry->next = g_redirected_devices;
    g_redirected_devices = entry;
    pthread_mutex_unlock(&g_redirect_mutex);
}

}  // namespace

bool queue_usb_event(uint32_t action, uint16_t bus, uint16_t address, uint16_t vendor, uint16_t product)
{
    auto* m = static_cast<usb_event_msg*>(mem_malloc(sizeof(usb_event_msg)));
    if (!m)
        return false;
    *m = {action, bus, address, vendor, product};
    if (msgque_send(g_usb_event_queue, m, sizeof(usb_event_msg)) != 0) {
        mem_free(m);
        return false;
    }
    return true;
}

int connect_qmp_server(const char* address, int port)
{
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            write_usb_log("Can't open socket");
            std::exit(1);
        }
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &to.sin_addr);
        const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (rc == 0) {
            write_usb_log("Connect status successful:%d \n", rc);
            return fd;
        }
        write_usb_log("Connect status:%d errno:%d \n", rc, errno);
        ::close(fd);
        if (attempt < attempts)
            sleep_ms(g_qmp_endpoint.retry_delay_ms);
    }
    write_usb_log("connect server failed:%s:%d\n", address, port);
    std::exit(1);
}

void* qmp_redirect_worker(void*)
{
    pthread_mutex_lock(&g_redirect_mutex);
    while (g_redirected_devices) {
        redirected_device* next = g_redirected_devices->next;
        std::free(g_redirected_devices);
        g_redirected_devices = next;
    }
    pthread_mutex_unlock(&g_redirect_mutex);
    sleep_ms(g_qmp_endpoint.start_delay_ms);
    const int fd = connect_qmp_server(g_qmp_endpoint.address.c_str(), g_qmp_endpoint.port);
    write_usb_log("request->capabilities\n");
    if (send_all(fd, "{ \"execute\": \"qmp_capabilities\" }"))
        read_answer(fd);
    for (;;) {
        void* msg = nullptr;
        int16_t length = 0;
        if (msgque_recv(g_usb_event_queue, &msg, &length) != 0) {
            sleep_ms(1);
            continue;
        }
        handle_event(fd, *static_cast<usb_event_msg*>(msg));
        mem_free(msg);
        sleep_ms(1);
    }
}

// Stand-in for the device manager's event broadcast:
//   fake-udev-event ACTION DEVPATH BUSNUM DEVNUM SEQNUM
// sends one device-manager monitor message (a "libudev" header with the subsystem and device-type
// hashes, then KEY=value properties each ending in a zero byte) for a USB device to the netlink
// udev group of the caller's network namespace, as the device manager does after it has handled
// a kernel event.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t monitor_magic = 0xfeedcafe;
constexpr uint32_t udev_group = 2;

struct monitor_header {
    char prefix[8];
    uint32_t magic;
    uint32_t header_size;
    uint32_t properties_off;
    uint32_t properties_len;
    uint32_t filter_subsystem_hash;
    uint32_t filter_devtype_hash;
    uint32_t filter_tag_bloom_hi;
    uint32_t filter_tag_bloom_lo;
};

// MurmurHash2 with seed 0: what receivers' socket filters compare the hashes against.
uint32_t murmur2(const std::string& text)
{
    const uint32_t m = 0x5bd1e995;
    int len = static_cast<int>(text.size());
    uint32_t h = static_cast<uint32_t>(len);
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    while (len >= 4) {
        uint32_t k;
        std::memcpy(&k, data, 4);
        k *= m;
        k ^= k >> 24;
        k *= m;
        h *= m;
        h ^= k;
        data += 4;
        len -= 4;
    }
    switch (len) {
    case 3:
        h ^= static_cast<uint32_t>(data[2]) << 16;
        [[fallthrough]];
    case 2:
        h ^= static_cast<uint32_t>(data[1]) << 8;
        [[fallthrough]];
    case 1:
        h ^= data[0];
        h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: fake-udev-event ACTION DEVPATH BUSNUM DEVNUM SEQNUM\n");
        return 2;
    }
    const int bus = std::atoi(argv[3]), dev = std::atoi(argv[4]);
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "bus/usb/%03d/%03d", bus, dev);
    std::string props;
    auto prop = [&](const std::string& key, const std::string& value) {
        props += key + "=" + value;
        props += '\0';
    };
    char busnum[8], devnum[8];
    std::snprintf(busnum, sizeof busnum, "%03d", bus);
    std::snprintf(devnum, sizeof devnum, "%03d", dev);
    prop("ACTION", argv[1]);
    prop("DEVPATH", argv[2]);
    prop("SUBSYSTEM", "usb");
    prop("DEVTYPE", "usb_device");
    prop("DEVNAME", std::string("/dev/") + numbers);
    prop("BUSNUM", busnum);
    prop("DEVNUM", devnum);
    prop("SEQNUM", argv[5]);

    monitor_header h = {};
    std::memcpy(h.prefix, "libudev", 8);
    h.magic = htonl(monitor_magic);
    h.header_size = sizeof h;
    h.properties_off = sizeof h;
    h.properties_len = static_cast<uint32_t>(props.size());
    h.filter_subsystem_hash = htonl(murmur2("usb"));
    h.filter_devtype_hash = htonl(murmur2("usb_device"));

    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) {
        std::perror("fake-udev-event: socket");
        return 1;
    }
    sockaddr_nl self = {};
    self.nl_family = AF_NETLINK;
    if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) < 0) {
        std::perror("fake-udev-event: bind");
        return 1;
    }
    sockaddr_nl to = {};
    to.nl_family = AF_NETLINK;
    to.nl_groups = udev_group;
    iovec iov[2] = {{&h, sizeof h}, {props.data(), props.size()}};
    msghdr msg = {};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    if (sendmsg(fd, &msg, 0) < 0) {
        std::perror("fake-udev-event: sendmsg");
        return 1;
    }
    close(fd);
    return 0;
}

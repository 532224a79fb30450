// The node's USB inventory: the devices of the sysfs tree, named from the USB id database,
// compared with the inventory last reported, and written as the JSON report that the node
// sends to its cluster master.
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mavo/usb.h"

// "0x" and the value in lower-case hex, padded on the left to `width` with `fill` when `pad`.
std::string dec2hex(unsigned value, int width, bool pad, char fill);

// Vendor and class names of a USB id database file, in two hash tables of 16 buckets.
class Usb_names {
public:
    Usb_names() = default;
    ~Usb_names() { clear(); }
    Usb_names(const Usb_names&) = delete;
    Usb_names& operator=(const Usb_names&) = delete;
    // 0, or the error number when the file cannot be opened.
    int load(const std::string& path);
    void clear();
    // The name, or an empty text when the id is unknown.
    std::string vendor(uint16_t vid) const;
    std::string class_name(uint8_t cls) const;
    static unsigned hashnum(unsigned key);

private:
    struct Entry {
        Entry* next;
        unsigned key;
        std::string name;
    };
    template <size_t N>
    static void add(Entry** table, std::bitset<N>& present, unsigned key, const std::string& name);
    static const Entry* find(Entry* const* table, unsigned key);
    Entry* m_vendors[16] = {};
    Entry* m_classes[16] = {};
    // Which keys the tables hold: the first definition of a key wins without a walk of its
    // bucket for every line of the file.
    std::bitset<65536> m_vendor_keys;
    std::bitset<256> m_class_keys;
};

class UsbDevManager {
public:
    explicit UsbDevManager(const std::string& ids_path = "/usr/share/hwdata/usb.ids",
                           const std::string& devices_dir = "/sys/bus/usb/devices");
    ~UsbDevManager();
    UsbDevManager(const UsbDevManager&) = delete;
    UsbDevManager& operator=(const UsbDevManager&) = delete;

    // Rescans the devices and appends the report (every device when `full`, else the changes
    // since the last call) with its newline to `out`; nothing when there is nothing to report.
    void get_report_info(std::string& out, bool full);
    // Records where the cluster master has redirected a device; it is carried by the next report.
    void update_usb_redirect_status(const std::string& host_uuid, const std::string& vid, const std::string& pid,
                                    bool redirected, int port, const std::string& vm_uuid);

    // One device or interface entry of the sysfs tree as the scan read it.
    struct Scan_interface {
        std::string device;  // the device's entry name
        int config = 0, number = 0;
        uint8_t alt = 0, cls = 0, if_number = 0, subclass = 0;
    };
    struct Scan_device {
        std::string entry;
        uint8_t busnum = 0, devnum = 0, cls = 0, protocol = 0;
        uint16_t vid = 0, pid = 0;
        std::string manufacturer, product, speed, driver;
        std::vector<Scan_interface> interfaces;
    };
    // 0 when the devices directory could be opened, else 1.
    int lsusb_t();
    // A fresh inventory keyed like the report.
    void get_usb_device(std::map<std::string, usb_device*>& devices);
    std::string get_usb_device_class_description(uint8_t cls) const { return m_names.class_name(cls); }

private:
    std::string read_text(const std::string& entry, const char* attr) const;
    unsigned read_number(const std::string& entry, const char* attr, int base) const;

    std::string m_dir;
    Usb_names m_names;
    std::vector<Scan_device> m_scan;
    int m_device_count = 0;
    std::map<std::string, usb_device*> map_device_new;
    std::map<std::string, usb_device*> map_device_old;
    std::mutex m_mutex;
};

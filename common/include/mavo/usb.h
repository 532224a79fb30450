// USB device records for redirection: a device with its interfaces, and the filter rules that
// say which device of which host may go to which desktop. Filling and judging them belongs to
// the node service and the cluster master; this unit gives copying, comparison and clean-up.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

// One interface descriptor of a device, as the device reports it.
struct usb_interface {
    uint8_t interfaceNum = 0;
    uint8_t alternateSetting = 0;
    uint8_t interfaceClass = 0;
    uint8_t interfaceSubClass = 0;

    // Equal number, class and subclass; the alternate setting does not count.
    bool compare(const usb_interface* other) const;

    // Deletes every record of the list and empties it.
    static void clear_usb_interface(std::list<usb_interface*>& list);
};

struct usb_device {
    uint8_t busnum = 0;
    uint8_t devnum = 0;
    uint8_t class_ = 0;  // the device class ("class" is a keyword; the logs call it class)
    uint8_t subclass = 0;
    uint16_t vid = 0;
    uint16_t pid = 0;
    uint16_t redirect_port = 0;
    std::string name;
    std::string manufacturer;
    std::string type;
    std::string driver;
    std::string protocol;
    std::string speed;
    std::string operation_type = "add";
    std::string local_server_uuid;  // the host that has the device
    std::string local_server;       // that host's address
    std::string vm_host_server;     // the host that runs the desktop; never copied
    std::string vm_uuid;            // the desktop the device is redirected to
    bool on = true;                 // device present
    bool redirected = false;
    std::list<usb_interface*> interface_list;  // owned

    usb_device() = default;
    // Copies every field but vm_host_server (a copy starts with it empty, an assignment keeps
    // the target's); the interfaces are copied one new record each, null entries skipped.
    usb_device(const usb_device& other);
    usb_device& operator=(const usb_device& other);
    ~usb_device();

    // True when every compared field and the interfaces (in any order) are equal; the first
    // difference is logged at DBG. vm_host_server is not compared.
    bool compare(const usb_device* other) const;

    // Deletes every device of the map (with its interfaces) and empties the map.
    static void clear_usb_device(std::map<std::string, usb_device*>& devices);
    // Empties `to`, then puts a deep copy of each device of `from` under the same key; null
    // entries are skipped. Copying a map onto itself leaves it as it is.
    static void copy_usb_device(std::map<std::string, usb_device*>& to, std::map<std::string, usb_device*>& from);

private:
    void copy_fields(const usb_device& other);
};

// Which device (vid, pid as four hex digits) of which host may be redirected to which desktop.
struct usb_filter_rule {
    std::string operation;  // "update", "remove", or empty for an addition
    std::string vid;
    std::string pid;
    std::string usb_host_uuid;
    std::string vm_uuid;
    std::string usbVersion;

    // Equal host, vid, pid and desktop; operation and usbVersion do not count.
    bool compare(const usb_filter_rule* other) const;
};

#include "usb_dev_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <json/json.h>

#include "mavo/debug.h"
#include "mavo/pubaddr.h"

static thread_local MAVO::Log_func flog("", "");

namespace {

// Longest entry or driver name the scan keeps.
constexpr size_t max_name = 254;
// Room of the buffers that device texts are read into.
constexpr size_t text_room = 64;

bool starts(const char* line, const char* prefix) { return strncmp(line, prefix, strlen(prefix)) == 0; }

// Prefix followed by white space.
bool starts_ws(const char* line, const char* prefix)
{
    size_t n = strlen(prefix);
    return strncmp(line, prefix, n) == 0 && isspace(static_cast<unsigned char>(line[n]));
}

// The hex number at `p` and the name after the blanks that follow it.
bool split_id_line(const char* p, unsigned& id, std::string& name)
{
    char* end = nullptr;
    unsigned long value = strtoul(p, &end, 16);
    if (end == p)
        return false;
    while (*end == ' ' || *end == '\t')
        ++end;
    id = unsigned(value);
    name = end;
    return !name.empty();
}

}  // namespace

std::string dec2hex(unsigned value, int width, bool pad, char fill)
{
    char digits[16];
    snprintf(digits, sizeof(digits), "%x", value);
    std::string text = digits;
    if (pad && int(text.size()) < width)
        text.insert(0, size_t(width) - text.size(), fill);
    return "0x" + text;
}

// ---- USB id database

unsigned Usb_names::hashnum(unsigned key)
{
    for (int bit = 31; bit >= 4; --bit)
        if (key & (1u << bit))
            key ^= 1u << (bit - 3);
    return key & 0xf;
}

template <size_t N>
void Usb_names::add(Entry** table, std::bitset<N>& present, unsigned key, const std::string& name)
{
    if (present.test(key))
        return;
    present.set(key);
    unsigned h = hashnum(key);
    table[h] = new Entry{table[h], key, name};
}

const Usb_names::Entry* Usb_names::find(Entry* const* table, unsigned key)
{
    for (const Entry* e = table[hashnum(key)]; e; e = e->next)
        if (e->key == key)
            return e;
    return nullptr;
}

void Usb_names::clear()
{
    for (Entry** table : {m_vendors, m_classes}) {
        for (int i = 0; i < 16; ++i) {
            while (Entry* e = table[i]) {
                table[i] = e->next;
                delete e;
            }
        }
    }
    m_vendor_keys.reset();
    m_class_keys.reset();
}

int Usb_names::load(const std::string& path)
{
    FILE* in = fopen(path.c_str(), "re");
    if (!in)
        return errno;
    char buf[512];
    while (fgets(buf, sizeof(buf), in)) {
        // Most lines are products (a leading tab): they go before any other work.
        if (buf[0] == '\t' || buf[0] == '#')
            continue;
        buf[strcspn(buf, "\r\n")] = '\0';
        if (buf[0] == '\0')
            continue;
        // Interface classes, terminals, languages and HID items: not looked up, and some of
        // them ("AT", "BIAS") would pass for vendor lines.
        if (starts(buf, "PHYSDES ") || starts(buf, "PHY ") || starts(buf, "BIAS ") ||
            starts(buf, "L ") || starts_ws(buf, "AT") || starts_ws(buf, "VT") || starts_ws(buf, "HCC") ||
            starts(buf, "HID ") || starts(buf, "HUT ") || starts(buf, "R "))
            continue;
        unsigned id;
        std::string name;
        if (starts(buf, "C ")) {
            if (split_id_line(buf + 2, id, name))
                add(m_classes, m_class_keys, id & 0xff, name);
        } else if (isxdigit(static_cast<unsigned char>(buf[0]))) {
            if (split_id_line(buf, id, name))
                add(m_vendors, m_vendor_keys, id & 0xffff, name);
        }
    }
    fclose(in);
    return 0;
}

std::string Usb_names::vendor(uint16_t vid) const
{
    const Entry* e = find(m_vendors, vid);
    return e ? e->name : "";
}

std::string Usb_names::class_name(uint8_t cls) const
{
    const Entry* e = find(m_classes, cls);
    return e ? e->name : "";
}

// ---- Scan of the sysfs tree

UsbDevManager::UsbDevManager(const std::string& ids_path, const std::string& devices_dir) : m_dir(devices_dir)
{
    m_names.load(ids_path);
}

UsbDevManager::~UsbDevManager()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    usb_device::clear_usb_device(map_device_new);
    usb_device::clear_usb_device(map_device_old);
}

std::string UsbDevManager::read_text(const std::string& entry, const char* attr) const
{
    std::string path = m_dir + "/" + entry + "/" + attr;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    char buf[text_room];
    ssize_t n = read(fd, buf, sizeof(buf));
    close(fd);
    if (n <= 0 || size_t(n) >= sizeof(buf))
        return "";
    std::string text(buf, size_t(n));
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

unsigned UsbDevManager::read_number(const std::string& entry, const char* attr, int base) const
{
    std::string path = m_dir + "/" + entry + "/" + attr;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "%s: %s\n", path.c_str(), strerror(errno));
        return 0;
    }
    char buf[12];
    ssize_t n = read(fd, buf, 11);
    int err = errno;
    close(fd);
    if (n < 0) {
        fprintf(stderr, "%s: %s\n", path.c_str(), strerror(err));
        return 0;
    }
    buf[n] = '\0';
    return unsigned(strtoul(buf, nullptr, base));
}

int UsbDevManager::lsusb_t()
{
    m_device_count = 0;
    m_scan.clear();
    DIR* dir = opendir(m_dir.c_str());
    if (!dir)
        return 1;
    std::vector<Scan_interface> interfaces;
    while (dirent* de = readdir(dir)) {
        std::string name = de->d_name;
        if (name == "." || name == "..")
            continue;
        if (name.compare(0, 3, "usb") == 0 && name.size() > 3 && isdigit(static_cast<unsigned char>(name[3])))
            continue;
        if (!isdigit(static_cast<unsigned char>(name[0])))
            continue;
        if (name.size() > max_name) {
            std::string cut = name.substr(0, max_name);
            MAVO::log.printf(PELOR_LOG_WARN, "warning: '%s' truncated to '%s'", name.c_str(), cut.c_str());
            name = cut;
        }
        size_t colon = name.find(':');
        if (colon != std::string::npos) {
            Scan_interface i;
            i.device = name.substr(0, colon);
            if (sscanf(name.c_str() + colon + 1, "%d.%d", &i.config, &i.number) != 2)
                continue;
            i.alt = uint8_t(read_number(name, "bAlternateSetting", 10));
            i.cls = uint8_t(read_number(name, "bInterfaceClass", 16));
            i.if_number = uint8_t(read_number(name, "bInterfaceNumber", 16));
            i.subclass = uint8_t(read_number(name, "bInterfaceSubClass", 16));
            interfaces.push_back(i);
            continue;
        }
        Scan_device d;
        d.entry = name;
        d.busnum = uint8_t(atoi(name.c_str()));
        d.cls = uint8_t(read_number(name, "bDeviceClass", 16));
        d.protocol = uint8_t(read_number(name, "bDeviceProtocol", 16));
        d.devnum = uint8_t(read_number(name, "devnum", 10));
        d.pid = uint16_t(read_number(name, "idProduct", 16));
        d.vid = uint16_t(read_number(name, "idVendor", 16));
        d.manufacturer = read_text(name, "manufacturer");
        d.product = read_text(name, "product");
        d.speed = read_text(name, "speed");
        char target[max_name + 1];
        ssize_t n = readlink((m_dir + "/" + name + "/driver").c_str(), target, max_name);
        if (n > 0) {
            std::string link(target, size_t(n));
            d.driver = link.substr(link.rfind('/') + 1);
        }
        m_scan.push_back(d);
        ++m_device_count;
    }
    closedir(dir);
    std::sort(interfaces.begin(), interfaces.end(), [](const Scan_interface& a, const Scan_interface& b) {
        return a.config != b.config ? a.config < b.config : a.number < b.number;
    });
    for (auto& i : interfaces)
        for (auto& d : m_scan)
            if (d.entry == i.device) {
                d.interfaces.push_back(i);
                break;
            }
    return 0;
}

void UsbDevManager::get_usb_device(std::map<std::string, usb_device*>& devices)
{
    // 1.
    std::string address;
    if (MAVO::Config::management_ipaddr(0, address) < 0) {
        flog.ss << "failed to get host ip";
        flog.log(PELOR_LOG_NOTE);
        return;
    }
    // 2.
    lsusb_t();
    if (m_device_count == 0)
        return;
    std::string host = MAVO::host_uuid(0);
    // 3.
    for (const Scan_device& d : m_scan) {
        if (d.cls == 9)
            continue;
        if (d.vid == 0 || d.pid == 0)
            continue;
        auto* dev = new usb_device;
        dev->busnum = d.busnum;
        dev->devnum = d.devnum;
        dev->vid = d.vid;
        dev->pid = d.pid;
        dev->class_ = d.cls;
        dev->protocol = std::to_string(d.protocol);
        dev->speed = d.speed;
        dev->driver = d.driver;
        dev->manufacturer = d.manufacturer;
        if (d.manufacturer.empty() && d.product.empty())
            dev->name = m_names.vendor(d.vid);
        else
            dev->name = d.manufacturer + " " + d.product;
        for (const Scan_interface& i : d.interfaces)
            dev->interface_list.push_back(new usb_interface{i.if_number, i.alt, i.cls, i.subclass});
        if (d.interfaces.size() > 1) {
            dev->type = "Compound equipment";
        } else {
            uint8_t code = d.interfaces.size() == 1 && d.cls == 0 ? d.interfaces.front().cls : d.cls;
            dev->type = m_names.class_name(code);
            if (dev->type.empty())
                dev->type = "unknow";
        }
        char suffix[16];
        snprintf(suffix, sizeof(suffix), "_%04x_%04x", d.vid, d.pid);
        std::string key = host + suffix;
        if (devices.count(key)) {
            MAVO::log.printf(PELOR_LOG_DBG, "%s has already in map_device", key.c_str());
            delete dev;
            continue;
        }
        dev->local_server_uuid = host;
        dev->local_server = address;
        MAVO::log.printf(PELOR_LOG_DBG, "add key %s to map_device", key.c_str());
        devices[key] = dev;
    }
}

// ---- Report

namespace {

Json::Value device_json(const usb_device& d)
{
    Json::Value o(Json::objectValue);
    o["busnum"] = d.busnum;
    o["devnum"] = d.devnum;
    o["name"] = d.name;
    o["manufacturer"] = d.manufacturer;
    o["vid"] = dec2hex(d.vid, 4, true, '0');
    o["pid"] = dec2hex(d.pid, 4, true, '0');
    o["class"] = dec2hex(d.class_, 0, false, '0');
    o["subclass"] = "0x0";
    o["driver"] = d.driver;
    o["protocol"] = d.protocol;
    o["rate"] = d.speed;
    o["type"] = d.type;
    o["plugin_status"] = d.on ? 1 : 0;
    o["redirect_status"] = d.redirected ? 1 : 0;
    o["port"] = d.redirect_port;
    o["host_ip"] = d.local_server;
    o["vm_host_server_ip"] = "";
    o["vm_uuid"] = d.vm_uuid;
    o["usb_host_uuid"] = d.local_server_uuid;
    o["operation_type"] = d.operation_type;
    return o;
}

}  // namespace

void UsbDevManager::get_report_info(std::string& out, bool full)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // 1.
    if (MAVO::log.level_dbg()) {
        flog.ss << "map_device_old's size is " << map_device_old.size() << ", map_device_new's size is "
                << map_device_new.size();
        flog.log(PELOR_LOG_DBG);
    }
    // 2.
    usb_device::clear_usb_device(map_device_new);
    get_usb_device(map_device_new);
    // 3.
    std::map<std::string, usb_device> report;
    if (full) {
        for (auto& [key, dev] : map_device_new)
            report.emplace(key, *dev);
    } else {
        MAVO::log.printf(PELOR_LOG_NOTE, "map_device_old's size is %d, map_device_new's size is %d",
                         int(map_device_old.size()), int(map_device_new.size()));
        for (auto& [key, dev] : map_device_new) {
            auto old = map_device_old.find(key);
            if (old == map_device_old.end()) {
                flog.ss << "add usb_device info";
                flog.log(PELOR_LOG_INFO);
                usb_device copy(*dev);
                copy.on = true;
                copy.operation_type = "add";
                report.emplace(key, copy);
            } else if (!dev->compare(old->second)) {
                flog.ss << "update usb_device info";
                flog.log(PELOR_LOG_INFO);
                usb_device copy(*dev);
                copy.on = true;
                copy.operation_type = "update";
                copy.redirected = old->second->redirected;
                copy.redirect_port = old->second->redirect_port;
                copy.vm_uuid = old->second->vm_uuid;
                report.emplace(key, copy);
            }
        }
        for (auto& [key, dev] : map_device_old) {
            if (map_device_new.count(key))
                continue;
            flog.ss << "remove usb_device info ";
            flog.log(PELOR_LOG_INFO);
            usb_device copy(*dev);
            copy.on = false;
            copy.operation_type = "remove";
            report.emplace(key, copy);
        }
    }
    // 4.
    if (!report.empty()) {
        Json::Value root(Json::objectValue);
        Json::Value& list = root["usb"] = Json::Value(Json::arrayValue);
        for (auto& [key, dev] : report)
            list.append(device_json(dev));
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        out += Json::writeString(builder, root) + "\n";
    }
    // 5.
    usb_device::copy_usb_device(map_device_old, map_device_new);
}

void UsbDevManager::update_usb_redirect_status(const std::string& host_uuid, const std::string& vid,
                                               const std::string& pid, bool redirected, int port,
                                               const std::string& vm_uuid)
{
    std::string key = host_uuid + "_" + vid + "_" + pid;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto at = map_device_old.find(key);
    if (at == map_device_old.end())
        return;
    if (!at->second) {
        MAVO::log.printf(PELOR_LOG_ERR, "%s: device is null", "update_usb_redirect_status");
        return;
    }
    at->second->redirected = redirected;
    at->second->redirect_port = uint16_t(port);
    if (redirected)
        at->second->vm_uuid = vm_uuid;
}

#include "disk_config.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <json/json.h>

#include "configuration.h"
#include "kvm_args.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/org.h"
#include "mavo/vuser.h"

static MAVO::Log_func flog("", "");

namespace Runtime {

namespace {

// A key's value through the JSON value's text conversion; a missing key is empty text. Arrays
// and objects cannot be converted and make the reading fail.
std::string text_of(const Json::Value& object, const char* key)
{
    const Json::Value& v = object[key];
    if (v.isNull())
        return "";
    if (v.isArray() || v.isObject())
        throw std::runtime_error("not a scalar");
    return v.asString();
}

// MiB/s as bytes per second; 64-bit, so limits of 2048 MiB/s and more stay positive.
uint64_t mib_per_second(const std::string& text)
{
    const long long mib = atoll(text.c_str());
    return mib > 0 ? uint64_t(mib) * 1048576u : 0;
}

}  // namespace

void load_disk_info()
{
    const std::string path = cfg.disks_path.str();
    if (path.empty() || access(path.c_str(), F_OK) != 0) {
        MAVO::log.printf(PELOR_LOG_INFO, "disks_json_path %s not exsits", path.c_str());
        return;
    }
    std::ifstream in(path);
    if (!in) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to open :%s", path.c_str());
        return;
    }
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    Json::Value root;
    std::string errors;
    bool parsed = false;
    try {
        parsed = Json::parseFromStream(builder, in, &root, &errors);
    } catch (const std::exception&) {
        parsed = false;
    }
    if (!parsed)
        return;
    try {
        if (!root.isArray())
            throw std::runtime_error("not an array");
        std::string list;
        for (const Json::Value& element : root) {
            if (!element.isObject())
                throw std::runtime_error("not an object");
            _DiskCfg disk;
            disk.id = text_of(element, "id");
            disk.cachemode = text_of(element, "cachemode");
            disk.bus = text_of(element, "bus");
            disk.writebps = mib_per_second(text_of(element, "writebps"));
            disk.readbps = mib_per_second(text_of(element, "readbps"));
            disk.writeiops = static_cast<uint32_t>(strtoul(text_of(element, "writeiops").c_str(), nullptr, 10));
            disk.readiops = static_cast<uint32_t>(strtoul(text_of(element, "readiops").c_str(), nullptr, 10));
            disk.size = atoi(text_of(element, "size").c_str());
            disk.cleardisk = text_of(element, "cleardisk") == "yes";
            if (disk.bus == "virtio")
                disk.virtio_busid = cfg.next_disk_index++;
            MAVO::log.printf(PELOR_LOG_INFO,
                             "DISK%s info: %s|%d|%d|%s|read_bps:%llu|write_bps:%llu|read_iops:%u|write_iops:%u",
                             disk.id.c_str(), disk.cachemode.c_str(), disk.cleardisk ? 1 : 0, disk.size,
                             disk.bus.c_str(), static_cast<unsigned long long>(disk.readbps),
                             static_cast<unsigned long long>(disk.writebps), disk.readiops, disk.writeiops);
            list += (list.empty() ? "" : ",") + disk.id;
            cfg.disks.push_back(std::move(disk));
        }
        state.report.disklist = list;
        MAVO::log.printf(PELOR_LOG_INFO, "state.run.disklist%s", list.c_str());
    } catch (const std::exception&) {
        MAVO::log.printf(PELOR_LOG_ERR, "Error: parse String to JSON:%s", path.c_str());
    }
}

std::string block_device_spec(const std::string& device, const std::string& drive, const std::string& bus,
                              const std::string& ver, const std::string& unit, const char* serial, int bootindex)
{
    std::string spec = device + ",drive=" + drive + "0-hd" + unit + ",bus=" + bus + ".0";
    if (drive == "ide")
        spec += ",unit=" + unit + ",ver=" + ver;
    if (serial)
        spec += std::string(",serial=") + serial;
    if (bootindex != 0)
        spec += ",bootindex=" + std::to_string(bootindex);
    return spec;
}

void set_multidisk_args(Qemu_args& kvm_args)
{
    MAVO::log.printf(PELOR_LOG_INFO, "try to set disks args");
    if (m_arch_type != 0 && m_arch_type != 1)
        return;
    const std::string serial = cfg.disk_serial;
    int aarch64_bus = 8;
    for (const _DiskCfg& disk : cfg.disks) {
        const std::string file = qemu_escape(disk.diskpath);
        if (MAVO::Disk_image::query_img_encrypt(disk.diskpath))
            kvm_args.push("-drive",
                          "if=none,id=multidisk-%s,file=%s,cache=%s,aio=threads,encrypt.format=luks,"
                          "encrypt.key-secret=sec0%s",
                          disk.id.c_str(), file.c_str(), disk.cachemode.c_str(), disk_error_policy);
        else
            kvm_args.push("-drive", "if=none,id=multidisk-%s,file=%s,cache=%s,aio=threads%s", disk.id.c_str(),
                          file.c_str(), disk.cachemode.c_str(), disk_error_policy);
        if (disk.bus == "virtio" && m_arch_type == 0)
            kvm_args.push("-device", "virtio-blk-pci,scsi=off,bus=pci.3,addr=%d,drive=multidisk-%s,serial=%s-%s",
                          disk.virtio_busid, disk.id.c_str(), serial.c_str(), disk.id.c_str());
        else if (disk.bus == "virtio")
            kvm_args.push("-device", "virtio-blk-pci,scsi=off,bus=pci.%d,addr=0x0,drive=multidisk-%s,serial=%s-%s",
                          aarch64_bus++, disk.id.c_str(), serial.c_str(), disk.id.c_str());
        else
            kvm_args.push("-device", "scsi-hd,bus=scsi0.0,scsi-id=0,drive=multidisk-%s,id=device-multidisk-%s,serial=%s-%s",
                          disk.id.c_str(), disk.id.c_str(), serial.c_str(), disk.id.c_str());
    }
}

std::string locationtab_path() { return MAVO::Mc_user::get().home() + "/.mavo/locationtab"; }

int get_storage(const MAVO::User& user, const std::string& desktop, std::vector<std::string>& out)
{
    const std::string path = locationtab_path();
    std::ifstream in(path);
    if (!in) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to read from %s", path.c_str());
        return -1;
    }
    std::vector<std::string> rules;
    std::string line;
    while (std::getline(in, line)) {
        const bool cut = line.size() > 65535;
        if (cut)
            line.resize(65535);
        if (!line.empty() && line[0] != '#')
            rules.push_back(line);
        if (cut)
            break;
    }
    std::string remembered;
    bool matched = false;
    int number = 0;
    for (const std::string& rule : rules) {
        ++number;
        std::vector<std::string> fields;
        size_t at = 0;
        for (;;) {
            const size_t tab = rule.find('\t', at);
            fields.push_back(rule.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos)
                break;
            at = tab + 1;
        }
        if (fields.size() < 3) {
            std::ostringstream text;
            text << path << " rule " << number << ": missing required fields: " << rule;
            MAVO::log.fatal("int Runtime::get_storage(const MAVO::User&, const std::string&, std::vector<std::string>&)",
                            text.str());
        }
        std::string pattern = fields[0], name = fields[1];
        if (pattern.empty() || name.empty())
            MAVO::log.printf(PELOR_LOG_NOTE, "%s rule %d: missing required fields: %s", path.c_str(), number,
                             rule.c_str());
        MAVO::Util::trim_org0(name);
        if (!pattern.empty() && pattern[0] != '*' && pattern[0] != '%')
            MAVO::Util::trim_org0(pattern);
        if (matched && pattern != remembered)
            break;
        remembered = pattern;
        bool user_matches;
        if (pattern == "*")
            user_matches = true;
        else if (pattern.compare(0, 2, "*#") == 0)
            user_matches = pattern.substr(2) == user.org();
        else if (!pattern.empty() && pattern[0] == '%')
            user_matches = user.is_in_group(pattern.substr(1));
        else
            user_matches = user == pattern;
        if (!user_matches)
            continue;
        if (name == "-") {
            MAVO::log.printf(PELOR_LOG_INFO, "skip rule processed for %s", user.name().c_str());
            break;
        }
        if (name != desktop)
            continue;
        MAVO::log.printf(PELOR_LOG_INFO, "matched rule %d: '%s' (%s)", number, pattern.c_str(), name.c_str());
        matched = true;
        out.insert(out.end(), fields.begin() + 2, fields.end());
    }
    return 0;
}

}  // namespace Runtime

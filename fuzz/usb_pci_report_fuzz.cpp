// The cluster master reads the nodes' USB and PCI inventories and the console's USB rules file
// (JSON texts): reading must never crash, and what it keeps must be keyed as the redirection
// decisions look it up and hold no value that could forge a line of a node message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_util.h"
#include "usb_filter.h"
#include "usb_redir.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pelor_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    Json::Value root;
    if (parse_json_text(text, root)) {
        if (root.isObject() && root.isMember("usb") && root["usb"].isArray()) {
            Usb_device_map devices;
            parse_usb_info(root["usb"], devices);
            for (auto& [key, d] : devices)
                if (key != usb_device_key(d) || has_line_end(d.local_server) || has_line_end(d.local_server_uuid) ||
                    has_line_end(d.vm_uuid))
                    abort();
        }
        if (root.isArray()) {
            Pci_device_map pci;
            update_pci_devices_helper(root, pci);
            for (auto& [slot, d] : pci)
                if (slot != d.slotid || has_line_end(d.slotid) || has_line_end(d.vid) || has_line_end(d.pid))
                    abort();
        }
    }
    Usb_rule_map rules;
    read_usb_rules(text, "fuzz", rules);
    for (auto& [key, r] : rules)
        if (key != usb_rule_key(r.usb_host_uuid, r.vid, r.pid) || r.vid.size() != 4 || r.pid.size() != 4 ||
            r.usb_host_uuid.empty() || has_line_end(r.vm_uuid) || has_line_end(r.usbVersion))
            abort();
    return 0;
}

// The PCI devices each node can pass through, which virtual machine holds each, and the node's
// table published to the console after every inventory report.
#include "cm.h"

namespace {

void log_device(const pci_device& d)
{
    MAVO::log.printf(PELOR_LOG_DBG, "slotid:%s,vid:%s,pid:%s,model:%s,host_uuid:%s,vm_uuid:%s", d.slotid.c_str(),
                     d.vid.c_str(), d.pid.c_str(), d.model.c_str(), d.host_uuid.c_str(), d.vm_uuid.c_str());
}

// Whether an element names a slot; logs why not.
bool pci_element(const Json::Value& e)
{
    if (!e.isObject()) {
        MAVO::log.printf(PELOR_LOG_WARN, "one invalid pci device");
        return false;
    }
    if (!e.isMember("busid") || e["busid"].isNull()) {
        MAVO::log.printf(PELOR_LOG_WARN, "pci device invalid,not found busid");
        return false;
    }
    return true;
}

bool line_end_in(std::initializer_list<const std::string*> values)
{
    for (const std::string* v : values)
        if (has_line_end(*v)) {
            MAVO::log.printf(PELOR_LOG_ERR, "pci device dropped: a value holds a line end");
            return true;
        }
    return false;
}

// {"pci":[{busid, host_uuid, pid, vid, vm_uuid}...]} on one line; jsoncpp writes members in
// name order.
std::string published_report(const Pci_device_map& table)
{
    Json::Value list(Json::arrayValue);
    for (const auto& [slot, d] : table) {
        Json::Value o(Json::objectValue);
        o["busid"] = d.slotid;
        o["vid"] = d.vid;
        o["pid"] = d.pid;
        o["host_uuid"] = d.host_uuid;
        o["vm_uuid"] = d.vm_uuid;
        list.append(o);
    }
    Json::Value root(Json::objectValue);
    root["pci"] = list;
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, root) + "\n";
}

}  // namespace

void update_pci_devices_helper(const Json::Value& array, Pci_device_map& table)
{
    for (const Json::Value& e : array) {
        if (!pci_element(e))
            continue;
        pci_device d(json_member_text(e, "busid"), json_member_text(e, "vid"), json_member_text(e, "pid"),
                     json_member_text(e, "model"), "", "");
        if (line_end_in({&d.slotid, &d.vid, &d.pid, &d.model}))
            continue;
        table[d.slotid] = d;
    }
}

void Cm::update_pci_devices(Node_request&, const MAVO::Util::Map& r, Node_messenger&)
{
    const std::string &text = r["pci_devices"], &host_uuid = r["host_uuid"];
    MAVO::log.printf(PELOR_LOG_DBG, "pci_device=%s host_uuid=%s", text.c_str(), host_uuid.c_str());
    Json::Value root;
    if (!parse_json_text(text, root)) {
        MAVO::log.printf(PELOR_LOG_ERR, "Failed to parse pci_devices\n");
        return;
    }
    if (!root.isArray()) {
        MAVO::log.printf(PELOR_LOG_ERR, "invalid pci_devices json");
        return;
    }
    Pci_device_map reported;
    update_pci_devices_helper(root, reported);
    if (reported.empty())
        return;
    for (auto& [slot, node] : m_nodes) {
        if (node.uuid != host_uuid)
            continue;
        std::lock_guard<std::mutex> lock(m_pci_mutex);
        auto& table = node.pci_devices;
        for (auto& [id, d] : reported) {
            d.host_uuid = host_uuid;
            auto known = table.find(id);
            if (known == table.end()) {
                known = table.emplace(id, d).first;
            } else {
                // The holder is the session reports' to change, not the inventory's.
                known->second.vid = d.vid;
                known->second.pid = d.pid;
                known->second.host_uuid = d.host_uuid;
            }
            log_device(known->second);
        }
        for (auto it = table.begin(); it != table.end();)
            it = reported.count(it->first) ? std::next(it) : table.erase(it);
        std::string report = published_report(table);
        MAVO::log.printf(PELOR_LOG_DBG, "device_info str:%s", report.c_str());
        push_event_to_queue("Report Device", "info", "deviceType=pci|device_info=" + report);
    }
}

void Cm::update_session_pci_device(Node_request&, const MAVO::Util::Map& r, Node_messenger&)
{
    const std::string &host_uuid = r["host_uuid"], &vm_uuid = r["vm_uuid"];
    Json::Value root;
    if (!parse_json_text(r["device_info"], root)) {
        MAVO::log.printf(PELOR_LOG_ERR, "Failed to parse device_info\n");
        return;
    }
    if (!root.isArray()) {
        MAVO::log.printf(PELOR_LOG_ERR, "invalid pci_devices json");
        return;
    }
    for (auto& [slot, node] : m_nodes) {
        if (node.uuid != host_uuid)
            continue;
        std::lock_guard<std::mutex> lock(m_pci_mutex);
        for (const Json::Value& e : root) {
            if (!pci_element(e))
                continue;
            const std::string id = json_member_text(e, "busid"), vid = json_member_text(e, "vid"),
                              pid = json_member_text(e, "pid"), oper = json_member_text(e, "oper");
            if (line_end_in({&id, &vid, &pid}))
                continue;
            auto known = node.pci_devices.find(id);
            if (known != node.pci_devices.end()) {
                if (oper == "add")
                    known->second.vm_uuid = vm_uuid;
                else if (oper == "del")
                    known->second.vm_uuid.clear();
                log_device(known->second);
            } else if (oper == "add") {
                node.pci_devices.emplace(id, pci_device(id, vid, pid, "", host_uuid, vm_uuid));
            }
        }
    }
}

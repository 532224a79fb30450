#include "node.h"

#include <set>
#include <vector>

#include "mavo/debug.h"
#include "mavo/map.h"
#include "mavo/org.h"

std::string Node::analysis_storage_type(const Storage_type& type)
{
    switch (type) {
    case 0: return "Local";
    case 1: return "NFS";
    case 2: return "GlusterFS";
    case 3: return "CIFS";
    default: return "local";
    }
}

std::string Node::analysis_storage_status(const Storage_status& status)
{
    switch (status) {
    case 1: return "offline";
    case 2: return "fault";
    default: return "online";
    }
}

void Node::deserialize_storage_info(const std::string& text)
{
    storages.clear();
    MAVO::log.printf(PELOR_LOG_DBG, "The original storage information reported is %s", text.c_str());
    if (text.empty())
        return;
    static const char* const types[] = {"Local", "NFS", "GlusterFS", "CIFS"};
    std::vector<std::string> entries;
    MAVO::Util::split(entries, text, '#');
    for (const std::string& entry : entries) {
        std::vector<std::string> f;
        MAVO::Util::split(f, entry, '|');
        int type = -1;
        for (int i = 0; i < 4 && f.size() == 3; ++i)
            if (f[0] == types[i])
                type = i;
        int status = f.size() == 3 ? (f[1] == "online" ? 0 : f[1] == "offline" ? 1 : f[1] == "fault" ? 2 : -1) : -1;
        if (type < 0 || status < 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "Storage data received by %s is abnormal", management_address.c_str());
            continue;
        }
        _Storage_info s;
        s.type = type;
        s.status = status;
        s.name = f[2];
        (status == 0 ? s.online_nodes : status == 1 ? s.offline_nodes : s.fault_nodes).push_back(management_address);
        storages.push_back(std::move(s));
    }
}

bool Node::has_storage_location(const std::string& name) const
{
    for (const _Storage_info& s : storages) {
        if (s.name != name)
            continue;
        if (s.status == 1 || s.status == 2) {
            if (MAVO::log.level_dbg())
                MAVO::log.printf(PELOR_LOG_DBG, "Storage %s of node %s is %s", name.c_str(),
                                 management_address.c_str(), s.status == 1 ? "offline" : "fault");
            return false;
        }
        return true;
    }
    if (MAVO::log.level_dbg())
        MAVO::log.printf(PELOR_LOG_DBG, "Node %s has no storage of %s", management_address.c_str(), name.c_str());
    return false;
}

bool Node::all_storages_online() const
{
    for (const _Storage_info& s : storages)
        if (s.status != 0)
            return false;
    return true;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trimmed(const std::string& text)
{
    size_t b = text.find_first_not_of(" \t\r\n");
    size_t e = text.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? "" : text.substr(b, e - b + 1);
}

// `text` trimmed: itself when it has no blanks at its ends (the usual tag), else a trimmed
// copy kept in `copy`.
const std::string& trimmed(const std::string& text, std::string& copy)
{
    size_t b = 0, e = text.size();
    while (b < e && is_blank(text[b]))
        ++b;
    while (e > b && is_blank(text[e - 1]))
        --e;
    if (b == 0 && e == text.size())
        return text;
    copy.assign(text, b, e - b);
    return copy;
}

}  // namespace

void Node::set_resource_tags(const std::string& text)
{
    if (text == resource_tags_text)
        return;
    resource_tags_text = text;
    resource_tags.clear();
    resource_groups.clear();
    size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        size_t comma = text.find(',', start);
        std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!piece.empty()) {
            std::string tag = trimmed(piece);
            size_t colon = tag.find(':');
            if (colon != std::string::npos && tag.compare(colon, std::string::npos, ":*") == 0)
                resource_groups.insert(tag.substr(0, colon));
            else
                resource_tags.insert(tag);
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
}

Node::Required_tags::Required_tags(const std::vector<std::string>& required)
{
    std::string copy;
    for (const std::string& raw : required) {
        if (raw.empty())
            continue;
        const std::string& tag = trimmed(raw, copy);
        size_t colon = tag.find(':');
        if (colon != std::string::npos && tag.compare(0, colon, "OTHER") == 0) {
            alternatives.insert(tag);
            continue;
        }
        tags.push_back({tag, colon == std::string::npos ? std::string() : tag.substr(0, colon),
                        colon != std::string::npos, tag.find("ORG:") != std::string::npos});
    }
}

bool Node::has_resources(const std::vector<std::string>& required, std::string& missing) const
{
    return has_resources(Required_tags(required), missing);
}

bool Node::has_resources(const Required_tags& required, std::string& missing) const
{
    for (const Required_tags::Tag& t : required.tags) {
        const std::string& tag = t.text;
        if (resource_tags.count(tag))
            continue;
        if (t.org) {
            if (MAVO::log.level_dbg())
                MAVO::log.printf(PELOR_LOG_DBG, "ignore organization resource: %s", tag.c_str());
            continue;
        }
        if (MAVO::log.level_dbg())
            MAVO::log.printf(PELOR_LOG_DBG, "%s tag:%s", management_address.c_str(), tag.c_str());
        if (t.has_colon && resource_groups.count(t.group))
            continue;
        missing = tag;
        return false;
    }
    const std::set<std::string>& alternatives = required.alternatives;
    if (alternatives.empty()) {
        if (MAVO::log.level_dbg())
            MAVO::log.printf(PELOR_LOG_DBG, "%s has all required tags", management_address.c_str());
        return true;
    }
    for (const std::string& tag : alternatives) {
        if (resource_tags.count(tag)) {
            if (MAVO::log.level_dbg())
                MAVO::log.printf(PELOR_LOG_DBG, "%s has poliy resource tag %s", management_address.c_str(),
                                 tag.c_str());
            return true;
        }
    }
    missing.clear();
    for (const std::string& tag : alternatives)
        missing += (missing.empty() ? "" : ",") + tag;
    return false;
}

bool Node::has_gold_version(const std::string& name, const mavo_gold_t& version) const
{
    auto at = cached_golds.versions.find(name);
    return at != cached_golds.versions.end() && at->second == version;
}

Slot_t find_first_free(const MAVO::map<int, Node>& nodes)
{
    for (Slot_t slot = 0; slot < max_node_slots; ++slot)
        if (!nodes.count(slot))
            return slot;
    MAVO::log.fatal("Slot_t find_first_free(MAVO::map<int, TYPE>&) [with TYPE = Node; Slot_t = int]",
                    "find_first_free - list is full??");
}

int compute_value(int m, int n, double l)
{
    if (m == 0)
        return -2;
    int s = (n * 10000) / m;
    double f = l < 1.0 ? 1.0 : l;
    int v = s + int(unsigned(f * 10000));
    return v == -1 ? -2 : v;
}

void Node::reserve(const std::string& key, time_t now)
{
    reservations[key].time = now;
    update_load_score();
}

void Node::update_load_score()
{
    load_score = compute_value(int(max_sessions), int(desktops.size() + reservations.size()), loadavg);
}

void Node::assign_instance(const mavo_dt_t& dt, const std::string& user, bool move)
{
    auto old = desktops.find(std::string(MAVO::Util::pool_mgr_name) + ":" + dt.str());
    if (old == desktops.end())
        return;
    auto added = desktops.emplace(user + ":" + dt.str(), old->second);
    if (added.second)
        added.first->second.set_username(user);
    if (move)
        desktops.erase(old);
}

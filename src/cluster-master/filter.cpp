/*
 * Decides which nodes can take a session, one criterion per filter, and explains the outcome when
 * none can. is_satify looks at one node at a time and returns filter_success or the reason for
 * refusal, while the filter remembers in m_passed, or in flags for single stages, that some node
 * got through. report_error_to_mc reads that memory, so it belongs after the candidate nodes have
 * been tried: it returns 0 or appends a text and a message key and returns a negated PELOR_ERR_
 * code. Nothing here resets the memory, so results of separate selections add up in a reused
 * filter. FilterList asks its filters in order and owns them.
 */
#include "filter.h"

#include <algorithm>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/env_desktop.h"
#include "mavo/err.h"
#include "mavo/map.h"
#include "mavo/session.h"

const char* filter_err_to_str(int code)
{
    // The code is the index into this table, so the texts must stand in the order of the filter
    // code values, and a new code needs its text at the matching place. Codes 0 to 10 have a text;
    // anything else, negative codes included, gives "<unknown>".
    static const char* const texts[] = {
        "<success>",          "not_ready",      "memory_not_enough", "compute_resource_not_match",
        "resource_not_match", "exceed_sessions", "arch_not_match",   "cacheio_not_match",
        "storage_not_match",  "gpu_resource_not_match", "affinegroup_not_match",
    };
    return code >= 0 && code < int(sizeof(texts) / sizeof(texts[0])) ? texts[code] : "<unknown>";
}

void _FilterNode::show(std::ostream& out, bool verbose) const
{
    if (verbose)
        out << "\nid " << id << ": mgmt address: " << address << "\n      code: " << code
            << " msg: " << filter_err_to_str(code) << "\n";
    else
        out << id << "|" << address << "|" << code << "|" << filter_err_to_str(code) << "\n";
}

namespace {

// Adds to both streams and hands the code straight back, so that a caller can report and return in
// one statement. Text already in the streams is kept.
int report(std::stringstream& message, std::stringstream& key, const std::string& text, const char* mc_key, int code)
{
    message << text;
    key << mc_key;
    return code;
}

bool contains(const std::vector<std::string>& list, const std::string& value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// ---- FilterCommon

FilterCommon::FilterCommon(MAVO::Session& desktop)
    : FilterCommon(desktop.get_env().get_int("PELOR_MACH_TYPE", 0), desktop.get_env().get_int("PELOR_RAM_SIZE", 0))
{
}

// The other constructor ends up here too, with values from the session's environment, where an
// unset variable counts as 0.
FilterCommon::FilterCommon(int machine_type, int memory_size) : m_machine_type(machine_type), m_memory_size(memory_size)
{
    if (MAVO::log.level_info())
        MAVO::log.printf(PELOR_LOG_INFO, "PELOR_MACH_TYPE is %d", m_machine_type);
}

// The checks run in a fixed order, and each m_some_ flag records that at least one node got past
// that stage. With one node not ready, one offline and one short of memory, the ready and online
// flags are set and the memory flag is not, so the later report names memory. Moving a check means
// moving its flag and its place in the report as well.
int FilterCommon::is_satify(Node& n)
{
    if (!n.ready || n.link_lost) {
        if (MAVO::log.level_info())
            MAVO::log.printf(PELOR_LOG_INFO, n.link_lost ? "node %s has lost its link" : "node %s not ready", *n);
        return filter_not_ready;
    }
    m_some_ready = true;
    // The caller gets the same code as for a node that is not ready; only m_some_ready, already
    // set above, lets the report tell the two apart.
    if (!n.online) {
        if (MAVO::log.level_info())
            MAVO::log.printf(PELOR_LOG_INFO, "node %s not online", *n);
        return filter_not_ready;
    }
    m_some_online = true;

    // Memory use in percent as it would be with this session added. With 6000 used, 2000 requested
    // and 16000 in total, u is 50, which a threshold of 50 still accepts. The division drops the
    // fraction, so 50.9 also counts as 50. A total of 0 gives 0 instead of dividing by zero.
    uint32_t u = n.mem_total == 0 ? 0 : uint32_t((n.mem_used + uint64_t(int64_t(m_memory_size))) * 100 / n.mem_total);
    if (u > n.mem_threshold) {
        if (MAVO::log.level_info())
            MAVO::log.printf(PELOR_LOG_INFO, "node %s memutil %u > memthreshold %u", *n, u, n.mem_threshold);
        return filter_memory_not_enough;
    }
    if (MAVO::log.level_info())
        MAVO::log.printf(PELOR_LOG_INFO, "node %s memutil %u match memthreshold %u", *n, u, n.mem_threshold);
    m_some_memory = true;

    // Reservations take up room like running desktops, so sessions that are placed but not yet
    // started cannot overfill the node.
    size_t used = n.desktops.size() + n.reservations.size();
    // The free share of the session limit: 9 of 10 leaves about 0.1 and passes, 10 of 10 leaves 0
    // and fails. A limit of 0 also gives 0, so such a node takes no session.
    float a = n.max_sessions == 0 ? 0.0f : 1.0f - float(used) / float(n.max_sessions);
    if (a <= 0) {
        if (MAVO::log.level_info())
            MAVO::log.printf(PELOR_LOG_INFO, "node %s has exceed sessions", *n);
        return filter_exceed_sessions;
    }
    if (MAVO::log.level_info())
        MAVO::log.printf(PELOR_LOG_INFO, "node %s max_session %u match %zu", *n, n.max_sessions, used);
    m_some_sessions = true;

    const int t = m_machine_type, arch = n.architecture;
    // Machine types 9, 20 and 21 each need their own architecture, 1, 2 and 3. Any other type,
    // including the default 0, needs an architecture outside those three: type 0 fits architecture
    // 0 but not 1. A new pairing has to be added to the last condition on both sides as well.
    bool match = (t == 9 && arch == 1) || (t == 20 && arch == 2) || (t == 21 && arch == 3) ||
                 (t != 9 && t != 20 && t != 21 && arch != 1 && arch != 2 && arch != 3);
    if (!match) {
        if (MAVO::log.level_info())
            MAVO::log.printf(PELOR_LOG_INFO, "node %s has wrong arch %d, not match %d", *n, arch, t);
        return filter_arch_not_match;
    }
    if (MAVO::log.level_info())
        MAVO::log.printf(PELOR_LOG_INFO, "node %s arch %d match required arch_type %d", *n, arch, t);
    m_some_arch = true;
    m_passed = true;
    return filter_success;
}

int FilterCommon::report_error_to_mc(std::stringstream& message, std::stringstream& key)
{
    // The flags are tested in the order is_satify sets them, so the first one still false is the
    // stage at which the best candidate stopped. If no node was tried at all, the answer is "not
    // ready".
    if (!m_some_ready)
        return report(message, key, "all servers are not ready yet", "session.error.not_ready",
                      -PELOR_ERR_ALL_SERVER_NOREADY);
    if (!m_some_online)
        return report(message, key, "all servers are offline", "session.error.server_offline",
                      -PELOR_ERR_ALL_SERVER_OFFLINE);
    if (!m_some_memory)
        return report(message, key, "no server has mem capacity", "session.error.no_mem",
                      -PELOR_ERR_AT_RESOURCE_CAPACITY_MEM);
    if (!m_some_sessions)
        return report(message, key, "all servers are at session capacity", "session.error.at_session_capacity",
                      -PELOR_ERR_AT_RESOURCE_CAPACITY_SESS);
    if (!m_some_arch)
        return report(message, key, "no server has the corresponding architetcure for this session",
                      "session.error.no_required_arch", -PELOR_ERR_RESOURCE_REQUIREMENTS_ARCH);
    // m_some_arch is set last, so reaching this point means that at least one node passed every
    // stage.
    return 0;
}

// ---- FilterClusterIP

void FilterClusterIP::set_addr_list(const std::string& addresses)
{
    // The new list replaces the old one. The word "null" is dropped as a placeholder: "a,null,b"
    // leaves a and b, and "null" alone leaves an empty list, which is_satify treats as no
    // restriction.
    m_addresses.clear();
    std::vector<std::string> fields;
    MAVO::Util::split(fields, addresses, ',');
    for (std::string& f : fields)
        if (f != "null")
            m_addresses.push_back(std::move(f));
}

int FilterClusterIP::is_satify(Node& n)
{
    if (!m_addresses.empty() && !contains(m_addresses, n.management_address))
        return filter_compute_resource_not_match;
    m_passed = true;
    return filter_success;
}

// ---- FilterResourceTags

FilterResourceTags::FilterResourceTags(const std::string& tags)
{
    if (tags.empty())
        return;
    MAVO::Util::split(m_tags, tags, ',');
    // Built once from the split tags, so that the node checks do not have to prepare them again.
    // m_tags must be filled first.
    m_required = Node::Required_tags(m_tags);
    if (MAVO::log.level_info())
        MAVO::log.printf(PELOR_LOG_INFO, "will require tags: %s", tags.c_str());
}

int FilterResourceTags::is_satify(Node& n)
{
    // Client devices run their own desktops only.
    if (n.is_rud()) {
        if (MAVO::log.level_info())
            MAVO::log.printf(PELOR_LOG_INFO, "rud not satify");
        return filter_resource_not_match;
    }
    // has_resources supplies the tag that was not met through this argument; it ends up in the log
    // and the summary.
    std::string missing;
    if (n.has_resources(m_required, missing)) {
        if (MAVO::log.level_info())
            MAVO::log.printf(PELOR_LOG_INFO, "node %s has satify all resource tag", *n);
        m_passed = true;
        return filter_success;
    }
    if (MAVO::log.level_info())
        MAVO::log.printf(PELOR_LOG_INFO, "node %s has no resource tag: %s", *n, missing.c_str());
    // Entries such as "n1:NETWORK:lan;" are gathered only until a node passes, because the report
    // ignores the summary after that. Client devices return earlier and leave no entry.
    if (!m_passed)
        m_missing_tag_summary += n.management_address + ":" + missing + ";";
    return filter_resource_not_match;
}

int FilterResourceTags::report_error_to_mc(std::stringstream& message, std::stringstream& key)
{
    if (m_passed)
        return 0;
    const std::string& summary = m_missing_tag_summary;
    if (MAVO::log.level_info())
        MAVO::log.printf(PELOR_LOG_INFO, "FIXEDME:m_missing_tag_summary_os:%s", summary.c_str());
    // Message and key both carry the whole summary, while the return code is taken from its first
    // entry alone. The order in which nodes were tried therefore decides which code comes back.
    message << "no server has the required resources, as follows " << summary;
    key << "session.error.no_required_resources|" << summary;
    // Happens when no node was tried, or only client devices were, so there is no entry to take a
    // kind from.
    if (summary.empty())
        return -PELOR_ERR_RESOURCE_REQUIREMENTS;
    // The first entry: "<node>:<kind>:<value>" (a tag without a colon is all kind).
    std::string first = summary.substr(0, summary.find(';'));
    size_t c1 = first.find(':');
    std::string node = first.substr(0, c1);
    // Without a colon c1 is npos, and npos + 1 wraps to 0, which would return the whole text as
    // the tag; the test gives an empty tag instead. The value below is guarded the same way.
    // "n1:NETWORK:lan" yields n1, NETWORK and lan.
    std::string tag = c1 == std::string::npos ? "" : first.substr(c1 + 1);
    size_t c2 = tag.find(':');
    std::string kind = tag.substr(0, c2);
    std::string value = c2 == std::string::npos ? "" : tag.substr(c2 + 1);
    if (MAVO::log.level_info())
        MAVO::log.printf(PELOR_LOG_INFO, "node %s can not satify resource %s key:%s", node.c_str(), value.c_str(),
                         kind.c_str());
    if (kind == "OTHER")
        return -PELOR_ERR_RESOURCE_REQUIREMENTS_OTHER;
    if (kind == "NETWORK")
        return -PELOR_ERR_RESOURCE_REQUIREMENTS_NETWORK;
    if (kind == "ORG")
        return -PELOR_ERR_RESOURCE_REQUIREMENTS_ORG;
    // Kinds without a code of their own share the general one.
    return -PELOR_ERR_RESOURCE_REQUIREMENTS;
}

// ---- FilterCacheIO

int FilterCacheIO::is_satify(Node& n)
{
    // Gold name and version have to match together; a node holding another version of the same
    // gold is refused.
    if (!n.has_gold_version(m_gold, m_version)) {
        if (MAVO::log.level_info())
            MAVO::log.printf(PELOR_LOG_INFO, "node %s has no cached gold %s: %s", *n, m_gold.c_str(),
                             m_version.str().c_str());
        return filter_cacheio_not_match;
    }
    if (MAVO::log.level_info())
        MAVO::log.printf(PELOR_LOG_INFO, "node %s has cached gold %s: %s", *n, m_gold.c_str(), m_version.str().c_str());
    m_passed = true;
    return filter_success;
}

int FilterCacheIO::report_error_to_mc(std::stringstream& message, std::stringstream& key)
{
    // One matching node is enough to return 0, however many others were refused.
    return m_passed ? 0 : report(message, key, "no server has gold", "session.error.no_gold", -PELOR_ERR_NO_MATCHING_SERVER);
}

// ---- FilterStorageLocation

void FilterStorageLocation::init_storage_name(const std::string& prefix)
{
    static const std::string home = "/home/marun-mavo";
    static const std::string data = "/home/marun-data/";
    // The home path must match exactly and maps to a fixed storage name. For a data path the name
    // is what follows the directory, so "/home/marun-data/disk1" gives "disk1".
    if (prefix == home) {
        m_storage_name = "ZUzozozo";
    } else if (prefix.find(data) != std::string::npos) {
        m_storage_name = prefix.substr(data.size());
    } else {
        // Clearing the name keeps one from an earlier call from being used for this path. Nothing
        // is returned, so the log entry is the only sign of an unknown location.
        m_storage_name.clear();
        MAVO::log.printf(PELOR_LOG_ERR, "Storage location is not contain keywords %s", data.c_str());
        return;
    }
    if (MAVO::log.level_info())
        MAVO::log.printf(PELOR_LOG_INFO, "Storage is %s", m_storage_name.c_str());
}

int FilterStorageLocation::is_satify(Node& n)
{
    if (!n.has_storage_location(m_storage_name)) {
        if (MAVO::log.level_info())
            MAVO::log.printf(PELOR_LOG_INFO, "Node %s has no storage of %s", *n, m_storage_name.c_str());
        return filter_storage_not_match;
    }
    if (MAVO::log.level_info())
        MAVO::log.printf(PELOR_LOG_INFO, "Node %s has storage of %s", *n, m_storage_name.c_str());
    m_passed = true;
    return filter_success;
}

int FilterStorageLocation::report_error_to_mc(std::stringstream& message, std::stringstream& key)
{
    // The storage name appears in the message only; the key is the same for every storage.
    return m_passed ? 0
                    : report(message, key, "no server has storage of " + m_storage_name,
                             "session.error.no_required_storage", -PELOR_ERR_NO_STORAGE_LOCATION);
}

// ---- GPU filters

int FilterMxGPU::is_satify(Node& n)
{
    // The cast through int64_t extends the sign, so a profile of -1 would arrive as the largest
    // uint64_t.
    if (!n.mxgpu_resource.resource_issatify(uint64_t(int64_t(m_profile)))) {
        if (MAVO::log.level_info())
            MAVO::log.printf(PELOR_LOG_INFO, "node %s has not mxgpu resource", *n);
        return filter_gpu_resource_not_match;
    }
    if (MAVO::log.level_info())
        MAVO::log.printf(PELOR_LOG_INFO, "node %s has satify mxgpu resource", *n);
    m_passed = true;
    return filter_success;
}

int FilterMxGPU::report_error_to_mc(std::stringstream& message, std::stringstream& key)
{
    // The three GPU filters share this key and code, and only the message text tells which kind of
    // GPU was missing.
    return m_passed ? 0
                    : report(message, key, "no server has the mxgpu for this session", "session.error.no_required_gpu",
                             -PELOR_ERR_RESOURCE_REQUIREMENTS_GPU);
}

int FilterVGPU::is_satify(Node& n)
{
    if (!n.vgpu_resource.resource_issatify(m_model)) {
        if (MAVO::log.level_info())
            MAVO::log.printf(PELOR_LOG_INFO, "node %s has no vgpu resource %s", *n, m_model.c_str());
        return filter_gpu_resource_not_match;
    }
    if (MAVO::log.level_info())
        MAVO::log.printf(PELOR_LOG_INFO, "node %s has vgpu resource %s", *n, m_model.c_str());
    m_passed = true;
    return filter_success;
}

int FilterVGPU::report_error_to_mc(std::stringstream& message, std::stringstream& key)
{
    return m_passed ? 0
                    : report(message, key, "no server has the vgpu for this session", "session.error.no_required_gpu",
                             -PELOR_ERR_RESOURCE_REQUIREMENTS_GPU);
}

int FilterGPU::is_satify(Node& n)
{
    const GPU_Resource& g = n.gpu_resource;
    // A node with a total of 0 is refused without a query. Otherwise vendor and device are looked
    // up as a pair.
    if (g.GetTotal() == 0 || !g.QueryGpuResources(m_vendor, m_device)) {
        if (MAVO::log.level_info())
            MAVO::log.printf(PELOR_LOG_INFO, "node %s has not gpu resource [%u][%u], gpu_total: %u", *n, m_vendor,
                             m_device, g.GetTotal());
        return filter_gpu_resource_not_match;
    }
    if (MAVO::log.level_info())
        MAVO::log.printf(PELOR_LOG_INFO, "node %s has satify gpu resource", *n);
    m_passed = true;
    return filter_success;
}

int FilterGPU::report_error_to_mc(std::stringstream& message, std::stringstream& key)
{
    return m_passed ? 0
                    : report(message, key, "no server has the gpu for this session", "session.error.no_required_gpu",
                             -PELOR_ERR_RESOURCE_REQUIREMENTS_GPU);
}

// ---- FilterAffineGroup

void FilterAffineGroup::set_param(const std::vector<std::string>& fields, const std::vector<std::string>& addresses)
{
    // Only a description of exactly four fields is used, and of these just the first and the
    // third. Any other count empties id and mode, which lifts the constraint in is_satify even
    // though the addresses are stored.
    bool whole = fields.size() == 4;
    m_id = whole ? fields[0] : "";
    m_mode = whole ? fields[2] : "";
    m_addresses = addresses;
}

int FilterAffineGroup::is_satify(Node& n)
{
    // A group that names nothing places no constraint, and proves nothing either.
    if (m_addresses.empty() || m_id.empty() || m_mode.empty())
        return filter_success;
    bool member = contains(m_addresses, n.management_address);
    // Mode "0" wants a node from the address list, any other mode one outside it. In mode "0" a
    // node not listed gives false != true and is refused; in mode "1" a listed node gives true !=
    // false and is refused too.
    if (member != (m_mode == "0"))
        return filter_affinegroup_not_match;
    m_passed = true;
    return filter_success;
}

int FilterAffineGroup::report_error_to_mc(std::stringstream& message, std::stringstream& key)
{
    return m_passed ? 0
                    : report(message, key, "affinegroup filter, no server for this session",
                             "session.error.no_sever_affinegroup_filter", -PELOR_ERR_AFFINEGROUP_NO_SERVER);
}

// ---- FilterResourceReservation

FilterResourceReservation::FilterResourceReservation(int memory_size, int threshold_gb)
    : m_memory_size(memory_size), m_threshold(int32_t(uint32_t(threshold_gb) * 1024u))
{
}

int FilterResourceReservation::is_satify(Node& n)
{
    const int32_t t = m_threshold;
    // The values are unsigned, so subtracting a larger used figure would wrap to a huge amount of
    // free memory; the comparison turns that case into 0.
    uint64_t free_mb = n.mem_total > n.mem_used ? n.mem_total - n.mem_used : 0;
    // The threshold was converted from GB to MB in the constructor, so both parts are in MB. A
    // threshold of 4 GB and a session of 2048 MB need 4096 + 2048 = 6144, and a node with exactly
    // 6144 free passes. Adding in 64 bits avoids int overflow.
    uint64_t need = uint64_t(int64_t(t) + int64_t(m_memory_size));
    if (free_mb < need) {
        MAVO::log.printf(PELOR_LOG_WARN, "node:%s memtotal:%lluMB memused:%lluMB sessionmem:%dMB threshold:%dMB", *n,
                         (unsigned long long)n.mem_total, (unsigned long long)n.mem_used, m_memory_size, t);
        return filter_memory_not_enough;
    }
    m_passed = true;
    return filter_success;
}

int FilterResourceReservation::report_error_to_mc(std::stringstream& message, std::stringstream& key)
{
    // Key and code equal those of the memory stage in FilterCommon, so the receiver sees one kind
    // of memory shortage whichever check refused the nodes.
    return m_passed ? 0
                    : report(message, key, "no server has mem capacity", "session.error.no_mem",
                             -PELOR_ERR_AT_RESOURCE_CAPACITY_MEM);
}

// ---- FilterList

int FilterList::report_error_to_mc(std::stringstream& message, std::stringstream& key)
{
    // The first filter with an error ends the loop, so the streams hold one explanation and the
    // order of the list decides which. Filters that return 0 write nothing.
    for (FiterInterface* f : m_filters) {
        int r = f->report_error_to_mc(message, key);
        if (r != 0)
            return r;
    }
    return 0;
}

void FilterList::free()
{
    // The filters must have been created with new and must not be used elsewhere after this call.
    // Emptying the list makes a second call harmless.
    for (FiterInterface* f : m_filters)
        delete f;
    m_filters.clear();
}

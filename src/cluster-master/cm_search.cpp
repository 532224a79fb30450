// The best-server search of a new session: refusals that concern the desktop itself (recycle
// bin, gold merging), the filters and comparators its settings ask for, the strategy's
// comparators and the choice among the nodes that pass; and the node listings of migration,
// which use the same filters without reserving anything. Main thread only: the files are read
// beforehand (placement_look.cpp).
#include <sstream>
#include <string>
#include <vector>

#include "cm.h"
#include "compare.h"
#include "filter.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/org.h"
#include "mavo/vuser.h"
#include "placement_look.h"
#include "placement_requirements.h"


// The last comparators of a placement, by load-balancing strategy.
void add_strategy_compares(CompareList& compares, const std::string& strategy)
{
    if (strategy == "avgload_cpu") {
        compares.Add(new CpuUtilCompare);
        compares.Add(new LoadUtilCompare);
    } else if (strategy == "avgload_mem") {
        compares.Add(new MemUtilCompare);
        compares.Add(new CpuUtilCompare);
    } else if (strategy == "avgload_desktop") {
        compares.Add(new SessionUtilCompare);
        compares.Add(new CpuUtilCompare);
    } else if (strategy == "avgload_disk") {
        compares.Add(new DiskUtilCompare);
        compares.Add(new CpuUtilCompare);
    } else if (compares.has_schedule_weight()) {
        compares.Add(new CpuUtilCompare);
        compares.Add(new SessionUtilCompare);
    } else {
        compares.Add(new LoadUtilCompare);
        compares.Add(new SessionUtilCompare);
    }
}

// The GPU a desktop needs: a filter when it is required, a comparator when it ranks nodes.
int add_gpu_filter_compare(FilterList& filters, CompareList& compares, MAVO::Session& session, const std::string&)
{
    add_gpu_filter_compare(filters, compares, gpu_requirement(session));
    return 0;
}

int Cm::add_resource_tags_filter(FilterList& filters, MAVO::Session& session)
{
    std::string tags;
    if (resource_tags_of(session, get_cluster_uuid(), tags) != 0)
        return -1;
    filters.Add(new FilterResourceTags(tags));
    return 0;
}

int Cm::add_server_resource_tags_filter(FilterList& filters, MAVO::Session& session)
{
    // Without tags a virtual server still gets the tag filter: it is what keeps client-device
    // nodes out, and those never run virtual servers.
    filters.Add(new FilterResourceTags(server_resource_tags(session, session.get_dt().str())));
    return 0;
}

Look_context Cm::look_context() const { return Look_context{m_cluster_uuid, m_affinegroup_mtime}; }

int Cm::find_best_server(int& node_id, MAVO::Session& session, const std::string& desktop, const std::string& storage,
                         const std::string& schedule_weight, bool report)
{
    const Placement_look look = look_placement(session, desktop, look_context());
    return find_best_server(node_id, session, desktop, storage, schedule_weight, report, look);
}

int Cm::find_best_server(int& node_id, MAVO::Session& session, const std::string& desktop, const std::string& storage,
                         const std::string& schedule_weight, bool report, const Placement_look& look)
{
    const std::string user = session.get_user().name();
    if (look.recycled) {
        report_session_error_message(user, desktop, "", "recycled", "session.error.recycled", report);
        return -PELOR_ERR_REFUSED;
    }
    if (look.merging) {
        MAVO::log.printf(PELOR_LOG_WARN, "gold %s is merging", desktop.c_str());
        report_session_error_message(user, desktop, "", "gold merging", "session.error.gold_merging", report);
        return -PELOR_ERR_MERGING;
    }

    FilterList filters;
    CompareList compares(schedule_weight);
    add_gpu_filter_compare(filters, compares, look.gpu);
    if (!storage.empty() && m_avgload_strategy == "avgload_storage")
        compares.Add(new StorageNodeCompare(storage));
    bool cacheio = false;
    mavo_gold_t version;
    if (int rc = cacheio_of(m_cached_gold, desktop, look, cacheio, version); rc != 0)
        return rc;
    if (cacheio)
        filters.Add(new FilterCacheIO(mavo_dt_t(desktop).base(), version));
    if (!look.select_cluster.empty())
        filters.Add(new FilterClusterIP(look.select_cluster));
    if (look.tags_rc != 0)
        return -1;
    // Without tags a virtual server still gets the tag filter: it is what keeps client-device
    // nodes out, and those never run virtual servers.
    filters.Add(new FilterResourceTags(look.tags));
    filters.Add(new FilterStorageLocation(look.storlocprefix));
    if (look.is_server) {
        install_affinegroups(look.affinegroups);
        const std::string line = get_affinegroup_by_vmuuid(desktop);
        std::vector<std::string> fields;
        MAVO::Util::split(fields, line, ':');
        if (fields.size() == 4 && fields[1] == "1")
            add_server_affinegroup_filter_compare(filters, compares, session, desktop, fields);
    }
    if (look.reservation)
        filters.Add(new FilterResourceReservation(look.memory_size, look.reservation_gb));
    filters.Add(new FilterCommon(look.machine_type, look.memory_size));
    MAVO::log.printf(PELOR_LOG_INFO, "avgload strategy%s", m_avgload_strategy.c_str());
    add_strategy_compares(compares, m_avgload_strategy);

    if (find_best_server_help(node_id, filters, compares))
        return 0;
    std::stringstream message, key;
    const int rc = filters.report_error_to_mc(message, key);
    if (rc != 0) {
        report_session_error_message(user, desktop, "", message.str(), key.str(), report);
        return rc;
    }
    MAVO::log.printf(PELOR_LOG_INFO, "all nodes not satify!");
    return -1;
}

bool Cm::find_best_server_help(int& node_id, FilterList& filters, CompareList& compares)
{
    Node* best = nullptr;
    int64_t best_total = 0;
    const bool weighted = compares.has_schedule_weight();
    for (auto it = m_nodes.begin(); it != m_nodes.end();) {
        Node& node = it->second;
        // The walk chases tree pointers from node to node: start on the next one's records
        // while the filters look at this one.
        if (++it != m_nodes.end()) {
            const Node& next = it->second;
            __builtin_prefetch(&next.gpu_resource);
            __builtin_prefetch(&next.ready);
            __builtin_prefetch(&next.mem_used);
        }
        if (filters.is_satify(node) != 0)
            continue;
        if (weighted) {
            const int64_t total = compares.cal_weight_total(node);
            if (MAVO::log.level_info())
                MAVO::log.printf(PELOR_LOG_INFO, "node %s weight total is %lld", *node, (long long)total);
            if (!best || total > best_total) {
                best = &node;
                best_total = total;
            }
        } else if (!best || compares.Compare(*best, node)) {
            best = &node;
        }
    }
    if (!best)
        return false;
    node_id = best->id;
    MAVO::log.printf(PELOR_LOG_INFO, "lowest: %d", node_id);
    return true;
}

// The listing filters of a desktop that may move, from what look_listing read.
void Cm::listing_filters(Listing_look& look, const std::string& desktop, FilterList& filters)
{
    // Without tags a virtual server still gets the tag filter: it keeps client-device nodes out.
    if (look.tags_rc == 0)
        filters.Add(new FilterResourceTags(look.tags));
    filters.Add(new FilterStorageLocation(look.storlocprefix));
    if (look.is_server) {
        if (!look.select_cluster.empty())
            filters.Add(new FilterClusterIP(look.select_cluster));
        if (look.affinegroups.state != Affinegroup_read::missing) {
            install_affinegroups(look.affinegroups);
            const std::string line = get_affinegroup_by_vmuuid(desktop);
            std::vector<std::string> fields;
            MAVO::Util::split(fields, line, ':');
            if (fields.size() == 4 && fields[1] == "1") {
                std::vector<std::string> addresses;
                get_addrlist_by_affinegroupid(fields[0], addresses);
                if (!addresses.empty() && (fields[2] == "0" || fields[2] == "2"))
                    filters.Add(new FilterAffineGroup(fields, addresses));
            }
        }
    }
    filters.Add(new FilterCommon(look.machine_type, look.memory_size));
}

int Cm::get_filter_nodes(Listing_look& look, const std::string& desktop, MAVO::map<int, Node>& out)
{
    if (look.rc != 0)
        return look.rc;
    FilterList filters;
    listing_filters(look, desktop, filters);
    for (auto& [slot, node] : m_nodes)
        if (filters.is_satify(node) == 0)
            out.emplace(slot, node);
    return 0;
}

int Cm::filter_all_nodes(Listing_look& look, const std::string& desktop, MAVO::map<int, _FilterNode>& out)
{
    if (look.rc != 0)
        return look.rc;
    FilterList filters;
    listing_filters(look, desktop, filters);
    for (auto& [slot, node] : m_nodes) {
        if (node.is_rud())
            continue;
        _FilterNode f;
        f.id = slot;
        f.address = node.management_address;
        f.code = filters.is_satify(node);
        out[slot] = f;
    }
    return 0;
}

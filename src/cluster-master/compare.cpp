#include "compare.h"

#include <algorithm>
#include <cstdlib>

#include "mavo/debug.h"
#include "mavo/map.h"

namespace {

// 2 when b wins by "higher is better", 1 on a tie, 0 when a wins.
template <class T>
int higher_wins(T a, T b)
{
    return b > a ? CompareInterface::b_better : b == a ? CompareInterface::equal : CompareInterface::a_better;
}

template <class T>
int lower_wins(T a, T b)
{
    return b < a ? CompareInterface::b_better : b == a ? CompareInterface::equal : CompareInterface::a_better;
}

}  // namespace

// ---- GPU comparators

int MxGPUNodeCompare::Priority(Node& a, Node& b)
{
    if (m_strategy == "performance")
        return lower_wins<uint64_t>(a.mxgpu_resource.get_min_density(m_profile),
                                    b.mxgpu_resource.get_min_density(m_profile));
    return higher_wins<uint64_t>(a.mxgpu_resource.get_max_density(m_profile),
                                 b.mxgpu_resource.get_max_density(m_profile));
}

int MxGPUNodeCompare::Weight(Node& n)
{
    return m_strategy == "performance" ? n.mxgpu_resource.min_density_weight(m_profile)
                                       : n.mxgpu_resource.max_density_weight(m_profile);
}

int VGPUNodeCompare::Priority(Node& a, Node& b)
{
    if (m_strategy == "performance")
        return lower_wins<uint64_t>(a.vgpu_resource.get_min_density(m_model), b.vgpu_resource.get_min_density(m_model));
    return higher_wins<uint64_t>(a.vgpu_resource.get_max_density(m_model), b.vgpu_resource.get_max_density(m_model));
}

int VGPUNodeCompare::Weight(Node& n)
{
    return m_strategy == "performance" ? n.vgpu_resource.min_density_weight(m_model)
                                       : n.vgpu_resource.max_density_weight(m_model);
}

int GPUNodeCompare::parse_has_gpu(Node& n) const
{
    return n.gpu_resource.GetTotal() != 0 && n.gpu_resource.QueryGpuResources(m_vendor, m_device) ? 1 : 0;
}

int GPUNodeCompare::Priority(Node& a, Node& b) { return higher_wins(parse_has_gpu(a), parse_has_gpu(b)); }

// ---- StorageNodeCompare

void StorageNodeCompare::init_storage(const std::string& hosts)
{
    m_set_storage_nodes.clear();
    size_t start = 0;
    while (start < hosts.size()) {
        size_t comma = hosts.find(',', start);
        if (comma == std::string::npos)
            comma = hosts.size();
        m_set_storage_nodes.insert(hosts.substr(start, comma - start));
        start = comma + 1;
    }
    MAVO::log.printf(PELOR_LOG_DBG, "m_set_storage_nodes.size: %d", int(m_set_storage_nodes.size()));
}

int StorageNodeCompare::parse_has_storage(Node& n) const
{
    return !n.hostname.empty() && m_set_storage_nodes.count(n.hostname) ? 1 : 0;
}

int StorageNodeCompare::Priority(Node& a, Node& b) { return higher_wins(parse_has_storage(a), parse_has_storage(b)); }

// ---- load comparators

int CpuUtilCompare::Priority(Node& a, Node& b) { return lower_wins(a.loadavg, b.loadavg); }

int CpuUtilCompare::Weight(Node& n)
{
    // Below one runnable process per node every load is as good as idle.
    return n.loadavg < 1.0 ? -10000 : int(n.loadavg * -10000.0);
}

float MemUtilCompare::get_avail_memutil(const Node& n) { return 1.0f - float(n.mem_util) / float(n.mem_threshold); }

int MemUtilCompare::Priority(Node& a, Node& b) { return higher_wins(get_avail_memutil(a), get_avail_memutil(b)); }

float SessionUtilCompare::session_availability(const Node& n)
{
    if (n.max_sessions == 0)
        return 0.0f;
    return 1.0f - float(n.desktops.size() + n.reservations.size()) / float(n.max_sessions);
}

int SessionUtilCompare::Priority(Node& a, Node& b)
{
    return higher_wins(session_availability(a), session_availability(b));
}

int DiskUtilCompare::Priority(Node& a, Node& b) { return lower_wins(a.disk_io_sum, b.disk_io_sum); }

int LoadUtilCompare::Priority(Node& a, Node& b) { return lower_wins(uint32_t(a.load_score), uint32_t(b.load_score)); }

// ---- AffineGroupCompare

void AffineGroupCompare::set_param(const std::vector<std::string>& fields, const std::vector<std::string>& addresses)
{
    bool whole = fields.size() == 4;
    m_id = whole ? fields[0] : "";
    m_mode = whole ? fields[2] : "";
    m_addresses = addresses;
}

int AffineGroupCompare::get_priority(const Node& n) const
{
    bool member = std::find(m_addresses.begin(), m_addresses.end(), n.management_address) != m_addresses.end();
    return (m_mode == "1") == member ? 1 : 0;
}

int AffineGroupCompare::Priority(Node& a, Node& b) { return higher_wins(get_priority(a), get_priority(b)); }

// ---- CompareList

void CompareList::init_weight(const std::string& weights)
{
    m_weights.clear();
    if (weights.empty())
        return;
    std::vector<std::string> pieces;
    MAVO::Util::split(pieces, weights, ',');
    for (const std::string& piece : pieces) {
        std::vector<std::string> f;
        MAVO::Util::split(f, piece, ':');
        if (f.size() == 2)
            m_weights.emplace(f[0], atoi(f[1].c_str()));  // the first of a name stays
    }
    MAVO::log.printf(PELOR_LOG_INFO, "schedule weight size %zu: %s", m_weights.size(), weights.c_str());
}

void CompareList::Add(CompareInterface* comparator)
{
    int weight = 0;
    auto at = m_weights.find(comparator->Name());
    if (at != m_weights.end()) {
        weight = at->second;
        MAVO::log.printf(PELOR_LOG_INFO, "compare %s weight is %d", comparator->Name(), weight);
    }
    m_list.emplace_back(comparator, weight);
}

bool CompareList::Compare(Node& best, Node& candidate)
{
    for (auto& [c, w] : m_list) {
        int r = c->Priority(best, candidate);
        if (r == CompareInterface::b_better)
            return true;
        if (r == CompareInterface::a_better)
            return false;
    }
    return false;
}

// 64 bits: a sunk MxGPU minimum (about -2^31) times any weight above 1 does not fit in 32.
int64_t CompareList::cal_weight_total(Node& n)
{
    int64_t total = 0;
    for (auto& [c, w] : m_list) {
        if (w == 0)
            continue;
        int v = c->Weight(n);
        if (MAVO::log.level_info())
            MAVO::log.printf(PELOR_LOG_INFO, "%s weight is %d", c->Name(), v);
        total += int64_t(w) * int64_t(v);
    }
    return total;
}

void CompareList::free()
{
    for (auto& [c, w] : m_list)
        delete c;
    m_list.clear();
}

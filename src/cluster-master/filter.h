// Placement filters: each classifies one node for a new session (0 passes, else a filter
// result code) and, when no node got past it during the placement, reports why to the console.
// A FilterList owns its filters and runs them in the order they were added. Built anew for
// every placement; main thread only.
#pragma once

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "mavo/disk_image.h"
#include "node.h"

namespace MAVO {
class Session;
}

enum Filter_result {
    filter_success = 0,
    filter_not_ready = 1,
    filter_memory_not_enough = 2,
    filter_compute_resource_not_match = 3,
    filter_resource_not_match = 4,
    filter_exceed_sessions = 5,
    filter_arch_not_match = 6,
    filter_cacheio_not_match = 7,
    filter_storage_not_match = 8,
    filter_gpu_resource_not_match = 9,
    filter_affinegroup_not_match = 10,
};

// "<success>", "not_ready", ...; "<unknown>" outside the table.
const char* filter_err_to_str(int code);

// The filter result of one node, for the node listings.
struct _FilterNode {
    int id = 0;
    std::string address;
    int code = 0;
    void show(std::ostream& out, bool verbose) const;
};

class FiterInterface {
public:
    virtual ~FiterInterface() = default;
    // 0 when the node passes, else a Filter_result.
    virtual int is_satify(Node& node) = 0;
    // 0 when some node passed during this placement; else writes the message and the console
    // key and gives a negative PELOR_ERR_ code.
    virtual int report_error_to_mc(std::stringstream& message, std::stringstream& key) = 0;

protected:
    bool m_passed = false;
};

// Readiness, memory threshold, session capacity and architecture, in that order.
class FilterCommon : public FiterInterface {
public:
    explicit FilterCommon(MAVO::Session& desktop);
    // The desktop's PELOR_MACH_TYPE and PELOR_RAM_SIZE (MB), already read.
    FilterCommon(int machine_type, int memory_size);
    int is_satify(Node& node) override;
    int report_error_to_mc(std::stringstream& message, std::stringstream& key) override;

private:
    int m_machine_type = 0;
    int m_memory_size = 0;
    bool m_some_ready = false, m_some_online = false, m_some_memory = false, m_some_sessions = false,
         m_some_arch = false;
};

// Only the listed management addresses; never reports, so the next filter explains.
class FilterClusterIP : public FiterInterface {
public:
    explicit FilterClusterIP(const std::string& addresses) { set_addr_list(addresses); }
    void set_addr_list(const std::string& addresses);
    int is_satify(Node& node) override;
    int report_error_to_mc(std::stringstream&, std::stringstream&) override { return 0; }
    const std::vector<std::string>& addresses() const { return m_addresses; }

private:
    std::vector<std::string> m_addresses;
};

class FilterResourceTags : public FiterInterface {
public:
    explicit FilterResourceTags(const std::string& tags);
    int is_satify(Node& node) override;
    int report_error_to_mc(std::stringstream& message, std::stringstream& key) override;

private:
    std::vector<std::string> m_tags;
    // m_tags as the node test reads them, prepared once for all nodes.
    Node::Required_tags m_required{{}};
    // Built only while no node passed; a string, so that each placement does not pay for
    // setting up a stream it rarely uses.
    std::string m_missing_tag_summary;
};

class FilterCacheIO : public FiterInterface {
public:
    FilterCacheIO(const std::string& gold, const mavo_gold_t& version) : m_gold(gold), m_version(version) {}
    int is_satify(Node& node) override;
    int report_error_to_mc(std::stringstream& message, std::stringstream& key) override;

private:
    std::string m_gold;
    mavo_gold_t m_version;
};

class FilterStorageLocation : public FiterInterface {
public:
    explicit FilterStorageLocation(const std::string& prefix) { init_storage_name(prefix); }
    void init_storage_name(const std::string& prefix);
    int is_satify(Node& node) override;
    int report_error_to_mc(std::stringstream& message, std::stringstream& key) override;
    const std::string& storage_name() const { return m_storage_name; }

private:
    std::string m_storage_name;
};

class FilterMxGPU : public FiterInterface {
public:
    explicit FilterMxGPU(int profile) : m_profile(profile) {}
    int is_satify(Node& node) override;
    int report_error_to_mc(std::stringstream& message, std::stringstream& key) override;

private:
    int m_profile;
};

class FilterVGPU : public FiterInterface {
public:
    explicit FilterVGPU(const std::string& model) : m_model(model) {}
    int is_satify(Node& node) override;
    int report_error_to_mc(std::stringstream& message, std::stringstream& key) override;

private:
    std::string m_model;
};

class FilterGPU : public FiterInterface {
public:
    FilterGPU(uint32_t vendor, uint32_t device) : m_vendor(vendor), m_device(device) {}
    int is_satify(Node& node) override;
    int report_error_to_mc(std::stringstream& message, std::stringstream& key) override;

private:
    uint32_t m_vendor, m_device;
};

// Keep together (mode "0": only member nodes) or apart (other modes: no member node).
class FilterAffineGroup : public FiterInterface {
public:
    FilterAffineGroup(const std::vector<std::string>& fields, const std::vector<std::string>& addresses)
    {
        set_param(fields, addresses);
    }
    void set_param(const std::vector<std::string>& fields, const std::vector<std::string>& addresses);
    int is_satify(Node& node) override;
    int report_error_to_mc(std::stringstream& message, std::stringstream& key) override;

private:
    std::string m_id, m_mode;
    std::vector<std::string> m_addresses;
};

// Free memory beyond the reserve (RESOURCE_RESERVATION_THRESHOLD GB, default 8) for the desktop.
// The caller reads the reserve where a look at the settings may block.
class FilterResourceReservation : public FiterInterface {
public:
    explicit FilterResourceReservation(int memory_size, int threshold_gb = 8);
    int is_satify(Node& node) override;
    int report_error_to_mc(std::stringstream& message, std::stringstream& key) override;

private:
    int m_memory_size = 0;
    int32_t m_threshold = 0;  // MB
};

class FilterList {
public:
    // Room for every filter one placement adds, so that building the list allocates once.
    FilterList() { m_filters.reserve(8); }
    ~FilterList() { free(); }
    FilterList(const FilterList&) = delete;
    FilterList& operator=(const FilterList&) = delete;

    // Takes ownership.
    void Add(FiterInterface* filter) { m_filters.push_back(filter); }
    // The first non-zero result in insertion order; later filters do not see that node.
    // Inline: the search calls it once per node.
    int is_satify(Node& node)
    {
        for (FiterInterface* f : m_filters)
            if (const int r = f->is_satify(node); r != 0)
                return r;
        return 0;
    }
    // The first filter's report that is not 0, in insertion order.
    int report_error_to_mc(std::stringstream& message, std::stringstream& key);
    void free();
    size_t size() const { return m_filters.size(); }

private:
    std::vector<FiterInterface*> m_filters;
};

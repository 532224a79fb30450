// Placement comparators: each says which of two nodes it prefers and may score a node; a
// CompareList owns them, asks them in the order they were added and weights their scores by
// the schedule-weight text ("cpu:3,session:5"). Built anew for every placement; main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "node.h"

class CompareInterface {
public:
    enum { a_better = 0, equal = 1, b_better = 2 };
    virtual ~CompareInterface() = default;
    // 2 when b is better than a, 1 when equal for this comparator, 0 when a is better.
    virtual int Priority(Node& a, Node& b) = 0;
    virtual const char* Name() { return "unknown"; }
    virtual int Weight(Node&) { return 0; }
};

// "performance" packs onto the least used function; any other strategy spreads.
class MxGPUNodeCompare : public CompareInterface {
public:
    MxGPUNodeCompare(const std::string& strategy, uint64_t profile) : m_strategy(strategy), m_profile(profile) {}
    int Priority(Node& a, Node& b) override;
    const char* Name() override { return "gpu"; }
    int Weight(Node& node) override;

private:
    std::string m_strategy;
    uint64_t m_profile;
};

class VGPUNodeCompare : public CompareInterface {
public:
    VGPUNodeCompare(const std::string& strategy, const std::string& model) : m_strategy(strategy), m_model(model) {}
    int Priority(Node& a, Node& b) override;
    const char* Name() override { return "gpu"; }
    int Weight(Node& node) override;

private:
    std::string m_strategy;
    std::string m_model;
};

class GPUNodeCompare : public CompareInterface {
public:
    GPUNodeCompare(uint32_t vendor, uint32_t device) : m_vendor(vendor), m_device(device) {}
    int Priority(Node& a, Node& b) override;
    const char* Name() override { return "gpu"; }
    int Weight(Node& node) override { return parse_has_gpu(node) * 10000; }
    int parse_has_gpu(Node& node) const;

private:
    uint32_t m_vendor, m_device;
};

class StorageNodeCompare : public CompareInterface {
public:
    explicit StorageNodeCompare(const std::string& hosts) { init_storage(hosts); }
    void init_storage(const std::string& hosts);
    int Priority(Node& a, Node& b) override;
    const char* Name() override { return "storage"; }
    int Weight(Node& node) override { return parse_has_storage(node) * 10000; }
    int parse_has_storage(Node& node) const;

private:
    std::set<std::string> m_set_storage_nodes;
};

class CpuUtilCompare : public CompareInterface {
public:
    int Priority(Node& a, Node& b) override;
    const char* Name() override { return "cpu"; }
    int Weight(Node& node) override;
};

class MemUtilCompare : public CompareInterface {
public:
    int Priority(Node& a, Node& b) override;
    static float get_avail_memutil(const Node& node);
};

class SessionUtilCompare : public CompareInterface {
public:
    int Priority(Node& a, Node& b) override;
    const char* Name() override { return "session"; }
    int Weight(Node& node) override { return int(session_availability(node) * 10000.0); }
    static float session_availability(const Node& node);
};

class DiskUtilCompare : public CompareInterface {
public:
    int Priority(Node& a, Node& b) override;
};

class LoadUtilCompare : public CompareInterface {
public:
    int Priority(Node& a, Node& b) override;
};

// Prefer together (mode "1": member nodes first) or apart (other modes: the others first).
class AffineGroupCompare : public CompareInterface {
public:
    AffineGroupCompare(const std::vector<std::string>& fields, const std::vector<std::string>& addresses)
    {
        set_param(fields, addresses);
    }
    void set_param(const std::vector<std::string>& fields, const std::vector<std::string>& addresses);
    int Priority(Node& a, Node& b) override;
    int Weight(Node& node) override { return get_priority(node) * 10000; }
    int get_priority(const Node& node) const;

private:
    std::string m_id, m_mode;
    std::vector<std::string> m_addresses;
};

class CompareList {
public:
    explicit CompareList(const std::string& weights = "")
    {
        m_list.reserve(4);
        init_weight(weights);
    }
    ~CompareList() { free(); }
    CompareList(const CompareList&) = delete;
    CompareList& operator=(const CompareList&) = delete;

    void init_weight(const std::string& weights);
    // Takes ownership; the comparator's weight is the one named by its Name(), else 0.
    void Add(CompareInterface* comparator);
    bool has_schedule_weight() const { return !m_weights.empty(); }
    // True when candidate is better than best; a full tie keeps best.
    bool Compare(Node& best, Node& candidate);
    // Sum of weight × Weight(node) over the weighted comparators, in 64 bits.
    int64_t cal_weight_total(Node& node);
    void free();

    const std::map<std::string, int>& weights() const { return m_weights; }
    const std::vector<std::pair<CompareInterface*, int>>& comparators() const { return m_list; }

private:
    std::vector<std::pair<CompareInterface*, int>> m_list;
    std::map<std::string, int> m_weights;
};

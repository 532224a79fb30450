// What a desktop demands of the node that runs its next session, read from its settings, its
// policy's NIC file, the console's extra session information and the cached gold versions. The
// filter and comparator builders of the search turn these into scheduler rules. The readers run
// on any thread (a referral reads on a look thread); none touches Cm state.
#pragma once

#include <cstdint>
#include <string>

#include "mavo/disk_image.h"
#include "mavo/gold_list.h"
#include "mavo/session.h"

class CompareList;
class FilterList;

// The GPU a desktop needs, and whether it is required (a filter) or only preferred (a comparator).
struct Gpu_requirement {
    enum Kind { none, vgpu, mxgpu, passthrough };
    Kind kind = none;
    bool filter = false;
    bool compare = false;
    std::string model;  // vGPU or MxGPU model name
    int profile = 0;    // MxGPU profile number
    uint32_t vendor = 0, device = 0;
    std::string strategy;  // the GPU strategy of the vGPU and MxGPU comparators
};
Gpu_requirement gpu_requirement(MAVO::Session& session);

// The MxGPU profile number of a model name; 0 for a name not in the table.
int mxgpu_model_type(const std::string& model);

// The policy uuid named by the desktop's policy file, or by its ".session-info" when it has no
// policy file. 0, or -1 when neither file exists or the uuid is empty or not a plain name.
int desktop_policy_uuid(MAVO::Session& session, std::string& policy);

// The path of the policy's NIC file; empty when the uuid is not a plain name.
std::string nic_file_of(const std::string& policy);

// The bridge of NIC id in the policy's NIC file. 0, or -1.
int get_nic_bridge_by_id(const std::string& id, std::string& bridge, const std::string& policy);

// The network tags of the policy's NIC file (pool desktops) or of the console's extra session
// information (user desktops), appended to tags after ", ". 0, or -1.
int tags_from_nic_file(std::string& tags, const std::string& policy, const std::string& desktop);
int tags_from_extra_sessioninfo(std::string& tags, const std::string& info, const std::string& policy,
                                const std::string& desktop);

// The required tags of a virtual server: its resource tags and its virtual switches.
std::string server_resource_tags(MAVO::Session& session, const std::string& desktop);

// With cache I/O on: whether placement needs a node caching the gold (needed, with the version),
// or -104 when no node caches the image's current version. 0 otherwise.
int cacheio_requirement(const MAVO::Gold_list& cached, MAVO::Session& session, const std::string& desktop,
                        const MAVO::Disk_image& gold, bool& needed, mavo_gold_t& version);

// The GPU filter and comparator of a desktop (always 0).
int add_gpu_filter_compare(FilterList& filters, CompareList& compares, MAVO::Session& session,
                           const std::string& desktop);

// The last comparators of a placement, by load-balancing strategy (any unknown one counts as
// "avgload_optimal").
void add_strategy_compares(CompareList& compares, const std::string& strategy);

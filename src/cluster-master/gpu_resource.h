// A node's three GPU inventories: whole GPUs for passthrough, physical GPUs split into vGPU
// types, MxGPU physical functions split into virtual functions. Plain values, replaced by the
// node's reports and asked by the scheduler; main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

// One passthrough GPU.
struct GPU_Instance_t {
    uint32_t vid = 0;
    uint32_t pid = 0;
    uint32_t status = 0;  // 0 free, anything else unavailable
    std::string busid;
    std::string model;
    std::string switch_;  // "switch" as reported
    std::string svendor;
};

class GPU_Resource {
public:
    void SetTotal(uint32_t n) { total = n; }
    uint32_t GetTotal() const { return total; }
    void Insert(const GPU_Instance_t& gpu) { items.push_back(gpu); }
    void Clear() { items.clear(); }
    void Reset()
    {
        total = 0;
        items.clear();
    }
    // A free GPU of exactly that vendor and device among the counted records.
    bool QueryGpuResources(uint32_t vid, uint32_t pid) const;
    // The records that count: the first `total`, never more than were received.
    size_t counted() const { return total < items.size() ? total : items.size(); }
    // The passthrough layout, one line, no newline (gpu_json.cpp).
    void Show(std::ostream& out) const;

    uint32_t total = 0;
    std::vector<GPU_Instance_t> items;
};

// One vGPU type of a physical GPU.
struct vgpu_t {
    uint32_t instances = 0;
    uint32_t maxinstances = 0;
    uint32_t displayheads = 0;
    uint32_t resolutionx = 0;
    uint32_t resolutiony = 0;
    std::string typeid_;
    std::string name;
    std::string class_;
    std::string deviceid, subsystemid, fbmemory, frl, license, mdev_type;
};

// One physical GPU of the vGPU inventory.
struct pgpu_t {
    std::string dbdf, name, driver_version, performance_state;
    float current_temperature = 0;
    float max_operating_temperature = 0;
    float gpu_temp_slow_threshold = 0;
    float gpu_temp_max_threshold = 0;
    std::string power_draw, power_limit;
    std::string gpu_util, memory_util, decoder_util, encoder_util;
    std::string sw_thermal_slowdown, hw_thermal_slowdown;
    std::string graphics_clock, max_graphics_clock, mem_clock, max_mem_clock, sm_clock, max_sm_clock, video_clock,
        max_video_clock;
    std::string current_link_gen, max_link_gen, current_link_width, max_link_width;
    std::vector<std::string> supported;
    std::vector<vgpu_t> vgpu;
};

// Density answers of one inventory for one requested type. An entry is open while its
// instances are below its maxinstances.
struct Gpu_density {
    bool open = false;
    uint32_t min_instances = 2147483647, min_max = 0;  // the first open entry of fewest instances
    uint32_t max_instances = 0, max_max = 0;            // the first open entry of most instances
};

class VGPU_Resource {
public:
    void Append(const pgpu_t& gpu) { pgpus.push_back(gpu); }
    void Clear()
    {
        for (pgpu_t& p : pgpus)
            p.vgpu.clear();
        pgpus.clear();
    }
    bool empty() const { return pgpus.empty(); }
    void Print() const;
    // The node's vGPU document under its management address (gpu_json.cpp).
    void dump_json(std::ostream& out, const std::string& ip) const;

    bool resource_issatify(const std::string& type) const { return density(type).open; }
    uint32_t get_max_density(const std::string& type) const { return density(type).max_instances; }
    uint32_t get_min_density(const std::string& type) const { return density(type).min_instances; }
    // Fill of the open entry of most (fewest) instances, over that entry's own maxinstances,
    // scaled to 0..10000 (10000 minus it for the minimum); 0 without an open entry.
    int32_t max_density_weight(const std::string& type) const;
    int32_t min_density_weight(const std::string& type) const;

    Gpu_density density(const std::string& type) const;

    std::vector<pgpu_t> pgpus;
};

// One MxGPU virtual function.
struct vf_t {
    uint32_t status = 0;
    uint32_t fb = 0;
    std::string model, bdf, pid;
};

// One MxGPU physical function.
struct pf_t {
    uint32_t maxinstances = 0;
    uint32_t instances = 0;
    uint32_t dpmcap = 0;
    uint32_t currentdpmlevel = 0;
    float temperature = 0;
    std::string memoryusage, gfxusage, powercap, powerusage, gfxmaxclock, gfxengineclock, pcielinkspeed,
        pcielinkwidth, model, bdf, pid;
    std::vector<std::string> supported;
    std::vector<vf_t> vf;
};

class MXGPU_Resource {
public:
    void SetVfNum(uint32_t n) { vf_num = n; }
    void Append(const pf_t& pf) { pfs.push_back(pf); }
    void Clear()
    {
        for (pf_t& p : pfs)
            p.vf.clear();
        pfs.clear();
    }
    bool empty() const { return pfs.empty(); }
    void Print() const;
    // The node's MxGPU document under its management address (gpu_json.cpp).
    void dump_json(std::ostream& out, const std::string& ip) const;

    // n is the requested model number; only n == vf_num lets any function count.
    bool resource_issatify(uint64_t n) const { return density(n).open; }
    uint32_t get_max_density(uint64_t n) const { return density(n).max_instances; }
    uint32_t get_min_density(uint64_t n) const { return density(n).min_instances; }
    int32_t max_density_weight(uint64_t n) const;
    int32_t min_density_weight(uint64_t n) const;

    Gpu_density density(uint64_t n) const;

    std::vector<pf_t> pfs;
    uint32_t vf_num = 0;
};

// count × 10000 / divisor in single precision, truncated, saturating at 2147483647.
int32_t gpu_density_weight(uint32_t count, uint32_t divisor);

// A "vgpu_update" / "mxgpu_update" JSON document read into the inventory, which is emptied first
// (an MxGPU one keeps vf_num until the document's own is read). Each GPU or function hotter than
// its limit goes to overheating as it is read. A parse error, missing key, unconvertible value or
// object in place of an array ends the reading, logged at ERR; what was read before it stays.
// The inventory is dumped to the debug log in every case.
void read_vgpu_report(VGPU_Resource& inv, const std::string& data, const std::function<void(const pgpu_t&)>& overheating);
void read_mxgpu_report(MXGPU_Resource& inv, const std::string& data, const std::function<void(const pf_t&)>& overheating);

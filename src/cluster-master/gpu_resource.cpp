#include "gpu_resource.h"

#include "mavo/debug.h"

bool GPU_Resource::QueryGpuResources(uint32_t vid, uint32_t pid) const
{
    // A report may claim more GPUs than it carried records for.
    for (size_t i = 0; i < counted(); ++i) {
        const GPU_Instance_t& g = items[i];
        if (g.vid == vid && g.pid == pid && g.status == 0)
            return true;
    }
    return false;
}

int32_t gpu_density_weight(uint32_t count, uint32_t divisor)
{
    float q = float(count) * 10000.0f / float(divisor);
    if (!(q < 2147483647.0f))  // also the infinity of a zero divisor
        return 2147483647;
    return int32_t(q);
}

namespace {

void note_entry(Gpu_density& d, uint32_t instances, uint32_t maxinstances)
{
    if (!(instances < maxinstances))
        return;
    if (!d.open || instances < d.min_instances) {
        d.min_instances = instances;
        d.min_max = maxinstances;
    }
    if (!d.open || instances > d.max_instances) {
        d.max_instances = instances;
        d.max_max = maxinstances;
    }
    d.open = true;
}

}  // namespace

Gpu_density VGPU_Resource::density(const std::string& type) const
{
    Gpu_density d;
    for (const pgpu_t& p : pgpus)
        for (const vgpu_t& v : p.vgpu)
            if (v.name == type)
                note_entry(d, v.instances, v.maxinstances);
    return d;
}

// Each entry's fill is over its own maxinstances: a GPU with a larger type table must not make
// another GPU's entry look emptier than it is.
int32_t VGPU_Resource::max_density_weight(const std::string& type) const
{
    Gpu_density d = density(type);
    return d.open ? gpu_density_weight(d.max_instances, d.max_max) : 0;
}

int32_t VGPU_Resource::min_density_weight(const std::string& type) const
{
    Gpu_density d = density(type);
    return d.open ? 10000 - gpu_density_weight(d.min_instances, d.min_max) : 0;
}

Gpu_density MXGPU_Resource::density(uint64_t n) const
{
    Gpu_density d;
    if (n != vf_num)
        return d;
    for (const pf_t& p : pfs)
        note_entry(d, p.instances, p.maxinstances);
    return d;
}

int32_t MXGPU_Resource::max_density_weight(uint64_t n) const
{
    return vf_num == 0 ? 0 : gpu_density_weight(get_max_density(n), vf_num);
}

int32_t MXGPU_Resource::min_density_weight(uint64_t n) const
{
    // Without an open function the minimum stays at its sentinel, which sinks the node.
    return vf_num == 0 ? 0 : 10000 - gpu_density_weight(get_min_density(n), vf_num);
}

namespace {

void line(const char* label, const std::string& value)
{
    MAVO::log.printf(PELOR_LOG_DBG, "%s: %s", label, value.c_str());
}

void line(const char* label, double value)
{
    MAVO::log.printf(PELOR_LOG_DBG, "%s: %g", label, value);
}

void line(const char* label, uint32_t value)
{
    MAVO::log.printf(PELOR_LOG_DBG, "%s: %u", label, value);
}

}  // namespace

void VGPU_Resource::Print() const
{
    if (!MAVO::log.level_dbg())
        return;
    for (size_t i = 0; i < pgpus.size(); ++i) {
        const pgpu_t& p = pgpus[i];
        MAVO::log.printf(PELOR_LOG_DBG, "***pgpu%zu***", i);
        line("m_dbdf", p.dbdf);
        line("m_name", p.name);
        line("m_driver_version", p.driver_version);
        line("m_performance_state", p.performance_state);
        line("m_current_temperature", p.current_temperature);
        line("m_max_operating_temperature", p.max_operating_temperature);
        line("m_gpu_temp_slow_threshold", p.gpu_temp_slow_threshold);
        line("m_gpu_temp_max_threshold", p.gpu_temp_max_threshold);
        line("m_power_draw", p.power_draw);
        line("m_power_limit", p.power_limit);
        line("m_gpu_util", p.gpu_util);
        line("m_memory_util", p.memory_util);
        line("m_decoder_util", p.decoder_util);
        line("m_encoder_util", p.encoder_util);
        line("m_sw_thermal_slowdown", p.sw_thermal_slowdown);
        line("m_hw_thermal_slowdown", p.hw_thermal_slowdown);
        line("m_graphics_clock", p.graphics_clock);
        line("m_max_graphics_clock", p.max_graphics_clock);
        line("m_mem_clock", p.mem_clock);
        line("m_max_mem_clock", p.max_mem_clock);
        line("m_sm_clock", p.sm_clock);
        line("m_max_sm_clock", p.max_sm_clock);
        line("m_video_clock", p.video_clock);
        line("m_max_video_clock", p.max_video_clock);
        line("m_current_link_gen", p.current_link_gen);
        line("m_max_link_gen", p.max_link_gen);
        line("m_current_link_width", p.current_link_width);
        line("m_max_link_width", p.max_link_width);
        MAVO::log.printf(PELOR_LOG_DBG, "---supported:");
        for (const std::string& s : p.supported)
            MAVO::log.printf(PELOR_LOG_DBG, "%s", s.c_str());
        for (size_t j = 0; j < p.vgpu.size(); ++j) {
            const vgpu_t& v = p.vgpu[j];
            MAVO::log.printf(PELOR_LOG_DBG, "---vgpu%zu---", j);
            line("typeid", v.typeid_);
            line("name", v.name);
            line("class", v.class_);
            line("maxinstances", v.maxinstances);
            line("instances", v.instances);
            line("displayheads", v.displayheads);
            line("resolutionx", v.resolutionx);
            line("resolutiony", v.resolutiony);
            line("deviceid", v.deviceid);
            line("subsystemid", v.subsystemid);
            line("fbmemory", v.fbmemory);
            line("frl", v.frl);
            line("license", v.license);
            line("mdev_type", v.mdev_type);
        }
    }
}

void MXGPU_Resource::Print() const
{
    if (!MAVO::log.level_dbg())
        return;
    line("vf_num", vf_num);
    for (size_t i = 0; i < pfs.size(); ++i) {
        const pf_t& p = pfs[i];
        MAVO::log.printf(PELOR_LOG_DBG, "***pf%zu***", i);
        line("model", p.model);
        line("bdf", p.bdf);
        line("pid", p.pid);
        line("maxinstances", p.maxinstances);
        line("instances", p.instances);
        line("temperature", p.temperature);
        line("memoryusage", p.memoryusage);
        line("gfxusage", p.gfxusage);
        line("powercap", p.powercap);
        line("powerusage", p.powerusage);
        line("gfxmaxclock", p.gfxmaxclock);
        line("gfxengineclock", p.gfxengineclock);
        line("dpmcap", p.dpmcap);
        line("currentdpmlevel", p.currentdpmlevel);
        line("pcielinkspeed", p.pcielinkspeed);
        line("pcielinkwidth", p.pcielinkwidth);
        MAVO::log.printf(PELOR_LOG_DBG, "---supported:");
        for (const std::string& s : p.supported)
            MAVO::log.printf(PELOR_LOG_DBG, "%s", s.c_str());
        for (size_t j = 0; j < p.vf.size(); ++j) {
            const vf_t& v = p.vf[j];
            MAVO::log.printf(PELOR_LOG_DBG, "---vf%zu---", j);
            line("status", v.status);
            line("fb", v.fb);
            line("model", v.model);
            line("bdf", v.bdf);
            line("pid", v.pid);
        }
    }
}

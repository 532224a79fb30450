#include "gpu_resource.h"

#include <utility>  // Boost 1.74's property tree uses std::exchange without including it

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdlib>
#include <sstream>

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

// ---- reports

namespace pt = boost::property_tree;

namespace {

// The children of an array; an object in its place (named members) is refused.
const pt::ptree& array_at(const pt::ptree& tree, const char* path)
{
    const pt::ptree& a = tree.get_child(path);
    for (const auto& [name, child] : a)
        if (!name.empty())
            throw pt::ptree_error(std::string("malformed array ") + path + ": member " + name);
    return a;
}

// Runs a report's parse; the parse error ends it with what was appended so far kept.
template <class F>
void guarded(F parse)
{
    try {
        parse();
    } catch (const pt::ptree_bad_path& e) {
        MAVO::log.printf(PELOR_LOG_ERR, "ptree_bad_path: %s", e.what());
    } catch (const pt::ptree_bad_data& e) {
        MAVO::log.printf(PELOR_LOG_ERR, "ptree_bad_data: %s", e.what());
    } catch (const pt::ptree_error& e) {
        MAVO::log.printf(PELOR_LOG_ERR, "ptree_error: %s", e.what());
    }
}

pt::ptree parse_json(const std::string& text)
{
    pt::ptree tree;
    std::istringstream in(text);
    pt::read_json(in, tree);
    return tree;
}

// A number member, converted as the property tree would (whole text, blanks around allowed).
template <class T>
T number(const pt::ptree& tree, const char* key, const char* type)
{
    const std::string& text = tree.get_child(key).data();
    std::istringstream in(text);
    T value{};
    in >> value;
    if (in.fail() || !(in >> std::ws).eof())
        throw pt::ptree_bad_data(std::string("conversion of data to type \"") + type + "\" failed", text);
    return value;
}


}  // namespace

void read_vgpu_report(VGPU_Resource& inv, const std::string& data, const std::function<void(const pgpu_t&)>& overheating)
{
    inv.Clear();
    guarded([&] {
        pt::ptree tree = parse_json(data);
        for (const auto& [unused, e] : array_at(tree, "pgpu")) {
            const pt::ptree& info = e.get_child("info");
            pgpu_t p;
            p.dbdf = info.get<std::string>("dbdf");
            p.name = info.get<std::string>("name");
            p.driver_version = info.get<std::string>("driver_version");
            p.performance_state = info.get<std::string>("performance_state");
            const pt::ptree& t = info.get_child("temperature");
            p.current_temperature = number<float>(t, "current_temperature", "float");
            p.max_operating_temperature = number<float>(t, "max_operating_temperature", "float");
            p.gpu_temp_slow_threshold = number<float>(t, "gpu_temp_slow_threshold", "float");
            p.gpu_temp_max_threshold = number<float>(t, "gpu_temp_max_threshold", "float");
            const pt::ptree& pw = info.get_child("power");
            p.power_draw = pw.get<std::string>("power_draw");
            p.power_limit = pw.get<std::string>("power_limit");
            const pt::ptree& u = info.get_child("utilization");
            p.gpu_util = u.get<std::string>("gpu_util");
            p.memory_util = u.get<std::string>("memory_util");
            p.decoder_util = u.get<std::string>("decoder_util");
            p.encoder_util = u.get<std::string>("encoder_util");
            const pt::ptree& c = info.get_child("clock");
            p.sw_thermal_slowdown = c.get<std::string>("sw_thermal_slowdown");
            p.hw_thermal_slowdown = c.get<std::string>("hw_thermal_slowdown");
            p.graphics_clock = c.get<std::string>("graphics_clock");
            p.max_graphics_clock = c.get<std::string>("max_graphics_clock");
            p.mem_clock = c.get<std::string>("mem_clock");
            p.max_mem_clock = c.get<std::string>("max_mem_clock");
            p.sm_clock = c.get<std::string>("sm_clock");
            p.max_sm_clock = c.get<std::string>("max_sm_clock");
            p.video_clock = c.get<std::string>("video_clock");
            p.max_video_clock = c.get<std::string>("max_video_clock");
            const pt::ptree& pci = info.get_child("pci");
            p.current_link_gen = pci.get<std::string>("current_link_gen");
            p.max_link_gen = pci.get<std::string>("max_link_gen");
            p.current_link_width = pci.get<std::string>("current_link_width");
            p.max_link_width = pci.get<std::string>("max_link_width");
            if (p.current_temperature > p.max_operating_temperature)
                overheating(p);
            for (const auto& [unused2, s] : array_at(e, "supported"))
                p.supported.push_back(s.get_value<std::string>());
            for (const auto& [unused2, v] : array_at(e, "vgpu")) {
                vgpu_t t;
                t.typeid_ = v.get<std::string>("typeid");
                t.name = v.get<std::string>("name");
                t.class_ = v.get<std::string>("class");
                t.deviceid = v.get<std::string>("deviceid");
                t.subsystemid = v.get<std::string>("subsystemid");
                t.fbmemory = v.get<std::string>("fbmemory");
                t.frl = v.get<std::string>("frl");
                t.license = v.get<std::string>("license");
                t.mdev_type = v.get<std::string>("mdev_type");
                t.maxinstances = number<uint32_t>(v, "maxinstances", "unsigned int");
                t.displayheads = number<uint32_t>(v, "displayheads", "unsigned int");
                t.resolutionx = number<uint32_t>(v, "resolutionx", "unsigned int");
                t.resolutiony = number<uint32_t>(v, "resolutiony", "unsigned int");
                t.instances = number<uint32_t>(v, "instances", "unsigned int");
                p.vgpu.push_back(std::move(t));
            }
            inv.Append(p);
        }
    });
    inv.Print();
}

void read_mxgpu_report(MXGPU_Resource& inv, const std::string& data, const std::function<void(const pf_t&)>& overheating)
{
    inv.Clear();
    guarded([&] {
        pt::ptree tree = parse_json(data);
        for (const auto& [unused, e] : array_at(tree, "pf")) {
            pf_t p;
            p.model = e.get<std::string>("model");
            p.bdf = e.get<std::string>("bdf");
            p.pid = e.get<std::string>("pid");
            p.maxinstances = number<uint32_t>(e, "maxinstances", "unsigned int");
            p.instances = number<uint32_t>(e, "instances", "unsigned int");
            p.temperature = number<float>(e, "temperature", "float");
            if (p.temperature > 85)
                overheating(p);
            p.memoryusage = e.get<std::string>("memoryusage");
            p.gfxusage = e.get<std::string>("gfxusage");
            p.powercap = e.get<std::string>("powercap");
            p.powerusage = e.get<std::string>("powerusage");
            p.gfxmaxclock = e.get<std::string>("gfxmaxclock");
            p.gfxengineclock = e.get<std::string>("gfxengineclock");
            p.dpmcap = number<uint32_t>(e, "dpmcap", "unsigned int");
            p.currentdpmlevel = number<uint32_t>(e, "currentdpmlevel", "unsigned int");
            p.pcielinkspeed = e.get<std::string>("pcielinkspeed");
            p.pcielinkwidth = e.get<std::string>("pcielinkwidth");
            for (const auto& [unused2, s] : array_at(e, "supported"))
                p.supported.push_back(s.get_value<std::string>());
            for (const auto& [unused2, v] : array_at(e, "vf")) {
                vf_t f;
                f.status = number<uint32_t>(v, "status", "unsigned int");
                f.fb = number<uint32_t>(v, "fb", "unsigned int");
                f.model = v.get<std::string>("model");
                f.bdf = v.get<std::string>("bdf");
                f.pid = v.get<std::string>("pid");
                p.vf.push_back(std::move(f));
            }
            inv.Append(p);
        }
        inv.SetVfNum(number<uint32_t>(tree, "vf_num", "unsigned int"));
    });
    inv.Print();
}

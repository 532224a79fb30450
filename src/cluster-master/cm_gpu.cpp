// The nodes' GPU reports: each replaces one inventory of the sending node. None is answered.
#include <utility>  // Boost 1.74's property tree uses std::exchange without including it

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdlib>
#include <sstream>

#include "cm.h"
#include "mavo/debug.h"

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

uint32_t hex_id(const std::string& text) { return uint32_t(strtoul(text.c_str(), nullptr, 16)); }

}  // namespace

void Cm::gpu_resource_update(Node_request& req, const MAVO::Util::Map& r, Node_messenger&)
{
    Node& n = req.node;
    GPU_Resource& g = n.gpu_resource;
    MAVO::log.printf(PELOR_LOG_INFO, "gpu_resource_update: %s, total: %s", *n, r["total"].c_str());
    g.SetTotal(uint32_t(r.as_int("total")));
    g.Clear();
    for (const MAVO::Util::Map& m : r.inner()) {
        MAVO::log.printf(PELOR_LOG_INFO, "busid=%s, vid=%s, pid=%s, model=%s, svendor=%s, switch=%s, status=%s",
                         m["busid"].c_str(), m["vid"].c_str(), m["pid"].c_str(), m["model"].c_str(),
                         m["svendor"].c_str(), m["switch"].c_str(), m["status"].c_str());
        GPU_Instance_t gpu;
        gpu.busid = m["busid"];
        gpu.vid = hex_id(m["vid"]);
        gpu.pid = hex_id(m["pid"]);
        gpu.model = m["model"];
        gpu.svendor = m["svendor"];
        gpu.switch_ = m["switch"];
        gpu.status = uint32_t(strtol(m["status"].c_str(), nullptr, 10));
        g.Insert(gpu);
    }
    if (g.items.size() < g.GetTotal())
        MAVO::log.printf(PELOR_LOG_WARN, "gpu_resource_update: %s reported total %u with %zu records, using those",
                         *n, g.GetTotal(), g.items.size());
}

void Cm::vgpu_update(Node_request& req, const MAVO::Util::Map& r, Node_messenger&)
{
    Node& n = req.node;
    VGPU_Resource& inv = n.vgpu_resource;
    const std::string& data = r["data"];
    MAVO::log.printf(PELOR_LOG_DBG, "vgpu_update: %s", data.c_str());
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
            if (p.current_temperature > p.max_operating_temperature) {
                MAVO::log.printf(PELOR_LOG_WARN,
                                 "vgpu_update: the temperature of %s at node %s is overheating %g, exceeds the "
                                 "threshold %g",
                                 p.dbdf.c_str(), *n, double(p.current_temperature),
                                 double(p.max_operating_temperature));
                m_event_reporter.put("gpu temperature alarm", "warn",
                                     "host_uuid=%s|dbdf=%s|temperature=%f|message=alarm.vgpu_overheating",
                                     n.uuid.c_str(), p.dbdf.c_str(), double(p.current_temperature));
            }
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

void Cm::mxgpu_update(Node_request& req, const MAVO::Util::Map& r, Node_messenger&)
{
    Node& n = req.node;
    MXGPU_Resource& inv = n.mxgpu_resource;
    const std::string& data = r["data"];
    MAVO::log.printf(PELOR_LOG_DBG, "mxgpu_update: %s", data.c_str());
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
            if (p.temperature > 85) {
                MAVO::log.printf(PELOR_LOG_WARN,
                                 "mxgpu_update: the temperature of %s at node %s is overheating %g, exceeds the "
                                 "threshold %d",
                                 p.bdf.c_str(), *n, double(p.temperature), 85);
                m_event_reporter.put("gpu temperature alarm", "warn",
                                     "host_uuid=%s|bdf=%s|temperature=%f|message=alarm.mxgpu_overheating",
                                     n.uuid.c_str(), p.bdf.c_str(), double(p.temperature));
            }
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

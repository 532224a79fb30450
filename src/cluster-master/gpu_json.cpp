#include "gpu_json.h"

#include <cstdio>

// jsoncpp marks its classic writers deprecated; their exact output (member per line without
// indentation, and the compact line) is what the management tools read.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

void write_json_text(std::ostream& out, const std::string& text)
{
    out << '"';
    for (char c : text) {
        switch (c) {
        case '"':
            out << "\\\"";
            break;
        case '\\':
            out << "\\\\";
            break;
        case '\n':
            out << "\\n";
            break;
        case '\r':
            out << "\\r";
            break;
        case '\t':
            out << "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char esc[8];
                snprintf(esc, sizeof(esc), "\\u%04x", unsigned(static_cast<unsigned char>(c)));
                out << esc;
            } else {
                out << c;
            }
        }
    }
    out << '"';
}

namespace {

void write_hex4(std::ostream& out, uint32_t id)
{
    char text[16];
    snprintf(text, sizeof(text), "\"%04x\"", id);
    out << text;
}

}  // namespace

void GPU_Resource::Show(std::ostream& out) const
{
    out << "{\"total\": " << total << ", \"items\": [";
    for (size_t i = 0; i < counted(); ++i) {
        const GPU_Instance_t& g = items[i];
        if (i > 0)
            out << " ,";
        out << "{\"busid\": ";
        write_json_text(out, g.busid);
        out << ", \"vid\": ";
        write_hex4(out, g.vid);
        out << ", \"pid\": ";
        write_hex4(out, g.pid);
        out << ", \"model\": ";
        write_json_text(out, g.model);
        out << ", \"svendor\": ";
        write_json_text(out, g.svendor);
        out << ", \"switch\": ";
        write_json_text(out, g.switch_);
        out << ", \"status\": " << g.status << "}";
    }
    out << "]}";
}

namespace {

// Member names the trees keep by pointer instead of copying: most of their members are these.
using K = Json::StaticString;

Json::Value text_of(uint32_t n)
{
    return Json::valueToString(Json::LargestUInt(n));
}
Json::Value text_of(float f)
{
    return Json::valueToString(double(f));
}

Json::Value text_list(const std::vector<std::string>& texts)
{
    Json::Value list(Json::arrayValue);
    for (const std::string& t : texts)
        list.append(t);
    return list;
}

Json::Value pgpu_tree(const pgpu_t& p)
{
    Json::Value info(Json::objectValue);
    info[K("dbdf")] = p.dbdf;
    info[K("name")] = p.name;
    info[K("driver_version")] = p.driver_version;
    info[K("performance_state")] = p.performance_state;
    Json::Value& t = info[K("temperature")];
    t[K("current_temperature")] = text_of(p.current_temperature);
    t[K("max_operating_temperature")] = text_of(p.max_operating_temperature);
    t[K("gpu_temp_slow_threshold")] = text_of(p.gpu_temp_slow_threshold);
    t[K("gpu_temp_max_threshold")] = text_of(p.gpu_temp_max_threshold);
    info[K("power")][K("power_draw")] = p.power_draw;
    info[K("power")][K("power_limit")] = p.power_limit;
    Json::Value& u = info[K("utilization")];
    u[K("gpu_util")] = p.gpu_util;
    u[K("memory_util")] = p.memory_util;
    u[K("decoder_util")] = p.decoder_util;
    u[K("encoder_util")] = p.encoder_util;
    Json::Value& c = info[K("clock")];
    c[K("sw_thermal_slowdown")] = p.sw_thermal_slowdown;
    c[K("hw_thermal_slowdown")] = p.hw_thermal_slowdown;
    c[K("graphics_clock")] = p.graphics_clock;
    c[K("max_graphics_clock")] = p.max_graphics_clock;
    c[K("mem_clock")] = p.mem_clock;
    c[K("max_mem_clock")] = p.max_mem_clock;
    c[K("sm_clock")] = p.sm_clock;
    c[K("max_sm_clock")] = p.max_sm_clock;
    c[K("video_clock")] = p.video_clock;
    c[K("max_video_clock")] = p.max_video_clock;
    Json::Value& pci = info[K("pci")];
    pci[K("current_link_gen")] = p.current_link_gen;
    pci[K("max_link_gen")] = p.max_link_gen;
    pci[K("current_link_width")] = p.current_link_width;
    pci[K("max_link_width")] = p.max_link_width;

    Json::Value gpu(Json::objectValue);
    gpu[K("info")] = std::move(info);
    gpu[K("supported")] = text_list(p.supported);
    Json::Value& types = gpu[K("vgpu")] = Json::Value(Json::arrayValue);
    for (const vgpu_t& v : p.vgpu) {
        Json::Value& e = types.append(Json::Value(Json::objectValue));
        e[K("typeid")] = v.typeid_;
        e[K("name")] = v.name;
        e[K("class")] = v.class_;
        e[K("deviceid")] = v.deviceid;
        e[K("subsystemid")] = v.subsystemid;
        e[K("fbmemory")] = v.fbmemory;
        e[K("frl")] = v.frl;
        e[K("license")] = v.license;
        e[K("mdev_type")] = v.mdev_type;
        e[K("maxinstances")] = text_of(v.maxinstances);
        e[K("displayheads")] = text_of(v.displayheads);
        e[K("resolutionx")] = text_of(v.resolutionx);
        e[K("resolutiony")] = text_of(v.resolutiony);
        e[K("instances")] = text_of(v.instances);
    }
    return gpu;
}

Json::Value pf_tree(const pf_t& p)
{
    Json::Value pf(Json::objectValue);
    pf[K("model")] = p.model;
    pf[K("bdf")] = p.bdf;
    pf[K("pid")] = p.pid;
    pf[K("maxinstances")] = text_of(p.maxinstances);
    pf[K("instances")] = text_of(p.instances);
    pf[K("dpmcap")] = text_of(p.dpmcap);
    pf[K("currentdpmlevel")] = text_of(p.currentdpmlevel);
    pf[K("temperature")] = text_of(p.temperature);
    pf[K("memoryusage")] = p.memoryusage;
    pf[K("gfxusage")] = p.gfxusage;
    pf[K("powercap")] = p.powercap;
    pf[K("powerusage")] = p.powerusage;
    pf[K("gfxmaxclock")] = p.gfxmaxclock;
    pf[K("gfxengineclock")] = p.gfxengineclock;
    pf[K("pcielinkspeed")] = p.pcielinkspeed;
    pf[K("pcielinkwidth")] = p.pcielinkwidth;
    pf[K("supported")] = text_list(p.supported);
    Json::Value& vfs = pf[K("vf")] = Json::Value(Json::arrayValue);
    for (const vf_t& v : p.vf) {
        Json::Value& e = vfs.append(Json::Value(Json::objectValue));
        e[K("status")] = text_of(v.status);
        e[K("fb")] = text_of(v.fb);
        e[K("model")] = v.model;
        e[K("bdf")] = v.bdf;
        e[K("pid")] = v.pid;
    }
    return pf;
}

}  // namespace

Json::Value vgpu_tree(const VGPU_Resource& inv, const std::string& ip)
{
    Json::Value doc(Json::objectValue);
    doc[K("ip")] = ip;
    Json::Value& list = doc[K("pgpu")] = Json::Value(Json::arrayValue);
    for (const pgpu_t& p : inv.pgpus)
        list.append(pgpu_tree(p));
    return doc;
}

Json::Value mxgpu_tree(const MXGPU_Resource& inv, const std::string& ip)
{
    Json::Value doc(Json::objectValue);
    doc[K("ip")] = ip;
    Json::Value& list = doc[K("pf")] = Json::Value(Json::arrayValue);
    for (const pf_t& p : inv.pfs)
        list.append(pf_tree(p));
    return doc;
}

void write_styled(std::ostream& out, const Json::Value& doc)
{
    Json::StyledStreamWriter writer("");
    writer.write(out, doc);
}

void write_compact(std::ostream& out, const Json::Value& doc)
{
    Json::FastWriter writer;
    out << writer.write(doc);
}

void VGPU_Resource::dump_json(std::ostream& out, const std::string& ip) const
{
    write_styled(out, vgpu_tree(*this, ip));
}

void MXGPU_Resource::dump_json(std::ostream& out, const std::string& ip) const
{
    write_compact(out, mxgpu_tree(*this, ip));
}

std::string licensed_product_name(const std::string& gpu_name)
{
    if (gpu_name.empty())
        return "";
    size_t at = gpu_name.size() - 1;
    if (gpu_name.size() >= 2 && gpu_name[at] >= '0' && gpu_name[at] <= '9')
        --at;
    switch (gpu_name[at]) {
    case 'A':
        return "vApps";
    case 'B':
        return "vPC";
    case 'C':
        return "vCS";
    case 'Q':
        return "vWS";
    default:
        return "";
    }
}

namespace {

Json::Value memory_usage(uint64_t total, uint64_t used, uint64_t free)
{
    Json::Value m(Json::objectValue);
    m[K("total")] = Json::UInt64(total);
    m[K("used")] = Json::UInt64(used);
    m[K("free")] = Json::UInt64(free);
    return m;
}

Json::Value stream_stats(uint32_t sessions, uint32_t fps, uint32_t latency)
{
    Json::Value s(Json::objectValue);
    s[K("session_count")] = Json::UInt(sessions);
    s[K("average_fps")] = Json::UInt(fps);
    s[K("average_latency")] = Json::UInt(latency);
    return s;
}

Json::Value gpu_state_tree(const MAVO::Session_records::Gpu_state& g)
{
    Json::Value gpu(Json::objectValue);
    gpu[K("devno")] = g.devno;
    gpu[K("name")] = g.name;
    gpu[K("busid")] = g.busid;
    gpu[K("performance_state")] = g.performance_state;
    Json::Value& licence = gpu[K("grid_licensed_product")] = Json::Value(Json::objectValue);
    std::string product = licensed_product_name(g.name);
    if (!product.empty())
        licence[K("licensed_product_name")] = product;
    if (g.license_status >= 0)
        licence[K("license_status")] = g.license_status;
    gpu[K("fb_mem_usage")] = memory_usage(g.fb_mem_total, g.fb_mem_used, g.fb_mem_free);
    gpu[K("bar1_mem_usage")] = memory_usage(g.bar1_total, g.bar1_used, g.bar1_free);
    Json::Value& u = gpu[K("utilization")];
    u[K("gpu_util")] = Json::UInt(g.gpu_util);
    u[K("memory_util")] = Json::UInt(g.memory_util);
    u[K("encoder_util")] = Json::UInt(g.encoder_util);
    u[K("decoder_util")] = Json::UInt(g.decoder_util);
    gpu[K("encoder_stats")] =
        stream_stats(g.encoder_session_count, g.encoder_average_fps, g.encoder_average_latency);
    gpu[K("fbc_stats")] =
        stream_stats(g.fbc_session_count, g.fbc_average_fps, g.fbc_average_latency);
    if (!g.processes.empty()) {
        Json::Value& list = gpu[K("processes")] = Json::Value(Json::arrayValue);
        for (const auto& p : g.processes) {
            Json::Value& e = list.append(Json::Value(Json::objectValue));
            e[K("pid")] = p.pid;
            e[K("type")] = p.type;
            e[K("pname")] = p.pname;
            e[K("mem_use")] = Json::UInt64(p.mem_use);
        }
    }
    return gpu;
}

}  // namespace

void GpuStatesToJson(std::ostream& out, const MAVO::Session_records::Gpu_states& states,
                     const std::string& user, const std::string& desktop)
{
    Json::Value doc(Json::objectValue);
    doc[K("username")] = user;
    doc[K("desktop")] = desktop;
    doc[K("driver_version")] = states.driver_version;
    doc[K("cuda_version")] = states.cuda_version;
    if (!states.info().empty()) {
        Json::Value& list = doc[K("gpus")] = Json::Value(Json::arrayValue);
        for (const auto& [busid, g] : states.info())
            list.append(gpu_state_tree(g));
    }
    write_compact(out, doc);
}

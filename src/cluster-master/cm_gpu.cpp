// The nodes' GPU reports: each replaces one inventory of the sending node. None is answered.
#include <cstdlib>

#include "cm.h"
#include "mavo/debug.h"

namespace {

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
    const std::string& data = r["data"];
    MAVO::log.printf(PELOR_LOG_DBG, "vgpu_update: %s", data.c_str());
    read_vgpu_report(n.vgpu_resource, data, [&](const pgpu_t& p) {
        MAVO::log.printf(PELOR_LOG_WARN,
                         "vgpu_update: the temperature of %s at node %s is overheating %g, exceeds the threshold %g",
                         p.dbdf.c_str(), *n, double(p.current_temperature), double(p.max_operating_temperature));
        m_event_reporter.put("gpu temperature alarm", "warn",
                             "host_uuid=%s|dbdf=%s|temperature=%f|message=alarm.vgpu_overheating", n.uuid.c_str(),
                             p.dbdf.c_str(), double(p.current_temperature));
    });
}

void Cm::mxgpu_update(Node_request& req, const MAVO::Util::Map& r, Node_messenger&)
{
    Node& n = req.node;
    const std::string& data = r["data"];
    MAVO::log.printf(PELOR_LOG_DBG, "mxgpu_update: %s", data.c_str());
    read_mxgpu_report(n.mxgpu_resource, data, [&](const pf_t& p) {
        MAVO::log.printf(PELOR_LOG_WARN,
                         "mxgpu_update: the temperature of %s at node %s is overheating %g, exceeds the threshold %d",
                         p.bdf.c_str(), *n, double(p.temperature), 85);
        m_event_reporter.put("gpu temperature alarm", "warn",
                             "host_uuid=%s|bdf=%s|temperature=%f|message=alarm.mxgpu_overheating", n.uuid.c_str(),
                             p.bdf.c_str(), double(p.temperature));
    });
}

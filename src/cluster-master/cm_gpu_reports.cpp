// The GPU text commands: the nodes' passthrough GPUs, vGPU and MxGPU inventories and the GPU
// states running desktops report, always as JSON for the management tools (the connection's
// verbose flag does not apply).
#include "cm.h"
#include "cmd_parse.h"
#include "gpu_json.h"
#include "mavo/org.h"

namespace {

void passthrough_of(std::ostream& out, const Node& n)
{
    out << "{\"ip\": ";
    write_json_text(out, n.management_address);
    out << ", \"gpu\": ";
    n.gpu_resource.Show(out);
    out << "}";
}

// One node's document, or every node's with an inventory of that kind (client devices left out).
void gpu_documents(Cm& cm, int argc, char** argv, std::ostream& out, bool (*empty)(const Node&),
                   void (*dump)(const Node&, std::ostream&))
{
    if (argc == 2) {
        Slot_t slot = cm.find_node(argv[1]);
        if (slot < 0)
            out << "server " << argv[1] << " not found\n";
        else
            dump(*cm.get_node(slot), out);
        return;
    }
    out << "{"
        << "\"servers\": [";
    bool first = true;
    for (const auto& [slot, node] : cm.nodes()) {
        if (node.is_rud() || empty(node))
            continue;
        if (!first)
            out << " ,";
        first = false;
        dump(node, out);
    }
    out << "]}\n";
}

}  // namespace

void Cm::cmd_gpu(bool usage, int argc, char** argv, Command_messenger&, std::ostream& out)
{
    if (usage) {
        usage_text(out, "gpu <server-id>");
        return;
    }
    log_cmdline(argc, argv);
    Slot_t slot = find_node(argv[1]);
    if (slot < 0) {
        out << "server " << argv[1] << " not found\n";
        return;
    }
    passthrough_of(out, *get_node(slot));
}

void Cm::cmd_gpus(bool usage, int argc, char** argv, Command_messenger&, std::ostream& out)
{
    if (usage) {
        usage_text(out, "gpus");
        return;
    }
    log_cmdline(argc, argv);
    out << "{\"servers\": [";
    bool first = true;
    for (const auto& [slot, node] : m_nodes) {
        if (node.is_rud())
            continue;
        if (!first)
            out << " ,";
        first = false;
        passthrough_of(out, node);
    }
    out << "]}";
}

void Cm::cmd_vgpus(bool usage, int argc, char** argv, Command_messenger&, std::ostream& out)
{
    if (usage) {
        usage_text(out, "vgpus [<server-id>]");
        return;
    }
    log_cmdline(argc, argv);
    gpu_documents(
        *this, argc, argv, out, [](const Node& n) { return n.vgpu_resource.empty(); },
        [](const Node& n, std::ostream& o) { n.vgpu_resource.dump_json(o, n.management_address); });
}

void Cm::cmd_mxgpus(bool usage, int argc, char** argv, Command_messenger&, std::ostream& out)
{
    if (usage) {
        usage_text(out, "mxgpus [<server-id>]");
        return;
    }
    log_cmdline(argc, argv);
    gpu_documents(
        *this, argc, argv, out, [](const Node& n) { return n.mxgpu_resource.empty(); },
        [](const Node& n, std::ostream& o) {
            n.mxgpu_resource.dump_json(o, n.management_address);
        });
}

void Cm::cmd_session_gpu_states(bool usage, int argc, char** argv, Command_messenger&,
                                std::ostream& out)
{
    if (usage) {
        usage_text(out, "session_gpu_states [<username>] [<desktop>]");
        return;
    }
    log_cmdline(argc, argv);
    std::string user = argc >= 2 ? MAVO::Util::trimmed_org0_and_pool_mgr(argv[1]) : "";
    if (argc == 3) {
        const std::string name = MAVO::Util::trimmed_org0(argv[2]);
        mavo_dt_t dt(name);
        Slot_t slot = get_node_by_user_dt(user, dt);
        const Desktop* desktop = nullptr;
        if (slot >= 0) {
            const auto& desktops = get_node(slot)->desktops;
            auto it = desktops.find(user + ":" + dt.str());
            if (it != desktops.end())
                desktop = &it->second;
        }
        if (!desktop) {
            MAVO::log.printf(PELOR_LOG_WARN, "can not find  %s:%s: session is not running",
                             user.c_str(), name.c_str());
            out << "no such desktop " << user << ":" << name
                << " are running, cannot get gpu states\n";
            return;
        }
        GpuStatesToJson(out, desktop->get_gpu_states(), user, name);
        return;
    }
    out << "{"
        << "\"sessions\":[";
    bool first = true;
    for (const auto& [slot, node] : m_nodes)
        for (const auto& [key, desktop] : node.desktops) {
            if ((argc == 2 && desktop.username() != user) ||
                desktop.get_gpu_states().info().empty())
                continue;
            if (!first)
                out << ",";
            first = false;
            GpuStatesToJson(out, desktop.get_gpu_states(), desktop.username(), desktop.name());
        }
    out << "]}\n";
}

#include "placement_requirements.h"

#include <json/json.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/map.h"
#include "mavo/mpc.h"
#include "mavo/vuser.h"

namespace {

// The NAT bridge every desktop may have; no node lacks it, so it never becomes a tag.
constexpr const char* nat_bridge = "mavoinat0";

// The NIC file of a policy; false (nothing formed) when the uuid is not a plain name.
bool nic_file_path(const std::string& policy, std::string& path)
{
    if (MAVO::Session::check_name(policy, "policy") != 0)
        return false;
    path = MAVO::Mc_user::get().home() + "/.mavo/nics/nic." + policy;
    return true;
}

// Parsed JSON text: 1, 0 (not JSON), or -1 after the error line (the parser threw).
int parse_json(const std::string& text, const std::string& shown, Json::Value& root)
{
    try {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        return reader->parse(text.data(), text.data() + text.size(), &root, &errors) ? 1 : 0;
    } catch (const std::exception&) {
        MAVO::log.printf(PELOR_LOG_ERR, "Error: parse String to JSON:%s", shown.c_str());
        return -1;
    }
}

bool read_text(const std::string& path, std::string& text)
{
    std::ifstream in(path);
    if (!in) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to open :%s", path.c_str());
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return true;
}

// Collects "NETWORK:" tags, each bridge once, the NAT bridge never.
class Network_tags {
public:
    void add(const std::string& bridge)
    {
        if (bridge.empty() || bridge == nat_bridge)
            return;
        // The tags are one comma-separated text: a name holding a comma or a blank would add
        // tags of its own choosing.
        for (unsigned char c : bridge)
            if (c == ',' || c <= ' ' || c == 0x7f) {
                MAVO::log.printf(PELOR_LOG_WARN, "ignoring bridge name that is no interface name: %s",
                                 MAVO::Log::printable(bridge).c_str());
                return;
            }
        if (!m_seen.insert(bridge).second)
            return;
        if (!m_tags.empty())
            m_tags += ", ";
        m_tags += "NETWORK:" + bridge;
    }
    // Appends what was found to tags, with the log lines at level.
    void append_to(std::string& tags, const std::string& desktop, pelor_log_level_t level) const
    {
        if (m_tags.empty()) {
            MAVO::log.printf(level, "no tags required for %s", desktop.c_str());
            return;
        }
        MAVO::log.printf(level, "required tags for %s: %s", desktop.c_str(), m_tags.c_str());
        if (!tags.empty())
            tags += ", ";
        tags += m_tags;
    }

private:
    std::set<std::string> m_seen;
    std::string m_tags;
};

const char* yes_no(bool v) { return v ? "yes" : "no"; }

}  // namespace

int mxgpu_model_type(const std::string& model)
{
    static const struct {
        const char* name;
        int profile;
    } table[] = {
        {"Tonga XTV GL [FirePro S7150V] 512MB", 16}, {"Tonga XTV GL [FirePro S7150V] 1024MB", 8},
        {"Tonga XTV GL [FirePro S7150V] 2048MB", 4}, {"Tonga XTV GL [FirePro S7150V] 4096MB", 2},
        {"Tonga XTV GL [FirePro S7150V] 8192MB", 1},
    };
    for (const auto& row : table)
        if (model == row.name)
            return row.profile;
    return 0;
}

Gpu_requirement gpu_requirement(MAVO::Session& session)
{
    Gpu_requirement r;
    MAVO::Env::File gpu(session.gpu_path());
    const bool is_gpu = gpu.get_yn("is_gpu", false), is_rud = gpu.get_yn("is_rud", false);
    if (!is_gpu || is_rud) {
        MAVO::log.printf(PELOR_LOG_INFO, "need't gpu, is_gpu: %s, is_rud: %s", yes_no(is_gpu), yes_no(is_rud));
        return r;
    }
    MAVO::Environment& env = session.get_env();
    const std::string mode = env.get_str("PELOR_GPU_USAGE_MODE");
    if (mode == "disable") {
        MAVO::log.printf(PELOR_LOG_INFO, "need't gpu, gpu is disable!");
        return r;
    }
    const bool optional = mode == "optional";
    const std::string model = gpu.get_str("gpu_model");
    r.strategy = MAVO::env->get_def("MAVO_GPU_SCHEDULE_STRATEGY", "density");
    if (model == "vgpu") {
        r.model = env.get_str("PELOR_VGPU_MODE");
        if (r.model == "NONE") {
            MAVO::log.printf(PELOR_LOG_WARN, "vgpu mode, but need none vgpu model");
            r.model.clear();
            return r;
        }
        MAVO::log.printf(PELOR_LOG_INFO, "get vgpu model str: %s", r.model.c_str());
        r.kind = Gpu_requirement::vgpu;
        r.filter = !optional;
        r.compare = true;
    } else if (model == "mxgpu") {
        r.model = env.get_str("PELOR_MXGPU_MODE");
        if (r.model == "NONE") {
            MAVO::log.printf(PELOR_LOG_WARN, "mxgpu mode, but need none mxgpu model");
            r.model.clear();
            return r;
        }
        r.profile = mxgpu_model_type(r.model);
        MAVO::log.printf(PELOR_LOG_INFO, "get mxgpu model str: %s, type: %d", r.model.c_str(), r.profile);
        MAVO::log.printf(PELOR_LOG_INFO, "get gpu_avgload_strategy: %s", r.strategy.c_str());
        r.kind = Gpu_requirement::mxgpu;
        r.filter = !optional;
        r.compare = true;
    } else {
        r.kind = Gpu_requirement::passthrough;
        r.vendor = uint32_t(gpu.get_hex("gpu_vid", 0));
        r.device = uint32_t(gpu.get_hex("gpu_pid", 0));
        r.filter = !optional;
        r.compare = optional;
    }
    return r;
}

int desktop_policy_uuid(MAVO::Session& session, std::string& policy)
{
    std::string path = session.policy_path();
    if (!MAVO::file_exists(path)) {
        const std::string fallback = session.dir() + "/.session-info";
        MAVO::log.printf(PELOR_LOG_INFO, "failed to get policy_path:%s. may be gold for mcadmin1. path:%s", path.c_str(),
                         fallback.c_str());
        path = fallback;
        if (!MAVO::file_exists(path)) {
            MAVO::log.printf(PELOR_LOG_ERR, "failed to get policy_path:%s", path.c_str());
            return -1;
        }
    }
    MAVO::Env::File file(path);
    policy = file.get_str("PELOR_POLICY");
    // The uuid names a file under the service account's home.
    if (policy.empty() || MAVO::Session::check_name(policy, "policy") != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to get policyuuid:%s:%s", session.get_user().name().c_str(),
                         session.get_dt().c_str());
        policy.clear();
        return -1;
    }
    return 0;
}

std::string nic_file_of(const std::string& policy)
{
    std::string path;
    return nic_file_path(policy, path) ? path : std::string();
}

int get_nic_bridge_by_id(const std::string& id, std::string& bridge, const std::string& policy)
{
    std::string path, text;
    if (!nic_file_path(policy, path) || !read_text(path, text))
        return -1;
    Json::Value root;
    if (parse_json(text, path, root) != 1)
        return -1;
    try {
        for (Json::ArrayIndex i = 0; root.isArray() && i < root.size(); ++i)
            if (root[i]["id"].asString() == id) {
                bridge = root[i]["bridge"].asString();
                return 0;
            }
    } catch (const std::exception&) {
        MAVO::log.printf(PELOR_LOG_ERR, "Error: parse String to JSON:%s", path.c_str());
    }
    return -1;
}

int tags_from_nic_file(std::string& tags, const std::string& policy, const std::string& desktop)
{
    std::string path, text;
    if (!nic_file_path(policy, path) || !read_text(path, text))
        return -1;
    Json::Value root;
    int parsed = parse_json(text, path, root);
    if (parsed <= 0)
        return parsed;
    Network_tags found;
    try {
        for (Json::ArrayIndex i = 0; i < root.size(); ++i) {
            const std::string bridge = root[i]["bridge"].asString();
            if (MAVO::log.level_dbg())
                MAVO::log.printf(PELOR_LOG_DBG, "desktopniclist--------%u %s", unsigned(i), bridge.c_str());
            found.add(bridge);
        }
    } catch (const std::exception&) {
        MAVO::log.printf(PELOR_LOG_ERR, "Error: parse String to JSON:%s", path.c_str());
        return -1;
    }
    found.append_to(tags, desktop, PELOR_LOG_DBG);
    return 0;
}

int tags_from_extra_sessioninfo(std::string& tags, const std::string& info, const std::string& policy,
                                const std::string& desktop)
{
    Json::Value root;
    int parsed = parse_json(info, info, root);
    if (parsed <= 0)
        return parsed;
    Network_tags found;
    try {
        const Json::Value& nics = root["desktopniclist"];
        for (Json::ArrayIndex i = 0; i < nics.size(); ++i) {
            const std::string id = nics[i]["id"].asString();
            std::string bridge;
            if (get_nic_bridge_by_id(id, bridge, policy) != 0) {
                MAVO::log.printf(PELOR_LOG_WARN, "get_nic_bridge_by_id() error. id= %s", id.c_str());
                continue;
            }
            MAVO::log.printf(PELOR_LOG_INFO, "desktopniclist--------%u %s", unsigned(i), bridge.c_str());
            found.add(bridge);
        }
        const Json::Value& more = root["niclist"];
        for (Json::ArrayIndex i = 0; i < more.size(); ++i) {
            const std::string bridge = more[i]["bridge"].asString();
            MAVO::log.printf(PELOR_LOG_INFO, "niclist--------%u %s", unsigned(i), bridge.c_str());
            found.add(bridge);
        }
    } catch (const std::exception&) {
        MAVO::log.printf(PELOR_LOG_ERR, "Error: parse String to JSON:%s", info.c_str());
        return -1;
    }
    found.append_to(tags, desktop, PELOR_LOG_INFO);
    return 0;
}

std::string server_resource_tags(MAVO::Session& session, const std::string& desktop)
{
    MAVO::Environment& env = session.get_env();
    std::string tags = env.get_str("MAVO_RESOURCE_TAGS");
    std::vector<std::string> switches;
    MAVO::Util::split(switches, env.get_str("VIR_SWITCH"), ',');
    for (const std::string& entry : switches) {
        if (entry.empty())
            break;
        if (entry == nat_bridge)
            continue;
        if (!tags.empty())
            tags += ", ";
        tags += "NETWORK:" + std::string(entry == "ManagementDVS" ? "Vize" : entry);
    }
    if (tags.empty())
        MAVO::log.printf(PELOR_LOG_INFO, "no server tags required for %s", desktop.c_str());
    else
        MAVO::log.printf(PELOR_LOG_INFO, "server required tags for %s: %s", desktop.c_str(), tags.c_str());
    return tags;
}

int cacheio_requirement(const MAVO::Gold_list& cached, MAVO::Session& session, const std::string& desktop,
                        const MAVO::Disk_image& gold, bool& needed, mavo_gold_t& version)
{
    needed = false;
    if (!MAVO::env->get_yn("MAVO_CACHEIO_ENABLE", false) || session.is_gold() || session.is_server())
        return 0;
    const std::string name = mavo_dt_t(desktop).base();
    auto found = cached.versions.find(name);
    if (found == cached.versions.end()) {
        MAVO::log.printf(PELOR_LOG_WARN, "no server has cached %s, gold total %zu", name.c_str(), cached.versions.size());
        return -PELOR_ERR_NO_MATCHING_SERVER;
    }
    const mavo_gold_t image = gold.exists() ? gold.gold_version() : mavo_gold_t{};
    if (image != found->second) {
        MAVO::log.printf(PELOR_LOG_WARN, "no server has cached %s, cacheio version:%s, nas version:%s", name.c_str(),
                         found->second.str().c_str(), image.str().c_str());
        return -PELOR_ERR_NO_MATCHING_SERVER;
    }
    needed = true;
    version = found->second;
    return 0;
}

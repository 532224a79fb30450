// The gold images of a directory tree: versions, layer chains and session uuids.
#include <cstdlib>

#include "mavo/env.h"
#include "mavo/gold_list.h"
#include "mavo/session.h"

static MAVO::Log_func flog("", "");

namespace MAVO {

int Gold_list::enumerate(bool uuid_wanted)
{
    if (basedir.empty()) {
        flog.ss << "In int MAVO::Gold_list::enumerate(bool): cannot enumerate gold, basedir not set";
        flog.log(PELOR_LOG_ERR);
        MAVO::log.stack_trace();
        exit(85);
    }
    want_uuid = uuid_wanted;
    if (MAVO::log.level_info()) {
        flog.ss << "enumerating gold images in " << basedir;
        flog.log(PELOR_LOG_INFO);
    }
    return traverse(basedir, "", Env::multi_tenant_separation());
}

int Gold_list::handle_entry(const std::string& dir, const std::string& org, const std::string& name)
{
    const std::string path = dir + "/" + name;
    const std::string key = org.empty() || org == "org-0" ? name : name + "#" + org;
    Disk_image image(path);
    if (!image.valid()) {
        flog.ss << "Failed to query version from " << path;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (chain_mode != 0) {
        if (chain_mode == 2 && !image.is_voi()) {
            flog.ss << "image " << name << " is not voi";
            flog.log(PELOR_LOG_WARN);
            return -1;
        }
        std::vector<std::string> uuids;
        if (Session::obtain_all_qcow2_head(uuids, image.imgdir(), image.version()) != 0)
            return -1;
        std::string chain;
        for (const std::string& u : uuids)
            chain += (chain.empty() ? "" : "_") + u;
        chains[key] = chain;
    }
    const mavo_gold_t version = image.gold_version();
    versions[key] = version;
    if (MAVO::log.level_info()) {
        flog.ss << "found gold " << key << " version " << version.str();
        flog.log(PELOR_LOG_INFO);
    }
    if (want_uuid) {
        Env::File local(path + "/settings.local");
        const char* uuid = local.get("MAVO_SESSION_UUID");
        session_uuids[key] = uuid ? uuid : "";
    }
    return 0;
}

int Gold_list::serialize(std::ostream& out) const
{
    for (const auto& [name, version] : versions)
        out << "__SPLIT__0\n"
            << "name: " << name << "\n"
            << "version: " << version.str() << "\n";
    return 0;
}

void Gold_list::to_log(const std::string& prefix, pelor_log_level_t level) const
{
    if (MAVO::log.level() < level)
        return;
    // The lines go out at INFO; a caller that asks for them at a more severe level gets them
    // at that level, else the log would drop what it was asked to show.
    const pelor_log_level_t at = level < PELOR_LOG_INFO ? level : PELOR_LOG_INFO;
    if (versions.empty()) {
        flog.ss << prefix << ": no images";
        flog.log(at);
        return;
    }
    flog.ss << prefix << ": " << versions.size() << " image(s)";
    flog.log(at);
    for (const auto& [name, version] : versions) {
        flog.ss << "Gold: " << name << " version " << version.str();
        flog.log(at);
    }
}

void Gold_list::clearData()
{
    versions.clear();
    session_uuids.clear();
}

}  // namespace MAVO

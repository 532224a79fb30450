// The file and console reads of a placement, on whatever thread runs them: none of it reads or
// changes Cm state.
#include "placement_look.h"

#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "cm.h"
#include "compare.h"
#include "filter.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/org.h"

namespace {

constexpr size_t max_group_line = 1023;

// The gold image of a desktop text: "<storage root>/mavo-orgs/<org>/gold/<gold>".
std::string gold_dir_of(const std::string& desktop)
{
    std::string gold, org, table_dir;
    MAVO::Util::separate_org(desktop, gold, org);
    return MAVO::Util::gold_storage_location(desktop, table_dir) + "/mavo-orgs/" + org + "/gold/" + gold;
}

}  // namespace

Affinegroup_read read_affinegroup_file(time_t known_mtime, bool force)
{
    Affinegroup_read read;
    const std::string path = MAVO::mc_user.home() + "/.mavo/settings.affinegroup";
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "%s does not exist, cannot load affinegroup settings", path.c_str());
        return read;
    }
    if (!force && st.st_mtime == known_mtime) {
        read.state = Affinegroup_read::unchanged;
        return read;
    }
    std::ifstream in(path);
    if (!in) {
        MAVO::log.printf(PELOR_LOG_WARN, "open %s failed, cannot load affinegroup settings", path.c_str());
        return read;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > max_group_line) {
            // Taking the first 1023 characters as a line of its own could invent a group.
            MAVO::log.printf(PELOR_LOG_WARN, "%s: line of %zu characters skipped (at most %zu)", path.c_str(),
                             line.size(), max_group_line);
            continue;
        }
        std::vector<std::string> fields;
        MAVO::Util::split(fields, line, ':');
        if (fields.size() == 4)
            read.groups.emplace(fields[0], line);
    }
    read.state = Affinegroup_read::loaded;
    read.mtime = st.st_mtime;
    return read;
}

int resource_tags_of(MAVO::Session& session, const std::string& cluster_uuid, std::string& tags)
{
    const std::string desktop = session.get_dt().str();
    tags = session.get_env().get_str("MAVO_RESOURCE_TAGS");
    std::string policy;
    int rc = desktop_policy_uuid(session, policy);
    if (rc == 0) {
        if (session.get_user() == MAVO::Pool_mgr::get()) {
            rc = tags_from_nic_file(tags, policy, desktop);
        } else {
            std::string info;
            Cm::extra_sessioninfo(cluster_uuid, info, session.get_user().name(), desktop.c_str(), policy);
            if (MAVO::log.level_dbg())
                MAVO::log.printf(PELOR_LOG_DBG, "recv extra sessioninfo is: %s", info.c_str());
            rc = tags_from_extra_sessioninfo(tags, info, policy, desktop);
        }
        if (rc != 0)
            MAVO::log.printf(PELOR_LOG_ERR, "Error: add bridge tags%s", desktop.c_str());
    }
    if (rc != 0)
        return -1;
    if (MAVO::log.level_dbg()) {
        if (tags.empty())
            MAVO::log.printf(PELOR_LOG_DBG, "no tags required for %s", desktop.c_str());
        else
            MAVO::log.printf(PELOR_LOG_DBG, "required tags for %s: %s", desktop.c_str(), tags.c_str());
    }
    return 0;
}

Placement_look look_placement(MAVO::Session& session, const std::string& desktop, const Look_context& context)
{
    Placement_look look;
    look.is_server = session.is_server();
    look.recycled = session.recycle_bin() != 0;
    // A recycled desktop is refused before anything else is looked at.
    if (look.recycled)
        return look;
    MAVO::Disk_image gold(gold_dir_of(desktop));
    look.merging = !look.is_server && gold.is_merging();
    if (look.merging)
        return look;
    look.gpu = gpu_requirement(session);
    look.cacheio = MAVO::env->get_yn("MAVO_CACHEIO_ENABLE", false) && !session.is_gold() && !look.is_server;
    if (look.cacheio && gold.exists())
        look.gold_version = gold.gold_version();
    MAVO::Environment& env = session.get_env();
    if (look.is_server) {
        look.select_cluster = env.get_str("SELECT_CLUSTER");
        look.tags = server_resource_tags(session, session.get_dt().str());
    } else {
        look.tags_rc = resource_tags_of(session, context.cluster_uuid, look.tags);
    }
    look.storlocprefix = session.storlocprefix();
    if (look.is_server)
        look.affinegroups = read_affinegroup_file(context.affinegroup_mtime, false);
    look.machine_type = env.get_int("PELOR_MACH_TYPE", 0);
    look.memory_size = env.get_int("PELOR_RAM_SIZE", 0);
    look.reservation = MAVO::env->get_def("RESOURCE_RESERVATION_ENABLE", "no") == std::string("yes");
    if (look.reservation)
        look.reservation_gb = MAVO::env->get_int("RESOURCE_RESERVATION_THRESHOLD", 8);
    return look;
}

Referral_look look_referral(const std::string& user, const std::string& desktop, const Look_context& context)
{
    Referral_look look;
    const std::string name = mavo_dt_t(desktop).base();
    // Both names become paths of the desktop's files: a name the library refuses is one that
    // does not exist.
    look.owner = std::make_shared<MAVO::Composite_user>(user, false);
    if (!look.owner->is_valid()) {
        MAVO::log.printf(PELOR_LOG_ERR, "cannot get tags for invalid user %s", MAVO::Log::printable(user).c_str());
        look.rc = -PELOR_ERR_INVALID_USER;
        return look;
    }
    if (MAVO::Session::check_name(name) != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "cannot get tags for invalid desktop %s", MAVO::Log::printable(desktop).c_str());
        look.rc = -PELOR_ERR_NO_SESS_FOR_USER;
        return look;
    }
    look.session = std::make_shared<MAVO::Session>(*look.owner, name, false);
    if (!look.session->name_ok() || !look.session->exists()) {
        MAVO::log.printf(PELOR_LOG_ERR, "cannot get tags for invalid desktop %s", desktop.c_str());
        look.rc = -PELOR_ERR_NO_SESS_FOR_USER;
        return look;
    }
    look.placement = look_placement(*look.session, desktop, context);
    return look;
}

Listing_look look_listing(const std::string& user, const std::string& desktop, const Look_context& context,
                          bool affinity)
{
    Listing_look look;
    MAVO::Composite_user owner(user, false);
    if (!owner.is_valid()) {
        MAVO::log.printf(PELOR_LOG_ERR, "Can not find user  %s", MAVO::Log::printable(user).c_str());
        look.rc = -1;
        return look;
    }
    MAVO::Session session(owner, desktop, false);
    if (!session.name_ok() || !session.exists()) {
        MAVO::log.printf(PELOR_LOG_ERR, "Can not find session %s", MAVO::Log::printable(desktop).c_str());
        look.rc = -1;
        return look;
    }
    look.is_server = session.is_server();
    if (look.is_server)
        look.tags = server_resource_tags(session, session.get_dt().str());
    else
        look.tags_rc = resource_tags_of(session, context.cluster_uuid, look.tags);
    look.storlocprefix = session.storlocprefix();
    MAVO::Environment& env = session.get_env();
    if (look.is_server) {
        look.select_cluster = env.get_str("SELECT_CLUSTER");
        if (affinity)
            look.affinegroups = read_affinegroup_file(context.affinegroup_mtime, false);
    }
    look.machine_type = env.get_int("PELOR_MACH_TYPE", 0);
    look.memory_size = env.get_int("PELOR_RAM_SIZE", 0);
    return look;
}

int cacheio_of(const MAVO::Gold_list& cached, const std::string& desktop, const Placement_look& look, bool& needed,
               mavo_gold_t& version)
{
    needed = false;
    if (!look.cacheio)
        return 0;
    const std::string name = mavo_dt_t(desktop).base();
    auto found = cached.versions.find(name);
    if (found == cached.versions.end()) {
        MAVO::log.printf(PELOR_LOG_WARN, "no server has cached %s, gold total %zu", name.c_str(), cached.versions.size());
        return -PELOR_ERR_NO_MATCHING_SERVER;
    }
    if (look.gold_version != found->second) {
        MAVO::log.printf(PELOR_LOG_WARN, "no server has cached %s, cacheio version:%s, nas version:%s", name.c_str(),
                         found->second.str().c_str(), look.gold_version.str().c_str());
        return -PELOR_ERR_NO_MATCHING_SERVER;
    }
    needed = true;
    version = found->second;
    return 0;
}

void add_gpu_filter_compare(FilterList& filters, CompareList& compares, const Gpu_requirement& r)
{
    switch (r.kind) {
    case Gpu_requirement::none:
        break;
    case Gpu_requirement::vgpu:
        if (r.filter)
            filters.Add(new FilterVGPU(r.model));
        compares.Add(new VGPUNodeCompare(r.strategy, r.model));
        break;
    case Gpu_requirement::mxgpu:
        if (r.filter)
            filters.Add(new FilterMxGPU(r.profile));
        compares.Add(new MxGPUNodeCompare(r.strategy, uint64_t(r.profile)));
        break;
    case Gpu_requirement::passthrough:
        if (r.filter)
            filters.Add(new FilterGPU(r.vendor, r.device));
        if (r.compare)
            compares.Add(new GPUNodeCompare(r.vendor, r.device));
        break;
    }
}

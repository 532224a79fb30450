// The best-server search of a new session: refusals that concern the desktop itself (recycle
// bin, gold merging), the requirements of its settings and the choice among the nodes that meet
// them. Main thread only.
#include <set>
#include <string>
#include <vector>

#include "cm.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/org.h"
#include "mavo/vuser.h"
#include "placement_requirements.h"

namespace {

// The gold image of a desktop text: "<storage root>/mavo-orgs/<org>/gold/<gold>".
std::string gold_dir_of(const std::string& desktop)
{
    std::string gold, org, table_dir;
    MAVO::Util::separate_org(desktop, gold, org);
    return MAVO::Util::gold_storage_location(desktop, table_dir) + "/mavo-orgs/" + org + "/gold/" + gold;
}

std::set<std::string> tag_set(const std::string& text)
{
    std::set<std::string> out;
    std::vector<std::string> fields;
    MAVO::Util::split(fields, text, ',');
    for (std::string f : fields) {
        const size_t b = f.find_first_not_of(' '), e = f.find_last_not_of(' ');
        if (b != std::string::npos)
            out.insert(f.substr(b, e - b + 1));
    }
    return out;
}

}  // namespace

int Cm::find_best_server(int& node_id, MAVO::Session& session, const std::string& desktop, const std::string& storage,
                         const std::string& schedule_weight, bool report)
{
    (void)storage;
    (void)schedule_weight;
    const std::string user = session.get_user().name();
    MAVO::Disk_image gold(gold_dir_of(desktop));

    session.load_data_of_recycle_bin();
    if (session.recycle_bin() != 0) {
        report_session_error_message(user, desktop, "", "recycled", "session.error.recycled", report);
        return -PELOR_ERR_REFUSED;
    }
    if (!session.is_server() && gold.is_merging()) {
        MAVO::log.printf(PELOR_LOG_WARN, "gold %s is merging", desktop.c_str());
        report_session_error_message(user, desktop, "", "gold merging", "session.error.gold_merging", report);
        return -PELOR_ERR_MERGING;
    }

    bool cacheio = false;
    mavo_gold_t cached;
    if (int rc = cacheio_requirement(m_cached_gold, session, desktop, gold, cacheio, cached); rc != 0)
        return rc;

    std::string tags;
    if (session.is_server()) {
        tags = server_resource_tags(session, desktop);
    } else {
        tags = session.get_env().get_str("MAVO_RESOURCE_TAGS");
        std::string policy;
        if (desktop_policy_uuid(session, policy) != 0)
            return -1;
        if (tags_from_nic_file(tags, policy, desktop) != 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "Error: add bridge tags%s", desktop.c_str());
            return -1;
        }
    }
    const std::set<std::string> required = tag_set(tags);

    // Interim choice until the scheduler's filter and compare lists are in: ready, online,
    // room for a session, the tags; lowest load score, the lower id on a tie.
    int best = -1;
    bool some_ready = false, some_room = false;
    for (auto& [slot, node] : m_nodes) {
        if (node.is_rud() && !session.is_server())
            continue;
        if (!node.ready || !node.online)
            continue;
        some_ready = true;
        if (node.desktops.size() + node.reservations.size() >= node.max_sessions)
            continue;
        some_room = true;
        bool tagged = true;
        for (const std::string& t : required)
            tagged = tagged && node.has_resource(t);
        if (!tagged)
            continue;
        if (cacheio && !(node.cached_golds.versions.count(mavo_dt_t(desktop).base()) &&
                         node.cached_golds.versions.at(mavo_dt_t(desktop).base()) == cached))
            continue;
        if (best < 0 || uint32_t(node.load_score) < uint32_t(m_nodes.at(best).load_score))
            best = slot;
    }
    if (best < 0) {
        int rc = !some_ready ? -PELOR_ERR_ALL_SERVER_NOREADY
                 : !some_room ? -PELOR_ERR_AT_RESOURCE_CAPACITY_SESS
                              : -PELOR_ERR_RESOURCE_REQUIREMENTS_NETWORK;
        report_session_error_message(user, desktop, "", pelor_err_to_str(rc),
                                     rc == -PELOR_ERR_AT_RESOURCE_CAPACITY_SESS ? "session.error.at_session_capacity"
                                                                                : "session.error.no_required_resources",
                                     report);
        return rc;
    }
    MAVO::log.printf(PELOR_LOG_INFO, "lowest: %d", best);
    node_id = best;
    return 0;
}

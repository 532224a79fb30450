// Application layers named by the provisioning rules and pools: queued once per cycle unless
// installed, fetched and installed one at a time on the worker thread.
#include <sstream>
#include <vector>

#include "branchd.h"
#include "mavo/debug.h"

namespace Branch {

static MAVO::Log_func flog("", "");

int Branchd::add_app(const std::string& layer, const std::string& gold)
{
    if (apps_to_sync.contains(layer)) {
        flog.ss << "Already in the pending list: " << layer;
        flog.log(PELOR_LOG_INFO);
        return 0;
    }
    return AppLayer::add_if_needed(layer, home, gold, apps_to_sync);
}

int Branchd::add_app_from_provtab_rule(const std::string& rule)
{
    std::vector<std::string> fields;
    std::stringstream in(rule);
    std::string field;
    while (std::getline(in, field, '\t'))
        fields.push_back(field);
    if (!rule.empty() && rule.back() == '\t')
        fields.push_back("");
    if (fields.size() < 5) {
        flog.ss << "missing required fields: " << rule;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    const std::string& gold = fields[1];
    const std::string& layers = fields[4];
    if (gold == "-" || layers.empty() || layers == "-")
        return 0;
    std::stringstream list(layers);
    std::string layer;
    while (std::getline(list, layer, '|')) {
        int rc = add_app(layer, gold);
        if (rc < 0)
            return rc;
    }
    return 0;
}

void Branchd::launch_one_app_download()
{
    auto it = apps_to_sync.begin();
    auto entry = *it;
    std::string layer = it->first;
    apps_to_sync.erase(it);
    flog.ss << "Will now download " << layer;
    flog.log(PELOR_LOG_INFO);
    if (start_transfer(2, layer, "NOT USED") < 0)
        apps_to_sync.insert(entry);  // tried again on the next tick
    current_upload.clear();
}

void Branchd::download_one_app(const std::string& layer, MAVO::Smart::Client& client)
{
    MAVO::Log_func tlog("", thread_prefix().c_str());
    AppLayer app(layer);
    if (app.download_and_install(staging_location, apps_dir, client, *this) < 0) {
        tlog.ss << "download failed: " << layer;
        tlog.log(PELOR_LOG_ERR);
    }
}

}  // namespace Branch

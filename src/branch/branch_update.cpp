// The update feed: the data centre's settings files unpacked into a fresh settings directory,
// the branch's own tables installed there, and the plan of golds and layers to fetch.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "branchd.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/host.h"
#include "mavo/image_transfer.h"
#include "mavo/org.h"
#include "mavo/pool.h"
#include "mavo/provision.h"
#include "mavo/session.h"

namespace Branch {

static MAVO::Log_func flog("", "");

template <typename T>
void print_gold_list(const std::string& title, const std::map<std::string, T>& list)
{
    if (list.empty())
        return;
    flog.ss << title << ": ";
    for (const auto& entry : list)
        flog.ss << entry.first << ", ";
    flog.log(PELOR_LOG_NOTE);
}
template void print_gold_list(const std::string&, const std::map<std::string, std::string>&);
template void print_gold_list(const std::string&, const std::map<std::string, int>&);

namespace {

bool exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Installs table.<uuid> as the table; a missing one keeps the live table in service.
int install_table(const std::string& table, const std::string& uuid, const std::string& live_dir)
{
    std::string name = table + "." + uuid;
    unlink(table.c_str());
    if (exists(name)) {
        if (MAVO::Sys::copy_file(name, table, nullptr) != 0) {
            flog.ss << "failed to copy " << name << " to " << table;
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        flog.ss << "Installed " << name << " as " << table;
        flog.log(PELOR_LOG_INFO);
        return 0;
    }
    flog.ss << "Did not get " << name << ", will not update gold images";
    flog.log(PELOR_LOG_WARN);
    // The new directory replaces the live one: without the table the branch would lose it.
    std::string live = live_dir + "/" + table;
    if (exists(live) && MAVO::Sys::copy_file(live, table, nullptr) != 0) {
        flog.ss << "failed to copy " << live << " to " << table;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    return 1;
}

// A gold name from the data centre becomes a path: it must be one plain name once its
// organisation is split off.
bool gold_name_ok(const std::string& name)
{
    std::string short_name, org;
    MAVO::Util::separate_org(name, short_name, org);
    if (MAVO::Session::check_name(short_name, "gold") != 0 || (!org.empty() && MAVO::Session::check_name(org, "organisation") != 0)) {
        flog.ss << "refusing gold name " << name;
        flog.log(PELOR_LOG_ERR);
        return false;
    }
    return true;
}

}  // namespace

bool gold_name_is_safe(const std::string& name) { return gold_name_ok(name); }

int Branchd::unpack_updates(MAVO::Smart::Msg& reply)
{
    std::string branch_uuid = reply["branch_uuid"];
    std::string branch_del = reply["branch_del"];
    if (!branch_uuid.empty() && !uuid.empty() && branch_uuid.find(uuid) != std::string::npos) {
        flog.ss << "want to report branch delete msg to mc, data:" << branch_del;
        flog.log(PELOR_LOG_INFO);
        report_del_img(branch_del);
    }
    int64_t ts = reply.as_int("ts");
    int count = reply.as_int("settings_files");
    if (count == 0) {
        flog.ss << "No files to unpack";
        flog.log(PELOR_LOG_INFO);
        return 0;
    }
    pending_update_ts = ts;
    flog.ss << "Branch update starting: " << " ts = " << MAVO::Sys::time_to_str_full(time_t(ts)) << ","
            << " n settings = " << count;
    flog.log(PELOR_LOG_NOTE);

    std::string templ = staging_location + "/mavo-dir.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        flog.ss << "mkdtemp(" << templ << ") failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    std::string dir = buf.data();
    update_dir = dir;
    if (chmod(dir.c_str(), 0755) != 0 || chdir(dir.c_str()) != 0) {
        flog.ss << "chdir " << dir << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    flog.ss << "Unpacking " << count << " settings files in " << dir;
    flog.log(PELOR_LOG_INFO);
    const auto& inner = reply.inner();
    if (inner.empty()) {
        flog.ss << "response does not contain at least one inner section";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (MAVO::Smart::Client::unpack_files(inner[0].inner()) != 0)
        return -1;
    int rc = install_table("imagetab", uuid, mavo_dir);
    if (rc < 0)
        return -1;
    if (rc > 0)
        return 0;
    rc = install_table("provtab", uuid, mavo_dir);
    if (rc < 0)
        return -1;
    if (rc > 0)
        return 0;

    std::string provtab = update_dir + "/provtab";
    if (inner.size() > 1) {
        MAVO::Provision::Desktop_list_t provtab_golds;
        if (MAVO::Provision::get_desktops(provtab, provtab_golds) != 0) {
            flog.ss << "Aborting update due to provtab problem";
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        print_gold_list("from new provtab", provtab_golds);
        const auto& golds = inner[1].inner();
        if (golds.empty()) {
            flog.ss << "server did not report any gold images";
            flog.log(PELOR_LOG_NOTE);
        }
        golds_needed.clear();
        for (const auto& g : golds) {
            std::string name = g["name"], details = g["details"], type = g["type"], mtime = g["mtime"];
            if (!gold_name_ok(name))
                continue;
            if (!provtab_golds.contains(name)) {
                flog.ss << "Gold " << name << " is apparently needed by a pool";
                flog.log(PELOR_LOG_INFO);
            }
            std::string path = gold_dir(name, true, false);
            MAVO::Disk_image local(path);
            bool needed = true;
            if (local.valid()) {
                flog.ss << "local image path is " << path << ", and details:" << local.details()
                        << ", mtime:" << local.mtime();
                flog.log(PELOR_LOG_DBG);
                needed = !(local.details() == details && local.mtime() == mtime);
            }
            // The image may be whole while its completion never ran or did not finish (a
            // failed existence check, a daemon killed while completing): fetched again, which
            // costs a comparison of its layers, it is completed with this cycle.
            if (!needed && completion_is_pending(name)) {
                flog.ss << "The completion of " << name << " is pending";
                flog.log(PELOR_LOG_NOTE);
                needed = true;
            }
            if (needed)
                golds_needed[name] = type;
            flog.ss << "Gold: " << name << ", " << "details:" << details << ", mtime:" << mtime << " is "
                    << (needed ? "needed" : "already present");
            flog.log(PELOR_LOG_NOTE);
        }
        print_gold_list("will check updates for", golds_needed);
    } else {
        flog.ss << "no gold images have been reported";
        flog.log(PELOR_LOG_INFO);
    }

    std::vector<std::string> rules;
    if ((rc = MAVO::Provision::get(provtab, rules)) != 0)
        return rc;
    for (const std::string& rule : rules)
        add_app_from_provtab_rule(rule);
    MAVO::Provision::pool_map_t pools;
    if ((rc = MAVO::Provision::get_pools(pools, update_dir)) != 0)
        return rc;
    for (const auto& [pool, spec] : pools) {
        if (spec.app_layers.empty())
            continue;
        std::stringstream list(spec.app_layers);
        std::string layer;
        while (std::getline(list, layer, '|')) {
            if ((rc = add_app(layer, spec.gold)) < 0)
                return rc;
        }
    }
    return 0;
}

void Branch_sync::set(int m, const std::string& n, const std::string& t, const MAVO::Smart::Client& c)
{
    mode = m;
    name = n;
    type = t;
    client = c;
}

void Branch_sync::operator()()
{
    std::ostringstream prefix;
    prefix << "[thread " << std::this_thread::get_id() << "] ";
    MAVO::Log_func tlog("", prefix.str().c_str());
    int rc = client.connect(MAVO::Smart::TYPE_NONE, m_owner.get_mavosmart_mode(), m_owner.get_uuid(), nullptr,
                            false, "", false, {});
    if (rc < 0) {
        tlog.ss << "Failed to connect to mavosmartd to download " << name;
        tlog.log(PELOR_LOG_ERR);
        if (mode == 0)
            m_owner.add_transfer_failed(name);
        m_owner.set_aborted();
        return;
    }
    if (mode == 0) {
        // Marked before the first byte: a download commits the gold's image itself, which then
        // looks present whether or not its completion ever runs.
        if (m_owner.mark_completion_pending(name, type) < 0) {
            m_owner.add_transfer_failed(name);
            m_owner.set_aborted();
            client.disconnect();
            return;
        }
        MAVO::Smart::Image_download download(type, *client.get_sock(), name, client, m_owner, true, 0, true, "");
        rc = download.run(m_owner.gold_base(name, true), 0);
        if (rc < 0) {
            m_owner.add_transfer_failed(name);
            m_owner.set_aborted();
        } else {
            m_owner.add_completion_pending(name, type);
        }
    } else if (mode == 2) {
        m_owner.download_one_app(name, client);
    } else if (mode == 1) {
        m_owner.desktop_upload(name, client);
    }
    client.disconnect();
}

}  // namespace Branch

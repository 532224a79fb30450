// Gold images cached on the nodes and the image transfers of client devices: "cached_gold" and
// the cluster-wide latest versions, the checks that the image distribution server, the image
// tool and the image library ask before they move or merge an image, the transfer table and
// its sweep. Main thread only; nothing here is persisted.
#include <string>
#include <vector>

#include "cm.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/org.h"
#include "mavo/session.h"
#include "mavo/vuser.h"

namespace {

// The answer of an image check: the request's own lines, "mavo_response: true", the result lines.
void answer(Cm& cm, const Node_request& req, const MAVO::Util::Map& request, const std::string& lines)
{
    // The send code stays 0 even when the check says no: a refusal travels only in the result
    // lines, so the asker has to read the text.
    Cm::Msg reply(cm);
    reply << answer_head(request.str()) << lines;
    reply.send(req.slot, 0);
}

// "<name>:true", or "<name>: false" and the code.
std::string verdict(const char* name, int error)
{
    // The error passed in is the negated PELOR_ERR_ constant and is printed with that sign. The
    // two forms differ in spacing (":true" against ": false"), which matters to whoever matches
    // the text.
    if (error == 0)
        return std::string(name) + ":true\n";
    return std::string(name) + ": false\nerror_code: " + std::to_string(error) + "\n";
}

}  // namespace

void Cm::cached_gold(Node_request& req, const MAVO::Util::Map& request, Node_messenger&)
{
    Node& node = req.node;
    // A report replaces the node's whole list: an image it no longer names is forgotten, and a
    // report without records is valid and leaves the node with none.
    node.cached_golds.versions.clear();
    std::string summary;
    for (const MAVO::Util::Map& record : request.inner()) {
        mavo_gold_t version;
        if (version.parse(record["version"]) != 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "bad gold version: %s", record["version"].c_str());
            return;
        }
        // A name that comes twice keeps the version of its later record, though the summary shows
        // both.
        node.cached_golds.versions[record["name"]] = version;
        summary += record["name"] + " " + version.str() + ", ";
    }
    MAVO::log.printf(PELOR_LOG_NOTE, "Cached gold for %s: %s", *node, summary.empty() ? "<none>" : summary.c_str());
    // The cluster-wide table depends on every node's list, so it is worked out again after each
    // complete report.
    compute_gold_versions();
}

void Cm::compute_gold_versions()
{
    // Built from nothing rather than updated: a maximum that is only ever raised would keep a
    // version after the last node that cached it dropped it.
    m_cached_gold.versions.clear();
    for (const auto& [slot, node] : m_nodes)
        for (const auto& [name, version] : node.cached_golds.versions) {
            // The first node that lists a name enters it, and later nodes only raise it, so the
            // outcome does not depend on the order of the nodes.
            auto known = m_cached_gold.versions.find(name);
            if (known == m_cached_gold.versions.end()) {
                if (MAVO::log.level_verbose())
                    MAVO::log.printf(PELOR_LOG_VERBOSE, "Adding %s with version %s", name.c_str(), version.str().c_str());
                m_cached_gold.versions[name] = version;
            } else if (version > known->second) {
                if (MAVO::log.level_verbose())
                    MAVO::log.printf(PELOR_LOG_VERBOSE, "Latest version of %s is %s", name.c_str(), version.str().c_str());
                known->second = version;
            }
        }
    m_cached_gold.to_log("Latest cached versions", PELOR_LOG_NOTE);
}

// A server node runs this user's desktop of that name (client devices do not count).
static bool used_by_vdi(const MAVO::map<int, Node>& nodes, const std::string& desktop, const std::string& user)
{
    // Both name and user must match: another user's desktop of the same name does not block the
    // transfer.
    for (const auto& [slot, node] : nodes) {
        if (node.is_rud())
            continue;
        for (const auto& [key, d] : node.desktops)
            if (d.name() == desktop && d.user() == user)
                return true;
    }
    return false;
}

// The first transfer of the same desktop by another device (the same key never counts), or null.
static const Cm::RUD_Image_Status_t* other_transfer(const MAVO::map<std::string, Cm::RUD_Image_Status_t>& table,
                                                    const std::string& key, const std::string& desktop)
{
    // The result points into the table and holds only until that entry is erased; the callers read
    // its status at once and do not keep it.
    for (const auto& [k, entry] : table) {
        if (k == key) {
            MAVO::log.printf(PELOR_LOG_INFO, "The same RUD key=%s", k.c_str());
            continue;
        }
        // Keys are "device:desktop", so "dev1:win10" splits into "dev1" and "win10", and the
        // second field is compared. A key without a colon gives one field and is passed over.
        std::vector<std::string> fields;
        MAVO::Util::split(fields, k, ':');
        if (fields.size() > 1 && fields[1] == desktop)
            return &entry;
    }
    return nullptr;
}

// The administrator's checks of a download or launch: a VDI session, then another device's upload.
static int admin_transfer_checks(const MAVO::map<int, Node>& nodes,
                                 const MAVO::map<std::string, Cm::RUD_Image_Status_t>& table,
                                 const MAVO::Util::Map& request, const std::string& key)
{
    // The VDI session is tested first, so its code is the one reported when an upload is running
    // as well.
    if (used_by_vdi(nodes, request["desktop"], request["username"]))
        return -PELOR_ERR_IMAGE_USING_BY_VDI;
    // Only an upload (status 3) by another device refuses here. A download elsewhere (status 0)
    // merely reads the image, so several devices may fetch it at once.
    const Cm::RUD_Image_Status_t* other = other_transfer(table, key, request["desktop"]);
    if (other && other->status == 3)
        return -PELOR_ERR_IMAGE_UPLOADING;
    return 0;
}

// A user's download needs the organisation's gold image and the torrent of every layer.
static int gold_torrents_ready(const std::string& desktop)
{
    // The name becomes a path under the gold tree and the torrent directory.
    if (MAVO::Session::check_name(desktop, "gold") != 0)
        return -PELOR_ERR_SYSTEM;
    // The gold tree is laid out by organisation and bare image name, so the desktop name is split
    // for it; the torrent directory further down uses the unsplit name.
    std::string gold, org;
    MAVO::Util::separate_org(desktop, gold, org);
    std::string table_dir;
    const std::string dir = MAVO::Util::gold_storage_location(desktop, table_dir) + "/mavo-orgs/" + org + "/gold/" + gold;
    MAVO::Disk_image image(dir);
    if (!image.exists()) {
        MAVO::log.printf(PELOR_LOG_WARN, "bad desktop directory %s", dir.c_str());
        return -PELOR_ERR_SYSTEM;
    }
    // Layers count from 0 to version, so the chain must hold at least version + 1 heads: version 3
    // needs four.
    const int version = image.version();
    std::vector<std::string> chain;
    if (MAVO::Session::obtain_all_qcow2_head(chain, dir, version) != 0 || int(chain.size()) < version + 1) {
        MAVO::log.printf(PELOR_LOG_WARN, "obtain desktop %s all qcow2 uuid chain failed ", desktop.c_str());
        return -PELOR_ERR_SYSTEM;
    }
    const std::string torrents = MAVO::Mc_user::get().home() + "/torrent/" + desktop + "/";
    // Torrent n is named after the head before it, up to its first dash. With version 2 and heads
    // "aa-1", "bb-2", "cc-3" the files are "1_aa.torrent" and "2_bb.torrent". At version 0 the
    // loop does not run and the image counts as ready.
    for (int n = 1; n <= version; ++n) {
        const std::string& start = chain[size_t(n - 1)];
        const std::string path = torrents + std::to_string(n) + "_" + start.substr(0, start.find('-')) + ".torrent";
        if (!MAVO::file_exists(path)) {
            MAVO::log.printf(PELOR_LOG_WARN, "torrent file %s is not exist", path.c_str());
            return -PELOR_ERR_IMAGE_TORRENT_NOREADY;
        }
    }
    return 0;
}

void Cm::should_download_rud(Node_request& req, const MAVO::Util::Map& request, Node_messenger&)
{
    // The same "device:desktop" form that report_img_state stores; if the two differed, a device
    // would be taken for another one and blocked by its own transfer.
    const std::string key = request["tevo_uuid"] + ":" + request["desktop"];
    if (request.as_bool("mc_master_admin")) {
        answer(*this, req, request, verdict("should_download_rud",
                                            admin_transfer_checks(m_nodes, m_rud_dt_status, request, key)));
        return;
    }
    // The gold image and its torrents are on the volume: read where only this request waits.
    const std::string desktop = request["desktop"];
    // The lambdas hold copies of the desktop name, the slot and the answer's head, not references
    // to req or request, because the answer is sent after this handler has returned.
    after_reads(req, [desktop] { return gold_torrents_ready(desktop); },
                [this, slot = req.slot, head = answer_head(request.str())](int rc) {
                    Cm::Msg reply(*this);
                    reply << head << verdict("should_download_rud", rc);
                    reply.send(slot, 0);
                });
}

void Cm::should_upload_rud(Node_request& req, const MAVO::Util::Map& request, Node_messenger&)
{
    const std::string key = request["tevo_uuid"] + ":" + request["desktop"];
    int rc = 0;
    // Stricter than a download, and the same for administrators and users: an upload changes the
    // image, so another device's download refuses it as well as another upload.
    if (used_by_vdi(m_nodes, request["desktop"], request["username"])) {
        rc = -PELOR_ERR_IMAGE_USING_BY_VDI;
    } else if (const RUD_Image_Status_t* other = other_transfer(m_rud_dt_status, key, request["desktop"])) {
        if (other->status == 3)
            rc = -PELOR_ERR_IMAGE_UPLOADING;
        else if (other->status == 0)
            rc = -PELOR_ERR_IMAGE_DOWNLOADING;
    }
    answer(*this, req, request, verdict("should_upload_rud", rc));
}

void Cm::should_launch_rud(Node_request& req, const MAVO::Util::Map& request, Node_messenger&)
{
    const std::string key = request["tevo_uuid"] + ":" + request["desktop"];
    // A user's launch is granted without a look at sessions or transfers; only an administrator's
    // is checked.
    int rc = request.as_bool("mc_master_admin") ? admin_transfer_checks(m_nodes, m_rud_dt_status, request, key) : 0;
    answer(*this, req, request, verdict("should_launch_rud", rc));
}

void Cm::report_img_state(Node_request&, const MAVO::Util::Map& request, Node_messenger&)
{
    // Reports name the device in "tevouuid", the checks in "tevo_uuid"; the key built from either
    // must come out the same.
    const std::string& device = request["tevouuid"];
    // Without a device the key would be ":desktop", shared by all devices that sent no id.
    if (device.empty())
        return;
    const std::string& desktop = request["desktop"];
    const std::string key = device + ":" + desktop;
    // Status values as handled below: 0 starts a download, 2 keeps it alive, 1 ends it; 3 starts
    // an upload, 5 keeps it alive, 4 ends it.
    const int s = request.as_int("status");
    auto found = m_rud_dt_status.find(key);
    if (found != m_rud_dt_status.end()) {
        // The stored status stays what the transfer started with, 0 or 3. Later reports only set
        // the flag or erase the entry, which is why the checks above test for just these two
        // values.
        RUD_Image_Status_t& entry = found->second;
        const int old = entry.status;
        if (s == 0 && old == 0) {
            MAVO::log.printf(PELOR_LOG_INFO, "current  RUD node in redownloading %s", desktop.c_str());
        } else if (s == 1 && old == 0) {
            MAVO::log.printf(PELOR_LOG_INFO, "current  RUD node finish downloading %s, erase it", desktop.c_str());
            // This ends the life of entry as well, so nothing below may use it.
            m_rud_dt_status.erase(found);
        } else if (s == 4 && old == 3) {
            MAVO::log.printf(PELOR_LOG_INFO, "current  RUD node finish uploading %s, erase it", desktop.c_str());
            m_rud_dt_status.erase(found);
        } else if (s == 2) {
            // A sign of life for rud_status_sweep, which clears the flag each time it runs.
            entry.dl_or_ul_flag = 1;
        } else if (s == 5) {
            entry.dl_or_ul_flag = 2;
        } else {
            // An end that does not fit the start, such as 4 for a download, lands here and leaves
            // the entry as it was.
            MAVO::log.printf(PELOR_LOG_ERR, "failed to record new image status:%d, old image status:%d", s, old);
        }
        return;
    }
    // Only a start opens an entry. Progress that arrives after the sweep removed the transfer does
    // not bring it back.
    if (s != 0 && s != 3) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to record image status %d", s);
        return;
    }
    // The flag starts non-zero, so a new transfer outlives the first sweep even if no progress has
    // come yet.
    m_rud_dt_status[key] = RUD_Image_Status_t{s, desktop, s == 0 ? 1 : 2};
    if (MAVO::log.level_info())
        for (const auto& [k, e] : m_rud_dt_status)
            MAVO::log.printf(PELOR_LOG_INFO, "m_rud_dt_status entry for %s:, status=%d, desktop=%s, dl_or_ul_flag=%d",
                             k.c_str(), e.status, e.desktop.c_str(), e.dl_or_ul_flag);
}

void Cm::rud_status_sweep()
{
    // A transfer is dropped at the second sweep in a row without a progress report: the first sets
    // flag 1 or 2 to 0, the next finds 0 and erases. A report of 2 or 5 in between sets it again
    // and the entry stays. This frees images held by devices that went away mid-transfer.
    for (auto it = m_rud_dt_status.begin(); it != m_rud_dt_status.end();) {
        if (it->second.dl_or_ul_flag != 0) {
            it->second.dl_or_ul_flag = 0;
            ++it;
        } else {
            MAVO::log.printf(PELOR_LOG_INFO, "RUD maybe disconnect delete %s", it->first.c_str());
            // erase returns the following entry, so the iterator is advanced only in the other
            // branch.
            it = m_rud_dt_status.erase(it);
        }
    }
}

// A transfer of the image by some device.
static bool transferring(const MAVO::map<std::string, Cm::RUD_Image_Status_t>& table, const std::string& desktop)
{
    // Unlike other_transfer, this counts every device, the asking one too, and downloads as much
    // as uploads.
    for (const auto& [key, entry] : table)
        if (entry.desktop == desktop)
            return true;
    return false;
}

void Cm::check_vdi_should_launch(Node_request& req, const MAVO::Util::Map& request, Node_messenger&)
{
    // A server node must not start from an image that a client device is still moving.
    const bool ok = !transferring(m_rud_dt_status, request["desktop"]);
    MAVO::log.printf(PELOR_LOG_INFO, "check vdi %s should launch:%d", request["desktop"].c_str(), ok ? 1 : 0);
    answer(*this, req, request, ok ? "should_launch:true\n" : "should_launch:false\n");
}

void Cm::should_checkin(Node_request& req, const MAVO::Util::Map& request, Node_messenger&)
{
    // The same rule as for a VDI launch: a checkin waits until no device has the image in
    // transfer.
    const bool ok = !transferring(m_rud_dt_status, request["desktop"]);
    if (MAVO::log.level_dbg())
        MAVO::log.printf(PELOR_LOG_DBG, "check vdi %s should checkin:%d", request["desktop"].c_str(), ok ? 1 : 0);
    answer(*this, req, request, ok ? "should_checkin:true\n" : "should_checkin:false\n");
}

void Cm::can_merge(Node_request& req, const MAVO::Util::Map& request, Node_messenger&)
{
    // One listed desktop of that name forbids the merge, whoever its user is and whether a server
    // node or a client device lists it; used_by_vdi is narrower on both counts.
    bool ok = true;
    for (const auto& [slot, node] : m_nodes)
        for (const auto& [key, d] : node.desktops)
            if (d.name() == request["desktop"])
                ok = false;
    if (MAVO::log.level_dbg())
        MAVO::log.printf(PELOR_LOG_DBG, "check image %s can merge:%d", request["desktop"].c_str(), ok ? 1 : 0);
    answer(*this, req, request, ok ? "can_merge:true\n" : "can_merge:false\n");
}

// The update cycle: login, waiting uploads, the gold version check, the update request, the
// transfers, and the completion that puts the downloaded golds and the new settings directory
// into service while the local cluster master holds back new sessions.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "branchd.h"
#include "mavo/checkin.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/host.h"
#include "mavo/http_client.h"
#include "mavo/mc_notify.h"
#include "mavo/org.h"
#include "mavo/provision.h"
#include "mavo/session.h"
#include "mavo/unix.h"
#include "mavo/vuser.h"

namespace Branch {

// Declared here and defined elsewhere; check_golds calls it before a server-supplied name becomes
// part of a path or a marker.
bool gold_name_is_safe(const std::string& name);

static MAVO::Log_func flog("", "");

namespace {

// Any stat failure counts as absent, so an unreadable path or a dangling symbolic link gives false
// just as a missing file does.
bool exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string url_encoded(const std::string& value)
{
    std::string out;
    MAVO::Http::url_encode(value, out);
    return out;
}

// Replaces dst by a copy of src; false (logged) when the copy fails.
bool replace_copy(const std::string& src, const std::string& dst)
{
    // The old file goes first, so a process that still has it open keeps its old contents. If the
    // copy then fails, dst no longer exists, and the caller has to treat false as a lost
    // destination rather than an unchanged one.
    unlink(dst.c_str());
    if (MAVO::Sys::copy_file(src, dst, nullptr) != 0) {
        flog.ss << "copy " << src << " to " << dst << " failed";
        flog.log(PELOR_LOG_ERR);
        return false;
    }
    flog.ss << "copied " << src << " to " << dst;
    flog.log(PELOR_LOG_INFO);
    return true;
}

}  // namespace

// Compares the keys alone; the mapped types and counts play no part. With a = {g1, g2} and b =
// {g2} the second lookup hits and the result is false, while an empty map on either side gives
// true at once. update_finish uses it to decide whether sessions must be suspended.
bool golds_disjoint(const std::map<std::string, std::string>& a, const std::map<std::string, int>& b)
{
    if (a.empty() || b.empty())
        return true;
    for (const auto& entry : a) {
        if (b.count(entry.first)) {
            if (MAVO::log.level_verbose()) {
                flog.ss << entry.first << " found in both lists";
                flog.log(PELOR_LOG_VERBOSE);
            }
            return false;
        }
    }
    return true;
}

// Reads and discards a reply until a read ends in byte 3, the ETX control character. The text
// itself is not examined, so 0 means the master answered, not that it agreed. A read error or a
// closed socket before that byte gives -1.
int wait_cm_reply(int fd)
{
    char buf[4096];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        // There is no timeout, so the caller stays blocked until the master replies, disconnects
        // or the wait fails. A signal merely restarts the loop.
        int n = poll(&pfd, 1, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            flog.ss << "failed to wait for mavocmd: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        ssize_t got = read(fd, buf, sizeof(buf));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            flog.ss << (got < 0 ? std::string("failed to read: ") + strerror(errno) : std::string("mavocmd disconnected"));
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        // The reply may come in pieces: a first read of "ok" loops again, and a second read
        // holding just byte 3 finishes.
        if (buf[got - 1] == 3)
            return 0;
    }
}

// Sorts a reply into three outcomes: 0 with gone set when the image is unknown to the data center,
// 0 with gone untouched when it exists, and -1 when nothing can be concluded. The caller must
// initialise gone to false, and must not delete anything on -1.
int image_existence_answer(int rc, const MAVO::Util::Map& reply, bool& gone)
{
    const std::string& body = reply.data();
    // This test comes before the return code because the unknown-image error is a definite answer
    // even when rc or mc_response_code signals failure. Tested the other way round, a deleted
    // image could look like a failed check and its completion would be retried without end.
    if (body.find("<errors>") != std::string::npos &&
        body.find(std::string("code=\"") + image_unknown_code + "\"") != std::string::npos) {
        gone = true;
        return 0;
    }
    if (rc < 0 || reply.as_int("mc_response_code") != 0)
        return -1;
    return 0;
}

// Finds the directory that holds a gold. When the branch follows the center's layout, staged
// chooses whose settings are consulted: update_dir for those about to take effect, mavo_dir for
// those in service. With staged true, update_dir must therefore still be set.
std::string Branchd::gold_base(const std::string& name, bool staged)
{
    std::string location;
    if (!same_as_center) {
        location = gold_store;
    } else {
        std::string dir = staged ? update_dir : mavo_dir;
        location = MAVO::Util::gold_storage_location(name, dir);
        if (location.empty())
            location = home;
    }
    // Creation is limited to the location in service; a staged lookup leaves the disk as it is.
    if (!staged && !exists(location))
        MAVO::mkdir_p(location, nullptr);
    if (!MAVO::Env::multi_tenant_separation())
        return location;
    std::string short_name, org;
    MAVO::Util::separate_org(name, short_name, org);
    return location + "/mavo-orgs/" + org + "/gold";
}

// Without tenant separation, base /b and name g1 give /b/g1, or /b/,STAGING-BRANCH/g1 for staging.
// With separation the organisation is already part of the base, so just the short name is
// appended, and the staging directory is ,STAGING instead.
std::string Branchd::gold_dir(const std::string& name, bool staged, bool staging)
{
    std::string base = gold_base(name, staged);
    if (!MAVO::Env::multi_tenant_separation())
        return staging ? base + "/,STAGING-BRANCH/" + name : base + "/" + name;
    std::string short_name, org;
    MAVO::Util::separate_org(name, short_name, org);
    return staging ? base + "/,STAGING/" + short_name : base + "/" + short_name;
}

// The time shown is now plus a whole period, which is right only if the countdown restarts at
// about the same moment, as update_start does right after the call.
void Branchd::report_next_update()
{
    flog.ss << "Next update: " << MAVO::Sys::time_to_str_full(time(nullptr) + update_countdown.get_period());
    flog.log(PELOR_LOG_INFO);
}

// Leaves a marker on disk holding the type, so an unfinished completion is remembered across a
// restart. check_golds reacts to the marker by requesting a full update.
int Branchd::mark_completion_pending(const std::string& name, const std::string& type)
{
    // The text goes to a scratch file that is then renamed over the marker, so a reader finds the
    // old marker or the new one but never a half-written one.
    std::string marker = completion_marker(name), scratch = marker + ".new";
    if (MAVO::mk_basedir_p(marker) < 0)
        return -1;
    {
        std::ofstream out(scratch, std::ios::trunc);
        out << type << "\n";
        // Buffered output reports a full disk at the flush, so the check has to come after it and
        // before the rename. The enclosing block also closes the stream before the file is
        // renamed.
        if (!out.flush()) {
            flog.ss << "cannot write " << scratch;
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
    }
    if (rename(scratch.c_str(), marker.c_str()) != 0) {
        flog.ss << "rename " << scratch << "," << marker << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        unlink(scratch.c_str());
        return -1;
    }
    return 0;
}

bool Branchd::completion_is_pending(const std::string& name) { return exists(completion_marker(name)); }

void Branchd::clear_completion_pending(const std::string& name)
{
    std::string marker = completion_marker(name);
    // A marker that is already gone is the wanted result, so ENOENT is not logged and clearing
    // twice does no harm.
    if (unlink(marker.c_str()) != 0 && errno != ENOENT) {
        flog.ss << "unlink " << marker << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
    }
}

// Runs one step of the cycle per call. Waiting uploads take precedence: one is started and the
// call ends, so the provisioning request is reached when the list is empty. After that the golds
// are checked first, because check_golds may set last_update to 0 and that value is sent in the
// request.
void Branchd::update_start()
{
    if (updating)
        return;
    if (smart_connect() != 0) {
        load_smart_connection_info(false);
        return;
    }
    if (!to_upload.empty()) {
        upload_one();
        return;
    }
    if (check_golds() != 0)
        return;
    main_conn.update_mavo_custom(home, staging_location);
    report_installation_media();

    MAVO::Smart::Msg request;
    request << "mavo_cmd: get_update\n"
            << "ts: " << std::to_string(last_update) << "\n"
            << "username: " << cloud_username << "\n"
            << "password: " << cloud_password << "\n";
    if (request.send_recv(*main_conn.get_sock()) != 0) {
        main_conn.disconnect();
        connection.set_disconnected();
        load_smart_connection_info(false);
        return;
    }
    // The same object carries the request and then the answer: send_recv replaces its contents,
    // and from here on it is read as the reply.
    MAVO::Smart::Msg& reply = request;
    if (!reply.as_bool("changed")) {
        int64_t ts = reply.as_int("ts");
        if (ts == 0) {
            flog.ss << "got ts 0 from server";
            flog.log(PELOR_LOG_ERR);
        }
        last_update = ts;
        flog.ss << "No provisioning changes since last update, new ts = " << MAVO::Sys::time_to_str_full(time_t(ts));
        flog.log(PELOR_LOG_NOTE);
        return;
    }
    // These four collections describe a single cycle and are emptied before unpack_updates, so
    // results of an earlier cycle cannot influence update_finish.
    golds_needed.clear();
    completion_pending.clear();
    transfers_failed.clear();
    apps_to_sync.clear();
    // A directory left by a cycle that stopped before its completion is not needed any more.
    if (!update_dir.empty()) {
        // The working directory is moved away so that it does not lie inside the tree removed
        // next. A failure here is logged and the removal goes ahead.
        if (chdir(staging_location.c_str()) != 0) {
            flog.ss << "chdir " << staging_location << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
        }
        MAVO::Sys::rmdir(update_dir);
        update_dir.clear();
    }
    if (unpack_updates(reply) < 0) {
        if (!update_dir.empty()) {
            if (chdir(staging_location.c_str()) != 0) {
                flog.ss << "chdir " << staging_location << " failed: " << strerror(errno);
                flog.log(PELOR_LOG_ERR);
            }
            MAVO::Sys::rmdir(update_dir);
            update_dir.clear();
        }
        flog.ss << "Aborting update due to errors: unpack_updates";
        flog.log(PELOR_LOG_ERR);
        return;
    }
    // Entries are merged into to_download, which is not emptied here; a name already waiting gets
    // the newly reported type.
    for (const auto& [name, type] : golds_needed)
        to_download[name] = type;
    // With something to transfer, updating is set and blocks further calls at the top of this
    // method while the transfers run. With nothing to transfer, completion follows immediately and
    // the countdown restarts here.
    if (more_to_sync()) {
        updating = true;
        aborted = false;
        launch_one_download();
    } else {
        update_finish();
        report_next_update();
        update_countdown.reset(update_countdown.get_period());
    }
}

// Compares the golds reported by the data center with the local copies and forces a full update by
// setting last_update to 0. A return of 0 means the cycle may go on, whether or not a difference
// was found; any other value makes update_start give up this round.
int Branchd::check_golds()
{
    MAVO::Smart::Msg m;
    m << "mavo_cmd: get_gold_versions\n";
    int rc = m.send_recv(*main_conn.get_sock());
    // This one error code is taken as having nothing to compare, and the cycle goes on to the
    // update request; other errors end it.
    if (rc == -82)
        return 0;
    if (rc != 0)
        return rc;
    if (m.inner().empty() || m.inner()[0].inner().empty()) {
        flog.ss << "server did not report any gold images";
        flog.log(PELOR_LOG_NOTE);
        return 0;
    }
    for (const auto& g : m.inner()[0].inner()) {
        std::string name = g["name"], text = g["version"];
        mavo_gold_t version;
        if (version.parse(text) != 0) {
            flog.ss << "bad gold version: " << text;
            flog.log(PELOR_LOG_ERR);
            continue;
        }
        if (!gold_name_is_safe(name))
            continue;
        flog.ss << "DC has gold: " << name << ", " << text;
        flog.log(PELOR_LOG_INFO);
        MAVO::Disk_image local(gold_dir(name, false, false));
        // The marker is looked at before the version, since a gold can match the center's version
        // and still have its completion outstanding. The first gold that needs work ends the loop,
        // because one full update request covers the rest.
        if (completion_is_pending(name)) {
            flog.ss << "The completion of " << name << " is pending, requesting a full update";
            flog.log(PELOR_LOG_NOTE);
            last_update = 0;
            return 0;
        }
        // Any difference counts, not just an older local copy: local 5 against 4 at the center
        // also requests a full update.
        if (!local.valid() || local.gold_version() != version) {
            flog.ss << "Need to update " << name << ", " << text << ", requesting a full update";
            flog.log(PELOR_LOG_NOTE);
            last_update = 0;
            return 0;
        }
    }
    return 0;
}

// Completes the golds, then swaps the settings directory, and advances last_update after the swap.
// The early returns leave last_update alone, so the next request does not claim the new state. A
// suspension taken here has to be released on each way out, which is the job of drop_suspension.
void Branchd::update_finish()
{
    MAVO::Provision::Desktop_list_t live_golds;
    // Without a provisioning table the list stays empty, golds_disjoint returns true and no
    // suspension is requested.
    if (exists(provtab_path))
        MAVO::Provision::get_desktops(provtab_path, live_golds);
    if (completion_pending.empty()) {
        flog.ss << "No gold image will change in this update";
        flog.log(PELOR_LOG_INFO);
    }
    // Without staged global settings there is nothing to put into service, so the method ends
    // before the cluster master is contacted.
    if (update_dir.empty() || !exists(update_dir + "/settings.global.mc")) {
        flog.ss << "an upload-only update completed";
        flog.log(PELOR_LOG_NOTE);
        return;
    }
    int cm = -1;
    // Resetting cm to -1 makes repeated calls harmless. The failure paths close the connection
    // without sending "branch-update 0"; the success path sends it first.
    auto drop_suspension = [&] {
        if (cm >= 0)
            close(cm);
        cm = -1;
    };
    if (golds_disjoint(completion_pending, live_golds)) {
        flog.ss << "No need to suspend new sessions";
        flog.log(PELOR_LOG_INFO);
    } else {
        cm = pelor_unix_connect(mavocmd_socket, false);
        // The three conditions run in order and stop at the first failure: connect, send exactly
        // 15 bytes without a terminating zero, wait for the reply. No gold in use by a desktop is
        // touched before all three hold.
        bool suspended = cm >= 0 && write(cm, "branch-update 1", 15) == 15 && wait_cm_reply(cm) == 0;
        if (!suspended) {
            drop_suspension();
            flog.ss << "Cannot tell cluster master to suspend new sessions, aborting the update";
            flog.log(PELOR_LOG_ERR);
            if (chdir(staging_location.c_str()) != 0) {
                flog.ss << "chdir " << staging_location << " failed: " << strerror(errno);
                flog.log(PELOR_LOG_ERR);
            }
            MAVO::Sys::rmdir(update_dir);
            update_dir.clear();
            return;
        }
    }
    std::map<std::string, std::string> completed;
    if (!completion_pending.empty()) {
        print_gold_list("pending completion", completion_pending);
        // Finished entries move to completed one at a time. If the second of three fails,
        // completion_pending holds the last two, the settings are not swapped, and markers still
        // on disk lead check_golds to request a full update.
        for (auto it = completion_pending.begin(); it != completion_pending.end();) {
            if (complete_gold_update(it->first, it->second) != 0) {
                flog.ss << "suspending update, will resume later";
                flog.log(PELOR_LOG_WARN);
                drop_suspension();
                return;
            }
            completed.insert(*it);
            it = completion_pending.erase(it);
        }
        report_gold(true);
    }
    // Completed is not served: a gold whose metadata names a layer the branch lacks stays a
    // version behind whatever was logged, and its completion is asked for again.
    for (const auto& [name, type] : completed) {
        const std::string dir = gold_dir(name, true, false);
        MAVO::Env::File meta(dir + "/mavo.gold");
        // A gold deleted as no longer in use has no metadata file and is passed over here, as are
        // raz3 images.
        if (type == "raz3" || !meta.exists())
            continue;
        const int version = meta.get_int("version", 0);
        // Every layer from 1 up to the version has to be present: version 3 needs the files for 1,
        // 2 and 3. The first gap is enough to renew the marker and count the gold as failed;
        // version 0 checks nothing.
        for (int n = 1; n <= version; ++n) {
            if (exists(dir + "/" + MAVO::Disk_image::layer_name(n)))
                continue;
            flog.ss << name << " does not serve version " << version << ": " << MAVO::Disk_image::layer_name(n)
                    << " is not in " << dir << ", it is fetched again at the next cycle";
            flog.log(PELOR_LOG_ERR);
            mark_completion_pending(name, type);
            transfers_failed.insert(name);
            break;
        }
    }
    // A failed transfer: the new tables may give desktops a gold the branch has no whole copy
    // of. They stay out of service (and the time stamp old, so the next cycle asks again)
    // until it has one; a gold kept in an older whole version leaves them free to go.
    std::string failed, missing;
    // Builds two lists for two decisions. If g1 and g2 failed and g1 still has a valid image with
    // its .session-info, failed is "g1, g2" and missing is "g2"; a non-empty missing blocks the
    // swap, while failed alone only changes what is reported.
    for (const std::string& name : transfers_failed) {
        failed += (failed.empty() ? "" : ", ") + name;
        MAVO::Disk_image local(gold_dir(name, true, false));
        if (!local.valid() || !exists(gold_dir(name, true, false) + "/.session-info"))
            missing += (missing.empty() ? "" : ", ") + name;
    }
    if (!failed.empty())
        event_file.put("MAVO Message", "error", "branch update: the transfer of " + failed + " failed");
    if (!missing.empty()) {
        drop_suspension();
        flog.ss << "update failed: the transfer of " << failed << " failed and the branch has no whole copy of "
                << missing << ", keeping the previous settings until the next cycle";
        flog.log(PELOR_LOG_ERR);
        return;
    }
    if (chdir(staging_location.c_str()) != 0) {
        flog.ss << "chdir " << staging_location << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
    }
    // The swap takes two renames, with the old settings kept under this name in between for the
    // way back. A leftover from the previous swap is removed first to free the name, and the new
    // one stays until the next swap.
    std::string previous = home + "/,.mavo";
    bool moved_aside = false;
    if (exists(mavo_dir)) {
        MAVO::Sys::rmdir(previous);
        if (MAVO::dir_rename(mavo_dir, previous, 0) != 0) {
            flog.ss << "cannot move " << mavo_dir << " to " << previous << ", the update stays pending";
            flog.log(PELOR_LOG_ERR);
            drop_suspension();
            return;
        }
        moved_aside = true;
    }
    if (MAVO::dir_rename(update_dir, mavo_dir, 0) != 0) {
        flog.ss << "cannot move " << update_dir << " to " << mavo_dir << ", keeping the previous settings";
        flog.log(PELOR_LOG_ERR);
        if (moved_aside) {
            // Clears whatever the failed move left at the target so that the previous directory
            // can return to its name. Without an earlier directory there is nothing to restore,
            // hence the moved_aside test.
            MAVO::Sys::rmdir(mavo_dir);
            if (MAVO::dir_rename(previous, mavo_dir, 0) != 0) {
                flog.ss << "cannot move " << previous << " back to " << mavo_dir;
                flog.log(PELOR_LOG_ERR);
            }
        }
        drop_suspension();
        return;
    }
    // The staged directory now lives at mavo_dir. Clearing the name tells the next cycle that no
    // leftover needs removing.
    update_dir.clear();
    // New sessions are admitted again once the new settings are in place, so they cannot start
    // from a half-swapped directory.
    if (cm >= 0) {
        if (write(cm, "branch-update 0", 15) == 15)
            wait_cm_reply(cm);
        drop_suspension();
    }
    // The stamp advances even if some transfers failed but left a whole older copy. Such a gold is
    // not forgotten: check_golds sees its marker or differing version and sets the stamp back to
    // 0.
    last_update = pending_update_ts;
    if (failed.empty()) {
        flog.ss << "update completed, new ts = " << MAVO::Sys::time_to_str_full(time_t(last_update));
        flog.log(PELOR_LOG_NOTE);
    } else {
        flog.ss << "update partly completed, new ts = " << MAVO::Sys::time_to_str_full(time_t(last_update))
                << ": the transfer of " << failed << " failed, the branch keeps its older copy";
        flog.log(PELOR_LOG_ERR);
    }
    MAVO::Mc::notify_branch_post_sync();

    // The answer is 1 unless user data sync was enabled, this is an upgrade, and the new settings
    // do not use the legacy location; then sync is turned off and 0 is sent. These checks need the
    // swapped mavo_dir, so they come after the rename.
    int answer = 1;
    if (!legacy_doc_location) {
        bool upgrade = MAVO::is_an_upgrade_to_mavo_550();
        bool legacy = MAVO::use_legacy_document_location(mavo_dir, false, true);
        if (user_data_sync_enabled && upgrade && !legacy) {
            flog.ss << "data center/branch conflict, disabling user data sync";
            flog.log(PELOR_LOG_ERR);
            user_data_sync_enabled = false;
            answer = 0;
        } else if (legacy) {
            legacy_doc_location = true;
            flog.ss << "Using legacy doc location";
            flog.log(PELOR_LOG_WARN);
        }
    }
    if (udsync_peer_fd >= 0) {
        MAVO::log.printf(PELOR_LOG_INFO, "Notifying peer: %d", answer);
        // The peer receives one raw byte of value 0 or 1, not a digit character.
        char byte = char(answer);
        // EPIPE: no child was forked (sync disabled), nobody to tell.
        if (write(udsync_peer_fd, &byte, 1) != 1 && errno != EPIPE) {
            flog.ss << "cannot notify the user-data-sync child: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
        }
        // The peer is told once; closing and resetting the descriptor makes later cycles skip this
        // block.
        close(udsync_peer_fd);
        udsync_peer_fd = -1;
    }
}

// Moves one downloaded gold from its staging directory into its final place. It returns 0 when the
// gold is complete or was deleted as unused; any other result makes update_finish suspend the
// update. The marker is cleared last on each successful path, so an interruption before that
// leaves the gold pending.
int Branchd::complete_gold_update(const std::string& name, const std::string& type)
{
    flog.ss << "completing gold update: " << name;
    flog.log(PELOR_LOG_INFO);
    std::string short_name = name, org;
    if (MAVO::Env::multi_tenant_separation())
        MAVO::Util::separate_org(name, short_name, org);
    std::string dst_dir = gold_dir(name, true, false);
    std::string dt_staging = staging_dir(name, true);
    std::string session_info_src = dt_staging + "/.session-info";
    std::string settings_local_src = dt_staging + "/settings.local";
    std::string policy_src = dt_staging + "/settings.local.policy";
    std::string session_info_dst = dst_dir + "/.session-info";
    std::string torrent_src = dt_staging + "/" + short_name + ".torrent";
    std::string torrent_dst = torrent_dir + "/" + short_name + ".torrent";
    for (const auto& [label, value] :
         std::vector<std::pair<const char*, std::string>>{{"  dst_dir:            ", dst_dir},
                                                          {"  dt_staging:         ", dt_staging},
                                                          {"  session_info_src:   ", session_info_src},
                                                          {"  settings_local_src: ", settings_local_src},
                                                          {"  settings_local_policy_src: ", policy_src},
                                                          {"  torrent_file_src: ", torrent_src},
                                                          {"  torrent_file_dst: ", torrent_dst}}) {
        flog.ss << label << value;
        flog.log(PELOR_LOG_INFO);
    }
    std::string session_uuid;
    {
        MAVO::Env::File settings(settings_local_src);
        session_uuid = settings.get_str("MAVO_SESSION_UUID");
    }
    // The identifier is needed to ask the data center about this exact image, so without it the
    // gold can be neither kept nor deleted.
    if (session_uuid.empty()) {
        flog.ss << "no MAVO_SESSION_UUID in " << session_info_src;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    bool gone = false;
    // Asked before anything in dst_dir changes. An inconclusive check leaves both directories as
    // they were for a later attempt.
    if (gold_image_exists_in_data_center(name, session_uuid, gone) != 0) {
        flog.ss << "could not check if gold image is still needed, will check again later";
        flog.log(PELOR_LOG_WARN);
        return -1;
    }
    if (gone) {
        flog.ss << name << " no longer in use, deleting " << dst_dir << " and " << dt_staging;
        flog.log(PELOR_LOG_NOTE);
        MAVO::Sys::rmdir(dst_dir);
        MAVO::Sys::rmdir(dt_staging);
        clear_completion_pending(name);
        return 0;
    }
    MAVO::mkdir_p(dst_dir, nullptr);
    // The session information is mandatory: update_finish counts a failed gold without it as
    // having no whole copy. The hint files below are optional, and their absence is just logged.
    if (!replace_copy(session_info_src, session_info_dst))
        return -1;
    for (const char* hint : {"hints-text.txt", "hints-text-close.txt"}) {
        std::string src = dt_staging + "/" + hint;
        if (exists(src)) {
            replace_copy(src, dst_dir + "/" + hint);
        } else {
            flog.ss << "file " << src << " is not exist!";
            flog.log(PELOR_LOG_WARN);
        }
    }
    // The old torrent is removed even when staging brings no new one, so it cannot go on
    // describing the previous image.
    unlink(torrent_dst.c_str());
    if (exists(torrent_src) && MAVO::Sys::copy_file(torrent_src, torrent_dst, nullptr) != 0) {
        flog.ss << "copy " << torrent_src << " to " << torrent_dst << " failed";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    // For other types the two settings files are the last pieces, and renaming them finishes the
    // job. A raz3 image goes on to a check-in that works from the staging directory, so its
    // settings stay there.
    if (type != "raz3") {
        std::string dst = dst_dir + "/settings.local";
        if (rename(settings_local_src.c_str(), dst.c_str()) != 0) {
            flog.ss << "rename " << settings_local_src << "," << dst << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        dst = dst_dir + "/settings.local.policy";
        if (rename(policy_src.c_str(), dst.c_str()) != 0) {
            flog.ss << "Branchd::complete_gold_update() in Mavobranchd: rename " << policy_src << "," << dst
                    << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        clear_completion_pending(name);
        return 0;
    }
    std::string dst_raz3 = dst_dir + "/GUEST.IMG";
    std::string new_raz3 = dst_raz3 + ".dl";
    std::string co_raz3 = dt_staging + "/GUEST.IMG";
    flog.ss << "  dst_raz3:           " << dst_raz3;
    flog.log(PELOR_LOG_INFO);
    flog.ss << "  new_raz3:           " << new_raz3;
    flog.log(PELOR_LOG_INFO);
    flog.ss << "  co_raz3:            " << co_raz3;
    flog.log(PELOR_LOG_INFO);
    // If GUEST.IMG.dl exists, it becomes GUEST.IMG in staging and the image in dst_dir stays where
    // it is; otherwise the image in dst_dir itself is moved.
    std::string src = exists(new_raz3) ? new_raz3 : dst_raz3;
    if (rename(src.c_str(), co_raz3.c_str()) != 0) {
        flog.ss << "rename(" << src << "," << co_raz3 << ") failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    flog.ss << "moved " << src << " to " << co_raz3;
    flog.log(PELOR_LOG_INFO);
    flog.ss << "checkin " << dst_dir;
    flog.log(PELOR_LOG_NOTE);
    int rc = MAVO::Session::checkin(gold_base(name, true), dt_staging, dt_staging, name, nullptr, 0);
    if (rc != 0) {
        flog.ss << "check-in failed";
        flog.log(PELOR_LOG_ERR);
    } else {
        // Cleared on success alone, so a failed check-in keeps its marker and the next check_golds
        // asks for a full update.
        clear_completion_pending(name);
    }
    return rc;
}

// Sends the question over the existing connection and leaves the verdict to
// image_existence_answer. Having no connection gives -1 with gone untouched, which the caller
// treats as unknown and not as deleted.
int Branchd::gold_image_exists_in_data_center(const std::string& name, const std::string& session_uuid, bool& gone)
{
    if (!main_conn.is_connected()) {
        flog.ss << "image existence check failed";
        flog.log(PELOR_LOG_WARN);
        return -1;
    }
    MAVO::Smart::Msg m;
    m << "mavo_route: cm\n"
      << "rsvp: true\n"
      << "mavo_cmd: mc_request\n"
      << "url: /mc/rest/image?uuid=" << url_encoded(session_uuid) << "&name=" << url_encoded(name) << "\n";
    int rc = m.send_recv(*main_conn.get_sock());
    int result = image_existence_answer(rc, m, gone);
    if (result != 0) {
        flog.ss << "image existence check failed";
        flog.log(PELOR_LOG_WARN);
    }
    return result;
}

}  // namespace Branch

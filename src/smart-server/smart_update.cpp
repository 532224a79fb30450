// The update feed of mirroring sites (branches, client devices, cache servers): what changed
// in the provisioning since a peer's last time stamp, a branch's gold versions, and one gold's
// metadata files and torrent.
#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/mc_notify.h"
#include "mavo/org.h"
#include "mavo/provisioning_reporter.h"
#include "mavo/session.h"
#include "mavo/vuser.h"
#include "smart_server.h"

static MAVO::Log_func flog("", "");

using MAVO::Smart::Provisioning_reporter;

namespace {

// The name becomes a path below a storage location or the torrent directory: a desktop
// name without an instance part.
bool is_gold_name(const std::string& name)
{
    if (MAVO::Session::check_name(name, "gold") != 0)
        return false;
    if (name.find('/') == std::string::npos)
        return true;
    flog.ss << "refusing gold name \"" << MAVO::Log::printable(name) << "\"";
    flog.log(PELOR_LOG_ERR);
    return false;
}

}  // namespace

int Smart_server::get_update()
{
    if (m_mode.is_branch() &&
        MAVO::Mc::notify_branch_pre_sync(m_request["username"], m_request["password"], m_peer_address) < 0)
        return failed(-PELOR_ERR_SYSTEM, "", "");
    // Seconds since the epoch do not fit 32 bits for long; the decimal wire form is unchanged.
    long since = m_request.as_long("ts");
    Provisioning_reporter reporter("", "");
    if (m_mode.is_tevo() && m_user)
        reporter.set_session_user(m_user->name());
    if (reporter.report_all(m_peer_uuid, since, m_mode) < 0) {
        flog.ss << "failed to report all gold";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    MAVO::Smart::Msg reply;
    reply << "ts: " << MAVO::get_fs_time(m_user ? m_user->home() : MAVO::mc_user.home()) << "\n";
    if (!reporter.provisioning_changed()) {
        MAVO::log.printf(PELOR_LOG_INFO, "Provisioning not changed since %ld, no need to update %s", since,
                         m_mode.to_str().c_str());
        reply << "changed: false\n";
        return reply.send(m_socket);
    }
    std::string uuids;
    std::string deletion;
    if (analysis_img_del_file(uuids, deletion) == 0) {
        reply << "branch_uuid: " << uuids << "\n"
              << "branch_del: " << deletion << "\n";
        flog.ss << "response branch_del file data, uuid:" << uuids << "img-del data:" << deletion;
        flog.log(PELOR_LOG_INFO);
    }
    reply << "changed: true\n"
          << "settings_files: " << reporter.get_n_files() << "\n"
          << "__SPLIT__0\n"
          << reporter.data();
    return reply.send(m_socket);
}

int Smart_server::get_gold_versions()
{
    Provisioning_reporter reporter("", "");
    if (reporter.report_gold_versions(m_peer_uuid) < 0) {
        flog.ss << "report_gold_versions failed";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    MAVO::Smart::Msg reply;
    reply << "__SPLIT__0\n" << reporter.data();
    return reply.send(m_socket);
}

int Smart_server::download_desktop_files()
{
    const std::string name = m_request["name"];
    if (!is_gold_name(name))
        return failed(-PELOR_ERR_SYSTEM, "", "");
    Provisioning_reporter reporter("", "");
    if (reporter.report_one_gold(name, MAVO::Smart::Mode(MAVO::Smart::Mode::UNKNOWN)) != 0)
        return failed(-PELOR_ERR_SYSTEM, "", "");
    MAVO::Smart::Msg reply;
    reply << "__DATA__\n" << reporter.data();
    return reply.send(m_socket);
}

int Smart_server::download_torrent()
{
    const std::string name = m_request["name"];
    if (!is_gold_name(name))
        return failed(-PELOR_ERR_SYSTEM, "", "");
    Provisioning_reporter reporter("", "");
    if (reporter.report_torrent_file(name) != 0)
        return failed(-PELOR_ERR_SYSTEM, "", "");
    MAVO::Smart::Msg reply;
    reply << "__DATA__\n" << reporter.data();
    return reply.send(m_socket);
}

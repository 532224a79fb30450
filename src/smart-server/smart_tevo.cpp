// Client-device configuration and status requests.
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "smart_server.h"

static MAVO::Log_func flog("", "");

std::string Smart_server::get_tevo_iso_server()
{
    const char* base = MAVO::env->get_empty("PELOR_TEVO_UPDATES_BASEURL");
    if (base)
        return base;
    return m_iso_server.empty() ? "" : "http://" + m_iso_server;
}

int Smart_server::tevo_config()
{
    MAVO::Util::Map org;
    const std::string name = m_user ? m_user->name() : "";
    if (get_org_info(name, org) != 0) {
        flog.ss << "failed to get org information for " << name << "/" << m_webname;
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    MAVO::Smart::Msg reply;
    reply << "backup_copies: " << MAVO::env->get_int("PELOR_TEVO_BACKUP_COPIES", 2) << "\n"
          << "status_interval: " << MAVO::env->get_int("PELOR_TEVO_STATUS_INTERVAL", 5) * 60 << "\n"
          << "sync_interval: " << MAVO::env->get_int("PELOR_TEVO_SYNC_INTERVAL", 20) * 60 << "\n"
          << "sync_filter: " << MAVO::env->get_str("PELOR_TEVO_SYNC_FILTER") << "\n"
          << "ad_domains: " << org["domains"] << "\n"
          << "dbg_mod_tevo: " << MAVO::env->get_str("PELOR_DBG_MOD_TEVO") << "\n"
          << "use_legacy_doc_location: " << (m_legacy_doc_location ? "true" : "false") << "\n";
    return reply.send(m_socket);
}

int Smart_server::tevo_status()
{
    // The report is composed as a status line would be, but nothing keeps it.
    (void)m_request.as_int("n_running");
    return 0;
}

/*
 * Checks a gold desktop out into a new session, or checks it in to one. Both operations put
 * m_session through check_desktop and stop at a negative code before the session call that does
 * the work. Checking in also asks a service for permission first, and updates the new session's
 * gold flags last.
 */
#include <unistd.h>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/pelorprod.h"
#include "mavo/session_list.h"
#include "mavo/vuser.h"
#include "mavo_img.h"

static MAVO::Log_func flog("", "");

// Runs the tests selected in mask in a fixed order and returns the first failure as a negative
// code, or 0. A running desktop that is also not gold gives -PELOR_ERR_SESS_RUNNING when both bits
// are set.
int Mavo_img::check_desktop(MAVO::Session& desktop, unsigned mask)
{
    if ((mask & CHECK_NOT_RUNNING) && desktop.is_running()) {
        flog.ss << "cannot operate on running desktop";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SESS_RUNNING;
    }
    if ((mask & CHECK_GOLD) && !desktop.is_gold()) {
        flog.ss << *desktop << " is not a gold image";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SESS_NOT_STATIC;
    }
    if ((mask & CHECK_INSTALLED) && desktop.is_installation_in_progress()) {
        flog.ss << *desktop << " is currently being installed";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_NOT_INSTALLED;
    }
    if ((mask & CHECK_NOT_PUBLISHED) && desktop.is_published()) {
        flog.ss << *desktop << " is published";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SESS_PUBLISHED;
    }
    return 0;
}

bool Mavo_img::should_checkin()
{
    MAVO::Svc::Request req;
    req << "mavo_route: cm\n"
        << "mavo_cmd: should_checkin\n"
        << "rsvp: true\n"
        << "desktop:" << m_desktop << "\n";
    // A failed request counts as a refusal, so checkin then returns -PELOR_ERR_RUD_DOING just as
    // it does for a "no".
    if (req.send_recv() < 0) {
        flog.ss << "failed to should checkin";
        flog.log(PELOR_LOG_ERR);
        return false;
    }
    return req.as_bool("should_checkin");
}

int Mavo_img::checkout()
{
    if (!m_new_user->is_current_user()) {
        flog.ss << m_new_user->name() << " must be current user";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    m_new_session->update_storage_location(m_session->storlocprefix());
    int r = check_desktop(*m_session, CHECK_NOT_RUNNING | CHECK_GOLD | CHECK_INSTALLED);
    if (r < 0)
        return r;
    return m_session->checkout(*m_new_session, m_title, m_value, true);
}

int Mavo_img::checkin()
{
    if (geteuid() == 0)
        MAVO::mc_user.runas();
    if (MAVO::Env::multi_tenant_separation())
        m_new_session->update_org(m_session->get_user().org());
    if (!should_checkin()) {
        flog.ss << m_desktop << " could not checkin while RUD is operating";
        flog.log(PELOR_LOG_NOTE);
        return -PELOR_ERR_RUD_DOING;
    }
    if (MAVO::log.level_dbg()) {
        flog.ss << "checkin_dbg: in checkin, is_running: " << (m_session->is_running() ? 1 : 0);
        flog.log(PELOR_LOG_DBG);
    }
    int r = check_desktop(*m_session, CHECK_NOT_RUNNING | CHECK_GOLD | CHECK_INSTALLED);
    if (r < 0)
        return r;
    r = m_session->checkin(*m_new_session);
    if (r < 0)
        return r;
    if (getuid() == 0)
        MAVO::mc_user.runas();
    // Reached only after the session's checkin succeeded, so a failed one leaves the new session's
    // flags untouched here.
    m_new_session->update_gold_flags(static_cast<int>(m_session->flags()), m_session->storlocprefix());
    return 0;
}

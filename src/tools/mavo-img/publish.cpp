#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/env_desktop.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/session.h"
#include "mavo/session_list.h"
#include "mavo/vuser.h"
#include "mavo_img.h"

static MAVO::Log_func flog("", "");

std::string hide_secrets(const std::string& dump)
{
    std::istringstream in(dump);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos && line[0] != '#') {
            const std::string key = line.substr(0, eq);
            if (key.find("PASSWD") != std::string::npos || key.find("PASSWORD") != std::string::npos ||
                key.find("SECRET") != std::string::npos)
                line = key + "=\"<hidden>\"";
        }
        out += line;
        if (!in.eof())
            out += "\n";
    }
    return out;
}

namespace {

void show_settings(MAVO::Environment& settings)
{
    std::ostringstream dump;
    settings.show(dump);
    fputs(hide_secrets(dump.str()).c_str(), stdout);
}

}  // namespace

int Mavo_img::publish()
{
    int r = check_desktop(*m_session, CHECK_NOT_RUNNING | CHECK_GOLD | CHECK_INSTALLED | CHECK_NOT_PUBLISHED);
    if (r < 0)
        return r;
    r = m_session->set_published();
    if (r == 0)
        report_gold_images();
    return r;
}

int Mavo_img::revert() { return m_plain_session->revert(); }

int Mavo_img::commit_merge()
{
    if (m_value.empty())
        return print_error("operation requires --value");
    const int version = static_cast<int>(strtoul(m_value.c_str(), nullptr, 10));
    if (!should_checkin()) {
        flog.ss << m_desktop << " could not checkin while RUD is operating";
        flog.log(PELOR_LOG_NOTE);
        return -PELOR_ERR_RUD_DOING;
    }
    const int r = m_session->commit_merge(version);
    return r < 0 ? r : 0;
}

int Mavo_img::properties()
{
    if (MAVO::mc_user.is_same_as(m_username)) {
        flog.ss << "Global Environment Dump for MAVO daemons";
        flog.log(PELOR_LOG_INFO);
        show_settings(*MAVO::env);
        return 0;
    }
    if (m_desktop.empty())
        return print_error("operation requires --desktop");
    if (!MAVO::is_directory(m_user->home())) {
        flog.ss << "home directory " << m_user->home() << " does not exist";
        flog.log(PELOR_LOG_WARN);
        return 0;
    }
    flog.ss << "Environment Dump for " << m_username << ":" << m_desktop;
    flog.log(PELOR_LOG_INFO);
    MAVO::Session desktop(*m_user, m_desktop, MAVO::Env::is_tevo(), 0);
    if (!desktop.exists()) {
        flog.ss << m_username << ":" << m_desktop << " does not exist";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SESS_READ;
    }
    show_settings(desktop.get_env());
    return 0;
}

int Mavo_img::screenshot()
{
    MAVO::Session desktop(*m_user, m_desktop, MAVO::Env::is_tevo(), 0);
    const std::string who = m_user->name() + ":" + m_desktop;
    if (!desktop.exists()) {
        flog.ss << "Session " << who << " does not exist";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SESS_READ;
    }
    const std::string path = desktop.instance_dir() + "/screenshot.jpg";
    if (!MAVO::file_exists(path)) {
        flog.ss << "No screenshot for " << who;
        flog.log(PELOR_LOG_NOTE);
        return -PELOR_ERR_NOT_FOUND;
    }
    FILE* f = MAVO::fopen(path, "r");
    if (!f) {
        flog.ss << "fopen " << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_OPEN;
    }
    static char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        fwrite(buf, 1, n, stdout);
    fclose(f);
    fflush(stdout);
    return 0;
}

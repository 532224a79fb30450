#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mavo/checkin.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/env_desktop.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/gold_cleanup.h"
#include "mavo/pelorprod.h"
#include "mavo/session.h"
#include "mavo/session_list.h"
#include "mavo/vuser.h"
#include "mavo_img.h"

static MAVO::Log_func flog("", "");

namespace {

// A settings key that a shell-sourced settings file can hold.
bool settings_key(const std::string& name)
{
    if (name.empty() || !(isupper(static_cast<unsigned char>(name[0])) || name[0] == '_'))
        return false;
    for (unsigned char c : name)
        if (!(isupper(c) || isdigit(c) || c == '_'))
            return false;
    return true;
}

}  // namespace

int img_size_lines(MAVO::Session& desktop, std::string& out)
{
    int gigs = 0;
    int r = MAVO::Disk_image::query_size(desktop.guest_img(), gigs);
    if (r < 0)
        return r;
    out += "PELOR_GUEST_SIZE=\"" + std::to_string(gigs) + "\"\n";
    const std::string user_img = desktop.imgdir() + "/USER.IMG";
    if (MAVO::file_exists(user_img)) {
        r = MAVO::Disk_image::query_size(user_img, gigs);
        if (r < 0)
            return r;
        out += "PELOR_USER_SIZE=\"" + std::to_string(gigs) + "\"\n";
    }
    return 0;
}

int Mavo_img::property()
{
    MAVO::Session& s = *m_plain_session;
    if (!m_property.empty() && !m_value.empty()) {
        // The file is sourced by shells: only a plain key and a value that stays inside its
        // double quotes go in.
        if (!settings_key(m_property) || !MAVO::Session::shell_safe(m_value)) {
            flog.ss << "refusing property " << MAVO::Log::printable(m_property) << "=" << MAVO::Log::printable(m_value);
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_BAD_VALUE;
        }
        return MAVO::Env::replace_in_file(s.settings_local(), m_property, m_value);
    }
    if (!m_property.empty()) {
        const char* v = s.get_env().get(m_property.c_str());
        if (v == nullptr) {
            flog.ss << "property " << m_property << " not found";
            flog.log(PELOR_LOG_NOTE);
            return -PELOR_ERR_NOT_FOUND;
        }
        printf("%s\n", v);
        return 0;
    }
    FILE* f = MAVO::fopen(s.settings_local(), "r");
    if (!f) {
        flog.ss << "fopen " << s.settings_local() << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SESS_READ;
    }
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        if (line[0] == '#' || line[0] == ':' || isspace(static_cast<unsigned char>(line[0])))
            continue;
        if (line[strlen(line) - 1] != '\n') {
            fclose(f);
            return -PELOR_ERR_BAD_VALUE;
        }
        if (strchr(line, '='))
            fputs(line, stdout);
    }
    fclose(f);
    std::string sizes;
    const int r = img_size_lines(s, sizes);
    if (r < 0)
        return r;
    fputs(sizes.c_str(), stdout);
    return 0;
}

int Mavo_img::rename()
{
    const std::string target = m_new_session->dir();
    int r = check_desktop(*m_session, CHECK_NOT_RUNNING);
    if (r < 0)
        return r;
    if (MAVO::is_directory(target)) {
        flog.ss << "cannot rename, " << target << " already exists";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    if (MAVO::dir_rename(m_session->dir(), target, 0) != 0) {
        flog.ss << "rename " << m_session->dir() << ", " << target << " failed: " << target << ": " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    flog.ss << "renamed " << m_session->dir() << " to " << target;
    flog.log(PELOR_LOG_NOTE);
    return 0;
}

int Mavo_img::resize()
{
    if (m_value.empty())
        return print_error("operation requires --value");
    // The size goes to the image tools as a number of gigabytes; a sign would shrink the disk.
    if (m_value.find_first_not_of("0123456789") != std::string::npos || std::stoull("0" + m_value) == 0)
        return print_error("invalid --value \"" + MAVO::Log::printable(m_value) + "\"");
    int r = check_desktop(*m_session, CHECK_NOT_RUNNING);
    if (r < 0)
        return r;
    MAVO::Disk_image image(m_session->imgdir(), m_session->dir());
    if (!image.valid()) {
        // Nothing was resized: the caller must not take the new size as done.
        flog.ss << m_session->dir() << " is not a valid disk image directory";
        flog.log(PELOR_LOG_NOTE);
        return -PELOR_ERR_SYSTEM;
    }
    r = image.resize(m_value);
    if (r < 0)
        return r;
    flog.ss << "resized " << m_session->guest_img() << " to " << m_value;
    flog.log(PELOR_LOG_NOTE);
    return 0;
}

int Mavo_img::list()
{
    MAVO::Svc::client.connect("mavo-img", 0);
    MAVO::Session_list desktops(*m_user, false);
    if (desktops.load_runtime() < 0)
        return 0;
    for (MAVO::Session* s : desktops.items)
        if (!s->is_running() && s->is_gold() && !s->is_installation_in_progress())
            printf("%s\n", s->get_dt().c_str());
    return 0;
}

int Mavo_img::cleanup()
{
    MAVO::Util::delete_unused_gold_versions(false);
    MAVO::Util::delete_unused_gold_versions(true);
    return 0;
}

int Mavo_img::get_storage_location()
{
    const std::string& prefix = m_plain_session->storlocprefix();
    if (prefix.empty())
        return -1;
    printf("%s\n", prefix.c_str());
    return 0;
}

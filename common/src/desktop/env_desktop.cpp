// The settings chain of one desktop.
#include "mavo/env_desktop.h"

#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "mavo/debug.h"
#include "mavo/session.h"
#include "mavo/vuser.h"

static MAVO::Log_func flog("", "");

namespace MAVO {
namespace Env {

std::string Desktop_provider::get_policy_path(const std::string& desktop_dir) {
    if (desktop_dir.empty())
        return "";
    const std::string file = desktop_dir + "/settings.local.policy";
    struct stat st;
    if (!m_policy_stat.stat(file, st)) {
        if (MAVO::log.level_info()) {
            flog.ss << "no settings.local.policy in " << desktop_dir;
            flog.log(PELOR_LOG_INFO);
            m_load_logged = true;
        }
        return "";
    }
    // Asked on every lookup of the chain: the file is read again only when it changed. A file
    // that gave no name is read every time, so that one made readable later is seen.
    const File_stamp stamp = File_stamp::of(st);
    if (m_policy_name.empty() || file != m_policy_file || !(stamp == m_policy_stamp) ||
        !stamp.settled_at(m_policy_read_at)) {
        m_policy_read_at = ::time(nullptr);
        Env::File policy(file);
        const char* v = policy.get("PELOR_POLICY");
        m_policy_name = v ? v : "";
        m_policy_file = file;
        m_policy_stamp = stamp;
    }
    const char* p = m_policy_name.c_str();
    if (!*p) {
        flog.ss << "Missing PELOR_POLICY in " << file;
        flog.log(PELOR_LOG_ERR);
        m_load_logged = true;
        return "";
    }
    if (MAVO::Session::check_name(p, "policy") != 0) {
        m_load_logged = true;  // the refusal is logged
        return "";
    }
    return MAVO::Mc_user::get().home() + "/.mavo/settings." + p;
}

bool Desktop_provider::file_there(const std::string& path) {
    if (Lookup_batch::current() == 0)
        return file_exists(path);
    struct stat st;
    return m_there.stat(path, st);
}

int Session::load() {
    m_path = get_policy_path(m_dt.get_session().dir());
    return load_internal();
}

int User::load() {
    MAVO::Session& s = m_dt.get_session();
    if (s.is_gold() || s.master_dir().empty()) {
        m_unused = true;
        return 0;
    }
    std::vector<std::string> ext;
    s.get_user().personalized_settings_extensions(ext);
    for (const std::string& e : ext) {
        const std::string path = s.master_dir() + e;
        if (file_there(path)) {
            m_path = path;
            return load_internal();
        }
    }
    m_unused = true;
    return 0;
}

int Gold::load() {
    MAVO::Session& s = m_dt.get_session();
    if (!s.is_gold()) {
        m_unused = true;
        return 0;
    }
    bool named = s.is_installation_in_progress() && !s.install_params().policy.empty();
    if (named && MAVO::Session::check_name(s.install_params().policy, "policy") != 0) {
        m_load_logged = true;  // the refusal is logged
        named = false;
    }
    if (named)
        m_path = MAVO::Mc_user::get().home() + "/.mavo/settings." + s.install_params().policy;
    else
        m_path = get_policy_path(s.dir());
    return load_internal();
}

int Local::load() {
    m_path = m_dt.get_session().settings_local();
    return load_internal();
}

Desktop::Desktop(MAVO::Session& desktop, bool tevo)
    : m_session(std::make_unique<Env::Session>(*this)),
      m_user(std::make_unique<Env::User>(*this)),
      m_gold(std::make_unique<Env::Gold>(*this)),
      m_local(std::make_unique<Env::Local>(*this)),
      m_is_tevo(tevo),
      m_sess(desktop) {}

Desktop::~Desktop() = default;

const char* Desktop::get(const char* key) {
    if (const char* v = getenv(key))
        return v;
    for (Provider* p : {static_cast<Provider*>(m_session.get()), static_cast<Provider*>(m_user.get()),
                        static_cast<Provider*>(m_gold.get()), static_cast<Provider*>(m_local.get())})
        if (const char* v = p->get(key))
            return v;
    return settings_files_get(key);  // the environment was asked first
}

void Desktop::show(std::ostream& out) {
    std::set<std::string> shown;
    for (Provider* p : {static_cast<Provider*>(m_session.get()), static_cast<Provider*>(m_user.get()),
                        static_cast<Provider*>(m_gold.get()), static_cast<Provider*>(m_local.get())})
        p->show(out, &shown);
}

}  // namespace Env
}  // namespace MAVO

// The desktops of one owner, the runtime view of a desktop and the running-sessions probe.
#include <cstdlib>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/org.h"
#include "mavo/session_list.h"
#include "mavo/vuser.h"

static MAVO::Log_func flog("", "");

namespace MAVO {

namespace {

// The name the node service is asked about. A pool instance runs under the pool manager,
// so asking by the bare pool name on behalf of the user it is handed to finds nothing; its
// "pool/n" name is found whoever runs it.
std::string query_name(const Session& desktop)
{
    const std::string base = desktop.get_dt().base();
    if (desktop.get_instance() == 0)
        return base;
    return base + "/" + std::to_string(desktop.get_instance());
}

}  // namespace

// ---- Running

Running::Running(const std::string& user, const std::string& desktop)
{
    if (!Svc::current_client().connected())
        MAVO::log.fatal("MAVO::Running::Running(const std::string&, const std::string&)", "not connected to pelorprod");
    *this << "mavo_cmd: query_sessions\n";
    if (user.empty() || desktop.empty())
        *this << "all: true\n";
    else
        *this << "username: " << user << "\n"
              << "desktop: " << desktop << "\n";
    m_result = send_recv();
    if (m_result < 0 && m_result != -PELOR_ERR_NOT_FOUND && MAVO::log.level_info()) {
        flog.ss << "query_sessions " << user << ":" << desktop << " failed: " << m_result;
        flog.log(PELOR_LOG_INFO);
    }
}

int Running::update(Session& desktop)
{
    const std::string name = desktop.get_dt().base();
    const unsigned have = desktop.get_instance();
    for (const Util::Map& record : inner()) {
        Session::State state(record);
        const std::string& d = state.desktop();
        const bool same_user = desktop.get_user() == state.username();

        size_t slash = d.find('/');
        if (slash != std::string::npos && d.substr(0, slash) == name && same_user) {
            const unsigned n = static_cast<unsigned>(atoi(d.c_str() + slash + 1));
            // A desktop that already is one instance of its pool is not another one of them.
            if (have == 0 || have == n) {
                desktop.set_running(true);
                desktop.set_instance(n);
                desktop.state() = state;
                flog.ss << "running: " << desktop.get_user().name() << ":" << desktop.get_dt().str();
                flog.log(PELOR_LOG_NOTE);
                return 0;
            }
        }
        mavo_dt_t dt(d);
        if (dt.base() == name && (have != 0 ? have == dt.get_n() : same_user)) {
            desktop.set_running(true);
            desktop.state() = state;
            flog.ss << "running: " << desktop.get_user().name() << ":" << desktop.get_dt().str();
            flog.log(PELOR_LOG_NOTE);
            return 0;
        }
    }
    return -PELOR_ERR_NOT_FOUND;
}

// ---- Session_rt

Session_rt::Session_rt(User& user, const std::string& name, bool is_tevo, unsigned instance)
    : Session(user, name, is_tevo, instance)
{
}

Session_rt::~Session_rt() = default;

int Session_rt::load()
{
    if (Session::load() < 0)
        return -1;
    Running running(Session::get_user().name(), query_name(*this));
    running.update(*this);
    return 0;
}

void Session_rt::refresh_runtime()
{
    Running running(Session::get_user().name(), query_name(*this));
    if (running.update(*this) < 0) {
        set_running(false);
        flog.ss << basename() << " is not running";
        flog.log(PELOR_LOG_NOTE);
    }
}

// ---- Session_list

Session_list::Session_list(User& owner, bool tevo) : user(owner), is_tevo(tevo) {}

Session_list::~Session_list()
{
    for (Session* s : items)
        delete s;
}

int Session_list::load_all(bool runtime)
{
    if (user.is_root())
        MAVO::log.fatal("int MAVO::Session_list::load_all(bool)", "user must not be root");
    with_runtime = runtime;
    if (Env::multi_tenant_separation() && !is_tevo) {
        // Full names: the pool manager shares the service account's simple name.
        Mc_user& mc = Mc_user::get();
        if (user.name() == mc.name())
            return traverse(mc.home() + "/mavo-orgs", "", true);
        Pool_mgr& pm = Pool_mgr::get();
        if (user.name() == pm.name())
            return traverse(pm.home(), "", true);
    }
    return traverse(user.home(), "", false);
}

int Session_list::handle_entry(const std::string&, const std::string& org, const std::string& name)
{
    std::string n = Util::trimmed_org0(name);
    Session* s;
    if (with_runtime) {
        s = new Session_rt(user, n, is_tevo, 0);
    } else {
        // A pool's name is unique only within its organisation directory. A pool lying
        // outside any organisation keeps its bare name ("name#" is no name).
        if (!org.empty() && user.name() == Pool_mgr::get().name())
            n += "#" + org;
        s = new Session(user, n, is_tevo, 0);
    }
    if (s->load_static() < 0) {
        delete s;
        return 0;
    }
    // Loaded once: the list's users read settings through get_env(), whose existence check
    // would otherwise load every desktop a second time (and, for a runtime view, ask the node
    // service about each one).
    s->remember_valid();
    items.push_back(s);
    return 0;
}

int Session_list::load_runtime()
{
    Running running("", "");
    if (load_all(true) < 0)
        return -1;
    for (Session* s : items)
        running.update(*s);
    return 0;
}

}  // namespace MAVO

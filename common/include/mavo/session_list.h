// The desktops of one user (MAVO::Session_list), the runtime view of a desktop
// (MAVO::Session_rt) and the probe that asks the node service which desktops run
// (MAVO::Running).
#pragma once

#include <string>
#include <vector>

#include "mavo/desktop_walk.h"
#include "mavo/pelorprod.h"
#include "mavo/session.h"

namespace MAVO {

class User;

// One "query_sessions" request and its reply: a nested record per running desktop session.
class Running : public Svc::Request {
public:
    // Both names empty (either one): every running desktop of the node. Sends at once and
    // reads the reply; fatal when the process is not connected to the node service.
    Running(const std::string& user, const std::string& desktop);

    // 0 when a running session of the reply is the desktop (it is then marked running, gets
    // the session's state and, for a pool instance record, its instance), else -7.
    int update(Session& desktop);

    int result() const { return m_result; }

private:
    int m_result = 0;
};

class Session_rt_interface {
public:
    virtual ~Session_rt_interface() = default;
    virtual User& get_user() const = 0;
    virtual void refresh_runtime() = 0;
    virtual bool is_running() const = 0;
    virtual bool has_vdagent() const = 0;
    virtual uint32_t ostype() const = 0;
    virtual Session::State& state() = 0;
};

// A desktop together with what the node service knows of it while it runs.
class Session_rt : public Session, public Session_rt_interface {
public:
    Session_rt(User& user, const std::string& name, bool is_tevo, unsigned instance = 0);
    ~Session_rt() override;

    // Session::load(), then the running state from the node service. 0 or -1.
    int load() override;
    User& get_user() const override { return Session::get_user(); }
    // Asks the node service again; not running when it does not know the desktop.
    void refresh_runtime() override;
    bool is_running() const override { return Session::is_running(); }
    bool has_vdagent() const override { return Session::has_vdagent(); }
    uint32_t ostype() const override { return Session::ostype(); }
    State& state() override { return Session::state(); }
};

// The desktops of one owner, in the order the walk met them.
class Session_list : public Desktop_directory_iterator {
public:
    Session_list(User& user, bool is_tevo);
    ~Session_list() override;
    Session_list(const Session_list&) = delete;
    Session_list& operator=(const Session_list&) = delete;

    // Fatal for the owner "root". The walk's result; a second walk appends.
    int load_all(bool with_runtime);
    int load() { return load_all(false); }
    // The desktops with their running state (one "query_sessions" for all). 0 or -1.
    int load_runtime();
    int handle_entry(const std::string& dir, const std::string& org, const std::string& name) override;

    std::vector<Session*> items;  // owned

private:
    User& user;
    bool is_tevo;
    bool with_runtime = false;
};

}  // namespace MAVO

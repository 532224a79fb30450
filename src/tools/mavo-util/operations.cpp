// Operations and events: cancelling a branch operation, filing events and image-operation
// status for the console, restarting the node service or one of its daemons, renewing a
// desktop's ticket, and the caller's ids.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/events.h"
#include "mavo/pelorprod.h"
#include "mavo/session.h"
#include "mavo/vuser.h"
#include "util_options.h"

static MAVO::Log_func flog("", "");

int Util_options::get_mc_endpoint(std::string& host, std::string& mc_port)
{
    MAVO::Svc::client.connect("mavo-util", test_instance);
    int r = MAVO::Svc::client.get_cm_address(host);
    if (r < 0) {
        flog.ss << "failed to get cm address from pelorprod";
        flog.log(PELOR_LOG_ERR);
        return r;
    }
    mc_port = MAVO::env->get_def("PELOR_TOMCAT_PORT", "8443");
    return 0;
}

int Util_options::cancel_op()
{
    if (branch_uuid.empty())
        return print_error("operation requires --branch-uuid");
    if (op_id.empty())
        return print_error("operation requires --op-id");
    MAVO::Svc::client.connect("mavo-util", test_instance);
    MAVO::Svc::Request request;
    request << "mavo_route: branch\n"
            << "cluster: " << branch_uuid << "\n"
            << "op_id: " << op_id << "\n"
            << "mavo_cmd: cancel_op\n"
            << "rsvp: true\n";  // the service answers only requests that ask for it
    int r = request.send_recv();
    if (r < 0) {
        flog.ss << "failed to forward request to branch";
        flog.log(PELOR_LOG_ERR);
        return r;
    }
    return 0;
}

int Util_options::send_event()
{
    if (type.empty())
        return print_error("operation requires --type");
    if (data.empty())
        return print_error("operation requires --data");
    MAVO::Svc::client.connect("mavo-util", test_instance);
    MAVO::Events::Reporter sink;
    sink.put(type, "info", data);
    return 0;
}

int Util_options::send_op_status()
{
    if (op_id.empty())
        return print_error("operation requires --op-id");
    if (result.empty())
        return print_error("operation requires --result");
    if (progress.empty())
        progress = "100";
    MAVO::Svc::client.connect("mavo-util", test_instance);
    const int r = atoi(result.c_str());
    const std::string text = "op_id=" + op_id + "|" + "progress=" + progress + "|" + "error_code=" + result + "|" +
                             "dbg.error='" + pelor_err_to_str(-r) + "'|" + "dbg.from=mavo-util";
    MAVO::Events::Reporter sink;
    sink.put("Image Op Status", "info", text);
    return 0;
}

int Util_options::restart()
{
    if (geteuid() != 0) {
        flog.ss << "must run as root";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    if (daemon.empty())
        daemon = "pelorprod";
    if (util_daemons.find(daemon) == util_daemons.end()) {
        flog.ss << "Unrecognized daemon " << daemon;
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_USAGE;
    }
    if (!force) {
        flog.ss << "--force not specified, not restarting";
        flog.log(PELOR_LOG_NOTE);
        return 0;
    }
    MAVO::Svc::client.connect("mavo-util", test_instance);
    MAVO::Svc::Request request;
    request << "mavo_cmd: daemon_restart\n"
            << "daemon: " << daemon << "\n";
    int r = request.send();
    if (r < 0) {
        flog.ss << "failed to restart: " << pelor_err_to_str(r);
        flog.log(PELOR_LOG_ERR);
        return r;
    }
    return 0;
}

int Util_options::update_ticket()
{
    if (username.empty())
        return print_error("operation requires --username");
    if (desktop.empty())
        return print_error("operation requires --desktop");
    std::unique_ptr<MAVO::User> user(MAVO::User::create(username, false));
    if (!user || !user->is_valid()) {
        flog.ss << "invalid username " << username;
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_INVALID_USER;
    }
    MAVO::Session session(*user, desktop, false, 0);
    if (!session.exists()) {
        flog.ss << "desktop " << user->name() << ":" << desktop << " does not exist";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SESS_READ;
    }
    return session.update_ticket();
}

int Util_options::get_ugid()
{
    printf("%u:%u", static_cast<unsigned>(getuid()), static_cast<unsigned>(getgid()));
    return 0;
}

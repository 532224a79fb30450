// Whether a client device may download, upload or launch a desktop: the cluster master decides,
// this session relays the question and answers in the device's fixed form.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/org.h"
#include "mavo/pelorprod.h"
#include "mavo/sys.h"
#include "smart_server.h"

static MAVO::Log_func flog("", "");

namespace {

// What differs between the three questions. The separator only affects the relayed desktop,
// username, mc_master_admin and tevo_uuid keys: a launch question says "desktop: d1", a download
// question "desktop:d1".
struct Rud_question {
    const char* verb;  // in log lines: "download", "upload", "launch"
    bool sends_admin;
    const char* sep;  // after each relayed key's colon
};

}  // namespace

// Puts one question to the cluster master and unpacks the verdict for the three handlers below. On
// failure the reply has already gone to the device, so a caller must return without sending
// another.
int Smart_server::ask_rud(const std::string& cmd, MAVO::Util::Map& answer, bool& allowed, int& error_code,
                          bool& master_admin)
{
    static const std::map<std::string, Rud_question> questions = {
        {"should_download_rud", {"download", true, ""}},
        {"should_upload_rud", {"upload", false, ""}},
        {"should_launch_rud", {"launch", true, " "}},
    };
    // Throws std::out_of_range for a command that is not in the table, so a new caller needs an
    // entry there first.
    const Rud_question& q = questions.at(cmd);
    const std::string desktop = m_request["desktop"];
    // The device's word alone would let any user fetch images over the data-centre path and
    // start the driver service: the console's list decides.
    master_admin = false;
    // The look-up runs only when the device claims the role. Comparing with 1 makes a failed
    // look-up (-1) count as not an administrator.
    if (q.sends_admin && m_request.as_bool("mc_master_admin"))
        master_admin = m_user && is_master_admin(m_user->name()) == 1;
    // A client device speaks only for its own login.
    const bool own = m_mode.is_tevo();
    // Other session modes ask on behalf of the user and device that the request names.
    const std::string username = own && m_user ? m_user->name() : m_request["username"];
    const std::string tevo_uuid = own ? m_peer_uuid : m_request["tevo_uuid"];

    MAVO::Svc::Request request;
    request << "mavo_route: cm\nmavo_cmd: " << cmd << "\nrsvp: true\n"
            << "desktop:" << q.sep << desktop << "\nusername:" << q.sep << username << "\n";
    // Sends the checked value, not the claim: a device that says true but is not on the list is
    // relayed as false. An upload question leaves the line out altogether.
    if (q.sends_admin)
        request << "mc_master_admin:" << q.sep << (master_admin ? "true" : "false") << "\n";
    request << "tevo_uuid:" << q.sep << tevo_uuid << "\n";
    int rv = request.send_recv();
    if (rv < 0) {
        flog.ss << "failed to get " << desktop << " should " << q.verb;
        flog.log(PELOR_LOG_ERR);
        return failed(rv, "", "");
    }
    // The master's answer carries its verdict under the command's own name, so cmd serves as
    // question and as answer key.
    allowed = request.as_bool(cmd);
    error_code = request.as_int("error_code");
    flog.ss << "Server reported " << desktop << (allowed ? " can" : " can not ") << " be " << q.verb;
    flog.log(PELOR_LOG_INFO);
    answer = request;
    return 0;
}

int Smart_server::should_download_rud()
{
    MAVO::Util::Map answer;
    bool allowed = false, admin = false;
    int code = 0;
    if (ask_rud("should_download_rud", answer, allowed, code, admin) != 0)
        return -1;
    MAVO::Smart::Msg reply;
    // Desktop and username are echoed as the device sent them, even where ask_rud put the
    // session's own user name in the question.
    reply << "mavo_cmd:" << m_request["mavo_cmd"] << "\ndesktop:" << m_request["desktop"] << "\nusername:"
          << m_request["username"] << "\nshould_download_rud:" << (allowed ? "true" : "false")
          << "\nerror_code:" << code << "\n";
    return reply.send(m_socket);
}

int Smart_server::should_upload_rud()
{
    MAVO::Util::Map answer;
    bool allowed = false, admin = false;
    int code = 0;
    if (ask_rud("should_upload_rud", answer, allowed, code, admin) != 0)
        return -1;
    // Only a permitted upload is reported as an event, and that happens before the device gets its
    // answer.
    if (allowed) {
        std::string user, org;
        MAVO::Util::separate_org(m_user ? m_user->name() : "", user, org);
        m_reporter.put("RUD Image Upload", "info",
                       "user=" + user + "|user_org=" + org + "|desktop=" + m_request["desktop"] +
                           "|peer_uuid=" + m_peer_uuid);
    }
    MAVO::Smart::Msg reply;
    reply << "mavo_cmd:" << m_request["mavo_cmd"] << "\ndesktop:" << m_request["desktop"] << "\nusername:"
          << m_request["username"] << "\nshould_upload_rud:" << (allowed ? "true" : "false")
          << "\nerror_code:" << code << "\n";
    return reply.send(m_socket);
}

int Smart_server::should_launch_rud()
{
    MAVO::Util::Map answer;
    bool allowed = false, admin = false;
    int code = 0;
    if (ask_rud("should_launch_rud", answer, allowed, code, admin) != 0)
        return -1;
    std::string url;
    // Both conditions are needed: without them the script is not run and the reply carries an
    // empty rud_driver_url. A failed start does not fail the request either; its result goes only
    // to the debug log.
    if (admin && allowed) {
        int rv = start_rud_driver_service(url);
        if (MAVO::log.level_dbg()) {
            flog.ss << "start_rud_driver_service rv=" << rv << ",rud_driver_url:" << url;
            flog.log(PELOR_LOG_DBG);
        }
    }
    MAVO::Smart::Msg reply;
    reply << "mavo_cmd: " << m_request["mavo_cmd"] << "\ndesktop: " << m_request["desktop"] << "\nusername: "
          << m_request["username"] << "\nrud_driver_url: " << url << "\nshould_launch_rud: "
          << (allowed ? "true" : "false") << "\nerror_code:" << code << "\n";
    return reply.send(m_socket);
}

// Runs the script as a child process with its output on a pipe, takes the first line that contains
// "url:", then waits for the child. If no line has it, url stays empty and the result is still 0.
int Smart_server::start_rud_driver_service(std::string& url)
{
    url.clear();
    const std::string script = program_path("mavo-smartd-ctl.py");
    if (!MAVO::file_exists(script)) {
        flog.ss << script << "not exist";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    const std::string shown = "/usr/bin/env python " + script + " -c rudDriverService";
    int out[2];
    // Close-on-exec keeps stray copies of the pipe out of launched programs; a leftover write end
    // would hold back the end of file that the read loop relies on.
    if (pipe2(out, O_CLOEXEC) != 0) {
        flog.ss << "faild to popen " << shown;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    MAVO::Sys::Launcher launcher("/usr/bin/env");
    for (const char* a : {"python", script.c_str(), "-c", "rudDriverService"})
        launcher.push(a);
    int fds[3] = {-1, out[1], 2};
    pid_t pid = launcher.launch(fds, 3);
    // The parent must drop its write end before reading, or fgets would block forever once the
    // script exits without printing a "url:" line.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        flog.ss << "faild to popen " << shown;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    FILE* fp = fdopen(out[0], "r");
    char line[2048];
    while (fp && fgets(line, sizeof(line), fp)) {
        const char* at = strstr(line, "url:");
        if (!at)
            continue;
        // Skips the four characters of "url:" and strips the line end, so "url:abc\r\n" gives
        // "abc". A blank after the colon would be kept.
        url = at + 4;
        while (!url.empty() && (url.back() == '\n' || url.back() == '\r'))
            url.pop_back();
        break;
    }
    // fclose also closes out[0], so the descriptor is closed directly only when fdopen failed.
    // Closing before the wait matters: a script that is still printing gets a write error instead
    // of blocking on a full pipe while this process waits for it.
    if (fp)
        fclose(fp);
    else
        close(out[0]);
    MAVO::Sys::waitpid(pid);
    flog.ss << "start qemu-nbd service on url:" << url;
    flog.log(PELOR_LOG_INFO);
    return 0;
}

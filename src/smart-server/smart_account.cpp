// Password forms and the account requests: "client_change_password", "mc_admin_users" and
// "sambainfo". Passwords, new passwords and the RC4 key never reach a log line.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "mavo/aes.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/mc.h"
#include "mavo/sys.h"
#include "smart_server.h"

static MAVO::Log_func flog("", "");

namespace {

const char* const utility = "/usr/lib/mavo/bin/mavo-util";

std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string read_all(int fd)
{
    std::string all;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        all.append(buf, n);
    }
    return all;
}

}  // namespace

int decrypt_uefi_client(const std::string& text, std::string& plain)
{
    std::string body = text.compare(0, 9, "PASSWORD=") == 0 ? text.substr(9) : text;
    char* buf = nullptr;
    int len = 0;
    MAVO::Util::Base64::decode(body, buf, len);
    if (len < 0)
        len = 0;
    unsigned char state[256];
    rc4_crypt(reinterpret_cast<unsigned char*>(buf), len, state);
    plain.assign(buf, strnlen(buf, len));
    memset(buf, 0, len);
    delete[] buf;
    return 0;
}

bool admin_list_has(const std::string& line, const std::string& name, size_t* count)
{
    bool found = false;
    size_t n = 0;
    size_t at = 0;
    for (;;) {
        size_t bar = line.find('|', at);
        std::string one = trim(line.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
        if (!one.empty()) {
            ++n;
            flog.ss << "name:" << one << " login name:" << name;
            flog.log(PELOR_LOG_DBG);
            if (one == name)
                found = true;
        }
        if (bar == std::string::npos)
            break;
        at = bar + 1;
    }
    if (count)
        *count = n;
    return found;
}

int Smart_server::run_utility(const std::string& option, const std::string* input, std::string& first_line)
{
    first_line.clear();
    int out[2], in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0)
        return -1;
    if (input && pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return -1;
    }
    MAVO::Sys::Launcher launcher(utility);
    launcher.push(option);
    int fds[3] = {input ? in[0] : -1, out[1], 2};
    pid_t pid = launcher.launch(fds, 3);
    close(out[1]);
    if (input)
        close(in[0]);
    if (pid < 0) {
        close(out[0]);
        if (input)
            close(in[1]);
        flog.ss << "faild to popen " << utility << " " << option;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (input) {
        // A utility that ends without reading must not kill the session with SIGPIPE.
        struct sigaction ign {}, old {};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ign, &old);
        std::string text = *input + "\n";
        ssize_t w = write(in[1], text.data(), text.size());
        (void)w;
        close(in[1]);
        sigaction(SIGPIPE, &old, nullptr);
    }
    std::string all = read_all(out[0]);
    close(out[0]);
    int status = MAVO::Sys::waitpid(pid);
    if (status == 79) {
        flog.ss << "faild to popen " << utility << " " << option;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    size_t nl = all.find('\n');
    first_line = all.substr(0, std::min<size_t>(nl, 2047));
    return 0;
}

bool Smart_server::may_ask_for(const std::string& name) const
{
    if (!m_mode.is_tevo())
        return true;
    return m_user && name == m_user->orgless_name();
}

int Smart_server::client_change_password()
{
    const std::string cmd = m_request["mavo_cmd"];
    const std::string& user = m_request["user"];
    const std::string& old_text = m_request["password"];
    const std::string& new_text = m_request["new_password"];
    if (old_text.empty() || new_text.empty()) {
        flog.ss << "get password failed";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "password info get failed", cmd);
    }
    if (!may_ask_for(user)) {
        flog.ss << "refusing " << cmd << " for another user";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_REFUSED, "", cmd);
    }
    std::string old_pw, new_pw;
    if (m_request["desktop_type"] == "voi") {
        if (decrypt_uefi_client(old_text, old_pw) != 0 || decrypt_uefi_client(new_text, new_pw) != 0) {
            flog.ss << "decrypt_uefi_client password failed";
            flog.log(PELOR_LOG_ERR);
            return failed(-PELOR_ERR_SYSTEM, "decrypt uefi password failed", cmd);
        }
    } else if (MAVO::Util::decrypt(old_text, old_pw) != 0 || MAVO::Util::decrypt(new_text, new_pw) != 0) {
        flog.ss << "decrypt password failed";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "decrypt password failed", cmd);
    }
    std::string answer;
    int rv = MAVO::Mc::change_password(user, old_pw, new_pw, "", answer);
    MAVO::Smart::Msg reply;
    reply << "mavo_cmd:" << cmd << "\nerrcode:" << rv << "\n";
    flog.ss << "client_change_password rv:[" << rv << "] res:[" << answer << "]";
    flog.log(PELOR_LOG_NOTE);
    return reply.send(m_socket);
}

int Smart_server::mc_admin_users()
{
    const std::string cmd = m_request["mavo_cmd"];
    const std::string user = m_request["username"];
    std::string line;
    if (run_utility("--mc-admin-users", nullptr, line) != 0)
        return -1;
    bool admin = false;
    if (!line.empty()) {
        size_t count = 0;
        admin = admin_list_has(line, user, &count);
        flog.ss << "admin users:" << count;
        flog.log(PELOR_LOG_INFO);
        flog.ss << "mavo-util --mc-admin-users:" << line << " mc_master_admin:" << (admin ? 1 : 0);
        flog.log(PELOR_LOG_INFO);
    }
    MAVO::Smart::Msg reply;
    reply << "mavo_cmd:" << cmd << "\nusername:" << user << "\nmc_master_admin:" << (admin ? 1 : 0)
          << "\nerror_code:0\n";
    return reply.send(m_socket);
}

int Smart_server::sambainfo()
{
    const std::string cmd = m_request["mavo_cmd"];
    const std::string user = m_request["username"];
    if (!may_ask_for(user)) {
        flog.ss << "refusing " << cmd << " for another user";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_REFUSED, "", cmd);
    }
    std::string line;
    int error_code = run_utility("--sambainfo", &user, line) == 0 ? 0 : -1;
    if (error_code == 0) {
        flog.ss << MAVO::Log::printable(user) << " " << line;
        flog.log(PELOR_LOG_INFO);
    }
    MAVO::Smart::Msg reply;
    reply << "mavo_cmd:" << cmd << "\nusername:" << user << "\nresponse:" << line << "\nerror_code:" << error_code
          << "\n";
    return reply.send(m_socket);
}

// Helpers of the node-service link tests: log capture, stand-in service control, descriptor
// counting.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "mavo/debug.h"
#include "mavo/unix.h"
#include "log_capture.h"
#include "sandbox.h"

namespace svc_test {

using Log_capture = pelor_test::Locked_log_capture;

inline int open_fd_count()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n - 1;  // the directory's own descriptor
}

// The stand-in node service as a child process.
class Fake_service {
public:
    Fake_service(const std::string& socket, const std::vector<std::string>& extra_args, const std::string& log)
        : m_socket(socket), m_log(log)
    {
        std::vector<std::string> args = {std::string(PELOR_TEST_FAKES_BIN) + "/fake-pelorprod", "-socket", socket,
                                         "-log", log};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        m_pid = fork();
        if (m_pid == 0) {
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(79);
        }
        // Until its socket accepts or it has ended: an instrumented program started beside a whole
        // suite may take many seconds to get there, and one that failed says so at once.
        auto ended = [&] {
            if (m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == m_pid)
                m_pid = -1;
            return m_pid < 0;
        };
        pelor_test::wait_until([&] { return pelor_unix_connect(m_socket, true) == 0 || ended(); },
                               std::chrono::seconds(120));
        m_ready = m_pid > 0 && pelor_unix_connect(m_socket, true) == 0;
    }
    ~Fake_service() { stop(); }
    bool ready() const { return m_ready; }
    pid_t pid() const { return m_pid; }
    const std::string& socket() const { return m_socket; }
    std::string log() const { return pelor_test::try_read_file(m_log).value_or(""); }
    // True once the service's log holds text.
    bool log_has(const std::string& text)
    {
        return pelor_test::wait_until([&] { return log().find(text) != std::string::npos; });
    }
    // Ends the service and collects it; its /proc entry is gone afterwards.
    void stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            int status;
            waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }

private:
    std::string m_socket;
    std::string m_log;
    pid_t m_pid = -1;
    bool m_ready = false;
};

}  // namespace svc_test

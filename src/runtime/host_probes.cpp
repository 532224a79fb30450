/*
 * Answers questions about the host and works out the guest's processor layout. The processor
 * checks all search the same line of the cpuinfo file, which is opened anew for each call, so
 * nothing is cached between them. The port search and the processor split share no state with
 * those checks.
 */
#include "host_probes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "configuration.h"
#include "mavo/debug.h"

namespace Runtime {

// A variable, so the processor checks can be pointed at another file.
std::string cpuinfo_path = "/proc/cpuinfo";

namespace {

// The first "model name" line, empty when there is none.
std::string model_name_line()
{
    FILE* f = fopen(cpuinfo_path.c_str(), "r");
    if (!f)
        return "";
    char line[2048];
    std::string found;
    while (fgets(line, sizeof line - 1, f)) {
        if (strncmp(line, "model name", 10) == 0) {
            found = line;
            break;
        }
    }
    fclose(f);
    while (!found.empty() && found.back() == '\n')
        found.pop_back();
    return found;
}

// Only the first "model name" line counts.
bool model_name_contains(const char* text) { return model_name_line().find(text) != std::string::npos; }

}  // namespace

// An unreadable file gives an empty line, so this check and the ones below then answer false.
bool is_ft1500() { return model_name_contains("FT-1500"); }
bool is_loongson4000() { return model_name_contains("4000"); }
bool is_hygon_cpu() { return model_name_contains("Hygon"); }

bool is_intel_cpu_after_10th()
{
    const std::string line = model_name_line();
    MAVO::log.printf(PELOR_LOG_NOTE, "cpuinfo %s", line.c_str());
    // Matches names such as "11th Gen Intel(R) Core(TM)".
    return line.find("th Gen Intel") != std::string::npos;
}

bool getAvaliablePort(int& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        MAVO::log.fatal("bool getAvaliablePort(int&)", std::string("socket AF_INET failed: ") + strerror(errno));
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        MAVO::log.fatal("bool getAvaliablePort(int&)", std::string("setsockopt failed: ") + strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the kernel pick a free port at bind; getsockname then reads the number back.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (ok)
        port = ntohs(addr.sin_port);
    // The socket is closed before returning, so the port is not reserved for the caller.
    if (::close(fd) != 0)
        ok = false;
    return ok;
}

void calc_smp(int count, int& sockets, int& cores)
{
    // A Windows guest with 8 processors gets 2 sockets of 4 cores; with 2, or for another guest,
    // each processor is a socket of its own.
    if (guest_is_windows() && count > 2) {
        sockets = 2;
        cores = count / 2;
    } else {
        sockets = count;
        cores = 1;
    }
}

}  // namespace Runtime

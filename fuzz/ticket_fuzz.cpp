// A desktop's ticket file sits in its runtime directory, where the desktop's owner can reach
// it: any content is read or refused, and a ticket that is read is the Base64 text of its one
// line.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "mavo/ticket.h"

namespace {
int g_fd = -1;
std::string g_path;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Bad tickets are logged: keep the fuzzer fast and quiet.
    // Only the library's stream is swapped: libFuzzer keeps the real one for its statistics.
    if (FILE* null = fopen("/dev/null", "w"))
        stderr = null;
    // An anonymous in-memory file: nothing is written to any file system.
    g_fd = memfd_create("pelor-fuzz-ticket", MFD_CLOEXEC);
    if (g_fd < 0)
        abort();
    g_path = "/proc/self/fd/" + std::to_string(g_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size))
        abort();
    std::string ticket = "unchanged";
    time_t created = 7;
    int rc = MAVO::Ticket::read_file(g_path, ticket, &created);
    if (rc != 0) {
        if (ticket != "unchanged" || created != 7)
            abort();
        return 0;
    }
    const std::string line(reinterpret_cast<const char*>(data), size);
    if (ticket.empty() || line.find(ticket + "\n") == std::string::npos ||
        ticket.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
            std::string::npos)
        abort();
    (void)MAVO::Ticket::equal(ticket, line);
    return 0;
}

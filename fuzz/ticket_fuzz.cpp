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

#include "fuzz_util.h"

#include "mavo/ticket.h"

namespace {
pelor_fuzz::Memfile* g_file;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Bad tickets are logged: keep the fuzzer fast and quiet.
    pelor_fuzz::quiet_log();
    g_file = new pelor_fuzz::Memfile("pelor-fuzz-ticket");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_file->set(data, size);
    std::string ticket = "unchanged";
    time_t created = 7;
    int rc = MAVO::Ticket::read_file(g_file->path(), ticket, &created);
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

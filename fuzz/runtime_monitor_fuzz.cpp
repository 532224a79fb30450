// QEMU's monitor output as the runtime's buffer takes it byte by byte: any bytes, never a
// crash, and no "Q: " log line shows what follows "set_password vnc" or "set_password spice".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "channels.h"
#include "fuzz_util.h"
#include "mavo/debug.h"

namespace {

bool secret_shown(const std::string& line)
{
    for (const char* secret : {"set_password vnc", "set_password spice"}) {
        const std::string masked = std::string(secret) + " ***";
        for (size_t at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 1))
            if (line.compare(at, masked.size(), masked) != 0)
                return true;
    }
    return false;
}

struct Q_lines : MAVO::Log::Observer {
    void line(pelor_log_level_t, const char* message) override
    {
        if (strncmp(message, "Q: ", 3) == 0 && secret_shown(message))
            abort();
    }
} q_lines;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pelor_fuzz::quiet_log();
    MAVO::log.set_observer(&q_lines);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Runtime::Qemu_buffer buffer(false);
    for (size_t i = 0; i < size; ++i)
        buffer.queue_char(data[i]);
    buffer.end_of_input();
    return 0;
}

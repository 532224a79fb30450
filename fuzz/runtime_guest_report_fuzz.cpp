// What the guest sends that the runtime parses by itself: the GPU report of "performance"
// (any text gives 0 or a failure, never a crash) and the log text of "g" (never longer than
// what came, and no byte of the domain-join script's arguments when the word is there).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "guest_io.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pelor_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        MAVO::Session_records::Gpu_states out;
        Runtime::JsonToGpuStates(text, out);
        for (auto& [bus, gpu] : out.info())
            if (bus.empty() || gpu.busid != bus)
                abort();
        return 0;
    }
    std::vector<char> body(text.begin(), text.end());
    body.push_back('\0');
    const std::string shown = Runtime::unmask_guest_text(body.data(), text.size());
    const size_t word = shown.find("joinad.vbs");
    if (word != std::string::npos && shown.size() > word + 10 && shown.compare(word + 10, std::string::npos, " <hidden>") != 0)
        abort();
    if (shown.size() > text.size() + 9)
        abort();
    return 0;
}

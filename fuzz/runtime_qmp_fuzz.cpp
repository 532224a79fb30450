// What QEMU writes on "qmp.socket", cut into two reads anywhere: answers and block-job events
// are split, counted and turned into the console's result objects without a crash, and the
// copy-failure rewrite of the completion events takes any text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "qmp_io.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pelor_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    // The first byte chooses where the input is cut into two reads.
    const size_t cut = size ? data[0] % (size + 1) : 0;
    Runtime::Qmp_io io("/nonexistent/qmp.socket");
    for (const std::string& piece : {input.substr(0, cut), input.substr(cut)}) {
        std::string response, events;
        io.separate_qmpcmd_resp(piece, response, events);
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value answer;
        std::string errors;
        bool parsed = false;
        // As the runtime reads an answer: nesting past the reader's limit throws, and is no answer.
        try {
            parsed = reader->parse(response.data(), response.data() + response.size(), &answer, &errors);
        } catch (const Json::Exception&) {
            parsed = false;
        }
        if (parsed) {
            std::string out;
            io.make_qmp_json(answer, out);
        }
    }
    (void)Runtime::Qmp_io::with_copy_error(io.complete_events());
    return 0;
}

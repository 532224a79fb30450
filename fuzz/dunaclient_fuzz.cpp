// The deployment agent's answers as dunaclient reads them: the first byte sets the size of the
// reads the bytes arrive in, the rest is the conversation. --Output is /dev/null: an icon list
// (type 23) is parsed and its names checked, and its files fail to open, so nothing is left.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dunaclient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const dunaclient::Options options = [] {
        dunaclient::Options o;
        o.output = "/dev/null";
        o.type = 23;
        if (FILE* null = std::freopen("/dev/null", "w", stdout))
            (void)null;
        return o;
    }();
    if (size < 1)
        return 0;
    const size_t chunk = size_t(data[0]) * 16 + 1;
    std::vector<uint8_t> buffer(64 * 1024);
    size_t start = 0, end = 0;
    for (size_t at = 1; at < size;) {
        if (start > 0) {
            std::copy(buffer.begin() + long(start), buffer.begin() + long(end), buffer.begin());
            end -= start;
            start = 0;
        }
        size_t n = std::min({chunk, size - at, buffer.size() - end});
        std::copy(data + at, data + at + n, buffer.begin() + long(end));
        at += n;
        end += n;
        if (dunaclient::consume_responses(options, buffer, start, end) >= 0)
            break;
    }
    return 0;
}

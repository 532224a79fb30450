// Text commands arrive on the cluster master's command socket from any local client: every
// byte string splits into at most 127 words without separators, or is refused for an open
// double quote.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cmd_parse.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pelor_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The cluster master splits a NUL-terminated copy of what one read returned.
    std::vector<char> line(data, data + size);
    line.push_back('\0');
    const size_t length = strlen(line.data());
    char* words[cmdline_word_limit + 1];
    std::ostringstream out;
    int n = parse_cmdline(line.data(), words, cmdline_word_limit, out);
    if (n < 0 || n > cmdline_word_limit || words[n] != nullptr)
        abort();
    if (n == 0 && !out.str().empty() && out.str() != "syntax error: unterminated quoted string\n")
        abort();
    for (int i = 0; i < n; ++i) {
        const char* w = words[i];
        if (w < line.data() || w >= line.data() + length || !*w)
            abort();  // every word is a non-empty part of the line
        if (strpbrk(w, "\"\t\r\n\x82"))
            abort();
    }
    return 0;
}

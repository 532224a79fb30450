#include "cmd_parse.h"

#include <string>

#include "mavo/debug.h"

namespace {
// Stands for a blank inside double quotes while the line is split.
constexpr char quoted_blank = '\x82';

bool is_separator(char c) { return c == ' ' || c == '"' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

int parse_cmdline(char* buffer, char** words, int limit, std::ostream& out)
{
    bool quoted = false;
    for (char* p = buffer; *p; ++p) {
        if (*p == '"')
            quoted = !quoted;
        else if (quoted && *p == ' ')
            *p = quoted_blank;
    }
    if (quoted) {
        out << "syntax error: unterminated quoted string\n";
        words[0] = nullptr;
        return 0;
    }
    int n = 0;
    char* p = buffer;
    while (*p && n < limit) {
        while (*p && is_separator(*p))
            ++p;
        if (!*p)
            break;
        char* word = p;
        while (*p && !is_separator(*p))
            ++p;
        if (*p)
            *p++ = '\0';
        quote_fix(word);
        words[n++] = word;
    }
    words[n] = nullptr;
    return n;
}

void quote_fix(char* word)
{
    for (; *word; ++word)
        if (*word == quoted_blank)
            *word = ' ';
}

void log_cmdline(int argc, char** argv)
{
    if (!MAVO::log.level_verbose() || argc < 1)
        return;
    std::string line = std::string("mavocmd%% ") + argv[0];
    for (int i = 1; i < argc; ++i)
        line += std::string(" \"") + argv[i] + "\"";
    MAVO::log.printf(PELOR_LOG_VERBOSE, "%s", MAVO::Log::printable(line).c_str());
}


// The members of the log that write more than one line or follow child processes.
#include <cxxabi.h>
#include <execinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "log_setting.h"
#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/map.h"

namespace MAVO {

namespace {

// Programs run so often that their start and end are logged below NOTE.
const std::map<std::string, pelor_log_level_t>& quiet_programs()
{
    // Keys are bare program names, because exec() looks up only what follows the last slash of
    // argv[0].
    static const std::map<std::string, pelor_log_level_t> table = {
        {"mavo-memutil.sh", PELOR_LOG_VERBOSE}, {"brctl", PELOR_LOG_INFO},
        {"iptables_wrapper.sh", PELOR_LOG_INFO}, {"grep", PELOR_LOG_INFO},
        {"image-magick-convert", PELOR_LOG_VERBOSE}, {"sh", PELOR_LOG_VERBOSE},
        {"modprobe", PELOR_LOG_INFO},
    };
    return table;
}

// The level of each child's end, by pid. Threads of one program start and collect children at
// the same time (a node service's report threads run their probes beside its main loop), so
// the map is taken only under its lock.
std::mutex g_child_levels_lock;
std::map<pid_t, pelor_log_level_t> g_child_levels;

long dump_max_size()
{
    // Read once, at the first dump. Text that is empty or not a number gives 0, which data() takes
    // as dumping being off.
    static const long max = atol(pelor_log_setting("PELOR_DBG_DATA_DUMP_MAX_SIZE").c_str());
    return max;
}

// Masks the secret carried inside one argument ("...password=x,..." or "...data=x,...").
std::string mask_embedded_secret(std::string arg)
{
    for (const char* key : {"password=", "data="}) {
        size_t at = 0;
        while ((at = arg.find(key, at)) != std::string::npos) {
            // The key counts only at the start of the argument or after a comma, dash or blank, so
            // "--password=abc" is masked while "userdata=5" is left alone.
            if (at > 0 && arg[at - 1] != ',' && arg[at - 1] != '-' && arg[at - 1] != ' ') {
                at += strlen(key);
                continue;
            }
            size_t start = at + strlen(key);
            size_t end = arg.find(',', start);
            if (end == std::string::npos)
                end = arg.size();
            arg.replace(start, end - start, "XXXXXX");
            // The replacement may change the length of the argument, so the search resumes right
            // behind the six mask characters and not at the old end.
            // "user=bob,password=abc,port=1" becomes "user=bob,password=XXXXXX,port=1".
            at = start + 6;
        }
    }
    return arg;
}

}  // namespace

// Walks argv up to its null terminator; a null argv gives an empty text. The value after a
// password option is masked whole, so {"x", "-p", "abc"} gives "x -p XXXXXX " with a blank after
// each argument.
std::string Log::command_text(const char* const* argv)
{
    std::string text;
    bool mask_next = false;
    for (int i = 0; argv && argv[i]; i++) {
        std::string arg = argv[i];
        if (mask_next) {
            arg = "XXXXXX";
            mask_next = false;
        } else {
            // "-w" gives the local display client its password.
            mask_next = arg == "-p" || arg == "-w" || arg == "--password" || arg == "-password";
            arg = mask_embedded_secret(arg);
        }
        if (arg.find(' ') != std::string::npos)
            text += "'" + arg + "' ";
        else
            text += arg + " ";
    }
    return text;
}

// With `force` neither the configured limit nor its being off applies. Otherwise a limit of 32 and
// a length of 100 print a heading of 32 bytes, two rows and the truncation mark.
void Log::data(const char* title, const void* buffer, ssize_t length, bool force)
{
    ssize_t size = length;
    if (!force) {
        long max = dump_max_size();
        if (max <= 0 || !buffer || length <= 0)
            return;
        if (size > max)
            size = max;
    }
    if (!buffer || size <= 0)
        return;
    const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
    fprintf(stderr, "%s:         (%zd bytes)\n", title ? title : "", size);
    for (ssize_t row = 0; row < size; row += 16) {
        std::string line;
        char hex[4];
        for (ssize_t i = row; i < row + 16; i++) {
            if (i < size) {
                snprintf(hex, sizeof(hex), "%02x ", bytes[i]);
                line += hex;
            } else {
                // Three blanks stand for each missing byte, so that the text column of a short
                // last row lines up: 20 bytes leave 4 bytes and 12 fillers in the second row.
                line += "   ";
            }
        }
        line += "  ";
        for (ssize_t i = row; i < row + 16 && i < size; i++)
            line += isprint(bytes[i]) ? (char)bytes[i] : '.';
        line += '\n';
        fputs(line.c_str(), stderr);
    }
    if (size < length)
        fputs("... <truncated> ...\n", stderr);
}

void Log::dump_multi_line(const char* title, const std::string& text, size_t payload_bytes, pelor_log_level_t level)
{
    if (level != PELOR_LOG_ERR && text.find("dbg.log_level") != std::string::npos)
        level = PELOR_LOG_VERBOSE;
    // A greater level is a more detailed one. Errors pass whatever the configured level is.
    if (level != PELOR_LOG_ERR && m_level < level)
        return;
    char preamble[128];
    print_preamble(preamble, sizeof(preamble), PELOR_LOG_IO);
    const char* colour = level == PELOR_LOG_ERR ? "\033[40;31;01m" : "\033[01;32m";
    std::string out = std::string(preamble) + colour + (title ? title : "");
    if (text.empty()) {
        if (payload_bytes)
            out += ": (" + std::to_string(payload_bytes) + " payload bytes)";
        else
            out += ": (empty)";
        out += "\033[m\n";
    } else {
        // The size is that of the text before hide_secrets(), so what is printed may differ from
        // it in length.
        out += " (" + std::to_string(text.size()) + " bytes";
        if (payload_bytes)
            out += ", " + std::to_string(payload_bytes) + " payload bytes";
        out += "):\n" + Util::hide_secrets(text) + "\033[m<--- cut here --->\n";
    }
    // Written in one call, so that output of other threads through stderr does not land inside the
    // dump.
    fwrite(out.data(), 1, out.size(), stderr);
}

void Log::dump_file(const char* path)
{
    if (!level_info())
        return;
    printf(PELOR_LOG_INFO, "contents of %s:", path);
    FILE* f = fopen(path, "r");
    if (!f)
        return;
    char line[256];
    while (fgets(line, sizeof(line), f)) {
        size_t len = strlen(line);
        // fgets() takes at most 255 characters, the newline included, so a line of up to 254
        // characters is printed. A longer one matches neither of the first two cases, and nothing
        // of it is shown.
        if (len && line[len - 1] == '\n') {
            line[len - 1] = 0;
            fprintf(stderr, "%s\n", line);
        } else if (feof(f)) {
            fprintf(stderr, "%s\n", line);
        } else {
            break;  // a line longer than the limit ends the dump
        }
    }
    fclose(f);
}

void Log::exec(pid_t pid, const char* const* argv)
{
    pelor_log_level_t level = PELOR_LOG_NOTE;
    if (argv && argv[0]) {
        // Only an argv[0] with a slash is looked up: "/usr/sbin/brctl" is logged at INFO, a bare
        // "brctl" at NOTE.
        const char* slash = strrchr(argv[0], '/');
        if (slash) {
            auto it = quiet_programs().find(slash + 1);
            if (it != quiet_programs().end())
                level = it->second;
        }
    }
    {
        std::lock_guard<std::mutex> g(g_child_levels_lock);
        // Assignment, not insertion, so that a pid used again takes the level of its new program.
        g_child_levels[pid] = level;
    }
    printf(level, "Executing pid %d: %s", (int)pid, command_text(argv).c_str());
}

void Log::child_terminated(pid_t pid, int status, int* exit_code)
{
    if (pid < 0) {
        printf(PELOR_LOG_WARN, "how come pid is negative in %s?", "void MAVO::Log::child_terminated(pid_t, int, int*)");
        stack_trace();
    }
    // Stands for a child that exec() did not record.
    pelor_log_level_t level = PELOR_LOG_INFO;
    {
        std::lock_guard<std::mutex> g(g_child_levels_lock);
        auto it = g_child_levels.find(pid);
        if (it != g_child_levels.end()) {
            level = it->second;
            // The entry goes with the child, since the system may give the same pid to a later
            // one.
            g_child_levels.erase(it);
        }
    }
    if (WIFSIGNALED(status)) {
        printf(PELOR_LOG_ERR, "child %d has exited with %s (%d)", (int)pid, strsignal(WTERMSIG(status)),
               WTERMSIG(status));
        if (exit_code)
            *exit_code = PELOR_ERR_TERMINATED;
    } else if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        if (exit_code)
            *exit_code = code;
        // An exit code from 20 up is raised to WARN even for a quiet program; brctl ending with 1
        // stays at INFO.
        if (code > 19 && level > PELOR_LOG_WARN)
            level = PELOR_LOG_WARN;
        printf(level, "child exited, %d: exit code %d", (int)pid, code);
    } else {
        // Neither exited nor killed, such as a stopped child: `exit_code` keeps what the caller
        // put there.
        printf(PELOR_LOG_ERR, "child %d has not exited!?", (int)pid);
    }
}

void Log::stack_trace()
{
    void* frames[10];
    int count = backtrace(frames, 10);
    char** symbols = backtrace_symbols(frames, count);
    fputs("Call stack:\n", stderr);
    // Starts at 1 to leave out this function's own frame. backtrace_symbols() returns null when it
    // has no memory, and then only the heading is printed.
    for (int i = 1; symbols && i < count; i++) {
        std::string frame = symbols[i];
        size_t open = frame.rfind('(');
        size_t plus = frame.rfind('+');
        // A frame reads like "prog(_ZN3fooEv+0x1a) [0x4011d6]"; the mangled name lies between the
        // parenthesis and the plus sign.
        if (open != std::string::npos && plus != std::string::npos && plus > open) {
            std::string mangled = frame.substr(open + 1, plus - open - 1);
            int status = 0;
            char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
            // A name that does not demangle, such as that of a C function, is shown as it is with
            // "()" added.
            std::string name = status == 0 && demangled ? demangled : mangled + "()";
            free(demangled);
            fprintf(stderr, "    %s:%s\n", frame.substr(0, open).c_str(), name.c_str());
            if (name.rfind("boost::", 0) == 0 || name.rfind("void boost::", 0) == 0)
                break;
        } else {
            fprintf(stderr, "    %s\n", frame.c_str());
        }
    }
    // The strings lie in the same block as the array, so this one call releases them too.
    free(symbols);
    fflush(stderr);
}

void Log::fatal(const char* signature, const std::string& text)
{
    printf(PELOR_LOG_ERR, "In %s: %s", signature, text.c_str());
    stack_trace();
    // Does not return. exit() still runs exit handlers and static destructors, so these must work
    // after a fatal error.
    exit(85);
}

std::string Log::printable(const std::string& s)
{
    std::string out;
    // Taken as unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not below 0x20 and pass
    // unchanged. A newline between a and b comes out as "a\x0ab".
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace MAVO

// pelor-sessions: asks the node service for every session's runtime state and prints it.
#include "sessions.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "mavo/err.h"
#include "mavo/pelorprod.h"
#include "mavo/session.h"
#include "mavo/sys.h"

namespace {

const char* const g_status_key =
    "Session status key:\n"
    "  P - provisioned \n"
    "  D - Display connected \n"
    "  A - Available \n"
    "  I - Installing \n"
    "  S - Shutting down \n"
    "  r - RDP ready \n"
    "  n - NX ready \n"
    "  s - SPICE ready \n"
    "  v - VNC ready \n";

struct Letter {
    unsigned bit;
    char letter;
};

const Letter g_status_letters[] = {{0x1, 'I'}, {0x2, 'P'}, {0x4, 'D'}, {0x8, 'A'}, {0x10, 'S'}};
const Letter g_protocol_letters[] = {{0x1, 'r'}, {0x2, 'n'}, {0x4, 's'}, {0x20, 'v'}, {0x400, 'k'}, {0x4000, 'u'}};

// Rows are cut at 1023 characters.
std::string row(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string row(const char* format, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

}  // namespace

std::string session_status_letters(int flags, unsigned pmask)
{
    std::string out;
    for (const Letter& l : g_status_letters)
        if (unsigned(flags) & l.bit)
            out += l.letter;
    for (const Letter& l : g_protocol_letters)
        if (pmask & l.bit)
            out += l.letter;
    return out;
}

void print_sessions(std::ostream& out, const std::vector<MAVO::Util::Map>& sessions, bool full)
{
    if (sessions.empty()) {
        out << "pelor-sessions: no sessions running\n";
        return;
    }
    if (full) {
        for (const auto& m : sessions) {
            MAVO::Session::State s(m);
            out << std::string(60, '-') << "\n"
                << "session " << s.sid() << "               " << s.run().username << ":" << s.run().desktop << "\n";
            s.show(out);
        }
        return;
    }
    // The table needs seven fields of the run record: they are read straight from the records
    // (under the names the state record is written with) instead of building whole states,
    // which costs more than the request itself on a node with hundreds of sessions.
    size_t uw = 10, dw = 10, tw = 20;
    for (const auto& m : sessions) {
        uw = std::max(uw, m["username"].size());
        dw = std::max(dw, m["desktop"].size());
        tw = std::max(tw, m["title"].size());
    }
    int u = int(uw) + 1, d = int(dw) + 1, t = int(tw) + 3;
    out << row("           %-*s %-*s %-*s %-8s %-14s\n", u, "USER", d, "CONFIG", t, "TITLE", "STATUS", "IP ADDRESS");
    for (const auto& m : sessions) {
        std::string title = "\"" + m["title"] + "\"";
        out << row("%-10d %-*s %-*s %-*s %-8s %-14s\n", m.as_int("r_pid"), u, m["username"].c_str(), d,
                   m["desktop"].c_str(), t, title.c_str(), session_status_letters(m.as_int("flags"), m.as_uint("pmask")).c_str(),
                   m["ipv4addr"].c_str());
    }
}

void list_sessions(std::ostream& out, int instance, bool full)
{
    MAVO::Svc::client.connect("pelor-sessions", instance);
    MAVO::Svc::Request req;
    req << "mavo_cmd: query_sessions\n"
        << "all: true\n";
    req.send_recv();
    MAVO::Svc::client.disconnect(true);
    print_sessions(out, req.inner(), full);
}

int sessions_main(int argc, char** argv)
{
    pelor_set_paths();
    bool help = false, full = false;
    int instance = 0;
    static const char* const names[] = {"-help", "-full", "-test"};
    for (int i = 1; i < argc; ++i) {
        size_t len = strlen(argv[i]);
        int which = -1;
        for (int k = 0; k < 3 && which < 0; ++k)
            if (strncmp(names[k], argv[i], len) == 0)
                which = k;
        if (which == 0) {
            help = true;
        } else if (which == 1) {
            full = true;
        } else if (which == 2) {
            if (i + 1 >= argc) {
                printf("missing argument to -test\n");
                return PELOR_ERR_SYSTEM;
            }
            instance = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: pelor-sessions [-full]\n");
            return 1;
        }
    }
    if (help) {
        fputs(g_status_key, stdout);
        return 0;
    }
    list_sessions(std::cout, instance, full);
    std::cout.flush();
    return 0;
}

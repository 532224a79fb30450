// Stand-in for the desktop starter: appends its arguments, joined by blanks, as one line to
// /var/log/mavo/mavompc-start.args and ends with MAVOMPC_START_STATUS (default 0). A list of
// statuses separated by "," gives a desktop's first start the first one, its second start the
// second, and every later start the last (its starts counted by the file's lines with the same
// arguments, so that starts of several desktops at once each get their own list).
// MAVOMPC_START_AWAIT=N: before it ends, the start waits up to 30 s for the file to hold N
// lines (starts of others that run meanwhile); when they do not come it ends with 97.
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* path = "/var/log/mavo/mavompc-start.args";

// The file's lines, and how many of them are `line`.
size_t count_lines(const std::string& line, size_t* same)
{
    size_t all = 0;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) {
        ++all;
        if (same && l == line)
            ++*same;
    }
    return all;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string line;
    for (int i = 1; i < argc; ++i)
        line += std::string(i > 1 ? " " : "") + argv[i];
    size_t before = 0;
    // Starts that run at once count and append one after the other.
    FILE* f = fopen(path, "a");
    if (f) {
        flock(fileno(f), LOCK_EX);
        count_lines(line, &before);
        fprintf(f, "%s\n", line.c_str());
        fflush(f);
        flock(fileno(f), LOCK_UN);
        fclose(f);
    }
    if (const char* await = getenv("MAVOMPC_START_AWAIT")) {
        const size_t want = size_t(atoi(await));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (count_lines(line, nullptr) < want) {
            if (std::chrono::steady_clock::now() > deadline)
                return 97;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    const char* status = getenv("MAVOMPC_START_STATUS");
    if (!status)
        return 0;
    std::vector<int> statuses;
    std::istringstream list(status);
    for (std::string s; std::getline(list, s, ',');)
        statuses.push_back(atoi(s.c_str()));
    if (statuses.empty())
        return 0;
    return statuses[before < statuses.size() ? before : statuses.size() - 1];
}

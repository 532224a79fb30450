// Stand-in for the desktop starter: appends its arguments, joined by blanks, as one line to
// /var/log/mavo/mavompc-start.args and ends with MAVOMPC_START_STATUS (default 0). A list of
// statuses separated by "," gives the first start the first one, the second start the second,
// and every later start the last (the starts counted by the file's lines).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const char* path = "/var/log/mavo/mavompc-start.args";
    size_t before = 0;
    {
        std::ifstream in(path);
        for (std::string l; std::getline(in, l);)
            ++before;
    }
    std::string line;
    for (int i = 1; i < argc; ++i)
        line += std::string(i > 1 ? " " : "") + argv[i];
    if (FILE* f = fopen(path, "a")) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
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

// Stand-in for the desktop starter: appends its arguments, joined by blanks, as one line to
// /var/log/mavo/mavompc-start.args and ends with MAVOMPC_START_STATUS (default 0).
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    std::string line;
    for (int i = 1; i < argc; ++i)
        line += std::string(i > 1 ? " " : "") + argv[i];
    if (FILE* f = fopen("/var/log/mavo/mavompc-start.args", "a")) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
    const char* status = getenv("MAVOMPC_START_STATUS");
    return status ? atoi(status) : 0;
}

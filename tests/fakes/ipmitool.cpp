// Stand-in for ipmitool: appends "start args=<arguments>" to /var/log/mavo/fake/ipmitool.log,
// copies /var/lib/mavo/fake/ipmitool.out (when present) to standard output and exits with the
// number in /var/lib/mavo/fake/ipmitool.exit (default 0).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    std::string line = "start args=";
    for (int i = 1; i < argc; ++i)
        line += std::string(i > 1 ? " " : "") + argv[i];
    line += "\n";
    int fd = open("/var/log/mavo/fake/ipmitool.log", O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (fd >= 0) {
        ssize_t n = write(fd, line.data(), line.size());
        (void)n;
        close(fd);
    }
    std::ifstream out("/var/lib/mavo/fake/ipmitool.out");
    if (out)
        std::cout << out.rdbuf();
    std::cout.flush();
    std::ifstream code("/var/lib/mavo/fake/ipmitool.exit");
    int status = 0;
    code >> status;
    return status;
}

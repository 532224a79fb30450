// Stand-in for the tap-control program that attaches taps to Open vSwitch.
//
// Every start appends one line to /var/log/mavo/fake/mavo-tap-control.log: its arguments
// after the program, joined by single blanks. The k-th start (counted by the lines already in
// the log) exits with the k-th number of /var/lib/mavo/fake/mavo-tap-control.exit (0 when
// there is none). While /var/lib/mavo/fake/mavo-tap-control.linger exists, it waits before
// exiting, so a test can act while the attachment is still running.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    const std::string log = "/var/log/mavo/fake/mavo-tap-control.log";
    int index = 0;
    {
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line))
            ++index;
    }
    std::string text;
    for (int i = 1; i < argc; ++i)
        text += (i > 1 ? " " : "") + std::string(argv[i]);
    text += "\n";
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        ssize_t n = write(fd, text.data(), text.size());
        (void)n;
        close(fd);
    }
    int status = 0;
    std::ifstream plan("/var/lib/mavo/fake/mavo-tap-control.exit");
    for (int i = 0, v; plan >> v; ++i)
        if (i == index)
            status = v;
    while (access("/var/lib/mavo/fake/mavo-tap-control.linger", F_OK) == 0)
        usleep(10000);
    return status;
}

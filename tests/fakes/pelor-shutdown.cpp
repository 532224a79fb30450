// Stand-in for the runtime shut-down tool, and for any other tool whose call is only recorded
// (installed as "reboot", say): appends "start uid=<uid> args=<arguments>" to
// /var/log/mavo/fake/<name it was started as>.log and exits 0.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv)
{
    std::string name = argv[0];
    name = name.substr(name.rfind('/') + 1);
    std::string line = "start uid=" + std::to_string(getuid()) + " args=";
    for (int i = 1; i < argc; ++i)
        line += std::string(i > 1 ? " " : "") + argv[i];
    line += "\n";
    int fd = open(("/var/log/mavo/fake/" + name + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (fd < 0)
        return 85;
    ssize_t n = write(fd, line.data(), line.size());
    close(fd);
    return n == ssize_t(line.size()) ? 0 : 85;
}

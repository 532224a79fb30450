// Stand-in for the product scripts of the node's devices (GPU, PCI and SR-IOV inventories, the
// USB redirection server), installed under the script's own name N. The action A is the
// argument after "-c", else the first argument, else none. It appends "args=<arguments>" to
// /var/log/mavo/fake/N.log, copies /var/lib/mavo/fake/N.A.out (N.out without an action) to
// standard output, hangs when /var/lib/mavo/fake/N.hang exists, and exits with the number in
// N.A.exit (N.exit without an action; default 0).
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    std::string name = argv[0];
    name = name.substr(name.rfind('/') + 1);
    std::string action;
    if (argc > 2 && std::string(argv[1]) == "-c")
        action = argv[2];
    else if (argc > 1)
        action = argv[1];
    std::string line = "args=";
    for (int i = 1; i < argc; ++i)
        line += std::string(i > 1 ? " " : "") + argv[i];
    line += "\n";
    int fd = open(("/var/log/mavo/fake/" + name + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (fd >= 0) {
        ssize_t n = write(fd, line.data(), line.size());
        (void)n;
        close(fd);
    }
    std::string base = "/var/lib/mavo/fake/" + name + (action.empty() ? "" : "." + action);
    std::ifstream out(base + ".out");
    if (out)
        std::cout << out.rdbuf();
    std::cout.flush();
    if (access(("/var/lib/mavo/fake/" + name + ".hang").c_str(), F_OK) == 0)
        for (;;)
            pause();
    std::ifstream code(base + ".exit");
    int status = 0;
    code >> status;
    return status;
}

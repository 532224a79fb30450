// Stand-in for the local display client of a client device (and, installed under that name,
// for the USB-redirection server that runs it): records how it was started and exits.
//
//   $SPICEC_STANDIN_DIR (default /var/lib/mavo/fake/spicec)/<program name>-<pid>.txt:
//     one argument a line (argv[0] first), then "--- monitor" and the monitor lines the QEMU
//     stand-in had received by then ($FAKE_QEMU_DIR/hmp.txt), so a test sees what QEMU knew
//     when the client started.
// The record appears whole (written under a dot name, then renamed).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv)
{
    const char* dir_env = getenv("SPICEC_STANDIN_DIR");
    const std::string dir = dir_env && *dir_env ? dir_env : "/var/lib/mavo/fake/spicec";
    ::mkdir("/var/lib/mavo/fake", 0755);
    ::mkdir(dir.c_str(), 0755);
    const char* slash = strrchr(argv[0], '/');
    const std::string name = std::string(slash ? slash + 1 : argv[0]) + "-" + std::to_string(getpid()) + ".txt";

    std::ostringstream out;
    for (int i = 0; i < argc; ++i)
        out << argv[i] << "\n";
    out << "--- monitor\n";
    if (const char* qemu = getenv("FAKE_QEMU_DIR")) {
        std::ifstream hmp(std::string(qemu) + "/hmp.txt");
        if (hmp && hmp.peek() != EOF)
            out << hmp.rdbuf();
    }
    const std::string scratch = dir + "/." + name;
    {
        std::ofstream f(scratch);
        f << out.str();
        if (!f)
            return 1;
    }
    return ::rename(scratch.c_str(), (dir + "/" + name).c_str()) == 0 ? 0 : 1;
}

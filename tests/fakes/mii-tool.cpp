// Stand-in for mii-tool: for the interface named by its last argument it prints that name, ": "
// and the line of /var/lib/mavo/fake/mii-tool.<interface> (a chosen link state such as
// "negotiated 1000baseT-FD flow-control, link ok"). Without that file it prints
// "SIOCGMIIPHY on '<interface>' failed: Operation not supported" on standard error and exits 1.
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: mii-tool interface\n");
        return 2;
    }
    std::string itf = argv[argc - 1];
    std::ifstream in("/var/lib/mavo/fake/mii-tool." + itf);
    std::string line;
    if (!in || !std::getline(in, line)) {
        fprintf(stderr, "SIOCGMIIPHY on '%s' failed: Operation not supported\n", itf.c_str());
        return 1;
    }
    printf("%s: %s\n", itf.c_str(), line.c_str());
    return 0;
}

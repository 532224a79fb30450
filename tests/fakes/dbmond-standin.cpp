// Stand-in for the cluster-master election daemon, installed as BINPATH/mavo-dbmond in the
// sandbox: appends its arguments as one line to /var/log/mavo/fake/mavo-dbmond.log and exits
// with the number in /var/lib/mavo/fake/mavo-dbmond.exit (0 when that file is missing), as the
// real daemon's launcher does: 0 started and detached, 99 another node holds the role, any
// other value the negation of an error code. With /var/lib/mavo/fake/mavo-dbmond.claims naming a
// path, a start that succeeds writes the address file there 2 s later.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    mkdir("/var/log/mavo/fake", 0777);
    if (FILE* f = fopen("/var/log/mavo/fake/mavo-dbmond.log", "a")) {
        std::string line;
        for (int i = 1; i < argc; ++i)
            line += (i > 1 ? " " : "") + std::string(argv[i]);
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
    int status = 0;
    if (FILE* f = fopen("/var/lib/mavo/fake/mavo-dbmond.exit", "r")) {
        if (fscanf(f, "%d", &status) != 1)
            status = 0;
        fclose(f);
    }
    // A started monitor writes the address file before it detaches, a moment after its start.
    if (status == 0) {
        if (FILE* f = fopen("/var/lib/mavo/fake/mavo-dbmond.claims", "r")) {
            char path[4096] = "";
            const bool named = fscanf(f, "%4095s", path) == 1;
            fclose(f);
            sleep(2);
            if (FILE* out = named ? fopen(path, "w") : nullptr) {
                fputs("PELOR_MAVO_CMADDR=10.1.2.3\n", out);
                fclose(out);
            }
        }
    }
    return status;
}

// Stand-in for the product's directory mover: mavo-mv-dir FROM TO moves the directory FROM to
// the new name TO (exit 0), else reports why (exit 1). Each call is appended to
// /var/log/mavo/fake/mavo-mv-dir.log as "FROM TO" when that directory exists.
#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: mavo-mv-dir FROM TO\n");
        return 2;
    }
    if (FILE* log = fopen("/var/log/mavo/fake/mavo-mv-dir.log", "a")) {
        fprintf(log, "%s %s\n", argv[1], argv[2]);
        fclose(log);
    }
    if (rename(argv[1], argv[2]) != 0) {
        fprintf(stderr, "mavo-mv-dir: %s -> %s: %s\n", argv[1], argv[2], strerror(errno));
        return 1;
    }
    return 0;
}

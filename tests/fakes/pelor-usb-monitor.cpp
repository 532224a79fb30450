// Stand-in for the client device's USB monitor: writes its arguments, one a line, then
// "environ:" and its environment entries, one a line, to /var/log/mavo/fake/pelor-usb-monitor.argv,
// and waits until it is killed, as the monitor watches hot-plug events until its desktop ends.
#include <unistd.h>

#include <cstdio>

extern char** environ;

int main(int argc, char** argv)
{
    const char* path = "/var/log/mavo/fake/pelor-usb-monitor.argv";
    const char* scratch = "/var/log/mavo/fake/pelor-usb-monitor.argv.new";
    if (FILE* out = fopen(scratch, "w")) {
        for (int i = 0; i < argc; ++i)
            fprintf(out, "%s\n", argv[i]);
        fprintf(out, "environ:\n");
        for (char** e = environ; *e; ++e)
            fprintf(out, "%s\n", *e);
        fclose(out);
        rename(scratch, path);  // a reader sees the whole record or none
    }
    for (;;)
        pause();
}

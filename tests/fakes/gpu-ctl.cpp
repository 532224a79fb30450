// Stand-in for the product's three GPU control scripts (mavo-gpu-ctl.py, mavo-vgpu-ctl.py,
// mavo-mxgpu-ctl.py; the tests install this program under each name). It appends its
// arguments, one per line and then an empty line, to /var/log/mavo/fake/<name>.argv and
// copies /var/log/mavo/fake/<name>.answer byte for byte to standard output (nothing when the
// file is missing), so a test chooses whether the answer ends with a line end. Exits 0.
#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    std::string name = argv[0];
    name = name.substr(name.rfind('/') + 1);
    const std::string base = "/var/log/mavo/fake/" + name;
    if (FILE* log = fopen((base + ".argv").c_str(), "a")) {
        for (int i = 1; i < argc; ++i)
            fprintf(log, "%s\n", argv[i]);
        fputs("\n", log);
        fclose(log);
    }
    if (FILE* answer = fopen((base + ".answer").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, answer)) > 0)
            fwrite(buf, 1, n, stdout);
        fclose(answer);
    }
    return 0;
}

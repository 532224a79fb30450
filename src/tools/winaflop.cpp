// pelor-winaflop: see winaflop.h.
#include "winaflop.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/sys.h"

namespace winaflop {

namespace {

MAVO::Log_func flog("", "");

constexpr size_t text_size = 80;

std::string padded(std::string text)
{
    if (text.size() > text_size)
        text.resize(text_size);
    text.append(text_size - text.size(), ';');
    return text + "\r\n";
}

}  // namespace

std::string marker_line(const std::string& name) { return padded(";MARKER;" + name + ";"); }

std::string value_line(const std::string& name, const std::string& value)
{
    std::string v = value.substr(0, text_size);
    for (char& c : v)
        if (c == '"')
            c = '\'';
    return padded(name + " = \"" + v + "\" ");
}

long replace_marker(std::vector<char>& buf, size_t size, const std::string& name, const std::string& value)
{
    const std::string marker = marker_line(name);
    for (size_t pos = 0; pos < size; ++pos) {
        if (pos > 0 && buf[pos] != ';')
            continue;
        if (buf.size() - pos < line_size || memcmp(&buf[pos], marker.data(), line_size) != 0)
            continue;
        const std::string line = value_line(name, value);
        memcpy(&buf[pos], line.data(), line_size);
        if (MAVO::log.level_info()) {
            flog.ss << "Set " << name << " = \"" << value << "\" at floppy offset " << pos;
            flog.log(PELOR_LOG_INFO);
        }
        return long(pos);
    }
    return -1;
}

std::string computer_name(const std::string& host, const std::string& full_name)
{
    return (host.substr(0, host.find('.')) + "-" + full_name).substr(0, 15);
}

int winaflop_main(int argc, char** argv)
{
    pelor_set_paths();
    MAVO::log.start(argv[0], "pelor-winaflop", PELOR_BUILD_STAMP, false);
    int version = 0;
    std::string key, full_name = "---";
    bool have_key = false;
    int opt;
    while ((opt = getopt(argc, argv, "v:k:N:")) != -1) {
        switch (opt) {
        case 'v':
            version = atoi(optarg);
            break;
        case 'k':
            key = optarg;
            have_key = true;
            break;
        case 'N':
            full_name = optarg;
            break;
        default:
            fprintf(stderr, "usage: pelor-winaflop [OPTIONS...] <filename>\n");
            return 1;
        }
    }
    if (optind >= argc) {
        fprintf(stderr, "usage: pelor-winaflop [OPTIONS...] <filename>\n");
        return 1;
    }
    if (version != 5) {
        fprintf(stderr, "pelor-winaflop: invalid Windows version, or none specified\n");
        return 1;
    }
    const std::string out_path = argv[optind];
    const std::string template_path = std::string(ETCPATH) + "/INSTALL5.IMG";
    std::vector<char> buf(image_max + line_size, 0);
    int in = open(template_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "Failed to open %s: %s", template_path.c_str(), strerror(errno));
        return 1;
    }
    size_t size = 0;
    while (size < image_max) {
        ssize_t n = read(in, &buf[size], image_max - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "Failed to read from %s: %s", template_path.c_str(), strerror(errno));
            close(in);
            return 1;
        }
        if (n == 0)
            break;
        size += size_t(n);
    }
    close(in);

    char host[256] = {};
    std::string hostname = "localhost";
    if (gethostname(host, sizeof host - 1) == 0)
        hostname = host;
    else
        MAVO::log.printf(PELOR_LOG_ERR, "gethostname failed: %s", strerror(errno));
    replace_marker(buf, size, "ComputerName", computer_name(hostname, full_name));
    replace_marker(buf, size, "FullName", full_name);
    if (have_key && !key.empty())
        replace_marker(buf, size, "ProductKey", key);
    replace_marker(buf, size, "Home_Page", MAVO::env->get_def("PELOR_BROWSER_HOME_PAGE", "about:blank"));

    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "Failed to create %s: %s", out_path.c_str(), strerror(errno));
        return 1;
    }
    if (!MAVO::Sys::write_all(out, buf.data(), size)) {
        MAVO::log.printf(PELOR_LOG_ERR, "Failed to write to %s: %s", out_path.c_str(), strerror(errno));
        close(out);
        return 1;
    }
    if (close(out) != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "Failed to write to %s: %s", out_path.c_str(), strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace winaflop

// File names of the distributor's per-host state, directory listing, whole-file reads and
// writes, and the small log renderings.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libtorrent/session_stats.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "mavo/debug.h"
#include "mavo/repeated_log.h"
#include "p2p.h"

std::vector<lt::dht_lookup> dht_active_requests;
std::vector<lt::dht_routing_bucket> dht_routing_table;

std::string path_append(const std::string& l, const std::string& r)
{
    if (l.empty() || l == ".")
        return r;
    if (r.empty() || r == ".")
        return l;
    return l.back() == '/' ? l + r : l + "/" + r;
}

bool is_absolute_path(const std::string& path) { return !path.empty() && path[0] == '/'; }

static std::string host_name()
{
    char buf[128] = {};
    if (gethostname(buf, sizeof(buf) - 1) < 0)
        buf[0] = 0;
    return buf;
}

std::string file_save_path(const std::string& dir) { return dir + "/" + host_name(); }

std::string resume_file(const std::string& dir, const std::string& hex)
{
    return path_append(file_save_path(dir), path_append(".resume", hex + ".resume"));
}

std::string session_state_file(const std::string& dir) { return path_append(file_save_path(dir), ".session_state"); }

void mkdir_state_save(const std::string& dir)
{
    std::string host = file_save_path(dir);
    for (const std::string& d : {host, path_append(host, ".resume")}) {
        if (mkdir(d.c_str(), 0777) < 0 && errno != EEXIST)
            fprintf(stderr, "failed to create resume file directory: (%d) %s\n", errno, strerror(errno));
    }
}

std::vector<std::string> list_dir(std::string path, const std::function<bool(const std::string&)>& filter,
                                  std::error_code& ec)
{
    std::vector<std::string> out;
    if (!path.empty() && path.back() == '/')
        path.pop_back();
    // The client lists its directories twice a second: while the storage is away the failure
    // is logged once and then counted.
    static MAVO::Repeated_log failures;
    DIR* d = opendir(path.c_str());
    if (!d) {
        ec.assign(errno, std::system_category());
        failures.failed(path, PELOR_LOG_ERR, "open dir: " + path + " failed: " + ec.message());
        return out;
    }
    failures.cleared(path);
    int dfd = dirfd(d);
    while (dirent* e = readdir(d)) {
        struct stat st;
        if (fstatat(dfd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode))
            continue;
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        if (filter(e->d_name))
            out.push_back(e->d_name);
    }
    closedir(d);
    return out;
}

static bool has_extension_at_last_dot(const std::string& name, const char* ext)
{
    std::string base = name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1);
    auto dot = base.find_last_of('.');
    if (dot == std::string::npos)
        return false;
    return base.compare(dot, strlen(ext), ext) == 0;
}

bool filter_fun(const std::string& name) { return has_extension_at_last_dot(name, ".torrent"); }
bool filter_fun_resume(const std::string& name) { return has_extension_at_last_dot(name, ".resume"); }

bool load_file(const std::string& path, std::vector<char>& out, int limit)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size < 0 || size > limit)
        return false;
    in.seekg(0, std::ios::beg);
    out.resize(size_t(size));
    if (size == 0)
        return true;
    in.read(out.data(), size);
    return !in.fail();
}

int save_file(const std::string& path, const std::vector<char>& bytes)
{
    std::string scratch = path + ".tmp";
    FILE* f = fopen(scratch.c_str(), "wb");
    if (!f)
        return -1;
    size_t n = bytes.empty() ? 0 : fwrite(bytes.data(), 1, bytes.size(), f);
    bool err = ferror(f) != 0;
    if (fflush(f) != 0 || fsync(fileno(f)) != 0)
        err = true;
    if (fclose(f) != 0)
        err = true;
    if (err || n != bytes.size()) {
        unlink(scratch.c_str());
        return n != bytes.size() ? -3 : -1;
    }
    if (rename(scratch.c_str(), path.c_str()) < 0) {
        unlink(scratch.c_str());
        return -1;
    }
    return 0;
}

std::string to_hex(const lt::sha1_hash& digest)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool is_resume_file(const std::string& name)
{
    if (name.size() != 47 || name.compare(40, 7, ".resume") != 0)
        return false;
    for (size_t i = 0; i < 40; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return false;
    return true;
}

void print_alert(const lt::alert* a)
{
    if (!MAVO::log.level_verbose())
        return;
    MAVO::log.printf(PELOR_LOG_VERBOSE, "#print_alert#%s\n", a->message().c_str());
}

char* print_endpoint(const lt::tcp::endpoint& ep, char* buf, size_t size)
{
    snprintf(buf, size, "%s:%d", ep.address().to_string().c_str(), int(ep.port()));
    return buf;
}

void show_dht_state()
{
    if (!MAVO::log.level_verbose())
        return;
    MAVO::log.printf(PELOR_LOG_VERBOSE, "---------print dht----------------");
    char row[512];
    int i = 0;
    for (const auto& b : dht_routing_table) {
        snprintf(row, sizeof(row), "%3d [%3d, %d] \x1b[K\n", i++, b.num_nodes, b.num_replacements);
        MAVO::log.printf(PELOR_LOG_VERBOSE, "route dht:%s", row);
    }
    for (const auto& l : dht_active_requests) {
        snprintf(row, sizeof(row),
                 "  %10s [limit: %2d] in-flight: %-2d left: %-3d 1st-timeout: %-2d timeouts: %-2d responses: %-2d "
                 "last_sent: %-2d\x1b[K\n",
                 l.type, l.branch_factor, l.outstanding_requests, l.nodes_left, l.first_timeout, l.timeouts,
                 l.responses, l.last_sent);
        MAVO::log.printf(PELOR_LOG_VERBOSE, "active dht:%s", row);
    }
    MAVO::log.printf(PELOR_LOG_VERBOSE, "---------print dht end----------------");
}

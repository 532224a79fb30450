#include "markers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/file.h"

static MAVO::Log_func flog("", "");

void remove_markers(const std::string& dir, const std::string& desktop)
{
    for (const char* kind : {"/,failed-", "/,install-"}) {
        const std::string path = dir + kind + desktop;
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            MAVO::Sys::rmdir(path, false);
    }
}

namespace {

}  // namespace

void reset_start_count(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return;
    std::string text;
    {
        MAVO::Env::File old(path);
        const char* spice = old.get("spice_security");
        const char* host = old.get("host_uuid");
        if (!MAVO::Env::is_tevo())
            text += spice ? "spice_security=\"" + std::string(spice) + "\"\n" : "# spice_security is disabled \n";
        text += "host_uuid=\"" + std::string(host ? host : "") + "\"\n";
        text += "start_count=\"0\"\n";
    }
    // Readers of the file see the old or the new content, never a part of it.
    std::string scratch;
    int fd = -1;
    if (MAVO::Sys::mkstemp(path + ".XXXXXX", scratch, nullptr) == 0)
        fd = ::open(scratch.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    bool ok = fd >= 0 && MAVO::Sys::write_all(fd, text.data(), text.size()) && ::fchmod(fd, st.st_mode & 07777) == 0;
    if (fd >= 0 && ::close(fd) != 0)
        ok = false;
    if (ok && ::rename(scratch.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok) {
        if (!scratch.empty())
            ::unlink(scratch.c_str());
        MAVO::log.fatal(__PRETTY_FUNCTION__, "failed to update " + path);
    }
    flog.ss << "reset start count: " << path;
    flog.log(PELOR_LOG_INFO);
}

int image_entry_filter(const struct dirent* entry)
{
    return strstr(entry->d_name, ".IMG") != nullptr || strcmp(entry->d_name, "mavo.last_boot") == 0 ||
           entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN;
}

int sweep_image_files(const std::string& dir)
{
    const std::string prefix = !dir.empty() && dir.back() == '/' ? dir : dir + "/";
    struct dirent** entries = nullptr;
    int n = scandir(dir.c_str(), &entries, image_entry_filter, alphasort);
    if (n < 0) {
        flog.ss << "scandir failed!";
        flog.log(PELOR_LOG_WARN);
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        const std::string name = entries[i]->d_name;
        free(entries[i]);
        if (name == "." || name == "..")
            continue;
        const std::string path = prefix + name;
        if (MAVO::is_directory(path))
            sweep_image_files(path);
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        if (name.find(".IMG") != std::string::npos) {
            if (MAVO::unlink(path) != 0) {
                flog.ss << "unlink " << path << " failed: " << strerror(errno);
                flog.log(PELOR_LOG_WARN);
            }
        } else if (name == "mavo.last_boot") {
            reset_start_count(path);
        }
    }
    free(entries);
    return 0;
}

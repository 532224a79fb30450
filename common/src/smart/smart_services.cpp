// What a logged-in image-transfer client does besides images: forwarding the node's events,
// fetching one application layer, writing a reply's file records and mirroring the server's
// customisation package.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "mavo/aes.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/pelorprod.h"
#include "mavo/smart_client.h"
#include "mavo/sys.h"

static MAVO::Log_func flog("", "");

namespace MAVO {
namespace Smart {

namespace {

// A record's path is taken relative to the caller's directory: nothing may climb out of it.
bool is_contained_relative(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return false;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (part == "..")
            return false;
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    return true;
}

}  // namespace

// An argument vector for a program; its exit status (or the launcher's failure as non-zero).
int run_program(const std::string& path, const std::vector<std::string>& args)
{
    MAVO::Sys::Launcher launcher(path);
    for (const auto& a : args)
        launcher.push(a);
    int fds[3] = {-1, -1, 2};
    pid_t pid = launcher.launch(fds, 3);
    if (pid < 0)
        return -1;
    return MAVO::Sys::waitpid(pid);
}

void Client::forward_events(bool& resend)
{
    if (!MAVO::Svc::current_client().connected())
        return;
    MAVO::Svc::Request request;
    request << "mavo_cmd: get_events\nresend: " << (resend ? "true" : "false") << "\ndbg.log_level: dbg\n";
    if (request.send_recv() != 0) {
        flog.ss << "failed to get event from service";
        flog.log(PELOR_LOG_WARN);
        return;
    }
    if (request.data().empty()) {
        if (MAVO::log.level() >= PELOR_LOG_VERBOSE) {
            flog.ss << "no events to forward";
            flog.log(PELOR_LOG_VERBOSE);
        }
        resend = false;
        return;
    }
    const long long highest = static_cast<long long>(request.as_ulong_long("highest"));
    if (!m_sock)
        return;
    Msg msg;
    msg << "mavo_cmd: events\n__DATA__\n" << request.data();
    if (msg.send_recv(*m_sock) != 0)
        return;
    resend = false;
    MAVO::Svc::Request ack;
    ack << "mavo_cmd: ack_events\nuid: " << highest << "\n";
    if (ack.send() != 0) {
        flog.ss << "failed to ack events up to " << highest;
        flog.log(PELOR_LOG_WARN);
    }
}

int Client::download_one_app(const std::string& app, FILE* layer, FILE* settings, Download_observer& observer)
{
    size_t slash = app.find('/');
    if (slash == std::string::npos) {
        flog.ss << "missing separator in " << app;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    const std::string uuid = app.substr(0, slash);
    const std::string version = app.substr(slash + 1);
    flog.ss << "Requesting app layer " << uuid << " / " << version;
    flog.log(PELOR_LOG_NOTE);
    if (!m_sock) {
        flog.ss << "get_app_layer request failed";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    Msg msg;
    msg << "mavo_cmd: get_app_layer\nuuid: " << uuid << "\nversion: " << version << "\n";
    Payload_in_file payload(layer, &observer);
    if (msg.send_recv(*m_sock, nullptr, &payload) != 0) {
        flog.ss << "get_app_layer request failed";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    rewind(layer);
    const std::string& text = msg.data();
    if (text.empty()) {
        flog.ss << "empty app layer settings for " << uuid;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (fwrite(text.data(), 1, text.size(), settings) != text.size() || fflush(settings) != 0) {
        flog.ss << "writing app layer settings for " << uuid << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    return 0;
}

int Client::unpack_files(const std::vector<MAVO::Util::Map>& sections)
{
    for (const auto& s : sections) {
        const std::string& path = s["path"];
        if (path.empty()) {
            flog.ss << "skipping empty file section";
            flog.log(PELOR_LOG_WARN);
            continue;
        }
        const std::string& data = s.data();
        size_t len = data.size();
        if (s.has("size")) {
            unsigned long long want = s.as_ulong_long("size");
            if (want > data.size()) {
                flog.ss << "file section " << MAVO::Log::printable(path) << " announces " << want << " bytes but holds "
                        << data.size();
                flog.log(PELOR_LOG_ERR);
                return -1;
            }
            len = static_cast<size_t>(want);
        }
        if (!is_contained_relative(path)) {
            flog.ss << "refusing file section " << MAVO::Log::printable(path)
                    << ": not a relative path inside the directory";
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        if (MAVO::log.level_dbg()) {
            flog.ss << "Unpacking " << path << ", " << len << " byte/s";
            flog.log(PELOR_LOG_DBG);
        }
        if (path.find('/') != std::string::npos)
            MAVO::mk_basedir_p(path);
        // A link planted where a record lands would redirect the write.
        // A settings file (they hold the cluster's passwords and keys) is the account's alone,
        // whatever the sender's mode, and one found wider is tightened; others take the sender's
        // mode. Both set on the descriptor.
        const size_t slash = path.rfind('/');
        const bool settings = path.compare(slash == std::string::npos ? 0 : slash + 1, 9, "settings.") == 0;
        mode_t mode = s.as_uint("mode") & 0777;
        if (settings)
            mode = mode == 0 ? 0600 : mode & 0600;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, settings ? 0600 : 0644);
        if (fd < 0) {
            flog.ss << "fopen(" << path << ") failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        bool ok = MAVO::Sys::write_all(fd, data.data(), len);
        int err = errno;
        if (ok && mode != 0 && ::fchmod(fd, mode) != 0) {
            ok = false;
            err = errno;
        }
        if (close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (!ok) {
            flog.ss << "write " << path << " failed: " << strerror(err);
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
    }
    return 0;
}

int Client::update_mavo_custom(const std::string& base, const std::string& scratch)
{
    const std::string package = base + "/mavo-custom.zip";
    const std::string current = base + "/mavo-custom";
    std::string checksum = "unknown";
    if (MAVO::file_exists(package)) {
        if (int rv = MAVO::Util::file_sha(package, checksum); rv < 0)
            return rv;
    }
    std::string tmp;
    FILE* fp = nullptr;
    if (int rv = MAVO::Sys::mkstemp(scratch + "/custom-zip.XXXXXX", tmp, &fp); rv < 0)
        return rv;
    struct Scratch {
        const std::string& path;
        std::string unpack;
        ~Scratch()
        {
            ::unlink(path.c_str());
            if (!unpack.empty())
                MAVO::Sys::rmdir(unpack);
        }
    } guard{tmp, {}};

    flog.ss << "Requesting mavo-custom with checksum " << checksum;
    flog.log(PELOR_LOG_INFO);
    int rv = -1;
    if (m_sock) {
        Msg msg;
        msg << "mavo_cmd: get_mavo_custom\nchecksum: " << checksum << "\n";
        Payload_in_file payload(fp, nullptr);
        rv = msg.send_recv(*m_sock, nullptr, &payload);
    }
    fclose(fp);
    if (rv == -PELOR_ERR_NOT_MODIFIED) {
        flog.ss << "mavo-custom has not changed";
        flog.log(PELOR_LOG_INFO);
        return 0;
    }
    if (rv == -PELOR_ERR_NOT_SUPPORTED)
        return 0;
    if (rv != 0) {
        flog.ss << "get_mavo_custom request failed";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    flog.ss << "received " << tmp;
    flog.log(PELOR_LOG_INFO);

    const std::string olds = base + "/mavo-custom.old";
    if (::mkdir(olds.c_str(), 0755) != 0 && errno != EEXIST) {
        flog.ss << "mkdir(" << olds << ") failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    std::string old;
    const long now = static_cast<long>(time(nullptr));
    for (int i = 0; i < 10 && old.empty(); ++i) {
        std::string candidate = olds + "/" + std::to_string(now) + "." + std::to_string(i);
        if (access(candidate.c_str(), F_OK) != 0)
            old = candidate;
    }
    if (old.empty()) {
        flog.ss << "failed to create a directory in " << olds;
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }

    // The package is unpacked beside the live directory first (same file system, so the swap is
    // a rename): a package that does not unpack leaves the old one in place.
    char unpack[4096];
    snprintf(unpack, sizeof(unpack), "%s/.mavo-custom.new.XXXXXX", base.c_str());
    if (!mkdtemp(unpack)) {
        flog.ss << "mkdtemp(" << unpack << ") failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    guard.unpack = unpack;
    if (run_program("/usr/bin/unzip", {"-q", "-d", guard.unpack, tmp}) != 0) {
        flog.ss << "unzip -d " << guard.unpack << " " << tmp << " failed";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    const std::string fresh = guard.unpack + "/mavo-custom";
    if (!MAVO::is_directory(fresh)) {
        flog.ss << tmp << " holds no mavo-custom directory";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    const std::string mover = program_path("mavo-mv-dir");
    const bool had_current = access(current.c_str(), F_OK) == 0;
    if (had_current && run_program(mover, {current, old}) != 0) {
        flog.ss << mover << " failed";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    if (::rename(fresh.c_str(), current.c_str()) != 0) {
        flog.ss << "rename " << fresh << " " << current << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        if (had_current && run_program(mover, {old, current}) != 0) {
            flog.ss << mover << " failed to put back " << old;
            flog.log(PELOR_LOG_ERR);
        }
        return -PELOR_ERR_SYSTEM;
    }
    if (::rename(tmp.c_str(), package.c_str()) == 0) {
        flog.ss << "updated " << package;
        flog.log(PELOR_LOG_NOTE);
    } else {
        flog.ss << "rename " << tmp << " " << package << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
    }
    if (had_current) {
        flog.ss << "deleting " << old;
        flog.log(PELOR_LOG_INFO);
        MAVO::Sys::rmdir(old);
    }
    return 0;
}

}  // namespace Smart
}  // namespace MAVO

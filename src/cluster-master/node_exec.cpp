// The node requests served off the main thread: "exec" (isolated gateways run product
// programs on the cluster master's host), "log_request" (nodes' warning and error lines into
// the day's log) and the console relays.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

#include "cm.h"
#include "mavo/pubaddr.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"
#include "messengers.h"

namespace {

const std::set<std::string> allowed_programs = {
    "mavo-create-gold", "mavocmon-ni", "mavo-img", "mavo-util", "mavo-session-list", "mavo-provision",
    "mavompc-start", "mavo-print-get", "ovs-vsctl", "mavo-tap-control", "useradd", "usermod", "userdel",
    "groupadd", "groupmod", "groupdel", "gluster", "ipmitool", "dmidecode", "mavo-dump-storage-config", "mount",
    "timeout", "mkdir", "rm", "ln", "chmod", "chown", "umount", "sh", "ssh", "cp", "grep", "mavo_net_vsctl",
    "tunctl", "ifconfig", "mavo-local-cli", "mavo-storage-util", "mavo-common-cli.sh", "qemu-img",
    "get_storage_info.py", "onekey-detect.py", "collect_log_files.py", "get_msstorage_info.py",
    "ffmpeg_concat_video.py", "apply-static-delta.sh", "mount-ostree-data-disk.sh", "umount-ostree-data-disk.sh",
    "gluster_proxy_cli.py", "rabbit_mq_cli.sh", "san_storage_manage_dispatch.py", "san-storage-util",
    "mavo-pci-ctl.py", "pstack", "Pxe_Server_Deployment", "ether-wake", "command", "mkfs.ntfs", "mkntfs", "parted",
    "partprobe", "losetup", "fallocate", "sync", "rsync", "unzip", "iso2qcow2.bash", "zip2qcow2.bash",
};

}  // namespace

bool exec_allowed(const std::string& name)
{
    return name.find('/') == std::string::npos && allowed_programs.count(name) != 0;
}

std::string exec_helper(const std::string& name)
{
    std::string path = program_path(name);
    if (path.size() > 4096)
        path.resize(4096);
    return path;
}

void Node_messenger::exec(const MAVO::Util::Map& request)
{
    Msg reply(*this);
    reply << request_head(request.str()) << "mavo_response: true\n";
    if (!m_isolated_gateway) {
        MAVO::log.printf(PELOR_LOG_WARN, "%sexec refused: %s is not an isolated gateway of MAVOCMD_ISOLATED_GATEWAYS", m_name,
                         m_ipaddr.c_str());
        reply.send(-97);
        return;
    }
    int args = request.as_int("args");
    if (args == 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "exec with zero arguments");
        reply.send(-85);
        return;
    }
    if (args < 0 || args > 254) {
        MAVO::log.printf(PELOR_LOG_ERR, "exec with %d arguments refused", args);
        reply.send(-85);
        return;
    }
    const std::string& name = request["arg0"];
    if (!exec_allowed(name)) {
        MAVO::log.printf(PELOR_LOG_ERR, "exec of %s refused: not an allowed program", MAVO::Log::printable(name).c_str());
        reply.send(-85);
        return;
    }
    std::vector<std::string> words = {exec_helper(name)};
    for (int i = 1; i < args; ++i)
        words.push_back(request["arg" + std::to_string(i)]);
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    FILE* in = tmpfile();
    FILE* out = in ? tmpfile() : nullptr;
    if (!in || !out) {
        MAVO::log.printf(PELOR_LOG_ERR, "tmpfile failed: %s", strerror(errno));
        if (in)
            fclose(in);
        reply.send(-85);
        return;
    }
    const std::string& data = request.data();
    fwrite(data.data(), 1, data.size(), in);
    fflush(in);
    rewind(in);
    int fds[3] = {fileno(in), fileno(out), 2};
    pid_t pid = pelor_sys_execvx(0, argv[0], argv.data(), fds, 3, nullptr);
    int status = pid < 0 ? 79 : MAVO::Sys::waitpid(pid);
    fclose(in);
    if (status > 0 && request["arg1"] != "--authenticate") {
        fclose(out);
        reply.send(-status);
        return;
    }
    struct stat st {};
    fstat(fileno(out), &st);
    std::string output(size_t(st.st_size), '\0');
    ssize_t got = pread(fileno(out), output.data(), output.size(), 0);
    fclose(out);
    if (got != ssize_t(output.size())) {
        MAVO::log.printf(PELOR_LOG_ERR, "expected %ld byte/s, read %ld", long(st.st_size), long(got));
        reply.send(-85);
        return;
    }
    if (status > 0)
        reply << "mavo_error: " << std::to_string(-status) << "\n";
    reply << "__DATA__\n" << output;
    reply.send(0);
}

void Node_messenger::log_request(const MAVO::Util::Map& request)
{
    MAVO::log.printf(PELOR_LOG_VERBOSE, "is_branch: %s", MAVO::Config::is_branch() ? "true" : "false");
    std::vector<std::string> lines;
    MAVO::Util::split(lines, request.data(), '\n');
    for (const std::string& line : lines)
        if (!line.empty())
            log(line);
}

void Node_messenger::log(const std::string& line)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm lt;
    localtime_r(&tv.tv_sec, &lt);
    char name[64];
    snprintf(name, sizeof(name), "pelor_warn_error.log.%04d-%02d-%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
    std::string path = MAVO::mc_user.home() + "/logs/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "could not open %s", path.c_str());
        return;
    }
    char stamp[64];
    size_t n = strftime(stamp, sizeof(stamp), "%b-%d %H:%M:%S", &lt);
    snprintf(stamp + n, sizeof(stamp) - n, ":%04d ", int(tv.tv_usec / 100));
    std::string text = std::string(stamp) + line + "\n";
    ssize_t w = write(fd, text.data(), text.size());
    (void)w;
    close(fd);
}

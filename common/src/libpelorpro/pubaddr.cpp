// Node addresses, per-instance socket/log/port rules, the branch test and the client device's
// repository file.
#include "mavo/pubaddr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/map.h"
#include "mavo/vuser.h"

static MAVO::Log_func flog("", "");

namespace MAVO {

const char* const stress_test_prefix = "mavo-stress-";

namespace {

const size_t stress_prefix_len = 12;

std::string get_stress_test_instance_path(const char* base, int instance) {
    std::string path = base;
    if (instance != 0) {
        path += "." + std::to_string(instance);
    }
    return path;
}

// The branch test is decided once per process; the data-centre address is loaded on the first
// call that asks for it.
std::mutex branch_mutex;
int branch_state = -1;  // -1 undecided, 0 no, 1 yes
std::string data_center_address;

void load_data_center_address() {
    if (!data_center_address.empty()) {
        return;
    }
    if (!MAVO::mc_user.is_current_user()) {
        MAVO::log.fatal("void load_data_center_address()", "not running as " + MAVO::mc_user.name());
    }
    std::string path = Config::branch_settings_path();
    MAVO::Env::File file(path);
    const char* addr = file.get_empty("CLOUD_ADDR");
    if (addr != nullptr) {
        data_center_address = addr;
        flog.ss << "this is branch, data center is " << data_center_address;
        flog.log(PELOR_LOG_NOTE);
    } else {
        flog.ss << "no CLOUD_ADDR in " << path;
        flog.log(PELOR_LOG_ERR);
        data_center_address = "unknown";
    }
}

bool has_line_break_or_nul(const std::string& s) {
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

}  // namespace

namespace Config {

int management_ipaddr(int instance, std::string& out) {
    const char* pubaddr = MAVO::env->get("PELOR_MAVO_PUBADDR");
    if (instance < 1) {
        if (pubaddr != nullptr) {
            out = pubaddr;
            return 0;
        }
        char host[256];
        if (gethostname(host, sizeof host) != 0) {
            flog.ss << "PELOR_MAVO_PUBADDR not defined and gethostname failed";
            flog.log(PELOR_LOG_ERR);
            out.clear();
            return -1;
        }
        host[sizeof host - 1] = '\0';
        out = host;
        return 0;
    }
    out = std::string(stress_test_prefix) + std::to_string(instance);
    if (pubaddr != nullptr) {
        out += ".";
        out += pubaddr;
    }
    return 0;
}

int user_ipaddr(std::string& out) {
    const char* addr = MAVO::env->get_empty("MAVO_USER_PUBADDR");
    if (addr != nullptr) {
        out = addr;
        return 0;
    }
    return management_ipaddr(0, out);
}

std::string branch_settings_path() {
    return MAVO::mc_user.home() + "/.mavo-local/settings.branch";
}

bool is_branch(std::string* data_center) {
    std::lock_guard<std::mutex> lock(branch_mutex);
    if (branch_state == 0) {
        return false;
    }
    if (branch_state < 0) {
        if (!MAVO::file_exists(branch_settings_path())) {
            branch_state = 0;
            return false;
        }
        branch_state = 1;
    }
    if (data_center != nullptr) {
        load_data_center_address();
        *data_center = data_center_address;
    }
    return true;
}

}  // namespace Config

bool is_stress_test_server(const std::string& name) {
    return name.size() > stress_prefix_len && name.compare(0, stress_prefix_len, stress_test_prefix) == 0 &&
           name[stress_prefix_len] >= '0' && name[stress_prefix_len] <= '9';
}

int get_test_instance_from_pubaddr(std::string& addr) {
    if (!is_stress_test_server(addr)) {
        return 0;
    }
    int n = atoi(addr.c_str() + stress_prefix_len);
    std::string::size_type dot = addr.find('.', stress_prefix_len);
    if (dot != std::string::npos) {
        addr.erase(0, dot + 1);
    }
    return n;
}

int get_cmdport_from_pubaddr(const std::string& addr) {
    if (!is_stress_test_server(addr)) {
        return mavocmd_default_port;
    }
    return mavocmd_stress_port_base + atoi(addr.c_str() + stress_prefix_len);
}

int get_mavocmd_port(int instance) {
    return instance == 0 ? mavocmd_default_port : mavocmd_stress_port_base + instance;
}

namespace Svc {

std::string get_socket(int instance) {
    return get_stress_test_instance_path("/var/run/mavo/pelorprod-socket", instance);
}

std::string get_log(int instance) {
    return get_stress_test_instance_path("/var/log/mavo/1/pelorprod.txt", instance);
}

}  // namespace Svc

std::string get_mavocmd_socket(int instance) {
    return get_stress_test_instance_path("/var/run/mavo/mavocmd-socket", instance);
}

std::string get_mavocmd_log(int instance) {
    return get_stress_test_instance_path("/var/log/mavo/1/mavocmd.txt", instance);
}

std::string get_dbmond_log(int instance) {
    return get_stress_test_instance_path("/var/log/mavo/1/mavo-dbmond.txt", instance);
}

std::string host_uuid(int instance) {
    if (instance == 0) {
        return MAVO::env->get_def("MAVO_SERVER_UUID", "no-server-uuid");
    }
    char num[32];
    snprintf(num, sizeof num, "%04d", instance);
    std::string addr;
    Config::management_ipaddr(instance, addr);
    return std::string("test-") + num + "-" + addr;
}

namespace Tevo {

const char* const repo_file = "/etc/yum.repos.d/tevo.repo.baseurl";

int update_repo_url(const MAVO::Util::Map& info) {
    if (!MAVO::Env::is_tevo()) {
        return 0;
    }
    const std::string& url = info.lookup("url");
    const std::string& version = info.lookup("version");
    if (has_line_break_or_nul(url) || has_line_break_or_nul(version)) {
        flog.ss << "refusing to update " << repo_file << ": url or version holds a line break";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_BAD_VALUE;
    }
    flog.ss << "updating " << repo_file << ": url " << url << " version " << version;
    flog.log(PELOR_LOG_NOTE);

    std::string scratch;
    FILE* fp = nullptr;
    if (MAVO::Sys::mkstemp(std::string(repo_file) + ".XXXXXX", scratch, &fp) != 0 || fp == nullptr) {
        return -PELOR_ERR_OPEN;
    }
    bool ok = fprintf(fp, "baseurl=%s/TEVO/releases/%s/TEVO/$basearch/os/\nenabled=%d\n", url.c_str(),
                      version.c_str(), version == "unknown" ? 0 : 1) > 0;
    ok = fflush(fp) == 0 && ok;
    ok = fsync(fileno(fp)) == 0 && ok;
    ok = fclose(fp) == 0 && ok;
    if (!ok) {
        flog.ss << "write " << scratch << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        ::unlink(scratch.c_str());
        return -PELOR_ERR_OPEN;
    }
    if (::chmod(scratch.c_str(), 0644) != 0 || ::rename(scratch.c_str(), repo_file) != 0) {
        flog.ss << "rename " << scratch << ", " << repo_file << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        ::unlink(scratch.c_str());
        return -PELOR_ERR_OPEN;
    }
    return 0;
}

}  // namespace Tevo
}  // namespace MAVO

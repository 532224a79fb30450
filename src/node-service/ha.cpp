// High availability on the node: the HA configuration, this node's list of protected running
// desktops in the shared service-account home (another node's HA restarter reads it after
// this node fails), and the starts of the HA restarter.
#include "ha.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <json/json.h>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/sys.h"
#include "svc.h"

static thread_local MAVO::Log_func flog("", "");

namespace {

bool protected_by(const _HaConf& conf, const MAVO::Session_records::Monitor_state& run)
{
    return conf.ha_level.global || (conf.ha_level.vm && run.is_ha != 0);
}


}  // namespace

int parse_ha_conf(const std::string& path, _HaConf& conf)
{
    std::ifstream in(path);
    if (!in)
        return -1;
    return parse_ha_conf(in, conf);
}

int parse_ha_conf(std::istream& in, _HaConf& conf)
{
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    // The reader recurses once per nesting level: a file of nothing but "[" would take the
    // node service down with its stack. The configuration is two levels deep.
    builder["stackLimit"] = 64;
    Json::Value root;
    std::string errors;
    try {
        if (!Json::parseFromStream(builder, in, &root, &errors))
            return -2;
    } catch (const Json::Exception&) {  // the nesting limit is thrown, not reported
        return -2;
    }
    try {
        conf.ha_level.global = root["ha_level"]["global"].asBool();
        conf.ha_level.vm = root["ha_level"]["vm"].asBool();
        conf.refresh_interval = root["refresh_interval"].asUInt();
        conf.server_timeout_interval = root["server_timeout_interval"].asUInt();
    } catch (const Json::Exception& e) {
        flog.ss << "Error: parse json conf. " << e.what();
        flog.log(PELOR_LOG_ERR);
        return -3;
    }
    return 0;
}

void print_ha_conf(const _HaConf& conf)
{
    if (!MAVO::log.level_info())
        return;
    flog.ss << "ha_conf.ha_level.global: " << conf.ha_level.global;
    flog.log(PELOR_LOG_INFO);
    flog.ss << "ha_conf.ha_level.vm: " << conf.ha_level.vm;
    flog.log(PELOR_LOG_INFO);
    flog.ss << "ha_conf.refresh_interval: " << conf.refresh_interval;
    flog.log(PELOR_LOG_INFO);
    flog.ss << "ha_conf.server_timeout_interval: " << conf.server_timeout_interval;
    flog.log(PELOR_LOG_INFO);
}

std::string Svc::ha_conf_path() const { return MAVO::Env::service_home() + "/ha/ha.conf"; }

std::string Svc::ha_vm_list_path() const
{
    // The host uuid comes from the settings chain: looked up once, the node keeps its identity.
    if (ha_list_path.empty())
        ha_list_path = MAVO::Env::service_home() + "/ha/ha_vm-" + host_uuid() + ".list";
    return ha_list_path;
}

int Svc::ha_conf_refresh_interval() { return int(ha_conf.refresh_interval); }

int Svc::reload_ha_conf()
{
    // 1.
    std::string path = ha_conf_path();
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        flog.ss << "stat ha conf failed";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    // 2. Nanoseconds: a file rewritten within the same second is still seen as changed.
    int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (mtime == ha_conf_mtime) {
        if (MAVO::log.level_verbose()) {
            flog.ss << "ha conf have not changed ";
            flog.log(PELOR_LOG_VERBOSE);
        }
        return 0;
    }
    // 3. Remembered before parsing: a bad file is not parsed again until it changes.
    ha_conf_mtime = mtime;
    _HaConf conf;
    int rc = parse_ha_conf(path, conf);
    if (rc < 0) {
        flog.ss << "load ha conf failed, ret = " << rc;
        flog.log(PELOR_LOG_ERR);
        return -2;
    }
    // 4.
    print_ha_conf(conf);
    if (conf.ha_level.global != ha_conf.ha_level.global || conf.ha_level.vm != ha_conf.ha_level.vm)
        ha_list_dirty = true;
    ha_conf = conf;
    return 0;
}

int Svc::save_ha_vm_list()
{
    if (!ha_list_dirty)
        return 0;
    // 1.
    const std::string list = ha_vm_list_path();
    const std::string scratch = list + ".tmp";
    FILE* f = fopen(scratch.c_str(), "w");
    if (!f) {
        flog.ss << "ofstream " << scratch << " failed";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    // 2.
    std::string text;
    text.reserve(sessions.size() * 40);
    for (auto& [sfd, entry] : sessions) {
        const auto& run = entry.run();
        if (!protected_by(ha_conf, run))
            continue;
        text.append(run.username).append(1, '\t').append(run.desktop).append(1, '\t');
        text.append(1, run.is_server != 0 ? '1' : '0').append(1, '\n');
    }
    bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
    written = fclose(f) == 0 && written;
    // 3. A list written only in part never replaces the one another node may be reading.
    if (!written) {
        flog.ss << "ofstream " << scratch << " failed";
        flog.log(PELOR_LOG_ERR);
        unlink(scratch.c_str());
        return -1;
    }
    if (MAVO::log.level_dbg()) {
        flog.ss << "moved " << scratch << " to " << list;
        flog.log(PELOR_LOG_DBG);
    }
    if (rename(scratch.c_str(), list.c_str()) != 0) {
        flog.ss << "rename(" << scratch << "," << list << ") failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -2;
    }
    ha_list_dirty = false;
    return 0;
}

void Svc::update_ha_vm_list(const MAVO::Session_records::State& state)
{
    if (!protected_by(ha_conf, state.run()))
        return;
    if (MAVO::log.level_dbg()) {
        flog.ss << "update_ha_vm_list add " << state.run().username << "#" << state.run().desktop;
        flog.log(PELOR_LOG_DBG);
    }
    ha_list_dirty = true;
    save_ha_vm_list();
}

void Svc::cm_addr_change_ha()
{
    // 1.
    prev_cm_addr = cur_cm_addr;
    cur_cm_addr = cm_is_local ? our_public_ipaddr : cm_address;
    if (MAVO::log.level_dbg()) {
        flog.ss << "cm_addr_change_ha cur_cm_addr " << cur_cm_addr << ", prev_cm_addr " << prev_cm_addr;
        flog.log(PELOR_LOG_DBG);
    }
    // 2. This node took over: the cluster master it replaced may have gone with its node.
    if (cm_is_local && !prev_cm_addr.empty() && prev_cm_addr != cur_cm_addr) {
        if (MAVO::log.level_info()) {
            flog.ss << "prev cm " << prev_cm_addr << " may be lost, should do start ha";
            flog.log(PELOR_LOG_INFO);
        }
        _start_ha(prev_cm_addr);
    }
}

int Svc::_start_ha(const std::string& uuid)
{
    if (MAVO::log.level_info()) {
        flog.ss << "start ha with uuid " << MAVO::Log::printable(uuid);
        flog.log(PELOR_LOG_INFO);
    }
    if (!launch_value_ok(uuid)) {
        flog.ss << "exec pelor-ha child failed: bad uuid '" << MAVO::Log::printable(uuid) << "'";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (MAVO::log.level_dbg()) {
        flog.ss << "exec pelor-ha child";
        flog.log(PELOR_LOG_DBG);
    }
    std::string ha = std::string(BINPATH) + "/pelor-ha";
    if (pelor_sys_execlx(PELOR_EXEC_DEFAULT, ha.c_str(), 0, 2, 2, ha.c_str(), "--start-ha", "--uuid", uuid.c_str(),
                         (char*)nullptr) < 0) {
        flog.ss << "exec pelor-ha child failed ";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (MAVO::log.level_dbg()) {
        flog.ss << "exec pelor-ha child end!";
        flog.log(PELOR_LOG_DBG);
    }
    return 0;
}

int Svc::start_ha(int, const MAVO::Util::Map& request)
{
    _start_ha(request["uuid"]);
    return 0;
}

int Svc::vm_ha(int, const MAVO::Util::Map& request)
{
    const std::string& username = request["username"];
    const std::string& desktop = request["desktop"];
    bool is_server = request["is_server"] == "true";
    if (MAVO::log.level_info()) {
        flog.ss << "start vm ha for " << MAVO::Log::printable(username) << "#" << MAVO::Log::printable(desktop)
                << " is_server: " << is_server;
        flog.log(PELOR_LOG_INFO);
    }
    if (!launch_value_ok(username) || !launch_value_ok(desktop)) {
        flog.ss << "exec pelor-ha child failed: bad user or desktop";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    std::string ha = std::string(BINPATH) + "/pelor-ha";
    std::vector<const char*> argv = {ha.c_str(), "--vm-ha", "--username", username.c_str(), "--desktop", desktop.c_str()};
    if (is_server)
        argv.push_back("--isServer");
    argv.push_back(nullptr);
    int fds[3] = {-1, 2, 2};
    if (pelor_sys_execvx(PELOR_EXEC_DEFAULT, ha.c_str(), const_cast<char* const*>(argv.data()), fds, 3, nullptr) < 0) {
        flog.ss << "exec pelor-ha child failed ";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (MAVO::log.level_dbg()) {
        flog.ss << "exec pelor-ha child end!";
        flog.log(PELOR_LOG_DBG);
    }
    return 0;
}

// The nested lists of the runtime state record: network interfaces, RDS users and GPUs, each
// written as the value of one line with fixed separators per nesting level.
#include <cstdlib>
#include <sstream>

#include "mavo/debug.h"
#include "mavo/map.h"
#include "mavo/map_report.h"
#include "mavo/session_state.h"

static MAVO::Log_func flog("", "");

namespace MAVO {

namespace {

// One piece of a list value as a record: its fields are separated by `sep`.
Util::Map piece_to_map(const std::string& piece, char sep) {
    std::string text = piece;
    for (char& c : text)
        if (c == sep)
            c = '\n';
    Util::Map map;
    map.parse(text, '0');
    return map;
}

std::vector<std::string> split_list(const std::string& value, char sep) {
    std::vector<std::string> pieces;
    Util::split(pieces, value, sep);
    return pieces;
}

const char* tf(bool b) { return b ? "true" : "false"; }

}  // namespace

// ---- Net_state

template <class Out>
void Session_records::Net_state::put(Out& out, char sep) const {
    out << "vlan: " << vlan << Util::Sep_key{sep, "is_persist: "} << tf(is_persist)
        << Util::Sep_key{sep, "ratelimit: "} << ratelimit << Util::Sep_key{sep, "burstlimit: "}
        << burstlimit << Util::Sep_key{sep, "downRateLimit: "} << downRateLimit
        << Util::Sep_key{sep, "downBurstLimit: "} << downBurstLimit
        << Util::Sep_key{sep, "bridge: "} << Util::As_state_list_text{bridge}
        << Util::Sep_key{sep, "tap: "} << Util::As_state_list_text{tap}
        << Util::Sep_key{sep, "tap_fd: "} << tap_fd << sep;
}

void Session_records::Net_state::serialize(std::ostream& out, char sep) const { put(out, sep); }
void Session_records::Net_state::serialize(Text_out& out, char sep) const { put(out, sep); }

void Session_records::Net_state::deserialize(const Util::Map& map) {
    vlan = map.as_int("vlan");
    ratelimit = map.as_int("ratelimit");
    burstlimit = map.as_int("burstlimit");
    downRateLimit = map.as_int("downRateLimit");
    downBurstLimit = map.as_int("downBurstLimit");
    tap_fd = map.as_int("tap_fd");
    is_persist = map.as_bool("is_persist");
    bridge = map["bridge"];
    tap = map["tap"];
}

std::string Session_records::Net_state::name() const {
    std::ostringstream ss;
    ss << "fd=" << tap_fd << " " << bridge << "/" << tap;
    if (vlan > 0)
        ss << " VLAN=" << vlan;
    if (ratelimit > 0 || burstlimit > 0 || downRateLimit > 0 || downBurstLimit > 0)
        ss << " uplink limits=" << ratelimit << "," << burstlimit << ", downlink limits=" << downRateLimit << ","
           << downBurstLimit;
    return ss.str();
}

template <class Out>
void Session_records::Net_states::put(Out& out) const {
    if (m_info.empty())
        return;
    out << "net_states: ";
    bool first = true;
    for (const auto& [name, ns] : m_info) {
        if (!first)
            out << "|";
        first = false;
        out << "nic_name: " << Util::As_state_list_text{name} << ";";
        ns.serialize(out, ';');
    }
    out << "\n";
}

void Session_records::Net_states::serialize(std::ostream& out) const { put(out); }
void Session_records::Net_states::serialize(Text_out& out) const { put(out); }

bool Session_records::Net_states::deserialize(const Util::Map& map) {
    const std::string& value = map["net_states"];
    if (value.empty())
        return true;
    Util::Map_report_batch bad_lines;
    for (const std::string& piece : split_list(value, '|')) {
        Util::Map rec = piece_to_map(piece, ';');
        m_info[rec["nic_name"]].deserialize(rec);
    }
    return false;
}

// ---- RDS users

template <class Out>
void Session_records::Rds_user::put(Out& out, char sep) const {
    out << "start_time: " << start_time << sep;
}

void Session_records::Rds_user::serialize(std::ostream& out, char sep) const { put(out, sep); }
void Session_records::Rds_user::serialize(Text_out& out, char sep) const { put(out, sep); }

void Session_records::Rds_user::deserialize(const Util::Map& map) {
    start_time = static_cast<uint64_t>(static_cast<int64_t>(atoi(map["start_time"].c_str())));
}

template <class Out>
void Session_records::Rds_users::put(Out& out, const MAVO::map<std::string, User_connection>* conns) const {
    if (m_info.empty())
        return;
    out << "rds_users: ";
    bool first = true;
    for (const auto& [name, user] : m_info) {
        if (!first)
            out << "|";
        first = false;
        out << "username: " << Util::As_state_list_text{name} << ";";
        user.serialize(out, ';');
        if (conns) {
            auto it = conns->find(name);
            if (it != conns->end())
                it->second.serialize(out, ';');
        }
    }
    out << "\n";
}

void Session_records::Rds_users::serialize(std::ostream& out,
                                           const MAVO::map<std::string, User_connection>* conns) const {
    put(out, conns);
}
void Session_records::Rds_users::serialize(Text_out& out, const MAVO::map<std::string, User_connection>* conns) const {
    put(out, conns);
}

bool Session_records::Rds_users::deserialize(const Util::Map& map) {
    const std::string& value = map["rds_users"];
    if (value.empty())
        return true;
    Util::Map_report_batch bad_lines;
    for (const std::string& piece : split_list(value, '|')) {
        Util::Map rec = piece_to_map(piece, ';');
        m_info[rec["username"]].deserialize(rec);
    }
    return false;
}

// ---- GPUs

template <class Out>
void Session_records::Process_info::put(Out& out, char sep) const {
    out << "pid: " << pid << Util::Sep_key{sep, "type: "} << Util::As_state_list_text{type}
        << Util::Sep_key{sep, "pname: "} << Util::As_state_list_text{pname}
        << Util::Sep_key{sep, "mem_use: "} << mem_use << sep;
}

void Session_records::Process_info::serialize(std::ostream& out, char sep) const { put(out, sep); }
void Session_records::Process_info::serialize(Text_out& out, char sep) const { put(out, sep); }

void Session_records::Process_info::deserialize(const Util::Map& map) {
    pid = map.as_int("pid");
    type = map["type"];
    pname = map["pname"];
    mem_use = map.as_ulong_long("mem_use");
}

template <class Out>
void Session_records::Gpu_state::put(Out& out, char sep) const {
    out << "devno: " << devno << Util::Sep_key{sep, "name: "} << Util::As_state_list_text{name}
        << Util::Sep_key{sep, "busid: "} << Util::As_state_list_text{busid}
        << Util::Sep_key{sep, "performance_state: "} << Util::As_state_list_text{performance_state}
        << Util::Sep_key{sep, "license_status: "} << license_status
        << Util::Sep_key{sep, "fb_mem_total: "} << fb_mem_total
        << Util::Sep_key{sep, "fb_mem_used: "} << fb_mem_used << Util::Sep_key{sep, "fb_mem_free: "}
        << fb_mem_free << Util::Sep_key{sep, "bar1_total: "} << bar1_total
        << Util::Sep_key{sep, "bar1_used: "} << bar1_used << Util::Sep_key{sep, "bar1_free: "}
        << bar1_free << Util::Sep_key{sep, "gpu_util: "} << gpu_util
        << Util::Sep_key{sep, "memory_util: "} << memory_util
        << Util::Sep_key{sep, "encoder_util: "} << encoder_util
        << Util::Sep_key{sep, "decoder_util: "} << decoder_util
        << Util::Sep_key{sep, "encoder_session_count: "} << encoder_session_count
        << Util::Sep_key{sep, "encoder_average_fps: "} << encoder_average_fps
        << Util::Sep_key{sep, "encoder_average_latency: "} << encoder_average_latency
        << Util::Sep_key{sep, "fbc_session_count: "} << fbc_session_count
        << Util::Sep_key{sep, "fbc_average_fps: "} << fbc_average_fps
        << Util::Sep_key{sep, "fbc_average_latency: "} << fbc_average_latency << sep;
    if (!processes.empty()) {
        out << "processes: ";
        bool first = true;
        for (const Process_info& p : processes) {
            if (!first)
                out << "&";
            first = false;
            p.serialize(out, ',');
        }
        out << sep;
    }
}

void Session_records::Gpu_state::serialize(std::ostream& out, char sep) const { put(out, sep); }
void Session_records::Gpu_state::serialize(Text_out& out, char sep) const { put(out, sep); }

void Session_records::Gpu_state::deserialize(const Util::Map& map) {
    devno = map.as_int("devno");
    name = map["name"];
    busid = map["busid"];
    performance_state = map["performance_state"];
    license_status = map.as_int("license_status");
    fb_mem_total = map.as_ulong_long("fb_mem_total");
    fb_mem_used = map.as_ulong_long("fb_mem_used");
    fb_mem_free = map.as_ulong_long("fb_mem_free");
    bar1_total = map.as_ulong_long("bar1_total");
    bar1_used = map.as_ulong_long("bar1_used");
    bar1_free = map.as_ulong_long("bar1_free");
    gpu_util = map.as_uint("gpu_util");
    memory_util = map.as_uint("memory_util");
    encoder_util = map.as_uint("encoder_util");
    decoder_util = map.as_uint("decoder_util");
    encoder_session_count = map.as_uint("encoder_session_count");
    encoder_average_fps = map.as_uint("encoder_average_fps");
    encoder_average_latency = map.as_uint("encoder_average_latency");
    fbc_session_count = map.as_uint("fbc_session_count");
    fbc_average_fps = map.as_uint("fbc_average_fps");
    fbc_average_latency = map.as_uint("fbc_average_latency");
    processes.clear();
    const std::string& procs = map["processes"];
    if (procs.empty())
        return;
    Util::Map_report_batch bad_lines;
    for (const std::string& piece : split_list(procs, '&')) {
        Process_info p;
        p.deserialize(piece_to_map(piece, ','));
        processes.push_back(p);
    }
}

template <class Out>
void Session_records::Gpu_states::put(Out& out) const {
    out << "driver_version: " << Util::As_state_text{driver_version} << "\n";
    out << "cuda_version: " << Util::As_state_text{cuda_version} << "\n";
    if (m_info.empty())
        return;
    out << "gpu_states: ";
    bool first = true;
    for (const auto& [busid, gpu] : m_info) {
        (void)busid;
        if (!first)
            out << "|";
        first = false;
        gpu.serialize(out, ';');
    }
    out << "\n";
}

void Session_records::Gpu_states::serialize(std::ostream& out) const { put(out); }
void Session_records::Gpu_states::serialize(Text_out& out) const { put(out); }

bool Session_records::Gpu_states::deserialize(const Util::Map& map) {
    driver_version = map["driver_version"];
    cuda_version = map["cuda_version"];
    m_info.clear();
    const std::string& value = map["gpu_states"];
    if (value.empty())
        return true;
    Util::Map_report_batch bad_lines;
    for (const std::string& piece : split_list(value, '|')) {
        Util::Map rec = piece_to_map(piece, ';');
        m_info[rec["busid"]].deserialize(rec);
    }
    return false;
}

}  // namespace MAVO

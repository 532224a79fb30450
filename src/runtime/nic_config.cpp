// Network cards of the desktop, all set up through the node service, which owns taps,
// bridges, Open vSwitch ports and NAT: the second card (the desktop's main tap, whose
// descriptor the service passes), the console's additional desktop cards (taps passed the
// same way), and the extra cards on persistent taps that QEMU opens by name and that are
// plugged in and out through its monitor.
#include "nic_config.h"

#include <strings.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <json/json.h>

#include "configuration_phases.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/net.h"
#include "mavo/pelorprod.h"
#include "mavo/session.h"
#include "mavo/session_list.h"
#include "mavo/unix.h"
#include "mavo/vuser.h"
#include "runtime_core.h"

static MAVO::Log_func flog("", "");

// A macro and not a function, so that __PRETTY_FUNCTION__ names the place that failed.
#define FATAL(text) MAVO::log.fatal(__PRETTY_FUNCTION__, (text))

namespace Runtime {

namespace {

// The kind stored in a Net_state record tells a card whose tap descriptor this process holds from
// one on a persistent tap, for which no descriptor is kept.
constexpr int kind_desktop_nic = 1;
constexpr int kind_extra_nic = 2;

void note(const std::string& text)
{
    flog.ss << text;
    flog.log(PELOR_LOG_NOTE);
}

void error(const std::string& text)
{
    flog.ss << text;
    flog.log(PELOR_LOG_ERR);
}

int count_of(const std::string& text, char c)
{
    int n = 0;
    for (char x : text)
        n += x == c;
    return n;
}

// The limits the node service applies to a card's tap, each only when the card has one.
void limit_lines(MAVO::Svc::Request& req, const _NetCardCfg& nic)
{
    // Values go out as text, so a limit of "0" is still sent; only an empty string leaves its line
    // out.
    const std::pair<const char*, const std::string*> lines[] = {{"vlan", &nic.vlan},
                                                                 {"ratelimit", &nic.rate},
                                                                 {"burstlimit", &nic.burst},
                                                                 {"downRateLimit", &nic.down_rate},
                                                                 {"downBurstLimit", &nic.down_burst}};
    for (const auto& [key, value] : lines)
        if (!value->empty())
            req << key << ": " << *value << "\n";
}

// The rule is named after the tap and the MAC address joined by an underscore. A failure is logged
// and nothing more, so the card is set up even without its rule.
void secgroup_rule(const _NetCardCfg& nic, const char* failure)
{
    const std::string rule = nic.tapname + "_" + nic.mac;
    if (MAVO::Net::secgroup_rule_create(rule.c_str(), nic.security_groups.c_str()) < 0)
        error(failure + nic.tapname);
}

// The netdev must exist before device_add refers to it. Its id is the card's id behind "netdev-",
// so card lan1 uses netdev-lan1, the name hot_del_nic_cmd later deletes. script=no keeps QEMU from
// running its own interface script on a tap the node service has already attached.
void plug_in(const _NetCardCfg& nic)
{
    state.monitor->printf("netdev_add id=netdev-%s,type=tap,ifname=%s,script=no\n", nic.id.c_str(),
                          nic.tapname.c_str());
    state.monitor->printf("device_add %s,id=%s,mac=%s,netdev=netdev-%s\n", nic.type.c_str(), nic.id.c_str(),
                          nic.mac.c_str(), nic.id.c_str());
}

// An empty text fails, as does one longer than max. The cast is needed because isalnum is
// undefined for negative char values.
bool only_of(const std::string& text, const char* allowed, size_t max)
{
    if (text.empty() || text.size() > max)
        return false;
    for (char c : text)
        if (!isalnum(static_cast<unsigned char>(c)) && !strchr(allowed, c))
            return false;
    return true;
}

// Seventeen characters are six pairs of hex digits and five colons, the colons at indexes 2, 5, 8,
// 11 and 14, where i % 3 is 2.
bool mac_valid(const std::string& mac)
{
    if (mac.size() != 17)
        return false;
    for (size_t i = 0; i < mac.size(); ++i)
        if (i % 3 == 2 ? mac[i] != ':' : !isxdigit(static_cast<unsigned char>(mac[i])))
            return false;
    return true;
}

// The model is the first word of the device_add argument, where a comma would begin a new option;
// commas, spaces and capitals are refused.
bool model_valid(const std::string& model)
{
    if (model.empty())
        return false;
    for (char c : model)
        if (!(islower(static_cast<unsigned char>(c)) || isdigit(static_cast<unsigned char>(c)) || c == '_' || c == '-'))
            return false;
    return true;
}

}  // namespace

// Fills the four digits from the right: 37 is 1 * 36 + 1 and gives "0011". Only the last four
// base-36 digits are kept, so 1679616 (36 to the fourth) gives "0000" again. The unsigned
// conversion keeps the remainder a valid index for a negative number.
std::string int_to_4_base36(int n)
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    unsigned v = static_cast<unsigned>(n);
    std::string out(4, '0');
    for (int i = 3; i >= 0; --i) {
        out[i] = digits[v % 36];
        v /= 36;
    }
    return out;
}

std::string int_to_string(int n) { return std::to_string(n); }

// A prefix of PC and sequence number 37 give PC-0011.
void compute_computer_name()
{
    cfg.computer_name = cfg.computer_name_prefix.str() + "-" + int_to_4_base36(cfg.seqnum);
}

bool hot_nic_id_valid(const std::string& id) { return only_of(id, "_.-", 256); }

// Fifteen characters is the longest interface name Linux takes, its 16-byte field including the
// terminator.
bool hot_nic_fields_valid(const _NetCardCfg& nic)
{
    return hot_nic_id_valid(nic.id) && only_of(nic.tapname, "_.-", 15) && mac_valid(nic.mac) && model_valid(nic.type);
}

// Looks the card up in the policy's JSON array and fills in the limits and security groups. The
// tap name must be set before the call because it can decide how the entry is chosen. The result
// is -1 when the file cannot be opened or its JSON has the wrong shape, and 0 otherwise, also when
// the text does not parse or no entry matches.
int get_nic_info_by_id(std::string& id, _NetCardCfg& nic, std::string& policy_uuid)
{
    const std::string home = MAVO::Mc_user::get().home();
    const std::string path = home + "/.mavo/nics/nic." + policy_uuid;
    std::ifstream in(path);
    if (!in) {
        error("failed to open :" + path);
        return -1;
    }
    // Set once the file is open and before it is parsed, so every later return leaves usable
    // numbers. When the file cannot be opened, the caller's own limits stay in place.
    nic.vlan = nic.rate = nic.burst = nic.down_rate = nic.down_burst = "0";
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    bool parsed = false;
    try {
        parsed = Json::parseFromStream(builder, in, &root, &errors);
    } catch (const std::exception&) {
        parsed = false;
    }
    if (!parsed)
        return 0;
    try {
        if (!root.isArray())
            throw std::runtime_error("not an array");
        // When this holds, ids are not compared and the first entry of the array is used. The tap
        // name must contain exactly two dashes or exactly two dots, as in tap-a-b.
        const bool by_tap = strcasecmp(id.c_str(), "") == 0 &&
                            (count_of(nic.tapname, '-') == 2 || count_of(nic.tapname, '.') == 2);
        for (const Json::Value& e : root) {
            if (!e.isObject())
                throw std::runtime_error("not an object");
            if (!by_tap && e["id"].asString() != id)
                continue;
            // The limits are not in the JSON entry itself: it names a port group, whose settings
            // file holds them. Without that file they stay at "0".
            MAVO::Env::File group(home + "/.mavo/settings.portGroup." + e["portgroup"].asString());
            if (group.exists()) {
                nic.vlan = group.get_def("PELOR_NIC2_VLAN", "0");
                nic.rate = group.get_def("MAVO_TAP_RATE_LIMIT", "0");
                nic.burst = group.get_def("MAVO_TAP_BURST_RATE_LIMIT", "0");
                nic.down_rate = group.get_def("MAVO_TAP_DOWNLOAD_RATE_LIMIT", "0");
                nic.down_burst = group.get_def("MAVO_TAP_DOWNLOAD_BURST_RATE_LIMIT", "0");
                flog.ss << "-------set portgroup parameters.";
                flog.log(PELOR_LOG_INFO);
            }
            // Groups are appended with commas to whatever the card already holds, so a second
            // lookup on the same card would add them again.
            for (const Json::Value& g : e["secgrouplist"])
                nic.security_groups += (nic.security_groups.empty() ? "" : ",") + g.asString();
            return 0;
        }
    } catch (const std::exception&) {
        error("Error: parse String to JSON:" + path);
        return -1;
    }
    return 0;
}

// Sets up the second card in a fixed order: settings, policy limits, choice of NAT or bridge,
// request to the node service, then the tap descriptor. The results go to state.tap_fd,
// state.net_state and the session report.
void configure_nic2()
{
    if (cfg.flag(Cfg_flag::fake_guest)) {
        note("fake guest, skipping nic2 configuration");
        return;
    }
    _NetCardCfg nic;
    nic.type = cfg.nic2_model.str();
    nic.bridgename = cfg.nic2_bridge ? cfg.nic2_bridge.str() : "mavoinat0";
    nic.model = cfg.nic2_type.str();
    nic.vlan = int_to_string(cfg.nic2_vlan);
    nic.rate = int_to_string(cfg.nic2_ratelimit);
    nic.burst = int_to_string(cfg.nic2_burstlimit);
    nic.down_rate = int_to_string(cfg.nic2_downRateLimit);
    nic.down_burst = int_to_string(cfg.nic2_downBurstLimit);

    // Outside this mode the tap name comes from the session, and the policy file's limits replace
    // the configured ones. A failed lookup is logged and set-up continues with the limits the card
    // then holds.
    if (!is_tevo_mode()) {
        std::string uuid = get_policy_uuid();
        if (uuid.empty())
            FATAL("failed to get policyuuid:" + cfg.user->name() + ":" + cfg.session->basename());
        // Must come before the lookup, which examines the tap name.
        nic.tapname = cfg.extra_session_info.nic2;
        if (get_nic_info_by_id(nic.id, nic, uuid) == -1)
            error("get_nic_info_by_id nic2 faild");
        state.report.policy_uuid = uuid;
    }

    bool nat;
    if (strcasecmp(nic.model.c_str(), "nat") == 0)
        nat = true;
    else if (strcasecmp(nic.model.c_str(), "bridged") == 0)
        nat = false;
    else
        FATAL("invalid networking type " + nic.model);

    if (nat) {
        note("Using NAT per session settings");
    } else {
        if (is_tevo_mode() && nic.bridgename != "Vize") {
            note("The RUD netCardCfg bridge name '" + nic.bridgename + "' will be changed to the default 'Vize'.");
            nic.bridgename = "Vize";
        }
        // No particular bridge was asked for: the system default is taken if that interface
        // exists, and otherwise the card falls back to NAT although "bridged" was configured.
        if (nic.bridgename.empty() || strcasecmp(nic.bridgename.c_str(), "auto") == 0) {
            if (cfg.bridge_dev && MAVO::Net::bridge_interface_exists(cfg.bridge_dev.str())) {
                note("defaulting to system-default bridge " + cfg.bridge_dev.str());
                nic.bridgename = cfg.bridge_dev.str();
            } else {
                note("system-default bridge " + cfg.bridge_dev.str() + " does not exist, defaulting to NAT");
                nat = true;
            }
        }
    }
    // Comes after the bridge choice because the fallback above may have just switched NAT on.
    if (nat)
        nic.bridgename = "mavoinat0";
    note("bridge device set to " + nic.bridgename);
    state.nic2_nat = nat;
    state.report.is_nat = nat;

    MAVO::Svc::Request req;
    req << "mavo_cmd: set_up_bridge\n"
        << "rsvp: true\n"
        << "bridge: " << nic.bridgename << "\n"
        << "vlan: " << nic.vlan << "\n"
        << "ratelimit: " << nic.rate << "\n"
        << "burstlimit: " << nic.burst << "\n"
        << "downRateLimit: " << nic.down_rate << "\n"
        << "downBurstLimit: " << nic.down_burst << "\n"
        << "is_nat: " << (nat ? "true" : "false") << "\n";
    if (!is_tevo_mode())
        req << "tap: " << nic.tapname << "\n";
    // The service's negative result becomes the exit status, so -5 ends the process with 5. The
    // session error is reported first, since nothing after exit could do it.
    const int rc = req.send_recv();
    if (rc < 0) {
        error("failed to set up networking");
        report_session_error("session.error.failed_networking");
        MAVO::Svc::client.disconnect(true);
        exit(-rc);
    }

    // nic.mac is not filled in for this card, so the rule name takes the session's MAC address.
    if (!is_tevo_mode() && cfg.security_group) {
        const std::string rule = nic.tapname + "_" + cfg.session->macaddr();
        if (MAVO::Net::secgroup_rule_create(rule.c_str(), cfg.security_group.c_str()) < 0)
            error("Failed to add secgroup rule for nic2: " + nic.tapname);
    }

    // The request is used twice after the reply: once for the tap's descriptor and once to build
    // the record. The type is then set to the configured model.
    req.recv_fd(state.tap_fd);
    state.net_state = MAVO::Session_records::Net_state(req);
    state.net_state.type = cfg.nic2_model.str();
    if (state.tap_fd < 0)
        FATAL(std::string("Failed to configure ") + (nat ? "NAT" : "Bridged") + " networking");
    flog.ss << "to delete: got user tapfd: " << state.tap_fd;
    flog.log(PELOR_LOG_INFO);

    compute_computer_name();
    if (cfg.computer_name)
        state.report.computer_name = cfg.computer_name.str();
    setenv("QEMU_NO_SLIRP_GATEWAY", "true", 1);
}

// Sets up one additional desktop card, whose tap descriptor the service passes over its socket. A
// refused request ends the process, while a missing descriptor only returns -1 and records
// nothing. On success the descriptor, MAC and model are kept in the record for building the QEMU
// arguments later.
int configure_nicx(_NetCardCfg& nic)
{
    const bool nat = strcasecmp(nic.model.c_str(), "NAT") == 0;
    if (nat)
        nic.bridgename = "mavoinat0";
    note("bridge device set to " + nic.bridgename);

    MAVO::Svc::Request req;
    req << "mavo_cmd: set_up_bridge\n"
        << "rsvp: true\n"
        << "bridge: " << nic.bridgename << "\n"
        << "vlan: 0\n"
        << "is_nat: " << (nat ? "true" : "false") << "\n"
        << "tap: " << nic.tapname << "\n"
        << "nic_name: " << nic.tapname << "\n"
        << "style:1\n";
    limit_lines(req, nic);
    const int rc = req.send_recv();
    if (rc < 0) {
        error("failed to set up networking");
        MAVO::Svc::client.disconnect(true);
        exit(-rc);
    }
    // The descriptor has to be taken off the socket after the reply and before another request
    // uses the same connection.
    const int fd = pelor_unix_recv_fd(MAVO::Svc::client.fd());
    if (fd < 0) {
        error(std::string("Failed to configure ") + (nat ? "NAT" : "Bridged") + " networking");
        return -1;
    }
    secgroup_rule(nic, "Failed to add secgroup rule for extra nic: ");

    MAVO::Session_records::Net_state s(req);
    s.kind = kind_desktop_nic;
    s.fd = fd;
    s.mac = nic.mac;
    s.type = nic.type;
    // The tap name is the key, so setting up the same tap again replaces its earlier record.
    state.net_states.info()[nic.tapname] = s;
    state.set_flag(State_flag::report_now);
    note("Add Net_state into list!" + s.bridge);
    return 0;
}

// The tap is asked for as persistent because QEMU opens it by name, so no descriptor is received
// here. Unlike configure_nicx, a refused request returns -1 and leaves the process running, since
// hot_add_nic_cmd comes through here too.
int configure_extra_nic(_NetCardCfg& nic)
{
    note("extra bridge device set to " + nic.bridgename);
    MAVO::Svc::Request req;
    req << "mavo_cmd: set_up_bridge\n"
        << "rsvp: true\n"
        << "bridge: " << nic.bridgename << "\n"
        << "vlan: 0\n"
        << "is_nat: false\n"
        << "tap: " << nic.tapname << "\n"
        << "nic_name: " << nic.tapname << "\n"
        << "is_persist: true\n";
    limit_lines(req, nic);
    if (req.send_recv() < 0) {
        error("failed to set up extra networking");
        return -1;
    }
    secgroup_rule(nic, "Failed to add secgroup rule for extra nic: ");
    MAVO::Session_records::Net_state s(req);
    s.kind = kind_extra_nic;
    state.net_states.info()[nic.tapname] = s;
    state.set_flag(State_flag::report_now);
    return 0;
}

// Names the bridge and tap that configure_extra_nic sent and marks the tap persistent again. The
// record and the list entry are left to the caller.
int unbrige_extra_nic(_NetCardCfg& nic)
{
    MAVO::Svc::Request req;
    req << "mavo_cmd: destroy_bridge\n"
        << "rsvp: true\n"
        << "bridge: " << nic.bridgename << "\n"
        << "tap: " << nic.tapname << "\n"
        << "nic_name: " << nic.tapname << "\n"
        << "is_persist: true\n";
    if (req.send_recv() < 0) {
        error("failed to destroy extra networking");
        return -1;
    }
    return 0;
}

// The order matters: fields are checked first, then the service creates the tap, and only then
// does the monitor get a netdev_add naming it. A failure in the first two steps returns -1 with
// the card list unchanged.
int hot_add_nic_cmd(_NetCardCfg& nic)
{
    // The fields end up inside monitor lines: nothing may add options or a second command.
    if (!hot_nic_fields_valid(nic)) {
        flog.ss << "hotaddnic refused: invalid field in id=" << MAVO::Log::printable(nic.id)
                << " tap=" << MAVO::Log::printable(nic.tapname) << " mac=" << MAVO::Log::printable(nic.mac)
                << " model=" << MAVO::Log::printable(nic.type);
        flog.log(PELOR_LOG_WARN);
        return -1;
    }
    if (configure_extra_nic(nic) == -1)
        return -1;
    // remove_extra_nic finds the card through this list when it is unplugged.
    cfg.extra_nics.push_back(nic);
    plug_in(nic);
    return 0;
}

// The device goes before the netdev it uses. A result of 0 means the commands were written, not
// that the card is gone, so the tap, record and list entry stay until remove_extra_nic.
int hot_del_nic_cmd(const std::string& id)
{
    if (!hot_nic_id_valid(id)) {
        flog.ss << "hotdelnic refused: invalid id " << MAVO::Log::printable(id);
        flog.log(PELOR_LOG_WARN);
        return -1;
    }
    state.monitor->printf("device_del %s\n", id.c_str());
    state.monitor->printf("netdev_del netdev-%s\n", id.c_str());
    return 0;
}

// Sends monitor commands only; the taps must already have been set up through configure_extra_nic.
void add_hotplug_nic_list()
{
    for (const auto& nic : cfg.extra_nics)
        plug_in(nic);
}

// An unknown id is logged and counts as done. If the service refuses, -1 is returned with both the
// record and the list entry kept, so the removal can be tried again.
int remove_extra_nic(const std::string& id)
{
    auto it = cfg.extra_nics.begin();
    while (it != cfg.extra_nics.end() && it->id != id)
        ++it;
    if (it == cfg.extra_nics.end()) {
        error("remove not exist nic " + id);
        return 0;
    }
    flog.ss << "start to unbridge extra nic " << id;
    flog.log(PELOR_LOG_INFO);
    // The copy also supplies the tap name for erasing the record.
    _NetCardCfg copy = *it;
    if (unbrige_extra_nic(copy) < 0)
        return -1;
    state.net_states.info().erase(copy.tapname);
    cfg.extra_nics.erase(it);
    return 0;
}

}  // namespace Runtime

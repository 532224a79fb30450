// Network cards of the desktop: the second card (the desktop's main tap, set up through the
// node service, which creates the tap and passes its descriptor), and the hooks for the
// console's further cards.
#include <strings.h>

#include <cstdlib>
#include <string>

#include "configuration_phases.h"
#include "mavo/debug.h"
#include "mavo/net.h"
#include "mavo/pelorprod.h"
#include "mavo/session.h"
#include "mavo/session_list.h"
#include "mavo/vuser.h"

static MAVO::Log_func flog("", "");

#define FATAL(text) MAVO::log.fatal(__PRETTY_FUNCTION__, (text))

namespace Runtime {

namespace {

void note(const std::string& text)
{
    flog.ss << text;
    flog.log(PELOR_LOG_NOTE);
}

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

void compute_computer_name()
{
    cfg.computer_name = cfg.computer_name_prefix.str() + "-" + int_to_4_base36(cfg.seqnum);
}

}  // namespace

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
    nic.vlan = std::to_string(cfg.nic2_vlan);
    nic.rate = std::to_string(cfg.nic2_ratelimit);
    nic.burst = std::to_string(cfg.nic2_burstlimit);
    nic.down_rate = std::to_string(cfg.nic2_downRateLimit);
    nic.down_burst = std::to_string(cfg.nic2_downBurstLimit);

    if (!is_tevo_mode()) {
        std::string uuid = get_policy_uuid();
        if (uuid.empty())
            FATAL("failed to get policyuuid:" + cfg.user->name() + ":" + cfg.session->basename());
        nic.tapname = cfg.extra_session_info.nic2;
        if (get_nic_info_by_id(nic.id, nic, uuid) == -1) {
            flog.ss << "get_nic_info_by_id nic2 faild";
            flog.log(PELOR_LOG_ERR);
        }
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
    const int rc = req.send_recv();
    if (rc < 0) {
        flog.ss << "failed to set up networking";
        flog.log(PELOR_LOG_ERR);
        report_session_error("session.error.failed_networking");
        MAVO::Svc::client.disconnect(true);
        exit(-rc);
    }

    if (!is_tevo_mode() && cfg.security_group) {
        const std::string rule = nic.tapname + "_" + cfg.session->macaddr();
        if (MAVO::Net::secgroup_rule_create(rule.c_str(), cfg.security_group.c_str()) < 0) {
            flog.ss << "Failed to add secgroup rule for nic2: " << nic.tapname;
            flog.log(PELOR_LOG_ERR);
        }
    }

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

// The further network cards are set up by the machine composition; until it is built these
// accept every card unchanged.
int configure_extra_nic(_NetCardCfg& nic)
{
    flog.ss << "configure_extra_nic " << nic.tapname << ": not set up by this runtime";
    flog.log(PELOR_LOG_INFO);
    return 0;
}

int configure_nicx(_NetCardCfg& nic)
{
    flog.ss << "configure_nicx " << nic.tapname << ": not set up by this runtime";
    flog.log(PELOR_LOG_INFO);
    return 0;
}

int get_nic_info_by_id(std::string& id, _NetCardCfg& nic, std::string&)
{
    flog.ss << "get_nic_info_by_id " << id << " " << nic.tapname << ": no port-group lookup in this runtime";
    flog.log(PELOR_LOG_INFO);
    return 0;
}

}  // namespace Runtime

#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/program_options.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/org.h"
#include "mavo/pelorprod.h"
#include "mavo/sys.h"
#include "util_options.h"

#ifndef PELOR_BUILD_STAMP
#define PELOR_BUILD_STAMP ""
#endif

namespace po = boost::program_options;

static MAVO::Log_func flog("", "");

namespace {

// The usage column: "(none)" for a line with the switch alone, "-" for no line; a word in
// parentheses is a placeholder, written between angle brackets.
const std::vector<Util_command> command_rows = {
    {"hc", "perform a health check. returns 0 if healthy", "(none)", &Util_options::hc},
    {"am_i_branch", "checks if this server is a branch. returns 1 if not", "(none)", &Util_options::am_i_branch},
    {"am_i_it", "if this server is the active CM, returns 0. else, returns 1 and prints to stdout the address of CM", "(none)", &Util_options::am_i_it},
    {"promote", "promotes this server to CM if CM is not healthy", "(none)", &Util_options::promote},
    {"demote", "demotes this server's cm status", "(none)", &Util_options::demote},
    {"authenticate", "authenticates a user (user name and pw read from stdin)", "[--provision]", &Util_options::authenticate},
    {"cloud_disk_info", "get a user's samba info (user name and pw read from stdin)", "-", &Util_options::cloud_disk_info},
    {"sambainfo", "get a user's samba info (username read from stdin)", "-", &Util_options::sambainfo},
    {"sambaauth", "get a samba password info (smb_username read from stdin)", "-", &Util_options::sambaauth},
    {"message_phvt", "get message about pools, hosts, vms and tenants", "(none)", &Util_options::message_phvt},
    {"authenticate_ukey", "authenticates a user by ukey", "[--provision]", &Util_options::authenticate_ukey},
    {"server_list", "enumerates the IP addresses of all servers in the cluster", "(none)", &Util_options::server_list},
    {"redirect_list", "get the video redirects list", "(none)", &Util_options::redirect_list},
    {"change_password", "user name, current and new pw read from stdin", "(none)", &Util_options::change_password},
    {"use_legacy_user_db", "returns 0 if MAVO uses legacy user database, else 1", "(none)", &Util_options::use_legacy_user_db},
    {"sync_now", "triggers a branch update on the designated branch", "--branch-uuid (branch) --desktop (dt)", &Util_options::sync_now},
    {"diagnose_branch", "diagnose a branch cluster if it is connected", "--branch-uuid (branch)", &Util_options::diagnose_branch},
    {"sync_torrent", "triggers seed update on the designated branch", "--branch-uuid (branch) --desktop (dt)", &Util_options::sync_torrent},
    {"delete_app_layer", "deletes an app layer on the designated branch", "--branch-uuid (branch) --app-layer (app-layer-and-version) --op-id (op id)", &Util_options::delete_app_layer},
    {"check_ud_filter", "checks the validity of a user-data sync filter string", "--filter (filter) [--path (dir)]", &Util_options::check_ud_filter},
    {"get_upn_suffixes", "gets them from the MC", "(none)", &Util_options::get_upn_suffixes},
    {"dt_list", "list desktop sessions for user (auth creds on stdin)", "--username (user)", &Util_options::dt_list},
    {"dt_status", "list status of desktop sessions for user (auth creds on stdin)", "-", &Util_options::dt_status},
    {"request_launch_iperf", "request launch_iperf on MC", "-", &Util_options::request_launch_iperf},
    {"request_shutdown_iperf", "request shutdown_iperf on MC", "-", &Util_options::request_shutdown_iperf},
    {"dt_shutdown", "auth credentials are read from stdin", "--username (user) --desktop --clientIp (clientIp) (dt)", &Util_options::dt_shutdown},
    {"create_snapshot", "create snapshot for user:os", "--username (user) --desktop (dt) --snapshotname (snap)", &Util_options::create_snapshot},
    {"delete_snapshot", "delete snapshot for user:os", "--username (user) --desktop (dt) --snapshotname (snap)", &Util_options::delete_snapshot},
    {"apply_snapshot", "apply snapshot for user:os", "--username (user) --desktop (dt) --snapshotname (snap)", &Util_options::apply_snapshot},
    {"list_snapshot", "list snapshot for user:os", "--username (user) --desktop (dt)", &Util_options::list_snapshot},
    {"dt_passwordrewrite", "rewrite the password for the virtual machine", "--username (user) --desktop (dt)", &Util_options::dt_passwordrewrite},
    {"dt_createhint", "Create update prompt file", "--username (user) --imagename (image) --captionHint (caption) --textHint (text) --hostIp (ip) --flagBool", &Util_options::dt_createhint},
    {"dt_deleteguest", "delete file GUEST and update mavo.gold", "--username (user) --imagename (image) --version (version) --hostIp (ip)", &Util_options::dt_deleteguest},
    {"branch_session", "find a session on a branch server", "--imagename (image) --hostIp (ip)", &Util_options::branch_session},
    {"dt_abort", "auth credentials are read from stdin", "--username (user) --desktop --clientIp (clientIp) (dt)", &Util_options::dt_abort},
    {"dt_revert", "auth credentials are read from stdin", "--username (user) --desktop (dt) --clientIp (clientIp)", &Util_options::dt_revert},
    {"dt_reboot", "reboot user:osname session", "--username (user) --desktop (dt) --clientIp (clientIp)", &Util_options::dt_reboot},
    {"dt_hibernate", "hibernate user:osname session", "--username (user) --desktop (dt) --clientIp (clientIp)", &Util_options::dt_hibernate},
    {"dt_forcereboot", "force reboot user:osname session", "--username (user) --desktop (dt) --clientIp (clientIp)", &Util_options::dt_forcereboot},
    {"dt_getsnapshotstr", "get message of snapshot user:osname session", "--username (user) --desktop (dt) --clientIp (clientIp)", &Util_options::dt_getsnapshotstr},
    {"dt_applysnapshot", "apply snapshot user:osname session", "--username (user) --desktop (dt) --clientIp (clientIp) --snapId (snapId)", &Util_options::dt_applysnapshot},
    {"dt_createsnapshot", "create snapshot user:osname session", "--username (user) --desktop (dt) --clientIp (clientIp) --snapshotname (snapName) --snapshotdes (snapDes)", &Util_options::dt_createsnapshot},
    {"dt_deletesnapshot", "delete snapshot user:osname session", "--username (user) --desktop (dt) --clientIp (clientIp) --snapId (snapId)", &Util_options::dt_deletesnapshot},
    {"encrypt_password", "encrypts the password passed in stdin", "(none)", &Util_options::encrypt_password},
    {"restart_mavousersyncd", "restart mavousersyncd", "(none)", &Util_options::restart_mavousersyncd},
    {"backup_vm_directory", "backup direcory", "--sourcepath (src-path) --destinationpath (dest-path) --needclean (need-clean) --needcombine (need-combine) --needdelta (need-delta)", &Util_options::backup_vm_directory},
    {"decrypt_password", "", "-", &Util_options::decrypt_password},
    {"cancel_op", "cancels an operation on a branch", "--branch-uuid (branch) --op-id (op-id)", &Util_options::cancel_op},
    {"send_event", "generates an MC event", "--type (event type) --data (event body)", &Util_options::send_event},
    {"send_op_status", "generates an MC event for an image operation", "--op-id (op-id) --result (rv) [--progress (percent)]", &Util_options::send_op_status},
    {"mavo_stop", "stops MAVO services", "(none)", &Util_options::mavo_stop},
    {"restart", "restarts the MAVO service or a particular daemon", "[--daemon (daemon)]", &Util_options::restart},
    {"default_windows_desktop", "looks up the default windows desktop for a user", "--username (user)", &Util_options::default_windows_desktop},
    {"get_info", "displays organization information", "--org (org-web-name)", &Util_options::get_info},
    {"delete_org", "deletes all files belonging to an organization", "--org (org-id) --force", &Util_options::delete_org},
    {"log_to_html", "converts a log file to HTML", "--path (log file)", &Util_options::log_to_html},
    {"update_mavo_custom", "updates mavo-custom.zip, if needed", "--hostname (ipaddr)", &Util_options::update_mavo_custom},
    {"vnc_permission", "add or cancel vnc permission from user(username and desktopname read from stdin)", "--username (user) --desktop (desktop) --op (op)", &Util_options::vnc_permission},
    {"config_ntp", "configure ntp", "--ntp-server (IP) --ntp-method (method) --ntp-period (period)", &Util_options::config_ntp},
    {"app_list", "list apps for user", "--username (user)", &Util_options::app_list},
    {"logout_user_app", "logout all apps for user", "--username (user) --clientIp (clientIp)", &Util_options::logout_user_app},
    {"get_general_client_data", "logout all apps for user", "(none)", &Util_options::get_general_client_data},
    {"approve", "send approval request", "-", &Util_options::approve},
    {"report_usb", "report usb info", "-", &Util_options::report_usb},
    {"get_ugid", "get uid and gid of executor", "(none)", &Util_options::get_ugid},
    {"update_ticket", "update ticket", "--username (user) --desktop (dt)", &Util_options::update_ticket},
    {"qcow2_head_uuid", "obtain qcow2 head uuid", "--desktop (dt) --value (value)", &Util_options::qcow2_head_uuid},
    {"obtain_torrent_name", "obtain torrent name", "--desktop (dt) --value (value)", &Util_options::obtain_torrent_name},
    {"fill_qcow2_head_uuid", "fill qcow2 head uuid", "--desktop (dt)", &Util_options::fill_qcow2_head_uuid},
    {"obtain_virtual_size", "obtain virtual size", "--desktop (dt)", &Util_options::obtain_virtual_size},
    {"analysis_qcow2_head_uuid", "analysis qcow2 head uuid", "--desktop (dt) --data (uuid-chain)", &Util_options::analysis_qcow2_head_uuid},
    {"virtualserver_backup_vm", "backup vm for virtualserver", "--username (user) --desktop (dt) --destpath (destinationpath) --op-id (op-id)", &Util_options::virtualserver_backup_vm},
    {"virtualserver_delete_vmbackup", "delete vm backup for virtualserver", "--username (user) --desktop (dt) --destpath (destinationpath) --op-id (op-id)", &Util_options::virtualserver_delete_vmbackup},
    {"virtualserver_revert_vmbackup", "revert vm backup for virtualserver", "--username (user) --desktop (dt) --destpath (destinationpath) --op-id (op-id)", &Util_options::virtualserver_revert_vmbackup},
    {"virtualserver_copy_vmbackup", "copy temp vm backup to destpath for virtualserver", "--username (user) --desktop (dt) --destpath (destinationpath) --op-id (op-id)", &Util_options::virtualserver_copy_vmbackup},
    {"test_iospeed", "test iospeed", "--readpath (readpath) --writepath (writepath) --option (r,w,rw) --testsize (MB) --timeout (mins)", &Util_options::test_iospeed},
    {"http_test", "", "(server) --path (path) [--ssl]", &Util_options::http_test},
    {"ssl_server", "", "--port (port)", &Util_options::ssl_server},
    {"ssl_client", "", "--port (port)", &Util_options::ssl_client},
    {"svc_dump", "", "(none)", &Util_options::svc_dump},
    {"desktop_dump", "", "--username (user) --desktop (desktop) [--runtime]", &Util_options::desktop_dump},
    {"events", "", "--op [show|get|put [--val (how many)]] [--path (path)]", &Util_options::events},
    {"raz3_modify", "", "--path (path)", &Util_options::raz3_modify},
    {"disk_info", "", "--path (path)", &Util_options::disk_info},
    {"simulate_install", "", "--username (user) --desktop (desktop)", &Util_options::simulate_install},
    {"xml_parse", "", "--path (path)", &Util_options::xml_parse},
    {"subnet", "", "(none)", &Util_options::subnet},
    {"enumerate_gold", "", "(none)", &Util_options::enumerate_gold},
    {"enumerate_gold_uuid_chain", "", "--type (voi|all)", &Util_options::enumerate_gold_uuid_chain},
    {"delete_session_baseon_storage", "delete session base on storage location", "--storageLocation (storageLocation)", &Util_options::delete_session_baseon_storage},
    {"checksum", "", "(none)", &Util_options::checksum},
    {"func_test", "", "(none)", &Util_options::func_test},
    {"log_files", "", "(none)", &Util_options::log_files},
    {"mc_admin_users", "", "-", &Util_options::mc_admin_users},
    {"start_heketi", "for start heketi", "(none)", &Util_options::start_heketi},
};

// The order of the examples, which is not the table's.
const char* const usage_main[] = {
    "hc", "am-i-it", "am-i-branch", "promote", "demote", "authenticate", "authenticate-ukey", "server-list",
    "redirect-list", "message-phvt", "change-password", "use-legacy-user-db", "sync-now", "diagnose-branch",
    "sync-torrent", "delete-app-layer", "check-ud-filter", "get-upn-suffixes", "dt-list", "dt-shutdown",
    "create-snapshot", "delete-snapshot", "apply-snapshot", "list-snapshot", "dt-passwordrewrite",
    "dt-createhint", "dt-deleteguest", "branch-session", "dt-abort", "dt-revert", "dt-forcereboot",
    "dt-getsnapshotstr", "dt-applysnapshot", "dt-deletesnapshot", "dt-createsnapshot", "dt-reboot",
    "dt-hibernate", "encrypt-password", "restart-mavousersyncd", "backup-vm-directory", "get-ugid",
    "update-ticket", "obtain-torrent-name", "qcow2-head-uuid", "fill-qcow2-head-uuid", "obtain-virtual-size",
    "analysis-qcow2-head-uuid", "virtualserver-backup-vm", "virtualserver-revert-vmbackup",
    "virtualserver-delete-vmbackup", "virtualserver-copy-vmbackup", "test-iospeed", "cancel-op", "send-event",
    "send-op-status", "mavo-stop", "restart", "default-windows-desktop", "get-info", "delete-org",
    "log-to-html", "update-mavo-custom", "vnc-permission", "config-ntp", "app-list", "logout-user-app",
    "get-general-client-data",
};
const char* const usage_debug[] = {
    "http-test", "ssl-server",   "ssl-client",     "svc-dump",      "desktop-dump",
    "raz3-modify", "disk-info",  "simulate-install", "xml-parse",   "log-files",
    "subnet",    "enumerate-gold", "enumerate-gold-uuid-chain", "delete-session-baseon-storage",
    "checksum",  "events",       "func-test",      "start-heketi",
};

std::string switch_of(const std::string& name)
{
    std::string s = name;
    for (auto& c : s)
        if (c == '_')
            c = '-';
    return s;
}

std::string usage_line(const std::string& sw)
{
    for (const auto& row : command_rows) {
        if (switch_of(row.name) != sw)
            continue;
        const std::string usage = row.usage;
        std::string line = "  mavo-util --" + sw;
        if (usage != "(none)") {
            line += " ";
            for (char c : usage)
                line += c == '(' ? '<' : c == ')' ? '>' : c;
        }
        return line + "\n";
    }
    return "";
}

std::string build_usage()
{
    std::string text = "examples:\n";
    for (const char* sw : usage_main)
        text += usage_line(sw);
    text += "for testing & debugging only: \n";
    for (const char* sw : usage_debug)
        text += usage_line(sw);
    return text;
}

std::map<std::string, Util_options::handler_t> build_cmds()
{
    std::map<std::string, Util_options::handler_t> cmds;
    for (const auto& row : command_rows)
        cmds[row.name] = row.handler;
    return cmds;
}

void disconnect_at_exit() { MAVO::Svc::client.disconnect(true); }

}  // namespace

const std::vector<Util_command>& util_command_rows() { return command_rows; }

const std::map<std::string, Util_options::handler_t> util_cmds = build_cmds();

const std::map<std::string, bool> util_daemons = {
    {"pelorprod", true}, {"pelorprod-only", true}, {"mavocmd", true},
    {"mavompcd", true},  {"mavobranchd", true},    {"mavosmartd", true},
};

const std::string& util_usage_text()
{
    static const std::string text = build_usage();
    return text;
}

int print_error(const std::string& message)
{
    flog.ss << "error: " << message;
    flog.log(PELOR_LOG_ERR);
    return -PELOR_ERR_USAGE;
}

int print_usage()
{
    fputs(util_usage_text().c_str(), stderr);
    return -PELOR_ERR_USAGE;
}

int Util_options::util_parse_and_dispatch(int argc, char** argv)
{
    struct stat st;
    if (::stat("/var/lib/mavo/settings.node", &st) == 0)
        MAVO::log.start(argv[0], "mavo-util", PELOR_BUILD_STAMP, false);
    pelor_set_paths();
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

    po::options_description desc("Supported options", po::options_description::m_default_line_length,
                                 po::options_description::m_default_line_length / 2);
    auto add = desc.add_options();
    for (const auto& row : command_rows)
        add(switch_of(row.name).c_str(), row.help);
    auto text = [](std::string& field) { return po::value<std::string>(&field); };
    add("test-instance", po::value<int>(&test_instance), "in stress tests, instance number (default: 0)");
    add("blocks", po::value<int>(&blocks), "number of blocks to change (default: 80)");
    add("value", po::value<int>(&value), "integer argument");
    add("force", "with --promote, promote even if healthy (default: false)");
    add("ssl", "use SSL in http tests (default: false)");
    add("provision", "also provision user when authenticating (default: false)");
    add("runtime", "with --desktop-dump, show runtime information");
    add("branch-uuid", text(branch_uuid), "the branch uuid");
    add("app-layer", text(app_layer), "the app layer");
    add("op-id", text(op_id), "the operation id");
    add("username", text(username), "user to operate on");
    add("hostname", text(hostname), "hostname for http test");
    add("desktop", text(desktop), "desktop to operate on");
    add("filter", text(filter), "filter to test (with --check-ud-filter)");
    add("result", text(result), "result to report");
    add("progress", text(progress), "progress to report");
    add("path", po::value<std::vector<std::string>>(&path), "document path");
    add("org", text(org), "organization web name or id");
    add("port", text(port), "port for http test (default: 80)");
    add("test-port", text(test_port), "port for iperf test)");
    add("daemon", text(daemon), "daemon to restart");
    add("op", text(op), "command option");
    add("type", text(type), "event type");
    add("data", text(data), "command data");
    add("ntp-server", text(ntp_server), "Sync server for writing in ");
    add("ntp-period", text(ntp_period), "Sync period for writing in ");
    add("ntp-method", text(ntp_method), "Sync method for writing in ");
    add("clientIp", text(clientIp), "client ip");
    add("imagename", text(imagename), "image name");
    add("captionHint", text(captionHint), "caption comment");
    add("textHint", text(textHint), "describe comment");
    add("hostIp", text(hostIp), "branch ip");
    add("version", text(version), "guest version");
    add("flagBool", "delete flag of hint (default: false)");
    add("page", text(page), "current page");
    add("rows", text(rows), "rows per page");
    add("snapshotname", text(snapshotname), "snapshot name");
    add("sourcepath", text(sourcepath), "source path");
    add("destinationpath", text(destinationpath), "destination path");
    add("needdelta", text(needdelta), "need delta");
    add("excludeFiles", text(excludeFiles), "exclude files");
    add("needcombine", text(needcombine), "need combine");
    add("needclean", text(needclean), "need clean");
    add("snapId", text(snapId), "snapshot id");
    add("storageLocation", text(storageLocation), "storage location");
    add("snapshotdes", text(snapshotdes), "snapshot describe");
    add("approvalData", text(approvalData), "approval data");
    add("usbInfo", text(usbInfo), "usb info");
    add("destpath", text(destpath), "virtualserver backupvm destination path");
    add("readpath", text(readpath), "test iospeed readpath");
    add("writepath", text(writepath), "test iospeed writepath");
    add("option", text(option), "test iospeed option");
    add("testsize", text(testsize), "test iospeed testsize(MB)");
    add("timeout", text(timeout), "test iospeed timeout(min)");
    add("help", "displays this message");
    add("verbose", "enables verbose logging");

    po::variables_map vm;
    try {
        po::positional_options_description none;
        po::store(po::command_line_parser(argc, argv).options(desc).positional(none).run(), vm);
        po::notify(vm);
    } catch (const std::exception& e) {
        flog.ss << e.what() << ", see --help";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_USAGE;
    }
    force = vm.count("force") > 0;
    ssl = vm.count("ssl") > 0;
    provision = vm.count("provision") > 0;
    runtime = vm.count("runtime") > 0;
    flagBool = vm.count("flagBool") > 0;
    MAVO::Util::trim_org0(username);

    command.clear();
    for (const auto& row : command_rows)
        if (vm.count(switch_of(row.name)))
            command = row.name;

    auto help = [&desc]() {
        std::ostringstream out;
        out << desc << "\n";
        fputs(out.str().c_str(), stderr);
        return print_usage();
    };
    if (vm.count("help") || command.empty())
        return help();
    auto it = util_cmds.find(command);
    if (it == util_cmds.end()) {
        flog.ss << "operation unknown: " << command;
        flog.log(PELOR_LOG_ERR);
        return help();
    }
    // A command that throws ends the run with a clear status instead of an abort.
    try {
        return (this->*(it->second))();
    } catch (const std::exception& e) {
        flog.ss << "Caught: " << e.what();
        flog.log(PELOR_LOG_ERR);
    } catch (...) {
        flog.ss << "Caught: unknown exception";
        flog.log(PELOR_LOG_ERR);
    }
    return -PELOR_ERR_SYSTEM;
}

int util_main(int argc, char** argv)
{
    atexit(disconnect_at_exit);
    Util_options options;
    const int result = options.util_parse_and_dispatch(argc, argv);
    MAVO::Svc::client.disconnect(true);
    fflush(stdout);
    return (-result) & 0xff;
}

// Configuration phase 1: the command line the desktop launcher passes on, the node-service
// connection, the desktop's identity and paths, and its settings chain into `cfg`; the help
// text and the diagnostic dump of the record.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "configuration_phases.h"
#include "io_throttle.h"
#include "mavo/aes.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/safe_dir.h"
#include "mavo/org.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/session.h"
#include "mavo/session_list.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"

// Fills the global `cfg` and `state` for one desktop. configuration_phase_1 collects the options
// in a local record, connects to the node service and calls the helper, which works out the user,
// directories and images and lets load_from_env copy the settings. Options that override a setting
// are applied after that, so the command line wins, and the steps that depend on the machine type
// come last. Messages are built in `flog.ss` and sent by `flog.log`. Bad options and unknown names
// end the process, and the functions at the end print the finished record.
static MAVO::Log_func flog("", "");

// A macro, so that __PRETTY_FUNCTION__ names the function that failed and not a shared helper.
#define FATAL(text) MAVO::log.fatal(__PRETTY_FUNCTION__, (text))

namespace Runtime {

namespace {

// Values of options that are applied over the loaded settings.
struct Options {
    // The has_ flags record that an option was given at all, so a setting is left alone when its
    // option is absent.
    bool has_c = false, has_t = false, has_U = false, has_e = false, has_i = false, has_f = false;
    bool has_u = false, s = false, S = false, F = false, Z = false, R = false, A = false, g = false, E = false;
    std::string c, t, U, e, i, f, u, A_text, g_text, E_text, C, N, p, I, L, l;
    bool has_C = false, has_N = false, has_I = false, has_l = false;
    // Here -1 or 0 stands for "not given". With -1 as the mark, `-m 0` counts as given and is
    // refused by the range check; with 0 as the mark, `-k 0` is the same as no -k.
    int b = -1, m = -1, d = -1, v = -1, G = 0, k = 0, T = 0;
};

// Reads errno when called, so no other library call may come between the failure and this one.
std::string err_text() { return strerror(errno); }

// As root the desktop's directories lie in ones the service account can write (its home, its
// storage): they are made without following a link planted on the way. A runtime of the user's
// own (a client's) makes them by name as before.
void make_dir(const std::string& path)
{
    if (MAVO::mkdir_p_no_follow_as_root(path) != 0)
        FATAL("mkdir " + path + " failed: " + err_text());
}

// Building a std::string from a null pointer is undefined, and the settings getters can return
// null.
std::string str(const char* value) { return value ? value : ""; }

}  // namespace

// The types count from 1: 1 gives "WinXP", 9 gives "Windows 2016", and 0 or 10 gives "<unknown>".
const char* os_type_to_str(int type)
{
    static const char* const names[] = {"WinXP",        "Windows 7",    "Windows 8",      "Windows 10",  "Linux",
                                        "Windows 2008", "Windows 2012", "Windows 2012R2", "Windows 2016"};
    return type >= 1 && type <= 9 ? names[type - 1] : "<unknown>";
}

// Takes 64 bits because callers pass a masked flag word: a flag such as bit 40 would be lost in an
// int. False prints as nothing, leaving only the label.
const char* dump_bool(uint64_t value) { return value ? "yes" : ""; }

// Prints to standard output and returns; the caller picks the exit status, 0 for -h and 20 for a
// bad option.
void help()
{
    static const char* const lines[] = {
        "usage:   pelor-runtime <options...> [-a <opts...>]",
        "",
        "options:",
        "   -h               displays usage help",
        "   -C <config>      configuration name (required)",
        "   -N <username>    run as user name (required)",
        "",
        "   -i               perform installation (implies -D)",
        "   -I <n>:<m>       run a desktop pool instance and incarnation",
        "   -D               defer installation (implies -i)",
        "   -v <n>           (install) virtual machine type number",
        "   -f <path>        (install) floppy 0 image path",
        "   -m <size>        (install) RAM size for guest, MB (default=128)",
        "   -d <size>        (install) max disk size for guest, GB (default=8)",
        "   -c <path>        (install) CD/DVD device or .iso image for install media",
        "   -u <path>        (install) CD/DVD device or .iso image for upgrade media",
        "   -U <path>        (install) user image name",
        "   -p <policy id>   (install) policy identifier",
        "   -E <rud driver>  (install) The URL of the RUD guest driver",
        "   -S               (runtime) start in snapshot mode",
        "   -T <n>           (runtime) test instance (for stress tests)",
        "   -s               (runtime) start with snapshot mode disabled",
        "   -t               (runtime) title for this session",
        "   -F               (runtime) start in full-screen mode",
        "   -e               (runtime) USB filter override rules",
        "   -1               (runtime) running on TEVO workstation",
        "   -2               (runtime) running on TEVO drive",
        "   -R               redirect log to pelor.txt",
        "   -Z               (runtime) run a fake guest (for stress tests)",
        "   -X               verbose logging",
        "   -a <opts...>     passes <opts...> directly to VM process (experts only)",
    };
    std::string usage;
    for (const char* line : lines) {
        std::string text = line;
        if (!text.empty()) {
            // Lines are filled with trailing blanks to a fixed width, 77 for the usage and -R
            // lines and 76 for the others. Empty lines stay empty.
            const size_t width = (text.rfind("usage:", 0) == 0 || text.rfind("   -R ", 0) == 0) ? 77 : 76;
            if (text.size() < width)
                text.append(width - text.size(), ' ');
        }
        usage += text + "\n";
    }
    printf("\n%s %s-%s\n%s\n\n", "ZOLT-server", "V1.0", "9.tq6", "Desktop runtime of the virtual-desktop server.");
    printf("%s\n", usage.c_str());
    fflush(stdout);
}

// The order matters here. Options are parsed and checked first, then come the service connection
// and the helper, then the overrides of loaded settings. An override placed before the helper
// would be overwritten by load_from_env.
void configuration_phase_1(int argc, char** argv)
{
    {
        std::string invoked;
        for (int n = 0; n < argc; ++n) {
            const std::string arg = argv[n];
            // The quotes only show where an argument with blanks begins and ends; a quote inside
            // it is not escaped, so the logged line is for reading, not for running again.
            invoked += (arg.find(' ') != std::string::npos ? "'" + arg + "'" : arg) + " ";
        }
        flog.ss << "invoked as: " << invoked;
        flog.log(PELOR_LOG_NOTE);
    }
    // getopt would take an empty argument as the first non-option and, because of the leading "+",
    // stop there. "-0" is an option that does nothing. The array is static because argv keeps
    // pointing to it after this function returns.
    static char ignored[] = "-0";
    for (int n = 1; n < argc; ++n)
        if (argv[n][0] == '\0')
            argv[n] = ignored;

    Options o;
    // With glibc, 0 makes getopt start afresh and forget any earlier scan. Setting opterr to 0
    // silences its own messages, as the default case prints the help instead.
    optind = 0;
    opterr = 0;
    int c;
    bool stop = false;
    // The leading "+" ends the scan at the first non-option instead of reordering argv. `stop` is
    // tested first, so getopt is not called again once -a was seen.
    while (!stop && (c = getopt(argc, argv, "+012ahb:C:A:g:G:N:v:i:I:e:E:f:l:t:T:p:m:d:c:k:u:U:L:sSFMNDRXZ")) != -1) {
        // optarg is null for options without a value.
        const std::string arg = optarg ? optarg : "";
        switch (c) {
        case '0': break;
        // Written to `state` at once, not kept in Options, because the checks after the loop and
        // the helper already ask for the mode.
        case '1': state.tevo_mode = 1; break;
        case '2': state.tevo_mode = 2; break;
        case 'a':
            // Everything behind -a belongs to the VM process. At this point optind is the index of
            // the first such argument, and the scan must not go on, or those arguments would be
            // read as options of the runtime.
            cfg.extra_args_index = optind;
            stop = true;
            break;
        case 'h':
            help();
            exit(0);
        case 'A': o.A = true; o.A_text = arg; break;
        case 'b': o.b = atoi(arg.c_str()); break;
        case 'c': o.has_c = true; o.c = arg; break;
        case 'C': o.has_C = true; o.C = arg; break;
        case 'd': o.d = atoi(arg.c_str()); break;
        // The only option in this loop that changes the run mode; 0 is the installation setup.
        case 'D': state.run_mode = 0; break;
        case 'e': o.has_e = true; o.e = arg; break;
        case 'E': o.E = true; o.E_text = arg; break;
        case 'f': o.has_f = true; o.f = arg; break;
        case 'F': o.F = true; break;
        case 'g': o.g = true; o.g_text = arg; break;
        case 'G': o.G = atoi(arg.c_str()); break;
        // Stores the operation id and leaves the run mode alone.
        case 'i': o.has_i = true; o.i = arg; break;
        case 'I': o.has_I = true; o.I = arg; break;
        case 'k': o.k = atoi(arg.c_str()); break;
        case 'l': o.has_l = true; o.l = arg; break;
        case 'L': o.L = arg; break;
        case 'm': o.m = atoi(arg.c_str()); break;
        case 'N': o.has_N = true; o.N = arg; break;
        case 'p': o.p = arg; break;
        case 'R': o.R = true; break;
        case 's': o.s = true; break;
        case 'S': o.S = true; break;
        case 't': o.has_t = true; o.t = arg; break;
        case 'T': o.T = atoi(arg.c_str()); break;
        case 'u': o.has_u = true; o.u = arg; break;
        case 'U': o.has_U = true; o.U = arg; break;
        case 'v': o.v = atoi(arg.c_str()); break;
        case 'X': MAVO::log.set_verbosity(true); break;
        case 'Z': o.Z = true; break;
        default:  // 'M', an unknown option or a missing argument
            help();
            exit(20);
        }
    }

    // Usage errors are found before the service is contacted and before any directory is made;
    // they share exit status 20.
    if (!o.has_C) {
        flog.ss << "Desktop name must be specified";
        flog.log(PELOR_LOG_ERR);
        exit(20);
    }
    if (!o.has_N) {
        flog.ss << "User name must be specified";
        flog.log(PELOR_LOG_ERR);
        exit(20);
    }
    // A pool instance needs run mode 2, the normal one, so -I together with -D, which sets 0, ends
    // here.
    if (o.has_I && (is_tevo_mode() || state.run_mode != 2)) {
        flog.ss << "pool instance can only be used with normal non-tevo";
        flog.log(PELOR_LOG_ERR);
        exit(20);
    }
    // -g has an effect only together with -A; alone it is dropped without a message.
    if (o.A) {
        flog.ss << "runtime incoming string:" << o.A_text;
        flog.log(PELOR_LOG_NOTE);
        cfg.incoming = o.A_text;
        cfg.migrate_info = o.g ? o.g_text : std::string();
    }
    // Tested after the loop because -1 or -2 may follow -E on the command line. Outside tevo mode
    // the URL is ignored.
    if (o.E && is_tevo_mode()) {
        flog.ss << "configuration_phase_1 rud driver url :" << o.E_text;
        flog.log(PELOR_LOG_DBG);
        cfg.rud_driver_url = o.E_text;
    }

    // Errors are negative, so the sign is turned for the exit status: a result of -5 ends the
    // process with 5.
    const int rc = MAVO::Svc::client.connect("pelor-runtime", o.T);
    if (rc < 0) {
        flog.ss << "failed to connect to svc: " << pelor_err_to_str(rc);
        flog.log(PELOR_LOG_ERR);
        exit(-rc);
    }

    // Changes both names in place, so the helper builds paths and looks up the user with the
    // trimmed forms.
    MAVO::Util::trim_org0(o.C);
    MAVO::Util::trim_org0(o.N);
    // Must be set before the helper, since load_from_env derives the host UUID from it.
    cfg.test_instance = o.T;
    cfg.set_flag(Cfg_flag::fake_guest, o.Z);
    // Also needed before the helper: the installation setup builds the path of GUEST.IMG from it.
    // In the other modes the helper replaces it with the session's own location.
    if (o.has_l)
        cfg.storage_location = o.l;

    // Loads the settings into `cfg`. From here on each given option overwrites what was loaded.
    configuration_phase_1_helper(o.N, o.C, o.R, o.p, o.has_I ? o.I : std::string(), o.L);

    // A relative path is taken from the home directory the helper has just stored: `-c win.iso`
    // becomes "<home>/win.iso", while "/dev/sr0" stays as it is.
    if (o.has_c)
        cfg.install_media = o.c[0] == '/' ? o.c : cfg.mc_user_home.str() + "/" + o.c;
    if (o.has_t)
        cfg.title = o.t;
    if (o.G > 0)
        cfg.image_type = o.G;
    if (o.v > 0)
        cfg.mach_type = o.v;
    // With both -s and -S given, the second test wins and snapshot mode is on, whatever their
    // order on the command line.
    if (o.s)
        cfg.clear_flag(Cfg_flag::user_requested_snapshot);
    if (o.S)
        cfg.set_flag(Cfg_flag::user_requested_snapshot);
    // The option can only switch full screen on; without it the loaded setting stands.
    if (o.F)
        cfg.set_flag(Cfg_flag::full_screen);
    if (o.has_U)
        cfg.userimg_base = o.U;
    if (o.has_e)
        cfg.usb_filter_overrides = o.e;
    if (o.has_i)
        cfg.installation_op_id = o.i;
    if (o.has_f)
        cfg.install_floppy = o.f;
    if (o.k != 0)
        cfg.userdisk_mode = o.k;
    // Both limits are allowed values: 64 and 65536 pass, 63 and 65537 end the process.
    if (o.m != -1) {
        if (o.m < 64 || o.m > 65536) {
            flog.ss << "invalid memory size " << o.m << " MB, must be 64-65536";
            flog.log(PELOR_LOG_ERR);
            exit(20);
        }
        cfg.ram_size = o.m;
    }
    // load_from_env sets 64, so this option is the way to get a 32-bit guest processor.
    if (o.b != -1) {
        if (o.b != 32 && o.b != 64) {
            flog.ss << "invalid of cpu bits " << o.b << ", must be 32 or 64";
            flog.log(PELOR_LOG_ERR);
            exit(20);
        }
        cfg.cpu_bits = o.b;
    }
    if (o.d != -1) {
        // The upper limit comes from the global environment and is 1024 GB by default, so `-d
        // 1024` passes and `-d 1025` is refused unless the limit was raised. Without -d the 8 GB
        // set by load_from_env remain.
        const int max = atoi(MAVO::env->get_def("PELOR_SYSIMG_MAX_SIZE", "1024"));
        if (o.d < 2 || o.d > max) {
            flog.ss << "invalid disk image size " << o.d << " GB, must be 2-" << max;
            flog.log(PELOR_LOG_ERR);
            exit(20);
        }
        cfg.system_disk_size = o.d;
    }
    if (o.has_u) {
        // Checked now so that a missing or unreadable medium is reported as a session error before
        // the VM is started. It has its own exit status, 66.
        if (access(o.u.c_str(), R_OK) != 0) {
            flog.ss << "access " << o.u << " failed: " << err_text();
            flog.log(PELOR_LOG_ERR);
            report_session_error("session.error.CDROM_not_found");
            exit(66);
        }
        cfg.upgrade_media = o.u;
    }

    // Has to follow the -v override above, or it would work from the machine type of the settings.
    configure_by_mach_type();
    // With one of these version flags the system's own qemu-img is used, otherwise the one
    // get_binfile finds.
    if (cfg.flag(Cfg_flag::kvm_ver_210) || cfg.flag(Cfg_flag::kvm_ver_212) || cfg.flag(Cfg_flag2::kvm_ver_410))
        cfg.qemu_img = "/usr/bin/qemu-img";
    else
        cfg.qemu_img = get_binfile("qemu-img");
}

// Works out who runs which desktop and where its files lie, then loads the settings. It has two
// endings. The installation setup reads the settings of the given policy and returns early,
// without a session object. Any other run opens the session, loads the settings from its
// environment and then arranges the log. Directories and the paths in `cfg` must be settled before
// load_from_env, which builds further paths from them.
void configuration_phase_1_helper(const std::string& user, const std::string& desktop, bool redirect,
                                  const std::string& policy, const std::string& pool_instance,
                                  const std::string& log_level)
{
    const bool tevo = is_tevo_mode();
    // The name becomes the desktop's directory, its image directory and its runtime directory
    // under /var/run/mavo: one that would climb out of them ("d1/../../bob/d2") names no
    // desktop, and it is refused before any of them is made.
    if (MAVO::Session::check_name(desktop) != 0)
        FATAL("Session " + desktop + " not found");
    std::string base, org;
    MAVO::Util::separate_org(desktop, base, org);
    cfg.desktop_base_name = base;
    cfg.desktop_name = desktop;

    // cfg.user has two kinds of owner: here it is a new object that stays for the life of the
    // process, in the pool case the shared Pool_mgr. It must therefore not be deleted through
    // `cfg`.
    if (pool_instance.empty()) {
        auto* u = new MAVO::Composite_user(user, tevo);
        if (!u->is_valid()) {
            // The name comes from the command line, so it goes through printable() before it
            // reaches the log.
            flog.ss << "Invalid user name specified: " << MAVO::Log::printable(user);
            flog.log(PELOR_LOG_ERR);
            exit(21);
        }
        cfg.user = u;
        state.user_name = user;
        cfg.dir = u->home() + "/" + desktop;
        cfg.instdir = cfg.dir;
    } else {
        // The form is "<n>:<m>". For "3:7" atoi stops at the colon and gives instance 3, and the
        // text behind the colon gives id 7. Without a colon the id keeps its former value.
        cfg.pool_instance = atoi(pool_instance.c_str());
        const size_t colon = pool_instance.find(':');
        if (colon != std::string::npos)
            cfg.pool_instance_id = atoi(pool_instance.c_str() + colon + 1);
        MAVO::Pool_mgr& mgr = MAVO::Pool_mgr::get();
        cfg.user = &mgr;
        // With tenant separation the organisation becomes a directory level of its own, so equal
        // desktop names of two organisations do not meet.
        if (MAVO::Env::multi_tenant_separation())
            cfg.dir = mgr.home() + "/" + org + "/" + base;
        else
            cfg.dir = mgr.home() + "/" + base;
        // Instances of a pool share `dir` and have an `instdir` each: instance 3 works in
        // "<dir>/3". For a personal desktop the two are the same directory.
        cfg.instdir = cfg.dir.str() + "/" + std::to_string(cfg.pool_instance);
    }

    cfg.logdir = cfg.instdir;
    make_dir(cfg.instdir.str());

    const std::string account = cfg.user->name();
    // In tevo mode the desktop's own directory serves as runtime directory. Otherwise it lies
    // under /var/run: base "d1", organisation "acme" and pool instance 3 give ".../d1#acme/3", and
    // the organisation is left out if the desktop name has no "#". A personal desktop ends at the
    // base name.
    if (tevo)
        cfg.rundir = cfg.dir;
    else if (is_pool_instance())
        cfg.rundir = desktop.find('#') != std::string::npos
                         ? "/var/run/mavo/users/" + account + "/" + base + "#" + org + "/" +
                               std::to_string(cfg.pool_instance)
                         : "/var/run/mavo/users/" + account + "/" + base + "/" + std::to_string(cfg.pool_instance);
    else
        cfg.rundir = "/var/run/mavo/users/" + account + "/" + base;
    // In tevo mode rundir equals dir, which is instdir too and was made above.
    if (!tevo)
        make_dir(cfg.rundir.str());

    cfg.mc_user_home = tevo ? cfg.user->home() : MAVO::Mc_user::get().home();
    // Copies for building paths; they are taken only now because the fields behind them are final
    // from here on.
    const std::string dir = cfg.dir.str(), instdir = cfg.instdir.str(), rundir = cfg.rundir.str();
    const std::string mc_home = cfg.mc_user_home.str();
    // What all instances of a pool share is placed under `dir`, what belongs to one instance under
    // `instdir`, and the sockets and other short-lived files under `rundir`.
    cfg.session_info = dir + "/.session-info";
    cfg.settings_local = dir + "/settings.local";
    cfg.last_boot = instdir + "/mavo.last_boot";
    cfg.running = instdir + "/mavo.running";
    cfg.usb_filter_path = instdir + "/mavo.usb_filter";
    cfg.apps_provisioned = dir + "/apps.provisioned";
    cfg.apps_runtime = rundir + "/apps.runtime";
    cfg.vnc_socket = rundir + "/vnc.socket";
    cfg.qmp_socket = rundir + "/qmp.socket";
    if (!policy.empty())
        cfg.policy = policy;

    // No session exists yet at this stage, so the policy from -p has to name the settings, USB and
    // disk files.
    if (is_installation_setup()) {
        if (policy.empty())
            FATAL("must specify policy file when installing");
        cfg.usb_filter_json_path = mc_home + "/.mavo/usbSettings." + policy;
        cfg.disks_path = mc_home + "/.mavo/disks." + policy;
        flog.ss << "read policy uuid directly";
        flog.log(PELOR_LOG_INFO);
        // Built from the storage location that -l supplied before this call.
        const std::string image_dir = cfg.storage_location.str() + "/" + cfg.user->data_home() + "/" + desktop;
        if (!MAVO::is_directory(image_dir))
            make_dir(image_dir);
        cfg.guest_img = image_dir + "/GUEST.IMG";
        MAVO::Env::File settings(mc_home + "/.mavo/settings." + policy);
        load_from_env(settings);
        // Leaves cfg.session null and the snapshot, delta and user image paths untouched. Code
        // that also runs in this mode has to test the session first.
        return;
    }

    create_settings_local_policy_if_installing();
    cfg.snapshot_img = instdir + "/SNAPSHOT.IMG";
    cfg.delta_img = instdir + "/DELTA.IMG";
    cfg.user_img = instdir + "/USER.IMG";

    // Kept in `cfg` for the rest of the run. A desktop without a stored session ends the process
    // here, before any of its settings are read.
    cfg.session = new MAVO::Session_rt(*cfg.user, desktop, tevo, cfg.pool_instance);
    if (!cfg.session->exists())
        FATAL("Session " + desktop + " not found");
    // Replaces a value given with -l: for an existing desktop the session knows where its images
    // are.
    cfg.storage_location = cfg.session->storlocprefix();
    state.report.storage_location = cfg.storage_location.str();

    // This file names the policy whose USB and disk files apply. If it is missing, both paths
    // become empty and an error is logged, but the start goes on.
    const std::string policy_file = dir + "/settings.local.policy";
    if (MAVO::file_exists(policy_file)) {
        MAVO::Env::File file(policy_file);
        const std::string name = str(file.get_def("PELOR_POLICY", ""));
        cfg.usb_filter_json_path = mc_home + "/.mavo/usbSettings." + name;
        cfg.disks_path = mc_home + "/.mavo/disks." + name;
        flog.ss << "read policy uuid from settings.local.policy";
        flog.log(PELOR_LOG_INFO);
        const std::string usb_json = cfg.usb_filter_json_path.str();
        // The read-only switch for USB storage is taken from the JSON file in tevo mode only.
        if (tevo && MAVO::file_exists(usb_json)) {
            std::ifstream in(usb_json);
            if (!in) {
                flog.ss << "failed to open :" << usb_json;
                flog.log(PELOR_LOG_ERR);
            } else {
                // jsoncpp throws on malformed text. The error is logged and usb_readonly keeps the
                // value it had.
                try {
                    Json::Value root;
                    in >> root;
                    for (const auto& element : root) {
                        // The object test comes first because a lookup by name throws on other
                        // kinds of value. The first "StorageDevice" entry decides, and any text
                        // but "true" gives 0; without such an entry the value is left alone.
                        if (element.isObject() && element["name"].asString() == "StorageDevice") {
                            cfg.usb_readonly = element["usb_scsi_readonly"].asString() == "true" ? 1 : 0;
                            flog.ss << "set usb_readonly=" << cfg.usb_readonly << " from " << usb_json;
                            flog.log(PELOR_LOG_DBG);
                            break;
                        }
                    }
                } catch (const std::exception&) {
                    flog.ss << "Error: parse String to JSON:" << usb_json;
                    flog.log(PELOR_LOG_ERR);
                }
            }
        }
    } else {
        cfg.usb_filter_json_path = std::string();
        cfg.disks_path = std::string();
        flog.ss << "setting local policy path: " << policy_file << " not found!";
        flog.log(PELOR_LOG_ERR);
    }

    // While installing, the guest works on GUEST.IMG in the desktop's directory; in other runs the
    // flags of the stored session are taken over instead.
    if (is_installing())
        cfg.guest_img = dir + "/GUEST.IMG";
    else
        cfg.pelor_flags = cfg.session->flags();
    // Both calls come before the settings and the log are set up, since the log is opened below in
    // cfg.logdir.
    reassign_img_file_position(is_pool_instance());
    reassign_log_file_position(is_pool_instance());

    // The session's environment supplies the settings. It is read after the image and directory
    // fields are filled, as parts of load_from_env build on them.
    load_from_env(cfg.session->get_env());

    if (redirect) {
        // In tevo mode a second start while the desktop is running writes to a file of its own and
        // leaves the log of the running one alone.
        const bool launch = tevo && cfg.session->is_running();
        MAVO::log.redirect_silent_clear(cfg.logdir.str() + (launch ? "/pelor-launch.txt" : "/pelor.txt"));
        // Makes standard output share the target of standard error, so plain prints land in the
        // same place. The temporary log of this process id is then removed.
        dup2(2, 1);
        ::unlink(("/tmp/pelor.txt." + std::to_string(getpid())).c_str());
    } else {
        MAVO::log.flush_buffered_log();
    }
    // An empty level means -L was not given and the current one stays. What is in force afterwards
    // is kept in `state`.
    if (!log_level.empty())
        MAVO::log.set_level(log_level.c_str());
    state.log_level = MAVO::log.level();

    // Comes after load_from_env on purpose: the settings would otherwise undo it. A pool instance
    // has no shared home, and its shared documents lie in its own directory.
    if (is_pool_instance()) {
        cfg.clear_flag(Cfg_flag::shared_home);
        cfg.set_flag(Cfg_flag::shared_docs_dir_set);
        cfg.shared_docs_dir = instdir + "/Shares";
    }
}

// Copies the settings into `cfg`, one key at a time, through the small lambdas below. They differ
// in what a missing key does, so the choice of lambda is part of each setting's meaning. The
// sections build on one another: a later one may override an earlier one or use its values.
// Options from the command line are applied by the caller afterwards.
void load_from_env(MAVO::Environment& env)
{
    const bool tevo = is_tevo_mode();
    // Replaces the field in any case: with a missing key the former value is not kept.
    auto text = [&](Text& field, const char* key) { field = env.get_empty(key); };
    // Passes the field's present value as the default, so whatever `cfg` held before survives a
    // missing key. integer() below works in the same way.
    auto text_def = [&](Text& field, const char* key) { field = env.get_def(key, field.str().c_str()); };
    auto integer = [&](int& field, const char* key) { field = env.get_int(key, field); };
    // Takes `auto` because the flags come from two enumerations, Cfg_flag and Cfg_flag2. The flag
    // is set or cleared on each load, so an earlier state does not linger.
    auto yn = [&](auto bit, const char* key, bool def) { cfg.set_flag(bit, env.get_yn(key, def)); };
    auto oo = [&](auto bit, const char* key, bool def) { cfg.set_flag(bit, env.get_oo(key, def)); };
    // Only the presence of the key counts: even a value of "no" sets the flag.
    auto present = [&](auto bit, const char* key) { cfg.set_flag(bit, env.get(key) != nullptr); };
    // For switches kept as int; the result is normalised to 0 or 1.
    auto yn_int = [&](int& field, const char* key) { field = env.get_yn(key, field != 0) ? 1 : 0; };

    // 1. Programs
    const bool host_tevo = MAVO::Env::is_tevo();
    // Asks what kind of host this is, which is separate from `tevo`, the mode of this run.
    cfg.usb_server = host_tevo ? "/usr/lib/mavo_client/bin/mavo-usb-server" : "/usr/lib/mavo-spice/bin/mavo-usb-server";
    cfg.spicec = host_tevo ? "/usr/lib/mavo_client/bin/spicec" : "/usr/lib/mavo-spice/bin/spicec";
    cfg.print_program = get_binfile("pelor-print");
    cfg.smbd = get_binfile("smbd");
    cfg.gdb_cmd = etc_path("gdb.cmd");
    // Always on in tevo mode; elsewhere a setting can switch it off.
    cfg.set_flag(Cfg_flag::immediate_spice_availability,
                 tevo || env.get_yn("MAVO_DBG_IMMEDIATE_SPICE_AVAILABILITY", true));

    // 2. Identity
    cfg.host_uuid = MAVO::host_uuid(cfg.test_instance);
    // A plain get() leaves the field unset if the key is missing, which is_set() can later tell
    // from an empty text.
    cfg.session_uuid = env.get("MAVO_SESSION_UUID");
    const std::string user_home = cfg.user ? cfg.user->home() : std::string();
    cfg.snap_dir = tevo ? user_home : str(env.get_def("PELOR_SNAP_DIR", user_home.c_str()));
    // Read from the global environment, not from the desktop's settings, so a desktop cannot
    // change it. The disk image type below is handled in the same way.
    cfg.set_flag(Cfg_flag::local_snapshot, MAVO::env->get_tf("MAVO_ENABLE_LOCAL_SNAPSHOT", false));

    // 3. Images and the second network card
    text_def(cfg.userimg_def, "PELOR_USERIMG_DEFAULT");
    // Falls back to the default loaded just above, so the two lines must keep this order.
    cfg.userimg_base = env.get_def("PELOR_USERIMG_SRC", cfg.userimg_def.str().c_str());
    text_def(cfg.userimg_fmt, "PELOR_USERIMG_FMT");
    cfg.guest_img_fmt = MAVO::env->get_def("MAVO_DISK_IMAGE_TYPE", "qcow2");
    text_def(cfg.computer_name_prefix, "PELOR_AD_COMPNAME_PREFIX");
    text(cfg.bridge_dev, "PELOR_BRIDGE_DEV");
    cfg.nic1_model = env.get("PELOR_NIC1_MODEL");
    cfg.nic2_type = env.get("PELOR_NIC2_TYPE");
    // A missing type and "basic", in any letter case, both mean "nat", so later code compares with
    // the one name.
    if (!cfg.nic2_type.is_set() || strcasecmp(cfg.nic2_type.str().c_str(), "basic") == 0)
        cfg.nic2_type = "nat";
    text_def(cfg.nic2_model, "PELOR_NIC2_MODEL");
    text(cfg.nic2_bridge, "PELOR_NIC2_BRIDGE");
    text(cfg.nic2_portgroup, "PELOR_NIC2_PORTGROUP");
    integer(cfg.nic2_vlan, "PELOR_NIC2_VLAN");
    integer(cfg.nic2_ratelimit, "MAVO_TAP_RATE_LIMIT");
    integer(cfg.nic2_burstlimit, "MAVO_TAP_BURST_RATE_LIMIT");
    integer(cfg.nic2_downRateLimit, "MAVO_TAP_DOWNLOAD_RATE_LIMIT");
    integer(cfg.nic2_downBurstLimit, "MAVO_TAP_DOWNLOAD_BURST_RATE_LIMIT");
    // The disk stages write these fields as throttling.bps-read and throttling.bps-write. A
    // missing key is read as 0, unlike the IOPS limits, which keep their former value.
    cfg.sys_read_bps = mib_per_second(env.get_int("PELOR_DISK_READ_RATE_LIMIT_SYS", 0));
    cfg.sys_write_bps = mib_per_second(env.get_int("PELOR_DISK_WRITE_RATE_LIMIT_SYS", 0));
    integer(cfg.sys_read_iops, "PELOR_DISK_IOPS_READ_LIMIT_SYS");
    integer(cfg.sys_write_iops, "PELOR_DISK_IOPS_WRITE_LIMIT_SYS");
    cfg.user_read_bps = mib_per_second(env.get_int("PELOR_DISK_READ_RATE_LIMIT_USER", 0));
    cfg.user_write_bps = mib_per_second(env.get_int("PELOR_DISK_WRITE_RATE_LIMIT_USER", 0));
    integer(cfg.user_read_iops, "PELOR_DISK_IOPS_READ_LIMIT_USER");
    integer(cfg.user_write_iops, "PELOR_DISK_IOPS_WRITE_LIMIT_USER");

    // 4. A port group overrides the VLAN and the tap limits.
    if (cfg.nic2_type == "bridged" && cfg.nic2_portgroup) {
        // Applies to bridged cards with a named port group, and only if the group's file exists. A
        // key missing from that file gives 0 and not the desktop's own value: with VLAN 20 in the
        // desktop and none in the group, the result is 0. It has to follow section 3, which it
        // overrides.
        MAVO::Env::File group(MAVO::Mc_user::get().home() + "/.mavo/settings.portGroup." + cfg.nic2_portgroup.str());
        if (group.exists()) {
            cfg.nic2_vlan = group.get_int("PELOR_NIC2_VLAN", 0);
            cfg.nic2_ratelimit = group.get_int("MAVO_TAP_RATE_LIMIT", 0);
            cfg.nic2_burstlimit = group.get_int("MAVO_TAP_BURST_RATE_LIMIT", 0);
            cfg.nic2_downRateLimit = group.get_int("MAVO_TAP_DOWNLOAD_RATE_LIMIT", 0);
            cfg.nic2_downBurstLimit = group.get_int("MAVO_TAP_DOWNLOAD_BURST_RATE_LIMIT", 0);
        }
    }

    // 5. Addresses and devices
    text(cfg.nic2_ipv4_addr, "PELOR_NIC2_IPV4_ADDR");
    text(cfg.nic2_ipv4_mask, "PELOR_NIC2_IPV4_MASK");
    text(cfg.nic2_ipv4_gateway, "PELOR_NIC2_IPV4_GATEWAY");
    text(cfg.security_group, "PELOR_SECURITY_GROUP");
    text(cfg.nic2_dns1, "PELOR_NIC2_DNS");
    text(cfg.nic2_dns2, "PELOR_NIC2_DNS2");
    text_def(cfg.dev_serial, "PELOR_DEV_SERIAL");
    text_def(cfg.dev_parallel, "PELOR_DEV_PARALLEL");
    text(cfg.dev_cdrom1, "PELOR_DEV_CDROM");
    text(cfg.dev_cdrom2, "PELOR_DEV_CDROM2");
    text(cfg.dev_fda, "PELOR_DEV_FDA");
    text(cfg.dev_fdb, "PELOR_DEV_FDB");
    text_def(cfg.vm_clock_type, "PELOR_VM_CLOCK_TYPE");
    text(cfg.shared_docs_dir, "PELOR_SHARED_DOCS_DIR");
    text(cfg.custom_printcap, "PELOR_CUSTOM_PRINTCAP");
    // The PCI fields use text(), so a desktop without passthrough ends up with no leftover
    // addresses from before. The display stages read the VGA and audio ones.
    text(cfg.pci_pt_vga_args, "PELOR_PCI_PT_VGA_ARGS");
    text(cfg.pci_pt_vga_ids, "PELOR_PCI_PT_VGA_IDS");
    text(cfg.pci_pt_audio_args, "PELOR_PCI_PT_AUDIO_ARGS");
    text(cfg.pci_pt_audio_ids, "PELOR_PCI_PT_AUDIO_IDS");
    text(cfg.pci_pt_usb_controller_args, "PELOR_PCI_PT_USB_CONTROLLER_ARGS");
    text(cfg.pci_pt_usb_controller_ids, "PELOR_PCI_PT_USB_CONTROLLER_IDS");
    text(cfg.pci_pt_usb_device_args, "PELOR_PCI_PT_USB_DEVICE_ARGS");
    text(cfg.pci_pt_usb_controller_blacklist, "PELOR_PCI_PT_USB_CONTROLLER_BLACKLIST");
    text(cfg.intel_pci_pt_vga_args, "PELOR_INTEL_PCI_PT_VGA_ARGS");
    text(cfg.intel_pci_pt_vga_ids, "PELOR_INTEL_PCI_PT_VGA_IDS");
    text(cfg.intel_pci_pt_audio_args, "PELOR_INTEL_PCI_PT_AUDIO_ARGS");
    text(cfg.intel_pci_pt_audio_ids, "PELOR_INTEL_PCI_PT_AUDIO_IDS");
    integer(cfg.pci_pt_vga_ovmf, "PELOR_PCI_PT_VGA_OVMF");
    text_def(cfg.pci_pt_vga_ovmf_code_fd, "PELOR_PCI_PT_VGA_OVMF_CODE_FD");
    text_def(cfg.pci_pt_vga_ovmf_vars_fd, "PELOR_PCI_PT_VGA_OVMF_VARS_FD");
    text(cfg.username_space_replace, "PELOR_USERNAME_SPACE_REPLACEMENT");
    text_def(cfg.sound_hw, "PELOR_VIRTUAL_AUDIO");

    // 6. Display protocol
    yn_int(cfg.spice_lossy, "PELOR_ENABLE_LOSSY_COMPRESSION");
    integer(cfg.spice_lossy_ratio, "PELOR_LOSSY_COMPRESSION_RATIO");
    yn_int(cfg.spice_frame_ratio_control, "PELOR_ENABLE_FRAME_RATIO_CONTROL");
    integer(cfg.spice_frame_ratio, "PELOR_FRAME_RATIO");
    integer(cfg.wan_flexible_frame_control, "FLEXIBLE_FRAME_CONTROL");
    integer(cfg.wan_min_percent, "WAN_COMPRESS_FROM_PERCENT");
    integer(cfg.wan_max_percent, "WAN_COMPRESS_TO_PERCENT");
    // Turns a word into a switch: "lan" or a missing key gives "off", any other text gives "on".
    cfg.wan_mode = strcmp(env.get_def("DESKTOP_TRANSMISSION_NETWORK", "lan"), "lan") == 0 ? "off" : "on";
    integer(cfg.wan_lossy_ratio, "WAN_LOSSY_COMPRESSION_RATIO");
    integer(cfg.wan_frame_ratio, "WAN_FRAME_RATIO");
    text(cfg.welcome_message, "PELOR_WELCOME_MESSAGE");
    text_def(cfg.spice_image_compression, "PELOR_SPICE_IMAGE_COMPRESSION");
    text_def(cfg.spice_jpeg_compression, "PELOR_SPICE_JPEG_COMPRESSION");
    text_def(cfg.spice_zlib_compression, "PELOR_SPICE_ZLIB_COMPRESSION");
    text_def(cfg.spice_audio_compression, "PELOR_SPICE_AUDIO_COMPRESSION");
    text_def(cfg.gpu_usage_mode, "PELOR_GPU_USAGE_MODE");
    text_def(cfg.vgpu_mode, "PELOR_VGPU_MODE");
    text_def(cfg.mxgpu_mode, "PELOR_MXGPU_MODE");
    {
        // Only the three known words pass; any other text falls back to "off" and does not reach
        // the display server.
        const std::string video = env.get_def("PELOR_SPICE_STREAMING_VIDEO", "off");
        cfg.spice_streaming_video = video == "all" || video == "filter" || video == "off" ? video : "off";
    }
    yn_int(cfg.support_gmtls, "PELOR_SUPPORT_GMTLS");

    // 7. Clock and process
    {
        // "yes" and "no" are translated into "slew" and "none"; any other word goes through
        // unchanged. A missing key gives "slew".
        const std::string fix = env.get_def("PELOR_GUEST_CLOCK_DRIFTFIX", "slew");
        cfg.rtc_driftfix = fix == "yes" ? "slew" : fix == "no" ? "none" : fix;
    }
    text_def(cfg.rtc_clock_source, "PELOR_GUEST_CLOCK_SOURCE");
    text(cfg.huge_pages_mem_path, "PELOR_GUEST_MEM_PATH");
    integer(cfg.foreground_nice, "PELOR_GUEST_FOREGROUND_NICE");
    integer(cfg.background_nice, "PELOR_GUEST_BACKGROUND_NICE");
    // The units differ from line to line: microseconds here, percent with 0 for unlimited in the
    // next, megabytes for the shadow memory and minutes for the idle shutdown.
    integer(cfg.unix_clock_interval, "PELOR_KVM_UNIX_CLOCK_INT");
    integer(cfg.max_cpu_per_thread, "PELOR_KVM_MAX_CPU_PER_THREAD");
    integer(cfg.kvm_shadow_memory, "PELOR_KVM_SHADOW_MEM");
    integer(cfg.idle_shutdown, "MAVO_SESSION_IDLEOFF");
    integer(cfg.max_shutdown_secs, "MAVO_SESSION_MAX_SHUTDOWN_SECS");

    // 8. Flag bits
    present(Cfg_flag::tdf_enabled, "PELOR_GUEST_TDF_ENABLED");
    yn(Cfg_flag::timezone_updates_disabled, "MAVO_DISABLE_TIMEZONE_UPDATES", false);
    present(Cfg_flag::kernel_pit_disabled, "PELOR_KVM_KERNEL_PIT_DISABLED");
    // No setting switches network boot on. Whoever wants it must set the flag after this load,
    // before set_rud_pxe_rom_args looks at it.
    cfg.clear_flag(Cfg_flag::pxe_boot);
    oo(Cfg_flag::user_requested_snapshot, "PELOR_SNAPSHOT_MODE", false);
    // For a pool instance the user disk is non-persistent whatever the setting says.
    cfg.set_flag(Cfg_flag::user_disk_non_persistent,
                 env.get_yn("PELOR_USERDISK_NONPERSIST", false) || is_pool_instance());
    yn(Cfg_flag::linux_sso_enabled, "PELOR_LINUX_SSIGNON", true);
    yn(Cfg_flag::linux_sso_create_account, "PELOR_LINUX_SSIGNON_CREATE", true);
    yn(Cfg_flag::dev_fda_enabled, "PELOR_DEV_FDA_ENABLE", false);
    yn(Cfg_flag::dev_cdrom_auto, "PELOR_DEV_CDROM_AUTO", true);
    yn(Cfg_flag::disable_posix_locks, "PELOR_DISABLE_POSIX_LOCKS", false);
    yn(Cfg_flag::vmclock_utc, "PELOR_VMCLOCK_UTC", false);
    // The second flag keeps "set to no" apart from "not set", which disable_tablet alone could not
    // show.
    if (env.get("PELOR_DISABLE_TABLET")) {
        yn(Cfg_flag::disable_tablet, "PELOR_DISABLE_TABLET", false);
        cfg.set_flag(Cfg_flag::disable_tablet_set);
    }
    cfg.set_flag(Cfg_flag::nic_flip);
    present(Cfg_flag::save_win_proflist, "PELOR_SAVE_WIN_PROFLIST");
    yn(Cfg_flag::sync_time, "PELOR_SYNC_TIME", true);
    yn(Cfg_flag::sync_tz, "PELOR_SYNC_TZ", false);
    yn(Cfg_flag::full_screen, "PELOR_FULL_SCREEN", false);
    // The setting counts in tevo mode only; in other runs the client's share is disabled without
    // asking.
    if (tevo)
        yn(Cfg_flag::disable_clientsmb, "PELOR_DISABLE_CLIENTSMB", false);
    else
        cfg.set_flag(Cfg_flag::disable_clientsmb);
    yn(Cfg_flag::host_printer_enabled, "PELOR_HOST_PRINTER_ENABLE", true);
    yn(Cfg_flag::guest_printer_enabled, "PELOR_GUEST_PRINTER_ENABLE", true);
    yn(Cfg_flag::custom_printcap_enabled, "PELOR_CUSTOM_PRINTCAP_ENABLE", false);
    cfg.set_flag(Cfg_flag::uses_legacy_doc_location,
                 MAVO::use_legacy_document_location(cfg.mc_user_home.str() + "/.mavo", !tevo, false));
    oo(Cfg_flag::shared_home, "PELOR_SHARED_HOME", false);
    yn(Cfg_flag::shared_home_readonly, "PELOR_SHARED_HOME_RO", false);
    oo(Cfg_flag::shared_docs, "PELOR_SHARED_DOCS", true);
    yn(Cfg_flag::shared_docs_dir_set, "PELOR_SHARED_DOCS_DIR_SET", false);
    yn(Cfg_flag::shared_docs_readonly, "PELOR_SHARED_DOCS_RO", false);
    oo(Cfg_flag::shared_devs, "PELOR_SHARED_DEVS", false);
    yn(Cfg_flag::shared_devs_readonly, "PELOR_SHARED_DEVS_RO", false);
    yn(Cfg_flag::gdb_enabled, "PELOR_GDB_ENABLE", false);
    yn(Cfg_flag::gdb_dynamic, "PELOR_GDB_DYNAMIC", false);
    // Looks at the process environment, not at the settings: the viewer is launched if the runtime
    // was started with a display.
    cfg.set_flag(Cfg_flag::launches_spicec, getenv("DISPLAY") != nullptr);
    cfg.set_flag(Cfg_flag::cacheio_enabled, !tevo && env.get_yn("MAVO_CACHEIO_ENABLE", false));
    oo(Cfg_flag::naa_enabled, "MAVO_NAA_ENABLE", false);

    // 9. Images
    cfg.meta_usize = 0;
    // In tevo mode the device's own size comes first. If it is 0 or missing, the general maximum
    // is used, and without that -1. A device size of 0 with a maximum of 20 gives 20.
    if (tevo)
        cfg.meta_usize = env.get_int("MAVO_TEVO_USERIMG_SIZE", 0);
    if (cfg.meta_usize == 0)
        cfg.meta_usize = env.get_int("PELOR_USERIMG_MAXSIZE", -1);
    yn_int(cfg.encrypt_userimg, "PELOR_ENCRYPT_USERIMG");
    if (const char* secret = env.get("PELOR_USERIMG_PASSWD")) {
        // The settings may hold the pass phrase in their secret form; a text that does not
        // decrypt is the pass phrase itself.
        std::string plain;
        // An empty result counts as a failed decryption too, so an empty pass phrase is not taken
        // over in its place.
        if (MAVO::Util::decrypt(secret, plain) != 0 || plain.empty())
            plain = secret;
        std::string encoded;
        // Stored as Base64, the format the user disk's `secret` object announces to QEMU. Code
        // that needs the plain phrase has to decode it.
        MAVO::Util::Base64::encode(plain.c_str(), static_cast<int>(plain.size()), encoded);
        cfg.userimg_passwd = encoded;
    }

    // 10. CPU
    integer(cfg.cpu_cores, "PELOR_GUEST_CPU_CORES");
    integer(cfg.max_cpu_cores, "PELOR_MAX_GUEST_CPU_CORES");
    // Fixed here and not read from the settings; only -b changes it later.
    cfg.cpu_bits = 64;
    text_def(cfg.cpu_model, "PELOR_GUEST_CPU_MODEL");
    cfg.qemu_kvm_exe = env.get("PELOR_QEMU_KVM_EXE");

    // 11. Domain
    cfg.ad_domain = env.get("PELOR_AD_DOMAIN_FQDN");
    cfg.ad_domain_ou = env.get("PELOR_AD_OU");
    cfg.ad_admin_username = env.get("PELOR_AD_ADMIN_USERNAME");
    integer(cfg.userdisk_mode, "PELOR_USERDISK_MODE");
    if (const char* secret = env.get("PELOR_AD_ADMIN_PASSWORD")) {
        std::string plain;
        // Unlike the image's pass phrase, this secret has no plain form: if it does not decrypt,
        // the runtime ends.
        if (MAVO::Util::decrypt(secret, plain) < 0)
            FATAL("failed to decrypt AD admin password");
        cfg.ad_admin_password = plain;
    }
    // Domain, account and password must all be there; the organisational unit is optional.
    cfg.set_flag(Cfg_flag::has_ad_configuration, cfg.ad_domain && cfg.ad_admin_username && cfg.ad_admin_password);

    // 12. Machine and timing
    integer(cfg.mach_type, "PELOR_MACH_TYPE");
    cfg.guest_install_version = pelor_env_version(env.get("PELOR_INST_VERSION"));
    integer(cfg.screenshot_interval, "PELOR_SCREENSHOT_INT");
    integer(cfg.ticket_expiration, "PELOR_TICKET_EXPIRATION");
    integer(cfg.update_interval, "PELOR_MIN_UR_INT");
    integer(cfg.service_reconnect_delay, "MAVO_SERVICE_RECONNECT_DELAY");
    integer(cfg.guest_response_timeout, "MAVO_GUEST_RESPONSE_TIMEOUT");
    integer(cfg.guest_term_timeout, "MAVO_GUEST_TERMINATION_TIMEOUT");
    integer(cfg.linux_script_timeout, "MAVO_LINUX_SCRIPT_TIMEOUT");
    integer(cfg.linux_initial_delay, "MAVO_LINUX_GUEST_INITIAL_DELAY");
    // May be replaced by -m, whose range check does not cover the value loaded here.
    integer(cfg.ram_size, "PELOR_RAM_SIZE");
    integer(cfg.max_ram_size, "PELOR_MAX_RAM_SIZE");
    integer(cfg.max_serial_num, "PELOR_MAX_SERIAL_NUM");
    integer(cfg.max_parallel_num, "PELOR_MAX_PARALLEL_NUM");
    // No key is read for it, so each load sets the size back to 8 GB; -d is applied after that.
    cfg.system_disk_size = 8;
    cfg.limit_time = env.get("PELOR_LIMIT_TIME");

    // 13. Display-server TLS
    if (MAVO::env->get_yn("MAVO_SPICE_SECURITY_ENABLE", false) && !tevo) {
        const std::string path = MAVO::Mc_user::get().home() + "/.mavo-local/spice-server-host-subject.txt";
        MAVO::Env::File subject(path);
        // The file and its SUBJECT entry are both needed. If either is missing, a warning is
        // logged and neither the subject nor the parameters are set, so the desktop starts without
        // this protection and does not fail.
        const char* value = subject.exists() ? subject.get("SUBJECT") : nullptr;
        if (value) {
            cfg.spice_host_subject = value;
            // The settings may give the whole parameter text; otherwise the installed key and
            // certificates are used.
            const char* params = env.get("MAVO_SPICE_SECURITY");
            cfg.spice_security_params =
                params ? params
                       : "x509-key-file=/usr/lib/mavo/etc/mavo-server-key.pem,x509-cert-file=/usr/lib/mavo/etc/"
                         "mavo-server-cert.pem,x509-cacert-file=/usr/lib/mavo/etc/mavo-ca-cert.pem";
        } else {
            flog.ss << path << "or SUBJECT not found, disabling spice security";
            flog.log(PELOR_LOG_WARN);
        }
    }

    // 14. Files under the runtime directory
    const std::string rundir = cfg.rundir.str();
    cfg.smb_dir = rundir + "/smbd";
    cfg.smb_conf = rundir + "/smbd/smb.conf";
    cfg.printcap = rundir + "/smbd/printcap";
    // Process id and time keep the names of different runs apart.
    cfg.printer_temp_file = rundir + "/mavo-print." + std::to_string(getpid()) + "." + std::to_string(time(nullptr));
    cfg.printer_dir = rundir + "/vprint";
    cfg.host_printer_file = rundir + "/vprint/hostprinter";
    // The paths are set only if screenshots are wanted. This needs the interval from section 12
    // and the snapshot directory from section 2, so the block cannot move above them.
    if (cfg.screenshot_interval > 0) {
        cfg.screenshot_ppm_file = cfg.snap_dir.str() + "/.pelor-screenshot." + std::to_string(getpid()) + ".ppm";
        cfg.screenshot_temp_file = cfg.instdir.str() + "/screenshot.tmp";
        cfg.screenshot_jpg_file = cfg.instdir.str() + "/screenshot.jpg";
    }

    // 15. The rest
    text_def(cfg.hard_drive_type, "PELOR_HARD_DRIVE_TYPE");
    present(Cfg_flag::use_hda, "PELOR_USE_HDA_INSTEAD_OF_DRIVE");
    // These four are read in tevo mode only; in other runs the flags stay as they were, and the
    // dump leaves several of them out.
    if (tevo) {
        yn(Cfg_flag::tevo_all_ram, "MAVO_TEVO_ALL_RAM", false);
        yn(Cfg_flag::tevo_all_cpus, "MAVO_TEVO_ALL_CPUS", false);
        yn(Cfg_flag::tevo_tap_use_first_bridge, "MAVO_TEVO_TAP_USE_FIRST_BRIDGE", false);
        yn(Cfg_flag::tevo_shutdown_host, "MAVO_TEVO_SHUTDOWN_HOST", false);
    }
    integer(cfg.qxl_vga_mem, "PELOR_QXL_VGA_MEM");
    text_def(cfg.linux_ad_agent, "PELOR_LINUX_AD_AGENT");
    integer(cfg.image_type, "PELOR_IMAGE_TYPE");
    text_def(cfg.usb_scheme, "MAVO_DEV_USB_SCHEME");
    text_def(cfg.usb_filter, "PELOR_DEV_USB_LIST");
    yn(Cfg_flag2::usb_degrade, "PELOR_USB_NATIVE_DEGRADE", false);
    text_def(cfg.usb_filter_degrade_qemu, "USB_NATIVE_DEGRADE_FORMAT_QEMU");
    text_def(cfg.qemu_kvm_custom_args, "PELOR_QEMU_KVM_CUSTOM_ARGS");
    // The setting says what is allowed and the flag what is forbidden, so the value is turned
    // round. A missing key allows the copy; the next two flags follow the same rule.
    cfg.set_flag(Cfg_flag2::no_clipboard_client2agent,
                 !env.get_yn("PELOR_ENABLE_FILE_CLIPBOARD_CLIENT2AGENT_COPYPASTE", true));
    cfg.set_flag(Cfg_flag2::no_clipboard_agent2client,
                 !env.get_yn("PELOR_ENABLE_FILE_CLIPBOARD_AGENT2CLIENT_COPYPASTE", true));
    cfg.set_flag(Cfg_flag2::no_file_drag_client2agent, !env.get_yn("PELOR_ENABLE_FILE_DRAG_CLIENT2AGENT", true));
    yn(Cfg_flag2::disable_share_folder, "PELOR_DISABLE_SHARE_FOLDER", false);
    // Only the lowest bit counts: 1 and 3 set the flag, 0 and 2 do not.
    cfg.set_flag(Cfg_flag2::disable_hibernate, env.get_int("PELOR_DISABLE_HIBERNATE", 0) & 1);
    // Left unset if the key is missing, so that system_cache() and user_cache() can tell an
    // administrator's choice from their own defaults.
    cfg.hd0_cache = env.get("PELOR_KVM_HD0_CACHE_VALUE");
    cfg.hd1_cache = env.get("PELOR_KVM_HD1_CACHE_VALUE");
    yn_int(cfg.linux_guest_homes, "MAVO_LINUX_GUEST_HOMES");
    // Makes user_netdev() add the restrict key; the related MAVO_USER_NET_DISABLED below removes
    // the second card altogether.
    yn_int(cfg.user_net_restrict, "MAVO_USER_NET_RESTRICT");
    integer(cfg.native_usb_mode, "MAVO_NATIVE_USB_MODE");
    integer(cfg.native_usb_num, "MAVO_NATIVE_USB_NUM");
    integer(cfg.guest_idle_time, "PELOR_GUEST_IDLE_TIME");
    yn_int(cfg.user_net_disabled, "MAVO_USER_NET_DISABLED");
    integer(cfg.guest_idle_logoff, "PELOR_GUEST_IDLE_LOGOFF");
    yn(Cfg_flag::client_direct_connection, "MAVO_CLIENT_DIRECT_CONNECTION", false);
    yn(Cfg_flag2::vm_abnormal_reboot, "PELOR_VM_ABNORMAL_REBOOT", false);
    yn_int(cfg.camera_redirect, "PELOR_CAMERA_REDIRECT_SWITCH");
    integer(cfg.camera_redirect_frame_control, "PELOR_CAMERA_REDIRECT_FRAME_CONTROL");
    yn(Cfg_flag2::linux_auto_eject_agent_cd, "PELOR_LINUX_AUTO_EJECT_AGENT_CD", true);
    yn(Cfg_flag2::with_guest_tools, "PELOR_WITH_GUEST_TOOLS", true);
    // The switches among the watermark keys become 0 or 1, the measures stay numbers and the texts
    // keep their former value if the key is missing.
    yn_int(cfg.watermark_switch, "PELOR_WATER_MARK_ST_SWITCH");
    yn_int(cfg.watermark_account_flag, "PELOR_WATER_MARK_ST_ACCOUNT_FLAG");
    yn_int(cfg.watermark_ip_flag, "PELOR_WATER_MARK_ST_IP_FLAG");
    yn_int(cfg.watermark_mac_flag, "PELOR_WATER_MARK_ST_MAC_FLAG");
    yn_int(cfg.watermark_time_flag, "PELOR_WATER_MARK_ST_TIME_FLAG");
    yn_int(cfg.watermark_fullscreen_flag, "PELOR_WATER_MARK_ST_FULLSCREEN_FLAG");
    integer(cfg.watermark_show_type, "PELOR_WATER_MARK_ST_SHOW_TYPE");
    integer(cfg.watermark_customize_number, "PELOR_WATER_MARK_ST_CUSTOMIZE_NUMBER");
    integer(cfg.watermark_content_size, "PELOR_WATER_MARK_ST_CONTENT_SIZE");
    integer(cfg.watermark_border_width, "PELOR_WATER_MARK_ST_BORDER_WIDTH");
    integer(cfg.watermark_transparency, "PELOR_WATER_MARK_ST_TRANSPARENCY");
    integer(cfg.watermark_border_transparency, "PELOR_WATER_MARK_ST_BORDER_TRANSPARENCY");
    integer(cfg.watermark_gradient, "PELOR_WATER_MARK_ST_GRADIENT");
    text_def(cfg.watermark_content, "PELOR_WATER_MARK_ST_CONTENT");
    text_def(cfg.watermark_content_color, "PELOR_WATER_MARK_ST_CONTENT_COLOR");
    text_def(cfg.watermark_border_color, "PELOR_WATER_MARK_ST_BORDER_COLOR");
    text_def(cfg.audit_video_switch, "PELOR_AUDIT_VIDEO_SWITCH");
    text_def(cfg.audit_video_protocol, "PELOR_AUDIT_VIDEO_PROTOCOL");
    text_def(cfg.audit_video_quality, "PELOR_AUDIT_VIDEO_QUALITY");
    integer(cfg.audit_video_rate, "PELOR_AUDIT_VIDEO_RATE");
    yn_int(cfg.data_copy_switch, "PELOR_DATA_COPY_SWITCH");

    // 16.
    get_mavo_vm_config();
}

// ---- the dump

namespace {

// The two blanks of indentation count towards the width: "mac address:" takes 14 characters and
// gets 14 blanks before its value. A label that fills the width gets none, so a long one needs a
// larger width.
void line(std::ostream& out, const std::string& label, const std::string& value, size_t width = 28)
{
    std::string l = "  " + label;
    if (l.size() < width)
        l.append(width - l.size(), ' ');
    out << l << value << "\n";
}

// An unset field is skipped, while one that is set but empty still prints its label. The dump thus
// shows which of the two it is.
void text_line(std::ostream& out, const char* label, const Text& value, size_t width = 28)
{
    if (value.is_set())
        line(out, label, value.str(), width);
}

// The unit is appended as it stands, so callers put the separating blank into it, as in " MB".
void number_line(std::ostream& out, const char* label, long value, const char* unit = "", size_t width = 28)
{
    line(out, label, std::to_string(value) + unit, width);
}

// For values where 0 means the feature is not in use.
void nonzero_line(std::ostream& out, const char* label, long value)
{
    if (value != 0)
        number_line(out, label, value);
}

struct Flag_label {
    // The position of the bit in cfg.flags, not a mask.
    unsigned bit;
    // A null label marks the place of a line that does not come from a flag.
    const char* label;
};

}  // namespace

// Writes directly to standard error. The names follow the values of state.run_mode: 0 is the
// setup, 1 installing and 2 normal; another value prints nothing.
void show_runmode()
{
    static const char* const modes[] = {"installation setup", "installing", "normal"};
    if (state.run_mode >= 0 && state.run_mode <= 2)
        line(std::cerr, "run mode:", modes[state.run_mode]);
}

// Prints the record for diagnosis. The heading and the run mode go straight to standard error,
// while the rest is collected in a string and written in one piece at the end, so the heading must
// stay ahead of that write.
void show_configuration()
{
    std::ostringstream out;
    // Without a session, as in the installation setup, the name from the command line is used.
    const std::string name = cfg.session ? cfg.session->basename() : cfg.desktop_base_name.str();
    std::cerr << "\n  ------ Configuration for desktop " << name << " ------\n\n";
    show_runmode();

    text_line(out, "desktop name:", cfg.desktop_name);
    text_line(out, "storage location:", cfg.storage_location);
    text_line(out, "master dir:", cfg.master_dir);
    text_line(out, "session info:", cfg.session_info);
    text_line(out, "settings local:", cfg.settings_local);
    text_line(out, "guest image:", cfg.guest_img);
    text_line(out, "user image:", cfg.user_img);
    text_line(out, "delta image:", cfg.delta_img);
    text_line(out, "run image:", cfg.run_img);
    text_line(out, "tracked path:", cfg.tracked_path);
    text_line(out, "policy:", cfg.policy);
    text_line(out, "last boot:", cfg.last_boot);
    text_line(out, "running:", cfg.running);
    text_line(out, "usb scheme:", cfg.usb_scheme);
    if (cfg.flag(Cfg_flag2::usb_degrade))
        line(out, "usb degrade:", "1");
    text_line(out, "usb filter path:", cfg.usb_filter_path);
    text_line(out, "usb filter json path:", cfg.usb_filter_json_path);
    text_line(out, "usb filter:", cfg.usb_filter);
    text_line(out, "usb filter degrade qemu:", cfg.usb_filter_degrade_qemu);
    text_line(out, "apps provisioned:", cfg.apps_provisioned);
    text_line(out, "apps runtime:", cfg.apps_runtime);
    text_line(out, "vnc socket:", cfg.vnc_socket);
    text_line(out, "vmagent cd:", cfg.vmagentcd);
    text_line(out, "installation op id:", cfg.installation_op_id);
    text_line(out, "usb filter overrides:", cfg.usb_filter_overrides);
    text_line(out, "mc user home:", cfg.mc_user_home);
    text_line(out, "dir:", cfg.dir);
    text_line(out, "rundir:", cfg.rundir);
    text_line(out, "instdir:", cfg.instdir);
    text_line(out, "install backup:", cfg.inst_backup);
    text_line(out, "install gold backup:", cfg.inst_gold_backup);
    text_line(out, "spice security params:", cfg.spice_security_params);
    text_line(out, "spice host subject:", cfg.spice_host_subject);
    text_line(out, "smb config generator:", cfg.smb_config_generator);
    text_line(out, "smb dir:", cfg.smb_dir);
    text_line(out, "smb conf:", cfg.smb_conf);
    text_line(out, "printcap:", cfg.printcap);
    text_line(out, "printer dir:", cfg.printer_dir);
    text_line(out, "host printer file:", cfg.host_printer_file);
    text_line(out, "printer temp file:", cfg.printer_temp_file);
    text_line(out, "screenshot ppm file:", cfg.screenshot_ppm_file);
    text_line(out, "screenshot temp file:", cfg.screenshot_temp_file);
    text_line(out, "screenshot jpg file:", cfg.screenshot_jpg_file);
    text_line(out, "host uuid:", cfg.host_uuid);
    text_line(out, "session uuid:", cfg.session_uuid);
    text_line(out, "snap dir:", cfg.snap_dir);
    text_line(out, "title:", cfg.title);
    text_line(out, "userimg default:", cfg.userimg_def);
    text_line(out, "userimg base:", cfg.userimg_base);
    text_line(out, "userimg format:", cfg.userimg_fmt);

    out << "\nNetworking:\n";
    // The address belongs to the session, so the line is left out when there is none.
    if (cfg.session)
        line(out, "mac address:", cfg.session->macaddr());
    text_line(out, "bridge dev:", cfg.bridge_dev);
    text_line(out, "nic1 model:", cfg.nic1_model);
    text_line(out, "nic2 type:", cfg.nic2_type);
    text_line(out, "nic2 model:", cfg.nic2_model);
    text_line(out, "nic2 bridge:", cfg.nic2_bridge);
    text_line(out, "nic2 portgroup:", cfg.nic2_portgroup);
    number_line(out, "nic2 vlan:", cfg.nic2_vlan);
    text_line(out, "nic2 ipv4 addr:", cfg.nic2_ipv4_addr);
    text_line(out, "nic2 ipv4 mask:", cfg.nic2_ipv4_mask);
    text_line(out, "nic2 ipv4 gateway:", cfg.nic2_ipv4_gateway);
    text_line(out, "nic2 dns1:", cfg.nic2_dns1);
    text_line(out, "nic2 dns2:", cfg.nic2_dns2);
    number_line(out, "nic2 rate limit:", cfg.nic2_ratelimit, " Kbps");
    number_line(out, "nic2 burst limit:", cfg.nic2_burstlimit, " Kbits");
    number_line(out, "nic2 down rate limit:", cfg.nic2_downRateLimit, " Kbps");
    number_line(out, "nic2 down burst limit:", cfg.nic2_downBurstLimit, " Kbits");
    number_line(out, "RDP/NX guest port:", cfg.guest_port);
    // A constant, the same guest port that forwarding_suffix() forwards to.
    number_line(out, "USB guest port:", 48666);
    text_line(out, "dev serial:", cfg.dev_serial);
    text_line(out, "dev parallel:", cfg.dev_parallel);
    text_line(out, "dev cdrom1:", cfg.dev_cdrom1);
    text_line(out, "dev cdrom2:", cfg.dev_cdrom2);
    text_line(out, "dev fda:", cfg.dev_fda);
    text_line(out, "dev fdb:", cfg.dev_fdb);
    text_line(out, "path cdrom1:", cfg.path_cdrom1);
    text_line(out, "path cdrom2:", cfg.path_cdrom2);
    text_line(out, "path fda:", cfg.path_fda);
    text_line(out, "path fdb:", cfg.path_fdb);
    text_line(out, "machine description:", cfg.machine_description);
    text_line(out, "vm clock type:", cfg.vm_clock_type);
    text_line(out, "cpu model:", cfg.cpu_model);
    text_line(out, "hard drive type:", cfg.hard_drive_type);
    if (cfg.flag(Cfg_flag::use_hda))
        line(out, "use_hda:", "yes");
    text_line(out, "computer name:", cfg.computer_name);
    text_line(out, "computer name prefix:", cfg.computer_name_prefix);
    text_line(out, "AD domain:", cfg.ad_domain);
    text_line(out, "AD OU:", cfg.ad_domain_ou);
    text_line(out, "AD admin username:", cfg.ad_admin_username);
    // Shows only that a password is present. The blanks are counted by hand so that the value
    // starts in the same column as those of line().
    if (cfg.ad_admin_password.is_set())
        out << "  AD admin password:        <hidden>\n";
    text_line(out, "shared docs dir:", cfg.shared_docs_dir);
    text_line(out, "custom printcap:", cfg.custom_printcap);
    text_line(out, "username space replace:", cfg.username_space_replace);
    text_line(out, "sound hw:", cfg.sound_hw);
    text_line(out, "vga type:", cfg.vga_type);
    nonzero_line(out, "spice lossy:", cfg.spice_lossy);
    nonzero_line(out, "spice lossy ratio:", cfg.spice_lossy_ratio);
    nonzero_line(out, "spice frame ratio control:", cfg.spice_frame_ratio_control);
    nonzero_line(out, "spice frame ratio:", cfg.spice_frame_ratio);
    text_line(out, "wan mode:", cfg.wan_mode);
    nonzero_line(out, "wan lossy ratio:", cfg.wan_lossy_ratio);
    nonzero_line(out, "wan frame ratio:", cfg.wan_frame_ratio);
    nonzero_line(out, "wan flexible frame control:", cfg.wan_flexible_frame_control);
    nonzero_line(out, "wan min percent:", cfg.wan_min_percent);
    nonzero_line(out, "wan max percent:", cfg.wan_max_percent);
    text_line(out, "spice image compression:", cfg.spice_image_compression);
    text_line(out, "spice jpeg compression:", cfg.spice_jpeg_compression);
    text_line(out, "spice audio compression:", cfg.spice_audio_compression);
    text_line(out, "huge pages mem path:", cfg.huge_pages_mem_path);
    text_line(out, "rtc driftfix:", cfg.rtc_driftfix);
    text_line(out, "rtc clock source:", cfg.rtc_clock_source);
    text_line(out, "linux AD agent:", cfg.linux_ad_agent);

    out << "\nInstallation only:\n";
    text_line(out, "install media:", cfg.install_media);
    text_line(out, "upgrade media:", cfg.upgrade_media);
    text_line(out, "install floppy:", cfg.install_floppy);
    text_line(out, "guest image format:", cfg.guest_img_fmt);
    number_line(out, "system disk size:", cfg.system_disk_size, " GB");
    {
        // show_flags writes to a stream of its own first, and its text is then added to the dump
        // at this place.
        std::ostringstream names;
        MAVO::Session::show_flags(names, cfg.pelor_flags, false);
        out << names.str();
    }
    number_line(out, "user image max size:", cfg.meta_usize);
    number_line(out, "cpu cores:", cfg.cpu_cores);
    number_line(out, "max cpu cores:", cfg.max_cpu_cores);
    number_line(out, "cpu bits:", cfg.cpu_bits);
    number_line(out, "machine type:", cfg.mach_type);
    number_line(out, "image type:", cfg.image_type);
    line(out, "os type:", os_type_to_str(cfg.os_type));
    number_line(out, "guest install version:", cfg.guest_install_version);
    text_line(out, "serial:", cfg.serial);
    text_line(out, "uuid:", cfg.uuid);
    number_line(out, "screenshot interval:", cfg.screenshot_interval, " second(s)");
    number_line(out, "ticket expiration:", cfg.ticket_expiration, " second(s)");
    number_line(out, "update interval:", cfg.update_interval, " minute(s)");
    number_line(out, "service reconnect delay:", cfg.service_reconnect_delay, " seconds(s)");
    number_line(out, "guest response timeout:", cfg.guest_response_timeout, " seconds(s)");
    // With its indentation this label is exactly 28 characters long, so the usual width would
    // leave no blank before the number; hence 35.
    number_line(out, "guest termination timeout:", cfg.guest_term_timeout, " minutes(s)", 35);
    number_line(out, "linux script timeout:", cfg.linux_script_timeout, " seconds");
    number_line(out, "linux initial delay:", cfg.linux_initial_delay, " seconds");
    number_line(out, "ram size:", cfg.ram_size, " MB");
    number_line(out, "max ram size:", cfg.max_ram_size, " MB");
    number_line(out, "pool instance:", cfg.pool_instance);
    number_line(out, "pool instance id:", cfg.pool_instance_id);
    number_line(out, "test instance:", cfg.test_instance);
    number_line(out, "seqnum:", cfg.seqnum);
    number_line(out, "foreground nice:", cfg.foreground_nice);
    number_line(out, "background nice:", cfg.background_nice);
    number_line(out, "unix clock interval:", cfg.unix_clock_interval, " microseconds");
    number_line(out, "max cpu per thread:", cfg.max_cpu_per_thread, " % (0=unlimited)");
    number_line(out, "kvm shadow memory:", cfg.kvm_shadow_memory, " MB");
    number_line(out, "idle shutdown:", cfg.idle_shutdown, " minutes");
    number_line(out, "max shutdown secs:", cfg.max_shutdown_secs, " seconds");
    number_line(out, "qxl vga mem:", cfg.qxl_vga_mem, " MB");

    // The order of the entries is the order of printing, not that of the bits: 4 follows 10, and
    // 42 follows 45. The numbers repeat the positions of Cfg_flag by hand, so a change there has
    // to be made here too. Bits without an entry, such as 7 and 19, are not shown.
    static const Flag_label labels[] = {
        {2, "has AD configuration:"},
        {3, "AD joinable guest:"},
        {5, "needs to perform AD join:"},
        {6, "uses delta image:"},
        {8, "uses delta only for AD join:"},
        {9, "user-requested snapshot:"},
        {10, "user disk non-persistent:"},
        {4, "linux AD joinable guest:"},
        {0, nullptr},  // the join script line
        {11, "linux_sso_enabled:"},
        {12, "linux_sso_create_account:"},
        {13, "dev_fda_enabled:"},
        {14, "dev_cdrom_enabled:"},
        {15, "dev_cdrom_auto:"},
        {16, "disable_posix_locks:"},
        {17, "vmclock_utc:"},
        {18, "disable_tablet:"},
        {20, "nic_flip:"},
        {21, "save_win_proflist:"},
        {22, "sync_time:"},
        {23, "sync_tz:"},
        {24, "full_screen:"},
        {25, "disable_clientsmb:"},
        {26, "run_image_is_readonly:"},
        {27, "host_printer_enabled:"},
        {28, "guest_printer_enabled:"},
        {29, "custom_printcap_enabled:"},
        {30, "uses legacy doc location:"},
        {31, "shared_home:"},
        {32, "shared_home_readonly:"},
        {33, "shared_docs:"},
        {34, "shared_docs_dir_set:"},
        {35, "shared_docs_readonly:"},
        {36, "shared_devs:"},
        {37, "shared_devs_readonly:"},
        {38, "gdb enabled for kvm:"},
        {39, "gdb enabled for provision"},
        {40, "launches fake guest for testing:"},
        {41, "immediate spice availability:"},
        {43, "launches spicec:"},
        {44, "cacheio enabled:"},
        {45, "naa enabled:"},
        {42, "gold changed since last boot:"},
        {46, "TDF enabled:"},
        {47, "Guest timezone updates disabled:"},
        {48, "KVM in-kernel PIT/IRQ chip disabled:"},
        {50, "Use all available RAM on TEVO:"},
        {51, "Use all available CPU on TEVO:"},
        {53, "TEVO Bridged uses first device:"},
        {54, "Guest disk image uses RAZ3 format:"},
    };
    for (const auto& entry : labels) {
        // Prints whether a domain join script is set, in the middle of the flags that deal with
        // joining.
        if (!entry.label) {
            line(out, "has linux domain join script:", dump_bool(!cfg.linux_domain_join_script.empty()), 42);
            continue;
        }
        // load_from_env reads these three flags in tevo mode only, so their lines would say
        // nothing in other runs.
        if ((entry.bit == 50 || entry.bit == 51 || entry.bit == 53) && !is_tevo_mode())
            continue;
        // The 64-bit one is needed because the table goes up to bit 54, and shifting a plain int
        // that far is undefined.
        line(out, entry.label, dump_bool(cfg.flags & (uint64_t(1) << entry.bit)), 42);
    }
    std::cerr << out.str();
    if (cfg.session)
        cfg.session->show(std::cerr);
    else
        std::cerr << "  session object is not set\n";
}

}  // namespace Runtime

// Configuration phases 2 and 3: machine-type defaults and the QEMU version, image and log
// placement, QEMU program, image directory, CD-ROMs and floppies, domain-join decisions, the
// console's extra session information and the node's network configuration, the gold-image
// change check with its record, the delta image, the run image, and serial and uuid.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <json/json.h>

#include "configuration_phases.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/events.h"
#include "mavo/file.h"
#include "mavo/safe_dir.h"
#include "mavo/host.h"
#include "mavo/map.h"
#include "mavo/pelorprod.h"
#include "mavo/session.h"
#include "mavo/session_list.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"

static MAVO::Log_func flog("", "");

#define FATAL(text) MAVO::log.fatal(__PRETTY_FUNCTION__, (text))

namespace Runtime {

namespace {

std::string err_text() { return strerror(errno); }

bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

}  // namespace

std::string after_last_dash(const std::string& text)
{
    const size_t dash = text.rfind('-');
    return dash == std::string::npos ? text : text.substr(dash + 1);
}

namespace {

std::string value_of(MAVO::Environment& file, const char* key)
{
    const char* v = file.get(key);
    return v ? v : "";
}

// As root the desktop's directories lie in ones the service account can write (its home, its
// storage): they are made without following a link planted on the way. A runtime of the user's
// own (a client's) makes them by name as before.
void make_dir(const std::string& path)
{
    if (MAVO::mkdir_p_no_follow_as_root(path) != 0)
        FATAL("mkdir " + path + " failed: " + err_text());
}

// Ends the process after an exchange with the node service, so that it sees an orderly end.
[[noreturn]] void disconnect_and_exit(int status)
{
    MAVO::Svc::client.disconnect(true);
    exit(status);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

enum Sound { SOUND_UNCHANGED, SOUND_HDA, SOUND_HDA_EXCEPT_ARM };

struct Machine_row {
    int os;
    const char* description;
    const char* nic;
    const char* floppy;
    bool tablet;
    Sound sound;
    int ac97_type;  // this type number gets "ac97" instead of "hda"
};

const Machine_row* machine_row(int type)
{
    static const Machine_row linux_legacy = {5, "Legacy 32-bit (or select 64-bit) Linux", "rtl8139", "BLANK.IMG",
                                             false, SOUND_UNCHANGED, 0};
    static const Machine_row linux_plain = {5, "32-bit (or select 64-bit) Linux", "virtio", "BLANK.IMG", false,
                                            SOUND_UNCHANGED, 0};
    static const Machine_row linux_tablet = {5, "32-bit (or select 64-bit) Linux with tablet mouse", "virtio",
                                             "BLANK.IMG", true, SOUND_UNCHANGED, 0};
    static const Machine_row linux_213 = {5, "32-bit (or select 64-bit) Linux with qemu-kvm 2.1.3", "virtio",
                                          "BLANK.IMG", true, SOUND_HDA_EXCEPT_ARM, 0};
    static const Machine_row linux_14 = {5, "32-bit (or select 64-bit) Linux with qemu-kvm 1.4", "virtio",
                                         "BLANK.IMG", true, SOUND_UNCHANGED, 0};
    static const Machine_row xp = {1, "Windows 2000/XP (rtl8139 NIC)", "rtl8139", "PELORPRO5.IMG", true,
                                   SOUND_UNCHANGED, 0};
    static const Machine_row xp64 = {1, "Windows XP 64-bit (rtl8139 NIC)", "rtl8139", "PELORPRO5.IMG", true,
                                     SOUND_UNCHANGED, 0};
    static const Machine_row w2012 = {7, "Windows Server 2012", "rtl8139", "PELORPRO7.IMG", true, SOUND_HDA, 0};
    static const Machine_row w2012r2 = {8, "Windows Server 2012R2", "rtl8139", "PELORPRO7.IMG", true, SOUND_HDA, 0};
    static const Machine_row w2016 = {9, "32- or 64-bit Windows Server 2016", "rtl8139", "PELORPRO7.IMG", true,
                                      SOUND_HDA, 0};
    static const Machine_row w8 = {3, "32- or 64-bit Windows 8", "rtl8139", "PELORPRO7.IMG", true, SOUND_HDA, 61};
    static const Machine_row w10 = {4, "32- or 64-bit Windows 10", "e1000", "PELORPRO7.IMG", true, SOUND_HDA, 71};
    static const Machine_row w7 = {2, "32- or 64-bit Windows 7", "e1000", "PELORPRO7.IMG", true, SOUND_HDA, 73};
    static const Machine_row w2008 = {6, "Windows Server 2008", "rtl8139", "PELORPRO7.IMG", true, SOUND_HDA, 81};
    switch (type) {
    case 1: return &linux_legacy;
    case 2: return &linux_plain;
    case 3: case 4: case 5: return &linux_tablet;
    case 6: case 8: case 9: case 20: case 22: return &linux_213;
    case 7: return &linux_14;
    case 10: return &xp;
    case 11: return &xp64;
    case 50: return &w2012;
    case 51: return &w2012r2;
    case 53: return &w2016;
    case 60: case 61: return &w8;
    case 70: case 71: return &w10;
    case 73: case 74: case 75: case 76: return &w7;
    case 80: case 81: return &w2008;
    default: return nullptr;
    }
}

}  // namespace

void set_kvm_ver(int version)
{
    switch (version) {
    case 15: cfg.set_flag(Cfg_flag::kvm_ver_15); break;
    case 21: cfg.set_flag(Cfg_flag::kvm_ver_21); break;
    case 23: cfg.set_flag(Cfg_flag::kvm_ver_23); break;
    case 26: cfg.set_flag(Cfg_flag::kvm_ver_26); break;
    case 210: cfg.set_flag(Cfg_flag::kvm_ver_210); break;
    case 212: cfg.set_flag(Cfg_flag::kvm_ver_212); break;
    case 20181: cfg.set_flag(Cfg_flag::kvm_ver_20181); break;
    case 20183: cfg.set_flag(Cfg_flag::kvm_ver_20183); break;
    case 410: cfg.set_flag(Cfg_flag2::kvm_ver_410); break;
    default: break;
    }
}

void configure_by_mach_type()
{
    cfg.vga_type = "qxl";
    int version = atoi(MAVO::env->get_def("MAVO_KVM_VER", "210"));
    if (is_tevo_mode()) {
        if (version < 212)
            version = 212;
        if (cfg.pci_pt_vga_args)
            cfg.set_flag(Cfg_flag2::graphics_passthrough);
        else if (cfg.intel_pci_pt_vga_args)
            cfg.set_flag(Cfg_flag2::intel_gvt_d);
    }
    switch (version) {
    case 15: case 21: case 23: case 26: case 210: case 212: case 410: case 20181: case 20183: break;
    default: version = 0;
    }

    const Machine_row* row = machine_row(cfg.mach_type);
    static const Machine_row legacy = {1, "Legacy Windows 2000/XP", "ne2k_pci", "PELORPRO5.IMG", true,
                                       SOUND_UNCHANGED, 0};
    const bool last_row = row == nullptr;
    if (last_row)
        row = &legacy;
    set_kvm_ver(version);
    cfg.os_type = row->os;
    if (row->os == 5) {
        cfg.set_flag(Cfg_flag::vmclock_utc);
        cfg.userimg_def = "HOME.2048";
        if (cfg.mach_type == 5)
            cfg.vga_type = "cirrus";
        if (row->sound == SOUND_HDA_EXCEPT_ARM && m_arch_type != 1)
            cfg.sound_hw = "hda";
    } else if (!last_row) {
        if (row->sound == SOUND_HDA)
            cfg.sound_hw = cfg.mach_type == row->ac97_type ? "ac97" : "hda";
        cfg.clear_flag(Cfg_flag::vmclock_utc);
    }

    if (!cfg.nic1_model.is_set())
        cfg.nic1_model = row->nic;
    cfg.nic1_default_model = last_row ? "rtl8139" : row->nic;
    cfg.dev_fdb = etc_path(row->floppy);
    cfg.machine_description = row->description;
    if (!cfg.flag(Cfg_flag::disable_tablet_set))
        cfg.set_flag(Cfg_flag::disable_tablet, !row->tablet);
    if (pelor_get_machtype_os(cfg.mach_type) == 5)
        cfg.dev_cdrom2 = etc_path("LINUX32.IMG");
    else
        cfg.dev_cdrom2.reset();
}

std::string get_binfile(const char* name)
{
    char buffer[4097];
    pelor_set_binfile(buffer, name);
    return buffer;
}

void get_mavo_vm_config()
{
    if (!cfg.session)
        return;
    const std::string path = cfg.session->dir() + "/.MavoVMConfig";
    if (!MAVO::file_exists(path))
        return;
    MAVO::Env::File file(path);
    cfg.cpu_cores = file.get_int("PELOR_GUEST_CPU_CORES", 1);
    cfg.max_cpu_cores = file.get_int("PELOR_MAX_GUEST_CPU_CORES", 1);
    cfg.ram_size = file.get_int("PELOR_RAM_SIZE", 128);
    cfg.max_ram_size = file.get_int("PELOR_MAX_RAM_SIZE", 128);
}

void create_settings_local_policy_if_installing()
{
    MAVO::Env::File info(cfg.session_info.str());
    const char* policy = info.get_empty("PELOR_POLICY");
    if (!policy)
        return;
    const int rc = pelor_assign_policy(cfg.dir.str(), policy);
    if (rc < 0)
        exit(-rc);
    state.run_mode = 1;
    const char* op_id = info.get_empty("OP_ID");
    if (!op_id)
        FATAL("undefined op id");
    cfg.installation_op_id = op_id;
}

namespace {

std::string placement_dir(bool pool)
{
    std::string dir = cfg.session ? cfg.session->imgdir() : cfg.instdir.str();
    if (pool)
        dir += "/" + std::to_string(cfg.pool_instance);
    if (!MAVO::is_directory(dir))
        make_dir(dir);
    return dir;
}

}  // namespace

void reassign_img_file_position(bool pool)
{
    const std::string dir = placement_dir(pool);
    cfg.snapshot_img = dir + "/SNAPSHOT.IMG";
    cfg.delta_img = dir + "/DELTA.IMG";
    cfg.user_img = dir + "/USER.IMG";
    cfg.guest_img = dir + "/GUEST.IMG";
}

void reassign_log_file_position(bool pool) { cfg.logdir = placement_dir(pool); }

// ---- phase 2

bool is_mc_root_user()
{
    if (is_tevo_mode())
        return MAVO::file_exists(cfg.mc_user_home.str() + "/is_mc_admin");
    static const char program[] = "/usr/lib/mavo/bin/mavo-util";
    const std::string command = std::string(program) + " --mc-admin-users";
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        flog.ss << "faild to popen " << command;
        flog.log(PELOR_LOG_ERR);
        return false;
    }
    char arg0[] = "mavo-util", arg1[] = "--mc-admin-users";
    char* const argv[] = {arg0, arg1, nullptr};
    const int fds[3] = {-1, pipe_fds[1], 2};
    const pid_t pid = pelor_sys_execvx(PELOR_EXEC_DEFAULT, program, argv, fds, 3, nullptr);
    ::close(pipe_fds[1]);
    std::string output;
    if (pid > 0) {
        char buf[2048];
        ssize_t n;
        while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                output.append(buf, n);
    }
    ::close(pipe_fds[0]);
    const int status = pid > 0 ? MAVO::Sys::waitpid(pid) : -1;
    // An administrator is only ever recognised from the tool's answer: when it cannot be run,
    // the desktop user is treated as an ordinary user.
    if (pid <= 0 || status == 79) {
        flog.ss << "faild to popen " << command;
        flog.log(PELOR_LOG_ERR);
        return false;
    }
    const size_t end = output.find('\n');
    if (output.empty())
        return false;
    std::string first = output.substr(0, std::min<size_t>(end, 2047));
    std::stringstream parts(first);
    std::string part;
    while (std::getline(parts, part, '|')) {
        const size_t b = part.find_first_not_of(" \t\r\n");
        if (b == std::string::npos)
            continue;
        part = part.substr(b, part.find_last_not_of(" \t\r\n") - b + 1);
        if (part == cfg.user->name())
            return true;
    }
    return false;
}

std::string get_policy_uuid()
{
    std::string path = cfg.session->policy_path();
    if (!MAVO::file_exists(path)) {
        flog.ss << "failed to get policy_path:" << path << ". may be gold for mcadmin1. path:" << cfg.session_info.str();
        flog.log(PELOR_LOG_INFO);
        path = cfg.session_info.str();
        if (!MAVO::file_exists(path)) {
            flog.ss << "failed to get policy_path:" << path;
            flog.log(PELOR_LOG_ERR);
            return "";
        }
    }
    MAVO::Env::File file(path);
    return value_of(file, "PELOR_POLICY");
}

void compute_cdrom_paths()
{
    if (is_installing())
        cfg.path_cdrom2 = cfg.upgrade_media;
    else
        cfg.path_cdrom2 = cfg.dev_cdrom2;
    if (cfg.session && cfg.session->is_voi() && guest_is_linux())
        cfg.path_cdrom2 = etc_path("LINUX32VOI.IMG");

    const std::string driver = MAVO::Mc_user::get().home() + "/ISO/MAVO-DRIVER.IMG";
    if (is_installing() && MAVO::file_exists(driver))
        cfg.path_cdrom3 = driver;
    else
        cfg.path_cdrom3.reset();

    std::vector<std::string> candidates;
    if (is_installing() && cfg.install_media)
        candidates.push_back(cfg.install_media.str());
    if (!is_tevo_mode())
        candidates.push_back("/dev/cdrom");
    candidates.push_back("/dev/scd0");

    if (is_installing()) {
        if (cfg.install_media && cfg.install_media.str().find("PXE.BOOT") != std::string::npos &&
            Get_Mach_Arch() != 1) {
            cfg.set_flag(Cfg_flag::pxe_boot);
            cfg.set_flag(Cfg_flag::nic_flip);
            flog.ss << "PXE-boot installation requested";
            flog.log(PELOR_LOG_NOTE);
            return;
        }
        for (const auto& c : candidates) {
            if (readable(c)) {
                cfg.path_cdrom1 = c;
                break;
            }
            flog.ss << "Cannot access " << c;
            flog.log(PELOR_LOG_WARN);
        }
        if (!cfg.path_cdrom1) {
            flog.ss << "Failed to access CDROM";
            flog.log(PELOR_LOG_ERR);
            if (state.events)
                state.events->put("Log Collect", "error", "pelor-runtime Failed to access CDROM");
            report_session_error("session.error.installation_CDROM_not_found");
            exit(66);
        }
        const int fd = ::open(cfg.path_cdrom1.str().c_str(), O_RDONLY);
        if (fd < 0) {
            flog.ss << "open " << cfg.path_cdrom1.str() << " failed: " << err_text();
            flog.log(PELOR_LOG_ERR);
            report_session_error("session.error.installation_CDROM_not_found");
            exit(66);
        }
        ::close(fd);
        return;
    }
    if (cfg.dev_cdrom1) {
        if (readable(cfg.dev_cdrom1.str())) {
            cfg.path_cdrom1 = cfg.dev_cdrom1;
        } else {
            flog.ss << "access " << cfg.dev_cdrom1.str() << " failed: " << err_text();
            flog.log(PELOR_LOG_WARN);
        }
    } else if (cfg.flag(Cfg_flag::dev_cdrom_auto)) {
        for (const auto& c : candidates)
            if (readable(c)) {
                cfg.path_cdrom1 = c;
                break;
            }
    }
}

int parse_extra_session_info(const std::string& text)
{
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    bool parsed = false;
    try {
        parsed = Json::parseFromStream(builder, in, &root, &errors);
    } catch (const std::exception&) {
        // the reader throws instead of failing on nesting deeper than it allows
    }
    if (!parsed) {
        flog.ss << "wrong json str format";
        flog.log(PELOR_LOG_ERR);
        return -2;
    }
    flog.ss << "get extra info(json): " << text;
    flog.log(PELOR_LOG_DBG);
    try {
        ExtraSessionInfo info;
        const Json::Value& advance = root["advance"];
        info.advance.server_ha = advance["server_ha"].asBool();
        info.advance.vm_ha = advance["vm_ha"].asUInt();
        info.nic2 = root["nic2"].asString();
        cfg.extra_session_info = info;
    } catch (const std::exception& e) {
        flog.ss << "parse json str failed, " << e.what();
        flog.log(PELOR_LOG_ERR);
        return -3;
    }
    flog.ss << "advance.server_ha: " << cfg.extra_session_info.advance.server_ha;
    flog.log(PELOR_LOG_INFO);
    flog.ss << "advance.vm_ha: " << cfg.extra_session_info.advance.vm_ha;
    flog.log(PELOR_LOG_INFO);
    flog.ss << "nic2: " << cfg.extra_session_info.nic2;
    flog.log(PELOR_LOG_INFO);
    return 0;
}

namespace {

void fetch_extra_session_info()
{
    std::string text;
    const auto start = std::chrono::steady_clock::now();
    const int rc = cfg.session->get_extra_sessioninfo(text, "");
    if (rc < 0) {
        flog.ss << "failed to obtain extra session info";
        flog.log(PELOR_LOG_ERR);
        disconnect_and_exit(-rc);
    }
    const double took = seconds_since(start);
    if (took > 20) {
        flog.ss << "obtaining extra session info took " << int(took) << " seconds";
        flog.log(PELOR_LOG_WARN);
    }
    const int parsed = parse_extra_session_info(text);
    if (parsed < 0) {
        flog.ss << "failed to parse extra session info: " << text;
        flog.log(PELOR_LOG_ERR);
        disconnect_and_exit(-parsed);
    }
}

// The generator is a script the desktop runs with the runtime's rights: one found beside the
// desktop is used only when nobody but root or the service account can have written it.
bool trusted_script(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0)
        return false;
    if (st.st_uid != 0 && st.st_uid != MAVO::Mc_user::get().uid()) {
        flog.ss << path << " is not owned by root or the service account, not using it";
        flog.log(PELOR_LOG_WARN);
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        flog.ss << path << " is writable by group or others, not using it";
        flog.log(PELOR_LOG_WARN);
        return false;
    }
    return true;
}

// Phase 2 step 6.
void decide_ad_joinable()
{
    if (!is_not_gold())
        return;
    const bool has_ad = cfg.flag(Cfg_flag::has_ad_configuration);
    if (guest_is_windows())
        cfg.set_flag(Cfg_flag::ad_joinable_guest, has_ad);
    if (guest_is_linux())
        cfg.set_flag(Cfg_flag::linux_ad_joinable_guest, has_ad);
}

}  // namespace

void configuration_phase_2()
{
    // 1. QEMU program
    if (!cfg.qemu_kvm_exe) {
        if (cfg.flag(Cfg_flag::kvm_ver_26))
            cfg.qemu_kvm_exe = get_binfile("qemu-kvm-2.6");
        else if (cfg.flag(Cfg_flag::kvm_ver_21))
            cfg.qemu_kvm_exe = get_binfile("qemu-kvm-2.1");
        else if (cfg.flag(Cfg_flag::kvm_ver_15))
            cfg.qemu_kvm_exe = get_binfile("qemu-kvm-1.5");
        else if (cfg.flag(Cfg_flag::kvm_ver_23))
            cfg.qemu_kvm_exe = get_binfile("qemu-kvm-2.3");
        else if (cfg.flag(Cfg_flag::kvm_ver_210) || cfg.flag(Cfg_flag2::kvm_ver_410))
            cfg.qemu_kvm_exe = "/usr/libexec/qemu-kvm";
        else if (is_tevo_mode())
            cfg.qemu_kvm_exe = "/usr/bin/qemu-system-x86_64";
        else
            cfg.qemu_kvm_exe = get_binfile("qemu-kvm");
    }
    MAVO::Session_rt& session = *cfg.session;
    // 2.
    if (!cfg.title.is_set())
        cfg.title = session.title();
    // 3. Normal run: the image directory
    if (is_normal_run()) {
        const std::string master = session.master_dir();
        std::string sub, dir;
        if (master.empty()) {
            dir = session.dir();
            sub = session.imgdir();
        } else {
            cfg.master_dir = master;
            dir = sub = cfg.flag(Cfg_flag::cacheio_enabled) ? session.cache_dir() : master;
        }
        cfg.disk_image = new MAVO::Disk_image(sub, dir);
        if (!cfg.disk_image->exists())
            FATAL(sub != dir ? dir + " and " + sub + " is not a disk image directory"
                             : dir + " is not a disk image directory");
        cfg.tracked_path = session.tracked_path();
        cfg.guest_img = cfg.flag(Cfg_flag::cacheio_enabled) && is_not_gold() ? session.guest_img_cached()
                                                                              : session.guest_img();
        cfg.run_img = cfg.guest_img.str();
        cfg.settings_local = session.settings_local();
        cfg.set_flag(Cfg_flag::raz3, cfg.disk_image->type() == "raz3");
    }
    // 4. Installing
    if (is_installing()) {
        cfg.pelor_flags = PELOR_SFLG_GOLD;
        cfg.run_img = cfg.guest_img.str();
        const auto& params = session.install_params();
        if (!params.userimg_src.empty())
            cfg.userimg_base = params.userimg_src;
        if (params.cpu_cores > 0)
            cfg.cpu_cores = params.cpu_cores;
        if (params.max_cpu_cores > 0)
            cfg.max_cpu_cores = params.max_cpu_cores;
        if (params.cpu_bits > 0)
            cfg.cpu_bits = params.cpu_bits;
        if (params.userdisk_mode != 0)
            cfg.userdisk_mode = params.userdisk_mode;
        if (!cfg.install_media.is_set() && !params.inst_cdrom.empty())
            cfg.install_media = params.inst_cdrom;
        if (!cfg.install_floppy.is_set() && !params.inst_flop.empty())
            cfg.install_floppy = params.inst_flop;
        if (!cfg.upgrade_media.is_set() && !params.upgrade_cdrom.empty())
            cfg.upgrade_media = params.upgrade_cdrom;
        cfg.set_flag(Cfg_flag::raz3, cfg.guest_img_fmt == "raz3");
    }
    // 5.
    cfg.set_flag(Cfg_flag::dev_cdrom_enabled, session.get_env().get_yn("PELOR_DEV_CDROM_ENABLE", false));
    // 6.
    decide_ad_joinable();
    // 7.
    if (guest_is_linux() && cfg.flag(Cfg_flag::linux_ad_joinable_guest)) {
        std::ifstream in(cfg.mc_user_home.str() + "/.mavo/settings.script");
        if (in) {
            std::ostringstream ss;
            ss << in.rdbuf();
            cfg.linux_domain_join_script = ss.str();
        }
    }
    // 8.
    if (guest_is_windows()) {
        cfg.vmagentcd = std::string(ETCPATH) + "/MAVOWIN.IMG";
        cfg.guest_port = 3389;
        cfg.alt_display_port = 8399;
    } else {
        cfg.guest_port = 22;
    }
    // 9.
    if (!guest_is_linux() || is_gold() || cfg.flag(Cfg_flag::user_requested_snapshot) || session.is_rds() ||
        is_mc_root_user()) {
        cfg.clear_flag(Cfg_flag::linux_sso_enabled);
        cfg.clear_flag(Cfg_flag::linux_sso_create_account);
    }
    if (session.is_rds())
        cfg.set_flag(Cfg_flag::timezone_updates_disabled);
    // 10.
    {
        const std::string local = (cfg.master_dir ? cfg.master_dir.str() : cfg.dir.str()) + "/mavo-gen-smbconf.sh";
        cfg.smb_config_generator = trusted_script(local) ? local : std::string(BINPATH) + "/mavo-gen-smbconf.sh";
    }
    // 11.
    compute_cdrom_paths();
    // 12. Floppies
    if (is_installing()) {
        if (cfg.install_floppy)
            cfg.path_fda = cfg.install_floppy;
    } else if (cfg.flag(Cfg_flag::dev_fda_enabled) && cfg.dev_fda) {
        if (readable(cfg.dev_fda.str())) {
            cfg.path_fda = cfg.dev_fda;
        } else {
            flog.ss << "access " << cfg.dev_fda.str() << " failed: " << err_text();
            flog.log(PELOR_LOG_WARN);
        }
    }
    if (cfg.guest_install_version <= 649) {
        if (!cfg.path_fda)
            cfg.path_fda = etc_path("BLANK.IMG");
        cfg.path_fdb = cfg.dev_fdb ? cfg.dev_fdb : Text(etc_path("BLANK.IMG"));
    }
    // 13.
    if (is_tevo_mode())
        cfg.rtc_driftfix = "none";
    else
        fetch_extra_session_info();
    // 14.
    cfg.set_flag(Cfg_flag2::disable_hibernate, !(is_long_provisioned() || is_provisioned_static()));
}

// ---- phase 3

int load_netcfg()
{
    MAVO::Svc::Request req;
    req << "mavo_cmd: netcfg_query\n"
        << "rsvp: true\n"
        << "username: " << cfg.user->name() << "\n"
        << "desktop: " << cfg.desktop_base_name.str() << "\n";
    const int rc = req.send_recv();
    if (rc < 0) {
        flog.ss << "load_netcfg failed!";
        flog.log(PELOR_LOG_WARN);
        return rc;
    }
    const std::string compname = req["compname"];
    if (!compname.empty()) {
        cfg.computer_name = compname;
        state.report.computer_name = compname;
    }
    if (guest_is_windows() && !cfg.flag(Cfg_flag::has_ad_configuration) && !req["domain"].empty() &&
        !req["admin_username"].empty() && !req["admin_password"].empty()) {
        cfg.ad_domain = req["domain"];
        cfg.ad_admin_username = req["admin_username"];
        cfg.ad_admin_password = req["admin_password"];
        cfg.set_flag(Cfg_flag::has_ad_configuration);
    }
    if (!req["ipaddr"].empty() && !req["netmask"].empty() && !req["gateway"].empty()) {
        cfg.nic2_ipv4_addr = req["ipaddr"];
        cfg.nic2_ipv4_mask = req["netmask"];
        cfg.nic2_ipv4_gateway = req["gateway"];
    }
    if (nic2_is_bridged()) {
        cfg.nic2_dns1.reset();
        cfg.nic2_dns2.reset();
        if (!req["dns1"].empty())
            cfg.nic2_dns1 = req["dns1"];
        if (!req["dns2"].empty())
            cfg.nic2_dns2 = req["dns2"];
    }
    return 0;
}

namespace {

std::string json_text(const Json::Value& v)
{
    if (v.isNull())
        return "";
    if (v.isString())
        return v.asString();
    if (v.isIntegral() || v.isDouble() || v.isBool())
        return v.asString();
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

_NetCardCfg nic_from_json(const Json::Value& e)
{
    _NetCardCfg nic;
    nic.id = json_text(e["id"]);
    nic.tapname = json_text(e["name"]);
    nic.mac = json_text(e["mac"]);
    nic.type = json_text(e["type"]);
    nic.bridgename = json_text(e["bridge"]);
    nic.vlan = json_text(e["vlan"]);
    nic.rate = json_text(e["rate"]);
    nic.burst = json_text(e["burst"]);
    nic.down_rate = json_text(e["down_rate"]);
    nic.down_burst = json_text(e["down_burst"]);
    nic.model = json_text(e["model"]);
    nic.ipaddr = json_text(e["ip"]);
    nic.hostname = json_text(e["hostname"]);
    nic.subnet = json_text(e["subnetmask"]);
    nic.gw = json_text(e["gateway"]);
    nic.dns1 = json_text(e["dns1"]);
    nic.dns2 = json_text(e["dns2"]);
    nic.pgtype = json_text(e["portGroupType"]);
    nic.is_default_gateway = static_cast<uint32_t>(strtoul(json_text(e["isDefaultGateway"]).c_str(), nullptr, 10));
    std::string groups;
    for (const auto& g : e["secgrouplist"]) {
        if (!groups.empty())
            groups += ",";
        groups += json_text(g);
    }
    nic.security_groups = groups;
    return nic;
}

std::string nic_line(const _NetCardCfg& n, bool desktop_nic)
{
    std::ostringstream ss;
    ss << "id=" << n.id << "|tapname=" << n.tapname << "|mac=" << n.mac << "|type=" << n.type
       << "|bridgename=" << n.bridgename << "|ipaddr=" << n.ipaddr << "|hometname=" << n.hostname
       << "|subnet=" << n.subnet << "|gw=" << n.gw << "|dns1=" << n.dns1 << "|dns2=" << n.dns2;
    if (desktop_nic)
        ss << "|model=" << n.model;
    else
        ss << "|vlanid=" << n.vlan << "|vlan=" << n.vlan << "|rate=" << n.rate << "|burst=" << n.burst
           << "|down_rate=" << n.down_rate << "|down_burst=" << n.down_burst;
    ss << "|pgtype=" << n.pgtype << "|security_groups=" << n.security_groups;
    return ss.str();
}

void info(const std::string& text)
{
    flog.ss << text;
    flog.log(PELOR_LOG_INFO);
}

int count_of(const std::string& text, char c) { return static_cast<int>(std::count(text.begin(), text.end(), c)); }

}  // namespace

int configure_extra_sessioninfo()
{
    if (is_tevo_mode())
        return 0;
    std::string policy_uuid = get_policy_uuid();
    if (policy_uuid.empty())
        FATAL("failed to get policyuuid:" + cfg.user->name() + ":" + cfg.session->basename());
    std::string text;
    const auto start = std::chrono::steady_clock::now();
    const int rc = cfg.session->get_extra_sessioninfo(text, policy_uuid);
    if (rc < 0) {
        flog.ss << "failed to obtain extra nic list";
        flog.log(PELOR_LOG_ERR);
        disconnect_and_exit(-rc);
    }
    const double took = seconds_since(start);
    if (took > 20) {
        flog.ss << "obtaining niclist took " << int(took) << " seconds";
        flog.log(PELOR_LOG_WARN);
    }
    info("recv extra sessioninfo is: " + text);

    Json::Value root;
    try {
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream in(text);
        if (!Json::parseFromStream(builder, in, &root, &errors))
            throw std::runtime_error(errors);

        const Json::Value& niclist = root["niclist"];
        info("get niclist size = " + std::to_string(niclist.size()));
        for (Json::ArrayIndex i = 0; i < niclist.size(); ++i) {
            info("--------" + std::to_string(i));
            _NetCardCfg nic = nic_from_json(niclist[i]);
            info(nic_line(nic, false));
            info("--------");
            const int r = configure_extra_nic(nic);
            if (r != 0) {
                flog.ss << "Error: configure_extra_nic:" << nic.tapname;
                flog.log(PELOR_LOG_ERR);
                exit(-r);
            }
            cfg.extra_nics.push_back(nic);
        }

        const Json::Value& desktopnics = root["desktopniclist"];
        info("get desktopniclist size = " + std::to_string(desktopnics.size()));
        for (Json::ArrayIndex i = 0; i < desktopnics.size(); ++i) {
            info("--------" + std::to_string(i));
            cfg.desktop_nics.push_back(nic_from_json(desktopnics[i]));
            _NetCardCfg& nic = cfg.desktop_nics.back();
            if (count_of(nic.tapname, '-') == 2 || count_of(nic.tapname, '.') == 2)
                continue;
            if (get_nic_info_by_id(nic.id, nic, policy_uuid) != 0) {
                flog.ss << "Error: get_nic_info_by_id:" << nic.tapname;
                flog.log(PELOR_LOG_ERR);
                exit(255);
            }
            info(nic_line(nic, true));
            info("--------");
            const int r = configure_nicx(nic);
            if (r != 0) {
                flog.ss << "Error: configure_nicx";
                flog.log(PELOR_LOG_ERR);
                exit(-r);
            }
        }

        const Json::Value& disks = root["diskList"];
        for (Json::ArrayIndex i = 0; i < disks.size(); ++i) {
            info("--------" + std::to_string(i));
            const Json::Value& e = disks[i];
            _DiskCfg disk;
            disk.id = json_text(e["id"]);
            disk.bus = json_text(e["bus"]);
            disk.cachemode = json_text(e["cacheMode"]);
            // The console gives MB/s; the record holds bytes per second.
            disk.readbps = strtoull(json_text(e["readbps"]).c_str(), nullptr, 10) * uint64_t(1048576);
            disk.writebps = strtoull(json_text(e["writebps"]).c_str(), nullptr, 10) * uint64_t(1048576);
            disk.readiops = static_cast<uint32_t>(strtoul(json_text(e["readiops"]).c_str(), nullptr, 10));
            disk.writeiops = static_cast<uint32_t>(strtoul(json_text(e["writeiops"]).c_str(), nullptr, 10));
            disk.size = atoi(json_text(e["size"]).c_str());
            if (disk.bus == "virtio")
                disk.virtio_busid = cfg.next_disk_index++;
            cfg.hot_disks.push_back(disk);
            info("id: " + disk.id);
            info("diskpath: " + disk.diskpath);
            info("bus: " + disk.bus);
            info("cachemode: " + disk.cachemode);
            info("read bps: " + std::to_string(disk.readbps));
            info("write bps: " + std::to_string(disk.writebps));
            info("read iops: " + std::to_string(disk.readiops));
            info("write iops: " + std::to_string(disk.writeiops));
            info("virtio_busid: " + std::to_string(disk.virtio_busid));
            info("size: " + std::to_string(disk.size));
        }
    } catch (const std::exception&) {
        flog.ss << "Error: parse String to JSON:" << text;
        flog.log(PELOR_LOG_ERR);
        exit(255);
    }

    for (const auto& nic : cfg.desktop_nics)
        if (!nic.hostname.empty()) {
            cfg.computer_name = nic.hostname;
            break;
        }
    return 0;
}

bool is_gold_change(const std::string& gold_dir)
{
    const std::string last_path = cfg.instdir.str() + "/mavo.gold.last";
    const std::string gold_path = gold_dir + "/mavo.gold";
    if (!MAVO::file_exists(last_path) || !MAVO::file_exists(gold_path))
        return true;
    MAVO::Env::File last(last_path), gold(gold_path);
    const std::string last_version = value_of(last, "version"), last_details = value_of(last, "details"),
                      last_mtime = value_of(last, "mtime");
    const std::string gold_version = value_of(gold, "version");
    const std::string gold_details = after_last_dash(value_of(gold, "details"));
    const std::string gold_mtime = after_last_dash(value_of(gold, "mtime"));
    if (last_details == gold_details && last_mtime == gold_mtime && last_version == gold_version)
        return false;
    const std::string merge = value_of(gold, "merge");
    if (merge.empty())
        return true;
    std::vector<std::string> parts;
    std::stringstream ss(merge);
    std::string part;
    while (std::getline(ss, part, '-'))
        parts.push_back(part);
    if (parts.size() <= 2)
        return true;
    const unsigned long boot = strtoul(last_version.c_str(), nullptr, 10);
    const unsigned long expected = strtoul(gold_version.c_str(), nullptr, 10) + parts.size() - 2;
    return !(boot == expected && parts[0] == last_details && parts[1] == last_mtime);
}

void create_mavo_gold_last(const std::string& gold_dir)
{
    const std::string gold_path = gold_dir + "/mavo.gold";
    if (!MAVO::file_exists(gold_path))
        FATAL("Fail to create mavo.gold.last: " + gold_path + " does not exist!");
    MAVO::Env::File gold(gold_path);
    const std::string text = "version=" + value_of(gold, "version") + "\ndetails=" +
                             after_last_dash(value_of(gold, "details")) + "\nmtime=" +
                             after_last_dash(value_of(gold, "mtime")) + "\n";
    const std::string path = cfg.instdir.str() + "/mavo.gold.last";
    if (!replace_file(path, text, 0644)) {
        flog.ss << "ofstream " << path << " failed";
        flog.log(PELOR_LOG_ERR);
    }
}

bool should_delete_delta(const std::string& marker)
{
    if (cfg.incoming) {
        info("dst migrate, do not delete delta");
        return false;
    }
    if (cfg.flag(Cfg_flag::gold_changed)) {
        info("deleting " + cfg.delta_img.str() + ", " + cfg.guest_img.str() + " has changed since last boot");
        return true;
    }
    if (is_pool_instance()) {
        info("deleting " + cfg.delta_img.str() + ", this is a pool instance");
        return true;
    }
    if (MAVO::file_exists(marker) && !cfg.flag(Cfg_flag::uses_delta_image)) {
        info("deleting " + cfg.delta_img.str() + ", session was previously aborted during a join");
        return true;
    }
    return false;
}

void configure_snapshot()
{
    const bool delta = cfg.flag(Cfg_flag::uses_delta_image);
    const bool delta_for_join = cfg.flag(Cfg_flag::delta_only_for_ad_join);
    if (is_not_gold() && !cfg.flag(Cfg_flag::local_snapshot) && !delta &&
        !cfg.flag(Cfg_flag::has_ad_configuration)) {
        cfg.run_img = cfg.snapshot_img;
        cfg.clear_flag(Cfg_flag::run_image_is_readonly);
    } else if (delta || (delta_for_join && cfg.flag(Cfg_flag::needs_ad_join))) {
        cfg.run_img = cfg.delta_img;
        cfg.clear_flag(Cfg_flag::run_image_is_readonly);
    } else if (delta_for_join) {
        cfg.run_img = cfg.delta_img;
        cfg.set_flag(Cfg_flag::run_image_is_readonly);
    } else if (cfg.flag(Cfg_flag::user_requested_snapshot) || is_not_gold()) {
        cfg.run_img = cfg.guest_img.str();
        cfg.set_flag(Cfg_flag::run_image_is_readonly);
    } else {
        const std::string path = cfg.guest_img.str();
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            FATAL("lstat " + path + " failed: " + err_text());
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
            FATAL(path + " is not a regular file");
        if (S_ISLNK(st.st_mode) || access(path.c_str(), W_OK) != 0) {
            char text[4200];
            snprintf(text, sizeof text, "%s is not writeable, using snapshot mode (development only!)", path.c_str());
            flog.ss << text;
            flog.log(PELOR_LOG_WARN);
            cfg.set_flag(Cfg_flag::run_image_is_readonly);
        }
    }
}

void compute_serial_and_uuid()
{
    const std::string path = cfg.user_img.str();
    info("USER IMG: " + path);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(path.data(), path.size(), digest, &len, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string serial;
    for (unsigned i = 0; i < len; ++i) {
        serial += hex[digest[i] >> 4];
        serial += hex[digest[i] & 15];
    }
    cfg.serial = serial;
    info("SERIAL: " + serial);
    std::string uuid = serial.substr(0, 8) + "-" + serial.substr(8, 4) + "-3" + serial.substr(13, 3) + "-" +
                       serial.substr(16, 4) + "-" + serial.substr(20, 12);
    cfg.uuid = uuid;
    info("UUID: " + uuid);
    cfg.system_disk_serial = uuid.substr(0, 8);
    cfg.disk_serial = uuid.substr(uuid.rfind('-') + 1);
}

void configuration_phase_3()
{
    MAVO::Session_rt& session = *cfg.session;
    // 1. MAC address
    if (!is_tevo_mode()) {
        const auto start = std::chrono::steady_clock::now();
        const int rc = session.obtain_macaddr();
        if (rc < 0) {
            report_session_error("session.error.failed_macaddr");
            disconnect_and_exit(-rc);
        }
        const double took = seconds_since(start);
        if (took > 20) {
            flog.ss << "obtaining macaddr took " << int(took) << " seconds";
            flog.log(PELOR_LOG_WARN);
        }
    } else if (!session.has_macaddr()) {
        FATAL("tevo desktops must have a macaddr");
    }
    // 2.
    cfg.seqnum = session.seqnum() + (is_tevo_mode() ? 1 : 0);
    // 3. Network
    configure_nic2();
    const int netcfg = load_netcfg();
    if (netcfg == -PELOR_ERR_NOT_CONNECTED)
        exit(PELOR_ERR_NOT_CONNECTED);
    // Credentials that only the node's network configuration holds make the guest joinable too.
    decide_ad_joinable();
    // 4.
    configure_extra_sessioninfo();
    // 5.
    if (cfg.flag(Cfg_flag::pxe_boot) && !nic2_is_bridged())
        FATAL("PXE boot requires bridged networking");
    // 6.
    if (is_provisioned_static() || is_long_provisioned())
        cfg.set_flag(Cfg_flag::uses_delta_image);
    else if (cfg.flag(Cfg_flag::ad_joinable_guest))
        cfg.set_flag(Cfg_flag::delta_only_for_ad_join);
    // 7.
    {
        struct stat st;
        if (::stat(cfg.guest_img.str().c_str(), &st) != 0)
            FATAL("stat " + cfg.guest_img.str() + " failed: " + err_text());
    }
    // 8. Gold change
    std::string gold_dir = cfg.dir.str();
    if (is_normal_run() && is_not_gold()) {
        const std::string& g = cfg.guest_img.str();
        gold_dir = g.substr(0, g.rfind('/'));
    }
    cfg.set_flag(Cfg_flag::gold_changed, is_gold_change(gold_dir));
    // 9.
    const std::string last = cfg.instdir.str() + "/mavo.gold.last";
    if (!MAVO::file_exists(last) || cfg.flag(Cfg_flag::gold_changed)) {
        info("will create file mavo.gold.last: " + last);
        ::unlink(last.c_str());
        create_mavo_gold_last(gold_dir);
    }
    // 10. Delta image
    const std::string delta = cfg.delta_img.str();
    if ((cfg.flag(Cfg_flag::uses_delta_image) || cfg.flag(Cfg_flag::delta_only_for_ad_join)) &&
        MAVO::file_exists(delta)) {
        const std::string marker = delta + ".is_unsafe";
        if (should_delete_delta(marker)) {
            info("Deleting delta file");
            if (::unlink(delta.c_str()) != 0)
                FATAL("unlink " + delta + " failed");
            if (MAVO::file_exists(marker) && ::unlink(marker.c_str()) != 0)
                FATAL("unlink " + marker + " failed");
        } else {
            std::string backing;
            if (MAVO::Disk_image::query_backing_file(delta, backing) < 0) {
                if (state.events)
                    state.events->put("Log Collect", "error", "pelor-runtime backing file query failed for " + delta);
                if (!cfg.incoming) {
                    flog.ss << "backing file query failed for " << delta;
                    flog.log(PELOR_LOG_ERR);
                    report_session_error("session.error.query_delta_failed");
                    disconnect_and_exit(50);
                }
                info("backing file query failed for " + delta + ", dst migrate and do nothing");
            } else if (backing != cfg.guest_img.str()) {
                MAVO::Disk_image::change_backing_store(delta, cfg.guest_img.str());
            }
        }
    }
    // 11.
    if (cfg.flag(Cfg_flag::ad_joinable_guest) && !MAVO::file_exists(delta)) {
        cfg.set_flag(Cfg_flag::needs_ad_join);
        state.set_flag(State_flag::notify_onetime_reboot);
    }
    // 12.
    configure_snapshot();
    // 13.
    if (!is_pool_instance())
        state.set_flag(State_flag::user_assigned);
    // 14.
    compute_serial_and_uuid();
}

}  // namespace Runtime

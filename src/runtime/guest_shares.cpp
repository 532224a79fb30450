// Guest shares. The generator script writes smb.conf from the arguments built here; the runtime
// itself only makes the directories, the printcap and the application-layer links, and takes
// the directories away again when it ends.
#include "guest_shares.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "configuration.h"
#include "host_printer.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/safe_open.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"
#include "runtime_core.h"

namespace Runtime {

namespace {

constexpr int share_failure_status = 35;

// The share directories did not exist before this runtime's first configuration.
bool made_here = false;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void make_dir(const std::string& path)
{
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        MAVO::log.printf(PELOR_LOG_ERR, "mkdir %s failed: %s", path.c_str(), strerror(errno));
        exit(share_failure_status);
    }
}

// The printcap file in use: the custom one when enabled and readable, else ours written anew.
std::string prepare_printcap()
{
    if (cfg.flag(Cfg_flag::custom_printcap_enabled) && cfg.custom_printcap &&
        ::access(cfg.custom_printcap.c_str(), R_OK) == 0)
        return cfg.custom_printcap.str();
    const std::string path = cfg.printcap.str();
    std::string text;
    if (cfg.flag(Cfg_flag::host_printer_enabled))
        text += "host-printer|host-printer:\nclient-printer|client-printer:\n";
    if (cfg.flag(Cfg_flag::guest_printer_enabled))
        text += "guest-printer|guest-printer:\n";
    // The runtime directory is the service account's: made afresh, never through a link.
    if (MAVO::replace_file_no_follow(path, text, 0644) != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "writing %s failed: %s", path.c_str(), strerror(errno));
        exit(share_failure_status);
    }
    return path;
}

// The documents folder to share, or "" for none.
std::string documents_folder()
{
    if (cfg.flag(Cfg_flag::shared_docs_dir_set)) {
        if (cfg.shared_docs_dir && ::access(cfg.shared_docs_dir.c_str(), R_OK | X_OK) == 0)
            return cfg.shared_docs_dir.str();
        return "";
    }
    std::string shares;
    if (!cfg.user || cfg.user->get_shares_path(shares, cfg.flag(Cfg_flag::uses_legacy_doc_location), is_tevo_mode()) != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "will not share documents");
        return "";
    }
    return shares;
}

// A title names one link in the runtime directory: a path of its own it may not be.
bool usable_title(const std::string& title)
{
    return !title.empty() && title != "." && title != ".." && title.find('/') == std::string::npos;
}

bool registered = false;

}  // namespace

std::vector<std::string> smb_conf_generator_args()
{
    std::vector<std::string> args;
    if (cfg.flag(Cfg_flag::shared_home) && cfg.user) {
        args.insert(args.end(), {"-home", ~*cfg.user});
        if (cfg.flag(Cfg_flag::shared_home_readonly))
            args.push_back("-homero");
    }
    if (cfg.flag(Cfg_flag::shared_docs)) {
        const std::string docs = documents_folder();
        if (!docs.empty()) {
            state.set_flag(State_flag::docs_shared);
            args.insert(args.end(), {"-docs", docs});
            if (cfg.flag(Cfg_flag::shared_docs_readonly))
                args.push_back("-docsro");
        }
    }
    if (cfg.flag(Cfg_flag::shared_devs)) {
        std::string devs;
        for (const char* name : {"cdrom", "media", "mnt"})
            if (::access((std::string("/") + name + "/.").c_str(), R_OK) == 0)
                devs += (devs.empty() ? "" : " ") + std::string(name);
        if (!devs.empty()) {
            args.insert(args.end(), {"-devs", devs});
            if (cfg.flag(Cfg_flag::shared_devs_readonly))
                args.push_back("-devsro");
        }
    }
    return args;
}

void write_smb_conf(bool first)
{
    if (first)
        made_here = !exists(cfg.smb_dir.str()) && !exists(cfg.printer_dir.str());
    make_dir(cfg.smb_dir.str());
    make_dir(cfg.printer_dir.str());
    const std::string printcap = prepare_printcap();
    std::vector<std::string> args = smb_conf_generator_args();
    create_app_layer_links();
    if (exists(cfg.apps_provisioned.str()))
        args.insert(args.end(), {"-apps", cfg.apps_runtime.str()});
    args.insert(args.end(), {cfg.smb_dir.str(), BINPATH, cfg.desktop_base_name.str(), printcap, cfg.printer_dir.str(),
                             std::string(ETCPATH) + "/MSI", cfg.smb_conf.str(), cfg.instdir.str(),
                             std::to_string(getpid())});
    empty_host_printer_file(true);

    Launcher generator(cfg.smb_config_generator.str());
    for (const std::string& a : args)
        generator.push(a);
    const int map[3] = {0, 2, 2};
    const int status = MAVO::Sys::waitpid(generator.launch(map, 3));
    if (status != 0)
        MAVO::log.printf(PELOR_LOG_ERR, "failed to exec %s, returned %d", cfg.smb_config_generator.c_str(), status);
    if (!first)
        return;
    if (exists(cfg.smb_conf.str()))
        MAVO::log.dump_file(cfg.smb_conf.c_str());
    if (!registered) {
        registered = true;
        atexit(remove_share_dirs);
    }
}

void create_app_layer_links()
{
    const std::string provisioned = cfg.apps_provisioned.str(), runtime = cfg.apps_runtime.str();
    if (!exists(provisioned)) {
        MAVO::log.printf(PELOR_LOG_NOTE, "App layers not provisioned");
        return;
    }
    MAVO::Sys::rmdir_no_follow(runtime);
    MAVO::Env::File settings(provisioned);
    if (::mkdir(runtime.c_str(), 0755) != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "mkdir %s failed: %s", runtime.c_str(), strerror(errno));
        return;
    }
    // The links go into the directory just made, even if its name is swapped for a link to
    // another one (the runtime directory is the service account's).
    const int dfd = ::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "open %s failed: %s", runtime.c_str(), strerror(errno));
        return;
    }
    struct Close_dir {
        int fd;
        ~Close_dir() { ::close(fd); }
    } close_dir{dfd};
    const std::string layers = settings.get_def("MAVO_APP_LAYERS", "");
    const std::string apps_dir = settings.get_def("APPS_DIR", "");
    size_t start = 0;
    while (start <= layers.size()) {
        size_t end = layers.find('|', start);
        if (end == std::string::npos)
            end = layers.size();
        const std::string name = layers.substr(start, end - start);
        start = end + 1;
        if (name.empty())
            continue;
        const std::string target = apps_dir + "/" + name;
        const std::string settings_path = target + "/.settings.mavo";
        MAVO::Env::File layer(settings_path);
        const char* title = layer.get_empty("MAVO_APP_TITLE");
        if (!title) {
            MAVO::log.printf(PELOR_LOG_ERR, "title not found in %s", settings_path.c_str());
            return;
        }
        if (!usable_title(title)) {
            MAVO::log.printf(PELOR_LOG_ERR, "unusable title \"%s\" in %s", title, settings_path.c_str());
            return;
        }
        const std::string link = runtime + "/" + title;
        if (::symlinkat(target.c_str(), dfd, title) != 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "symlink(%s, %s) failed: %s", target.c_str(), link.c_str(),
                             strerror(errno));
            return;
        }
        MAVO::log.printf(PELOR_LOG_NOTE, "provisioned app layer %s to %s", name.c_str(), link.c_str());
    }
    MAVO::log.printf(PELOR_LOG_INFO, "moved provisioned app layers into runtime state");
}

namespace {

void delete_share_dirs()
{
    // The runtime directory is the service account's: a link at either name goes itself, and
    // the directory it points at keeps its content.
    MAVO::Sys::rmdir_no_follow(cfg.smb_dir.str());
    MAVO::log.printf(PELOR_LOG_INFO, "deleted directory=%s", cfg.smb_dir.c_str());
    MAVO::chmod_no_follow(cfg.printer_dir.str(), 0755);
    MAVO::Sys::rmdir_no_follow(cfg.printer_dir.str());
    MAVO::log.printf(PELOR_LOG_INFO, "deleted directory=%s", cfg.printer_dir.c_str());
}

}  // namespace

void remove_share_dirs()
{
    if (state.flag(State_flag::keep_images))
        return;
    delete_share_dirs();
}

void remove_share_dirs_of_moved_guest()
{
    if (registered)
        delete_share_dirs();
}

void remove_share_dirs_made_here()
{
    if (made_here)
        delete_share_dirs();
}

}  // namespace Runtime

#include "mavo_img.h"

#include <unistd.h>

#include <boost/program_options.hpp>
#include <cstdio>
#include <iostream>
#include <set>
#include <sstream>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/err.h"
#include "mavo/org.h"
#include "mavo/pelorprod.h"
#include "mavo/session.h"
#include "mavo/session_list.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"
#include "markers.h"

#ifndef PELOR_BUILD_STAMP
#define PELOR_BUILD_STAMP ""
#endif

namespace po = boost::program_options;

static MAVO::Log_func flog("", "");

namespace {

// The 36 operations.
const Img_op img_op_rows[] = {
    {"checkout", &Mavo_img::checkout},
    {"checkin", &Mavo_img::checkin},
    {"delete", &Mavo_img::delete_desktop},
    {"abort", &Mavo_img::abort},
    {"delete-gold", &Mavo_img::delete_gold},
    {"delete_server", &Mavo_img::delete_server},
    {"rename", &Mavo_img::rename},
    {"resize", &Mavo_img::resize},
    {"property", &Mavo_img::property},
    {"properties", &Mavo_img::properties},
    {"apply-policy", &Mavo_img::apply_policy},
    {"recycle-bin", &Mavo_img::recycle_bin},
    {"disk-usage", &Mavo_img::disk_usage},
    {"disk-usage-many", &Mavo_img::disk_usage_many},
    {"list-snap", &Mavo_img::list_snap},
    {"list-user-snap", &Mavo_img::list_user_snap},
    {"op-user-snap", &Mavo_img::op_user_snap},
    {"prod-userimg", &Mavo_img::prod_userimg},
    {"list", &Mavo_img::list},
    {"import", &Mavo_img::import},
    {"commit-merge", &Mavo_img::commit_merge},
    {"migrate", &Mavo_img::migrate},
    {"screenshot", &Mavo_img::screenshot},
    {"publish", &Mavo_img::publish},
    {"revert", &Mavo_img::revert},
    {"cleanup", &Mavo_img::cleanup},
    {"prepare", &Mavo_img::prepare},
    {"clone", &Mavo_img::clone},
    {"clone_server", &Mavo_img::clone_server},
    {"log-to-html", &Mavo_img::log_to_html},
    {"delete-policy-file", &Mavo_img::delete_policy_file},
    {"delete-user-file", &Mavo_img::delete_user_file},
    {"get-storage-location", &Mavo_img::get_storage_location},
    {"op-servervm-snap", &Mavo_img::op_servervm_snap},
    {"servervm-exists-disk-create", &Mavo_img::servervm_exists_disk_create},
    {"snap-exists", &Mavo_img::snap_exists},
};
static_assert(sizeof(img_op_rows) / sizeof(img_op_rows[0]) == 36, "the operation table has 36 rows");

std::map<std::string, Mavo_img::handler_t> build_ops()
{
    std::map<std::string, Mavo_img::handler_t> ops;
    for (const auto& row : img_op_rows)
        ops[row.name] = row.handler;
    return ops;
}

std::map<std::string, bool> key_set(std::initializer_list<const char*> keys)
{
    std::map<std::string, bool> out;
    for (const char* k : keys)
        out[k] = true;
    return out;
}

const std::set<std::string> plain_desktop_ops = {
    "get-storage-location", "prod-userimg", "list-user-snap", "op-user-snap", "list-snap", "screenshot",
    "property",             "import",       "apply-policy",   "log-to-html",  "revert",    "disk-usage",
};

// The examples text: operation and usage, in the help's order.
const std::pair<const char*, const char*> example_lines[] = {
    {"list", "-u <user>"},
    {"cleanup", "(empties gold image recycle bin)"},
    {"delete", "-u <user> -d <desktop> --op_id <op_id>"},
    {"delete-gold", "-d <desktop> -l <storage-location>"},
    {"delete_server", "-u <user> -d <desktop> --op_id <op_id> [--delete-flag isshred]"},
    {"abort", "-u <user> -d <desktop>"},
    {"import", "-u <user> -d <desktop> --value <new-gold-uuid>"},
    {"commit-merge", "-u <user> -d <desktop> --op_id <op_id> --value <version>"},
    {"migrate", "-u <user> -d <desktop> --storage-location <storage-location>"},
    {"screenshot", "-u <user> -d <desktop>"},
    {"revert", "-u <user> -d <desktop>"},
    {"get-storage-location", "-u <user> -d <desktop>"},
    {"revoke-macaddr", "-u <user> -d <desktop>"},
    {"properties", "-u <user> -d <desktop>"},
    {"list-snap", "-u <user> -d <desktop>"},
    {"prod-userimg", "-u <user> -d <desktop>"},
    {"list-user-snap", "-u <user> -d <desktop>"},
    {"op-user-snap", "-u <user> -d <desktop> --snap-op <snap-op> --snap <snap> --disk-list <disk list>"},
    {"properties", ""},
    {"property", "-u <user> -d <desktop> [--property <property> [--value <new value>]]"},
    {"publish", "-u <user> -d <desktop>"},
    {"apply-policy", "-u <user> -d <desktop> [--policy <uuid>]"},
    {"recycle-bin", "-f <tmp-file>"},
    {"disk-usage", "-u <user> -d <desktop> --value <value>"},
    {"disk-usage-many", "-f <tmp-file>"},
    {"prepare", "-u <user> -d <desktop> --output <file>"},
    {"rename", "-u <user> -d <desktop> -D <new-desktop>"},
    {"resize", "-u <user> -d <desktop> --value <new-size-in-GB>"},
    {"checkout", "-u <src-user> -d <src-desktop> -U <dst-user> [-D <dst-desktop>]"},
    {"checkin", "-u <src-user> -d <src-desktop> -U <dst-user> [-D <dst-desktop>] --title <title> --value "
                "<new-gold-uuid>"},
    {"clone", "-u <src-user> -d <src-desktop> -U <dst-user> [-l <storage-location>] [-D <dst-desktop>]"},
    {"clone_server", "-u <src-user> -d <src-desktop> -U <dst-user> [-D <dst-desktop>]"},
    {"log-to-html", "-u <src-user> -d <src-desktop> [--css-path <path>][--level [info|note|warn|err]]"},
    {"delete-policy-file", "-u <user> -d<desktop> -img <image name> --storage-location <storage-location>"},
    {"delete-user-file", "-u <user>"},
    {"op-servervm-snap", "-u <user> -d <desktop> --snap-op <snap-op> [--snap <snap>] --op-id <op-id>"},
    {"servervm-exists-disk-create",
     "-u <user> -d <desktop> --disk-path <split by ,> --disk-index <split by ,> --delete-flag <split by ,> "
     "--op-file-type <split by ,> --op-id <op-id>"},
    {"snap-exists", "-u <src-user> --image <imge name>"},
};

std::string build_examples()
{
    std::ostringstream out;
    out << "examples:\n";
    for (const auto& [op, usage] : example_lines) {
        std::string name = op;
        name.resize(std::max<size_t>(name.size() + 1, 29), ' ');
        std::string line = std::string("  mavo-img -o ") + name + usage;
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out << line << "\n";
    }
    out << "\n On success returns 0, on failure non-zero values\n\n";
    return out.str();
}

bool is_uuid(const std::string& s)
{
    if (s.size() != 36)
        return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !isxdigit(static_cast<unsigned char>(s[i])))
            return false;
    }
    return true;
}

bool plain_file_name(const std::string& s)
{
    if (s.empty() || s == "." || s == "..")
        return false;
    for (unsigned char c : s)
        if (c == '/' || c < 0x20 || c == 0x7f)
            return false;
    return true;
}

bool clean_absolute_path(const std::string& s)
{
    if (s.empty() || s[0] != '/')
        return false;
    size_t start = 1;
    while (start <= s.size()) {
        size_t slash = s.find('/', start);
        const std::string part = s.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "." || part == "..")
            return false;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

}  // namespace

bool img_is_uuid(const std::string& s) { return is_uuid(s); }
bool img_clean_absolute_path(const std::string& s) { return clean_absolute_path(s); }

const std::map<std::string, Mavo_img::handler_t> img_ops = build_ops();

const std::map<std::string, bool> img_property_keys = key_set({
    "PELOR_INST_VERSION", "PELOR_TITLE", "PELOR_LIMIT_TIME", "PELOR_RAM_SIZE", "PELOR_MAX_RAM_SIZE",
    "PELOR_VIRTUAL_AUDIO", "PELOR_MACH_TYPE", "PELOR_GUEST_CPU_CORES", "PELOR_MAX_GUEST_CPU_CORES",
    "PELOR_GUEST_CPU_BITS", "PELOR_USERIMG_SRC", "PELOR_LINUX_SSIGNON", "PELOR_DEV_VGA",
    "PELOR_LINUX_SSIGNON_CREATE", "PELOR_VIRTUAL_NIC_FLIP", "PELOR_REBOOT_DELTA_PERSISTENCE", "PELOR_NIC1_MODEL",
    "PELOR_NIC2_MODEL", "PELOR_USERDISK_MODE", "PELOR_IMAGE_TYPE",
});

const std::map<std::string, bool> img_gold_keys =
    key_set({"is_voi", "is_rud", "is_gpu", "is_uefi", "gpu_vid", "gpu_pid", "gpu_model"});

const std::string& img_examples_text()
{
    static const std::string text = build_examples();
    return text;
}

void img_say(pelor_log_level_t level, const std::string& text)
{
    if (level >= PELOR_LOG_DBG && !MAVO::log.level_dbg())
        return;
    flog.ss << text;
    flog.log(level);
}

int print_error(const std::string& text)
{
    fprintf(stderr, "error: %s\n", text.c_str());
    return -PELOR_ERR_USAGE;
}

int print_usage()
{
    fputs(img_examples_text().c_str(), stderr);
    return -PELOR_ERR_USAGE;
}

Mavo_img::Mavo_img() = default;

Mavo_img::~Mavo_img()
{
    delete m_session;
    delete m_new_session;
    delete m_plain_session;
    if (m_owns_user)
        delete m_user;
    if (m_owns_new_user)
        delete m_new_user;
}

// Every value that becomes part of a path is checked before anything is touched: the tool runs
// as the account that owns every desktop.
int Mavo_img::check_option_names()
{
    auto refuse = [](const std::string& what, const std::string& value) {
        return print_error("invalid " + what + " \"" + MAVO::Log::printable(value) + "\"");
    };
    if (!m_desktop.empty() && MAVO::Session::check_name(m_desktop) != 0)
        return refuse("--desktop", m_desktop);
    if (!m_new_desktop.empty() && MAVO::Session::check_name(m_new_desktop) != 0)
        return refuse("--new-desktop", m_new_desktop);
    for (const auto& name : img_delete_user_names(m_delete_user)) {
        const size_t at = name.find('@');
        const std::string simple = name.substr(0, at);
        const std::string domain = at == std::string::npos ? "x" : name.substr(at + 1);
        if (simple.find('#') != std::string::npos || domain.find_first_of("#@") != std::string::npos ||
            MAVO::Session::check_name(simple, "user") != 0 || MAVO::Session::check_name(domain, "domain") != 0)
            return refuse("--delete-user", name);
    }
    if (!m_image.empty() && !plain_file_name(m_image))
        return refuse("--image", m_image);
    if (!m_disk_list.empty()) {
        std::vector<std::string> disks;
        MAVO::Util::split(disks, m_disk_list, ',');
        for (const auto& d : disks)
            if (!plain_file_name(d))
                return refuse("--disk-list", d);
    }
    if (!m_policy.empty() && !is_uuid(m_policy))
        return refuse("--policy", m_policy);
    // checkout and import write --value as the desktop's uuid, which names its settings file.
    const bool value_names_settings = m_oper == "checkout" || m_oper == "import";
    if (value_names_settings && !m_value.empty() && !is_uuid(m_value))
        return refuse("--value", m_value);
    if (!m_storage_location.empty() && !clean_absolute_path(m_storage_location))
        return refuse("--storage-location", m_storage_location);
    return 0;
}

int Mavo_img::parse_and_run(int argc, char** argv)
{
    MAVO::log.start(argv[0], "mavo-img", PELOR_BUILD_STAMP, false);
    pelor_set_paths();

    std::string operation;
    po::options_description desc("Supported options");
    desc.add_options()("help", "displays this message")("verbose", "enables verbose logging")(
        "desktop,d", po::value(&m_desktop), "the desktop")("user,u", po::value(&m_username),
                                                          "the user owning the desktop")(
        "file,f", po::value(&m_file), "the tmp file contains user-desktop list")(
        "new-desktop,D", po::value(&m_new_desktop), "the destination desktop")(
        "new-user,U", po::value(&m_new_username), "the destination user")(
        "operation,o", po::value(&operation), "required, operation to perform")("op-id", po::value(&m_op_id),
                                                                                "operation id")(
        "output", po::value(&m_output), "output file")("policy", po::value(&m_policy), "the policy UUID")(
        "property", po::value(&m_property), "")("value", po::value(&m_value), "the new value")(
        "snap", po::value(&m_snap), "the snap name")("snap-op", po::value(&m_snap_op),
                                                     "the snap operation to perform")(
        "title", po::value(&m_title), "the new title")("css-path", po::value(&m_css_path),
                                                       "CSS path for log-to-html")(
        "level", po::value(&m_level), "filter by log level for log-to-html")("image", po::value(&m_image),
                                                                             "the image name")(
        "delete-user", po::value(&m_delete_user), "deleted user name")(
        "storage-location,l", po::value(&m_storage_location), "image storage location")(
        "clone-type", po::value(&m_clone_type), "cloneType")("disk-list", po::value(&m_disk_list), "disk list")(
        "disk-path", po::value(&m_disk_path), "disk path")("disk-index", po::value(&m_disk_index), "disk index")(
        "delete-flag", po::value(&m_delete_flag), "delete flag")("op-file-type", po::value(&m_op_file_type),
                                                                 "op file type");

    m_status.set_comment(argc, argv);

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
    if (vm.count("verbose"))
        MAVO::log.set_verbosity(true);
    if (vm.count("help")) {
        std::ostringstream out;
        out << desc << "\n" << img_examples_text();
        fputs(out.str().c_str(), stderr);
        return -PELOR_ERR_USAGE;
    }
    if (operation.empty())
        return print_error("must specify --operation");

    if (!m_op_id.empty())
        m_status.m_op_id = m_op_id;
    if (!m_username.empty())
        m_status.m_user = m_username;
    if (!m_desktop.empty())
        m_status.m_desktop = m_desktop;

    auto row = img_ops.find(operation);
    if (row == img_ops.end())
        return print_error("operation unknown: " + operation);

    if (geteuid() == 0 && operation != "checkin" && operation != "checkout") {
        flog.ss << "operation cannot be run as root";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    return resolve_and_run(operation, row->second);
}

int Mavo_img::resolve_and_run(const std::string& operation, handler_t handler)
{
    MAVO::Mc_user& svc = MAVO::mc_user;

    // Organisation and names.
    m_org = MAVO::Util::org0;
    const size_t hash = m_username.find('#');
    if (hash != std::string::npos)
        m_org = m_username.substr(hash + 1);
    MAVO::Util::trim_org0(m_username);
    MAVO::Util::trim_org0(m_new_username);
    MAVO::Util::trim_org0(m_desktop);
    MAVO::Util::trim_org0(m_new_desktop);

    {
        // The value checks look at the operation the run performs.
        std::string saved = m_oper;
        m_oper = operation;
        int r = check_option_names();
        m_oper = saved;
        if (r < 0)
            return r;
    }

    // Service account rules.
    static const std::set<std::string> on_service_desktops = {"checkout", "publish", "rename", "clone",
                                                              "commit-merge"};
    if (on_service_desktops.count(operation)) {
        if (!m_username.empty() && !svc.is_same_as(m_username)) {
            flog.ss << "can only " << operation << " with username " << svc.name();
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_INVALID_USER;
        }
        m_user = &svc.get_this();
        m_username = svc.name();
    }
    if (operation == "checkin" || operation == "rename") {
        if (!m_new_username.empty() && !svc.is_same_as(m_new_username)) {
            flog.ss << "can only " << operation << " with new-user " << svc.name();
            flog.log(PELOR_LOG_ERR);
        }
        m_new_user = &svc.get_this();
        m_new_username = svc.name();
    }

    // "daemon" asks for the settings of the node's own programs, which run as the service account.
    if (operation == "properties" && m_username == "daemon")
        m_username.clear();

    // Source user.
    if (m_username.empty()) {
        m_user = &svc.get_this();
        m_username = svc.name();
    } else {
        if (m_username == "root") {
            flog.ss << "user must not be root";
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_INVALID_USER;
        }
        if (m_username == MAVO::Util::pool_mgr_name) {
            m_user = &MAVO::Pool_mgr::get();
            m_user_shared = true;
        } else if (m_user == nullptr) {
            m_user = MAVO::User::create(m_username, false);
            m_owns_user = true;
        }
        if (!m_user->is_valid()) {
            flog.ss << "invalid username " << MAVO::Log::printable(m_username);
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_INVALID_USER;
        }
    }

    // Destination user.
    if (!m_new_username.empty() && m_new_user == nullptr) {
        m_new_user = MAVO::User::create(m_new_username, false);
        m_owns_new_user = true;
        if (!m_new_user->is_valid()) {
            flog.ss << "invalid username " << MAVO::Log::printable(m_new_username);
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_INVALID_USER;
        }
    }

    // Operations without a desktop of their own.
    if (operation == "recycle-bin" || operation == "disk-usage-many") {
        m_oper = operation;
        return call(handler);
    }
    if (operation == "list" && m_username.empty())
        return print_error("operation requires --user");
    if (operation == "properties" || operation == "cleanup" || operation == "list" ||
        operation == "delete-user-file" || operation == "delete-policy-file")
        return call(handler);

    flog.ss << "add_options m_oper = oper " << operation;
    flog.log(PELOR_LOG_NOTE);
    m_oper = operation;
    if (m_username.empty())
        return print_error("operation requires --user");
    if (m_desktop.empty())
        return print_error("operation requires --desktop");

    // Pool instance.
    const size_t slash = m_desktop.find('/');
    if (slash != std::string::npos) {
        if (m_username != MAVO::Util::pool_mgr_name) {
            flog.ss << "pool instances only supported for pool-mgr";
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_SYSTEM;
        }
        m_instance = atoi(m_desktop.c_str() + slash + 1);
        m_desktop.erase(slash);
    }

    MAVO::Svc::client.connect("mavo-img", 0);

    if (plain_desktop_ops.count(operation)) {
        m_plain_session = new MAVO::Session(*m_user, m_desktop, false, m_instance);
        if (!m_plain_session->exists()) {
            flog.ss << "desktop " << m_username << ":" << m_desktop << " does not exist";
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_SESS_READ;
        }
        return call(handler);
    }

    m_session = new MAVO::Session_rt(*m_user, m_desktop, false, m_instance);
    if (!m_session->exists()) {
        if (operation == "delete" || operation == "abort" || operation == "delete_server")
            return missing_desktop(operation);
        if (operation != "op-servervm-snap" && operation != "servervm-exists-disk-create") {
            flog.ss << "desktop " << m_username << ":" << m_desktop << " does not exist";
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_SESS_READ;
        }
    }

    if (operation == "checkin" || operation == "checkout" || operation == "rename") {
        if (m_new_username.empty())
            return print_error("operation requires --new-user");
        if (m_new_username == "root") {
            flog.ss << "new user cannot be root";
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_SESS_OWNER_ROOT;
        }
        if (m_new_desktop.empty())
            m_new_desktop = m_desktop;
        if (m_username == m_new_username && m_desktop == m_new_desktop) {
            flog.ss << "cannot " << operation << " a desktop to itself";
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_SESS_SAME;
        }
        m_new_session = new MAVO::Session_rt(*m_new_user, m_new_desktop, false, 0);
    }
    return call(handler);
}

int Mavo_img::call(handler_t handler)
{
    return (this->*handler)();
}

int Mavo_img::missing_desktop(const std::string& operation)
{
    if (operation == "delete_server") {
        flog.ss << "attempting to delete the non-existent server " << m_desktop;
        flog.log(PELOR_LOG_NOTE);
        delete_server();
        return 0;
    }
    flog.ss << "attempting to delete the non-existent " << m_desktop;
    flog.log(PELOR_LOG_NOTE);
    MAVO::Session& s = *m_session;
    remove_markers(m_user->home(), m_desktop);
    // A desktop that is gone may name no storage location: its data home would then be taken
    // from the file system's root, and made there. Without a location only the home holds
    // leftovers.
    const std::string prefix = s.storlocprefix();
    const std::string data_home = prefix.empty() ? std::string() : MAVO::Util::assembly_path(prefix, m_user->data_home());
    if (!data_home.empty())
        remove_markers(data_home, m_desktop);
    if (operation == "delete") {
        if (MAVO::is_directory(m_user->home() + "/" + m_desktop))
            MAVO::Sys::rmdir(m_user->home() + "/" + m_desktop, false);
        if (!data_home.empty() && s.stor_is_sep() && MAVO::is_directory(data_home + "/" + m_desktop))
            MAVO::Sys::rmdir(data_home + "/" + m_desktop, false);
    }
    return 0;
}

int mavo_img_main(int argc, char** argv)
{
    Mavo_img prog;
    int result = prog.parse_and_run(argc, argv);
    flog.ss << "prog.m_oper " << prog.oper();
    flog.log(PELOR_LOG_NOTE);
    const std::string& op = prog.oper();
    if (op != "op-servervm-snap" && op != "servervm-exists-disk-create" && op != "delete_server" &&
        op != "clone_server")
        prog.status().send_op_status_event(result);
    MAVO::Svc::client.disconnect(true);
    return (-result) & 0xff;
}

// mavo-provision: see provision_cmd.h.
#include "provision_cmd.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/provision.h"
#include "mavo/session.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"

namespace {

MAVO::Log_func flog("", "");

const char usage_text[] =
    " Usage: mavo-provision <options> username [group names]                                     \n"
    " where:                                                                                      \n"
    "        -l <ws|drive>      provision for the specified TEVO (default: provision for VDI)     \n"
    "        -t                 test rules only (don't deploy)                                    \n"
    "        -i <uuid>          return tevo version provisioned to this user or UUID              \n"
    "        -f <provtab-file>  provisioning rules file (default: $MC_USER_HOME/.mavo/provtab)   \n"
    "        -p                 provision pools (username ignored)                                \n"
    "        -X                 verbose logging                                                   \n";

int usage()
{
    fputs(usage_text, stdout);
    fputs("\n", stdout);
    return PELOR_ERR_USAGE;
}

struct Options {
    bool test_only = false;
    bool pools = false;
    bool tevo = false;
    bool have_mode = false;
    std::string rules_file, mode, device_uuid, username;
    std::vector<std::string> groups;
};

// False for a usage error.
bool parse(int argc, char** argv, Options& o)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "-t") {
            o.test_only = true;
        } else if (a == "-X") {
            // accepted; the settings keep the log level
        } else if (a == "-p") {
            o.pools = true;
        } else if ((a == "-f" || a == "-l" || a == "-i") && has_value) {
            const std::string v = argv[++i];
            if (a == "-f") {
                o.rules_file = v;
            } else if (a == "-l") {
                o.mode = v;
                o.have_mode = true;
            } else {
                o.device_uuid = v;
                o.tevo = true;
            }
        } else {
            return false;
        }
    }
    if (i < argc)
        o.username = argv[i++];
    for (; i < argc; ++i)
        o.groups.push_back(argv[i]);
    return o.pools || !o.username.empty();
}

}  // namespace

void print_pools(std::ostream& out, const MAVO::Provision::pool_map_t& pools)
{
    for (const auto& [name, p] : pools) {
        out << "  name:             " << name << "\n"
            << "  title:            " << p.title << "\n"
            << "  gold:             " << p.gold << "\n"
            << "  policy:           " << p.policy << "\n"
            << "  app_layers:       " << p.app_layers << "\n"
            << "  instances:        " << unsigned(p.instances) << "\n"
            << "  slots:            " << unsigned(p.slots) << "\n"
            << "  storage location: " << p.storage_location << "\n";
        if (p.version != 0)
            out << "  version:          " << unsigned(p.version) << "\n";
        out << "\n";
    }
}

int provision_main(int argc, char** argv)
{
    MAVO::log.start(argv[0], "mavo-provision", PELOR_BUILD_STAMP, false);
    pelor_set_paths();
    Options o;
    if (!parse(argc, argv, o))
        return usage();

    if (o.pools) {
        MAVO::Provision::pool_map_t pools;
        if (int r = MAVO::Provision::pools(pools); r < 0)
            return -r;
        print_pools(std::cout, pools);
        std::cout.flush();
        return 0;
    }

    std::unique_ptr<MAVO::User> user(MAVO::User::create(o.username, false));
    if (!user->is_valid()) {
        MAVO::log.printf(PELOR_LOG_ERR, "invalid username: %s", MAVO::Log::printable(o.username).c_str());
        return PELOR_ERR_INVALID_USER;
    }
    if (!o.groups.empty())
        user->set_groups(o.groups);
    user->show("provisioning");

    if (o.tevo) {
        std::string version;
        if (MAVO::Provision::tevo(*user, o.device_uuid, version, o.rules_file) < 0)
            MAVO::log.fatal("int main(int, char**)", "tevo provisioning failed");
        std::cout << user->name() << " --> " << version << "\n";
        std::cout.flush();
        return 0;
    }

    // The rule engine takes the deployment mode of each desktop from its rule's type field;
    // the mode given here is only checked.
    if (o.have_mode && o.mode != "ws" && o.mode != "drive")
        return usage();
    if (o.test_only) {
        flog.ss << "Testing only - no files are actually changed";
        flog.log(PELOR_LOG_WARN);
    }
    const int r = MAVO::Provision::desktops(*user, o.rules_file, o.test_only);
    return r < 0 ? -r : 0;
}

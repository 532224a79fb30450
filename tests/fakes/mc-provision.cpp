// The provisioning half of the stand-in management console: what the console does through the
// system's library when an operator adds an image or gives a user a desktop.
//
//   mc-provision workdesk OWNER DESKTOP FILE...
//     A working copy of a gold image for OWNER (the operator's desktop that "mavo-img -o checkin"
//     turns into a gold): the desktop's description marks it as a gold, and the image files are
//     copied into its image directory under their own names. The gold of the same name is
//     entered in the image table on the service account's storage. Prints the desktop's
//     directory.
//   mc-provision desktop USER DESKTOP GOLD POLICY SETTINGS-FILE [MODE]
//     A desktop of USER provisioned from the service account's gold GOLD, under the policy
//     POLICY whose settings are SETTINGS-FILE's lines, for VDI (MODE "vdi", the default) or for
//     client-device workstations as well (MODE "tevo-ws"). Prints the desktop's directory.
//   mc-provision account ACCOUNTS USER
//     The console's account of USER in the stand-in console's ACCOUNTS file (fake-mc -accounts),
//     with the password read as the first line of standard input (kept out of the process list);
//     an existing account gets the new password.
// Everything made in the system belongs to the service account. Exits 0, 20 for a bad command line, 85 when
// something cannot be made.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "console_accounts.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/session.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"

namespace {

int usage()
{
    fprintf(stderr,
            "usage: mc-provision workdesk OWNER DESKTOP FILE...\n"
            "       mc-provision desktop USER DESKTOP GOLD POLICY SETTINGS-FILE [vdi|tevo-ws]\n"
            "       mc-provision account ACCOUNTS USER   (the password on standard input)\n");
    return 20;
}

int fail(const std::string& text)
{
    fprintf(stderr, "mc-provision: %s\n", text.c_str());
    return 85;
}

bool read_all(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

bool write_all(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return bool(out.flush());
}

std::string base_name(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Desktops live on the service account's own storage.
std::string storage_location() { return MAVO::Mc_user::get().home(); }

int workdesk(const std::string& owner_name, const std::string& name, const std::vector<std::string>& files)
{
    const std::string storage = storage_location();
    if (MAVO::Session::check_name(name, "desktop") != 0)
        return fail("bad desktop name " + name);
    MAVO::Composite_user owner(owner_name, false);
    MAVO::Session probe(owner, name, false);
    const std::string dir = probe.dir();
    if (MAVO::mkdir_p_helper(dir, false, nullptr) != 0)
        return fail("cannot make " + dir);
    if (MAVO::Session::create_session_info(dir + "/.session-info", PELOR_SFLG_GOLD, storage, 0, "", "org-0", "-", "-", "0",
                                           "0") != 0)
        return fail("cannot describe " + dir);
    if (!write_all(dir + "/settings.local", "PELOR_TITLE=\"" + name + "\"\n"))
        return fail("cannot write the settings of " + dir);
    MAVO::Session placed(owner, name, false);
    for (const auto& f : files) {
        const std::string to = placed.imgdir() + "/" + base_name(f);
        if (MAVO::Sys::copy_file(f, to, nullptr) != 0)
            return fail("cannot copy " + f + " to " + to);
    }
    // Where the gold of that name will live: the console keeps one line per gold image.
    const std::string table = MAVO::Mc_user::get().home() + "/.mavo/imagetab";
    std::string lines;
    read_all(table, lines);
    if (lines.find(name + "=") == std::string::npos &&
        !write_all(table, lines + name + "=\"" + storage + "\"\n"))
        return fail("cannot write " + table);
    printf("%s\n", dir.c_str());
    return 0;
}

int desktop(const std::string& user_name, const std::string& name, const std::string& gold,
            const std::string& policy, const std::string& settings_file, unsigned flags)
{
    const std::string storage = storage_location();
    if (MAVO::Session::check_name(name, "desktop") != 0 || MAVO::Session::check_name(gold, "gold") != 0)
        return fail("bad desktop or gold name");
    if (policy.empty() || policy.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz-") != std::string::npos)
        return fail("bad policy name " + policy);
    std::string settings;
    if (!read_all(settings_file, settings))
        return fail("cannot read " + settings_file);
    MAVO::Session gold_desktop(MAVO::Mc_user::get(), gold, false);
    if (!gold_desktop.exists())
        return fail("no gold image " + gold);
    MAVO::Composite_user user(user_name, false);
    MAVO::Session desk(user, name, false);
    const std::string dir = desk.dir();
    if (MAVO::mkdir_p_helper(dir, false, nullptr) != 0)
        return fail("cannot make " + dir);
    if (MAVO::Session::create_session_info(dir + "/.session-info", flags, storage, 0,
                                           gold_desktop.dir(), "org-0", "-", "-", "0", "0") != 0)
        return fail("cannot describe " + dir);
    const std::string home = MAVO::Mc_user::get().home();
    if (!write_all(dir + "/settings.local.policy", "PELOR_POLICY=\"" + policy + "\"\n") ||
        !write_all(home + "/.mavo/settings." + policy, settings))
        return fail("cannot write the policy of " + dir);
    printf("%s\n", dir.c_str());
    return 0;
}

}  // namespace

// The console's own store, not the system's: made as the caller, before the switch to the
// service account.
int account(const std::string& accounts, const std::string& name)
{
    std::string password;
    if (!std::getline(std::cin, password))
        return fail("no password on standard input");
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    std::string error = console_accounts::set_password(accounts, name, password);
    if (!error.empty())
        return fail(error);
    return 0;
}

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "account")
        return args.size() == 3 ? account(args[1], args[2]) : usage();
    MAVO::Mc_user::get();
    MAVO::Env::set_multi_tenant_separation(true);
    // What the console makes belongs to the service account, as if the console's own runner
    // had made it.
    if (MAVO::Mc_user::get().runas() < 0)
        return fail("cannot become the service account");
    if (args.size() >= 4 && args[0] == "workdesk")
        return workdesk(args[1], args[2], std::vector<std::string>(args.begin() + 3, args.end()));
    if ((args.size() == 6 || args.size() == 7) && args[0] == "desktop") {
        const std::string mode = args.size() == 7 ? args[6] : "vdi";
        if (mode != "vdi" && mode != "tevo-ws")
            return usage();
        unsigned flags = PELOR_SFLG_PROVISIONED_FOR_VDI;
        if (mode == "tevo-ws")
            flags |= PELOR_SFLG_PROVISIONED_FOR_TEVO_WS;
        return desktop(args[1], args[2], args[3], args[4], args[5], flags);
    }
    return usage();
}

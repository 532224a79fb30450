// Provisioning of one user's desktops from "provtab": the matching rules are deployed in order,
// the first Windows desktop becomes the user's default, and provisioned desktops that no rule
// names any more are undeployed.
#include <cstdlib>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/map.h"
#include "mavo/org.h"
#include "mavo/provision.h"
#include "mavo/session.h"
#include "mavo/session_list.h"
#include "mavo/vuser.h"

// Brings a user's desktops in line with a rule table. desktops() reads the lines with get(), walks
// them in file order and checks a line's fields before asking whether it matches the user. A match
// is noted in `provisioned` and then deployed from a pool or a gold, with the flags that
// deployment_flags() derives from the type. A last pass undeploys the user's provisioned desktops
// that are absent from `provisioned`, so a name has to be noted there before any step that may
// skip it. An error in the rules returns before that pass.
static MAVO::Log_func flog("", "");

namespace MAVO {
namespace Provision {

namespace {

constexpr const char* signature = "int MAVO::Provision::desktops(MAVO::User&, const std::string&, bool)";

// n counts the lines that get() kept, without blank and '#' lines, so rule 2 may stand further
// down in the file. The negative return value lets the caller log and leave in one statement.
int bad_rule(const std::string& path, int n, const std::string& what) {
    flog.ss << "In " << signature << ": " << path << " rule " << n << ": " << what;
    flog.log(PELOR_LOG_ERR);
    return -PELOR_ERR_SYSTEM;
}

// 0, the value Session gives a desktop without a machine type, falls to the default and does not
// count as Windows.
bool is_windows(uint32_t ostype) {
    switch (ostype) {
    case 1: case 2: case 3: case 4: case 6: case 7: case 8: case 9:
        return true;
    default:
        return false;
    }
}

}  // namespace

// Searches for words anywhere in the type, so one type can set several flags: "long-vdi" also
// contains "vdi" and gets both VDI flags. A result of 0 means that no word was recognised, which
// desktops() treats as a bad rule.
unsigned deployment_flags(const std::string& type) {
    auto has = [&type](const char* word) { return type.find(word) != std::string::npos; };
    unsigned flags = 0;
    if (has("ws"))
        flags |= PELOR_SFLG_PROVISIONED_FOR_TEVO_WS;
    if (has("drive"))
        flags |= PELOR_SFLG_PROVISIONED_FOR_TEVO_DRIVE;
    if (has("vdi"))
        flags |= PELOR_SFLG_PROVISIONED_FOR_VDI;
    if (has("long-vdi"))
        flags |= PELOR_SFLG_PROVISIONED_LONG_VDI;
    if (has("long-tevo"))
        flags |= PELOR_SFLG_PROVISIONED_LONG_TEVO;
    // "long-voi" contains "voi" too; the else keeps it from getting the plain VOI flag as well.
    if (has("long-voi"))
        flags |= PELOR_SFLG_PROVISIONED_LONG_VOI;
    else if (has("voi"))
        flags |= PELOR_SFLG_PROVISIONED_VOI;
    if (has("static"))
        flags |= PELOR_SFLG_PROVISIONED_STATIC;
    if (has("vapp"))
        flags |= PELOR_SFLG_VIRTUAL_APP;
    if (has("pooled"))
        flags |= PELOR_SFLG_PROVISIONED_POOL | PELOR_SFLG_PROVISIONED_FOR_VDI;
    // Compared as a whole, because '-' also occurs inside words such as "long-vdi".
    if (type == "-")
        flags |= PELOR_SFLG_PROVISIONED_FOR_VDI;
    return flags;
}

// A null path becomes an empty one, which selects the default table.
int desktops(User& user, const char* path, bool test_only) {
    return desktops(user, std::string(path ? path : ""), test_only);
}

int desktops(User& user, const std::string& path_in, bool test_only) {
    const std::string path = path_in.empty() ? Mc_user::get().home() + "/.mavo/provtab" : path_in;
    std::vector<std::string> lines;
    if (int r = get(path, lines); r != 0)
        return r;
    if (!test_only)
        user.ensure_home_exists();

    MAVO::map<std::string, int> provisioned;
    std::vector<std::string> taken;
    std::string first_windows;
    int n = 0;
    for (const std::string& line : lines) {
        ++n;
        std::vector<std::string> f;
        Util::split(f, line, '\t');
        if (f.size() < 10)
            return bad_rule(path, n, "missing required fields: " + line);
        // "-" stands for no dispatch list, whether the field is absent or empty, and is exempt
        // from the name check below.
        const std::string dispatch = f.size() > 10 && !f[10].empty() ? f[10] : "-";
        const int version = f.size() > 11 ? atoi(f[11].c_str()) : 0;
        if (MAVO::log.level_info()) {
            flog.ss << "user_or_group: " << f[0] << ",dt_name: " << f[1] << ",deployment_type " << f[3];
            flog.log(PELOR_LOG_INFO);
        }
        if (f[0].empty() || f[1].empty() || f[3].empty())
            return bad_rule(path, n, "missing required fields: " + line);
        std::string& who = f[0];
        std::string& name = f[1];
        const std::string& policy = f[2];
        for (int i : {4, 5, 6})
            if (f[i].empty())
                f[i] = "-";
        Util::trim_org0(name);
        if (who[0] != '*' && who[0] != '%')
            Util::trim_org0(who);
        // The desktop, policy and list names become paths of the user's desktop and the master's home.
        if (name != "-" && (Session::check_name(name, "gold or pool") != 0 || name.find('/') != std::string::npos))
            return bad_rule(path, n, "bad desktop name: " + line);
        if (!policy.empty() && Session::check_name(policy, "policy") != 0)
            return bad_rule(path, n, "bad policy name: " + line);
        if (dispatch != "-" && Session::check_name(dispatch, "dispatch list") != 0)
            return bad_rule(path, n, "bad dispatch list name: " + line);

        // The first matching rule for a name wins. `taken` holds matched names only, so a rule
        // meant for someone else does not block a later one for this user.
        if (!provisioned.empty()) {
            bool seen = false;
            for (const std::string& t : taken)
                seen = seen || t == name;
            if (seen)
                continue;
        }
        const unsigned flags = deployment_flags(f[3]);
        if (flags == 0)
            return bad_rule(path, n, "bad deployment type " + f[3] + ": " + line);

        bool match;
        if (who == "*") {
            match = true;
        } else if (who.compare(0, 2, "*#") == 0) {
            // "*#org" matches by organisation: the part after '#' must equal the user's own.
            std::string u, org;
            Util::separate_org(who, u, org);
            match = org == user.org();
        } else if (who[0] == '%') {
            match = user.is_in_group(who.substr(1));
        } else {
            match = user == who;
        }
        if (!match)
            continue;
        taken.push_back(name);
        if (MAVO::log.level_info()) {
            flog.ss << "matched rule " << n << ": '" << who << "' (" << name << ")";
            flog.log(PELOR_LOG_INFO);
        }
        // A matching "-" rule ends the walk. With matching rules "a", "-", "b" in that order, "a"
        // is deployed and "b" is not, so an already provisioned "b" is undeployed below.
        if (name == "-") {
            if (MAVO::log.level_info()) {
                flog.ss << "skip rule processed for " << user.name();
                flog.log(PELOR_LOG_INFO);
            }
            break;
        }
        // Noted before the recycle bin and gold checks: a desktop skipped by either still has a
        // rule and must survive the final pass.
        provisioned[name] = 1;
        if (MAVO::log.level_verbose()) {
            flog.ss << "pushing " << name;
            flog.log(PELOR_LOG_VERBOSE);
        }
        if (test_only)
            continue;

        Session d(user, name, user.owns_masterless_desktops());
        // Has to precede the recycle bin lookup, whose key contains the storage location.
        d.update_storage_location(f[9]);
        d.load_data_of_recycle_bin();
        if (d.recycle_bin() != 0) {
            if (MAVO::log.level_info()) {
                flog.ss << "vm " << *d << " is in recycle bin or deleted from recycle bin, and skip it";
                flog.log(PELOR_LOG_INFO);
            }
            continue;
        }
        int r;
        if (flags & PELOR_SFLG_PROVISIONED_POOL) {
            // While deref is off, loading d stops before its paths are replaced by the pool's, so
            // deploy() works with the user's own directory. It is switched on again before
            // reload(), which needs the pool's settings.
            d.set_deref(false);
            Pooled_session pool(name);
            if (!pool.exists()) {
                flog.ss << "failed to get pool " << name;
                flog.log(PELOR_LOG_ERR);
                return -PELOR_ERR_SYSTEM;
            }
            flog.ss << "Provisioning pool " << *pool << " to " << *d;
            flog.log(PELOR_LOG_NOTE);
            r = pool.deploy(d, f[5], f[6], f[7], f[8]);
            d.set_deref(true);
        } else {
            Session gold(Mc_user::get(), name, false);
            // A missing gold skips this one rule, while a missing pool above ends the whole run.
            if (!gold.exists()) {
                flog.ss << "failed to get desktop " << *gold << ", thus not provisioned";
                flog.log(PELOR_LOG_WARN);
                continue;
            }
            flog.ss << "Provisioning " << *gold << " to " << *d << " with policy " << policy << ", version " << version;
            flog.log(PELOR_LOG_NOTE);
            r = gold.deploy(d, policy, static_cast<int>(flags), f[4], f[5], f[6], version, f[7], f[8], dispatch);
        }
        if (r < 0) {
            flog.ss << "Deployment of " << *d << " failed";
            flog.log(PELOR_LOG_NOTE);
            return -PELOR_ERR_DEPLOY;
        }
        // reload() and not exists(), whose answer may date from before the deployment. It also
        // fills in the ostype tested next.
        if (d.reload() != 0) {
            flog.ss << "In " << signature << ": failed to load deployed desktop " << *d;
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_SYSTEM;
        }
        if (first_windows.empty() && (flags & PELOR_SFLG_PROVISIONED_FOR_VDI) && is_windows(d.ostype())) {
            if (MAVO::log.level_info()) {
                flog.ss << "first Windows desktop: " << name;
                flog.log(PELOR_LOG_INFO);
            }
            first_windows = name;
        }
    }

    if (!test_only) {
        flog.ss << user.name() << " now has " << provisioned.size() << " desktop/s";
        flog.log(PELOR_LOG_NOTE);
        // Also called when no Windows desktop was found, then with an empty name.
        user.set_default_windows_desktop(first_windows);
    }

    Session_list list(user, user.owns_masterless_desktops());
    if (list.load() < 0)
        return 0;
    for (Session* s : list.items) {
        // Desktops without a deployment mode did not come from a rule and are left alone.
        if (!(s->flags() & PELOR_SFLG_ALL_DEPLOYMENT_MODES))
            continue;
        if (MAVO::log.level_verbose()) {
            flog.ss << "checking " << s->basename();
            flog.log(PELOR_LOG_VERBOSE);
        }
        if (MAVO::contains(provisioned, s->basename()))
            continue;
        flog.ss << "Undeploying " << **s;
        flog.log(PELOR_LOG_NOTE);
        // A test run gets as far as logging the names; a real one stops at the first desktop that
        // cannot be undeployed.
        if (!test_only)
            if (int r = s->undeploy(false); r < 0)
                return r;
    }
    return 0;
}

}  // namespace Provision
}  // namespace MAVO

// Stand-in for the administration utility, with the one operation the user library runs it
// for: `mavo-util --default-windows-desktop --username NAME` prints the named system user's
// default Windows desktop as one line on standard output and exits 0. Errors go to standard
// error and end with the negated error code (20 bad arguments, 21 unknown user, 7 not set);
// standard output stays empty then.
// `mavo-util --mc-admin-users` prints the console administrators as one line, names separated
// by "|": the value of FAKE_MC_ADMIN_USERS (nothing at all when that is unset).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mavo/err.h"
#include "mavo/vuser.h"

int main(int argc, char** argv) {
    bool default_windows_desktop = false;
    bool have_username = false;
    std::string username;
    if (argc == 2 && strcmp(argv[1], "--mc-admin-users") == 0) {
        if (const char* admins = getenv("FAKE_MC_ADMIN_USERS"))
            printf("%s\n", admins);
        return fflush(stdout) == 0 ? 0 : PELOR_ERR_SYSTEM;
    }
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--default-windows-desktop") == 0) {
            default_windows_desktop = true;
        } else if (strcmp(argv[i], "--username") == 0 && i + 1 < argc) {
            have_username = true;
            username = argv[++i];
        } else {
            fprintf(stderr, "mavo-util: unknown argument %s\n", argv[i]);
            return PELOR_ERR_USAGE;
        }
    }
    if (!default_windows_desktop) {
        fprintf(stderr, "mavo-util: no operation given\n");
        return PELOR_ERR_USAGE;
    }
    if (!have_username) {
        fprintf(stderr, "operation requires --username\n");
        return PELOR_ERR_USAGE;
    }
    // This process is the one that reads the file: it must not ask the runner again.
    setenv("MAVO_ISOLATED_GATEWAY", "no", 1);
    MAVO::Unix_user user;
    if (user.init(username) != 0) {
        fprintf(stderr, "invalid username %s\n", username.c_str());
        return PELOR_ERR_INVALID_USER;
    }
    std::string dt;
    int rc = user.get_default_windows_desktop(dt);
    if (rc < 0) {
        return -rc;
    }
    printf("%s\n", dt.c_str());
    return fflush(stdout) == 0 ? 0 : PELOR_ERR_SYSTEM;
}

// Stand-in for the administration utility, with the one operation the user library runs it
// for: `mavo-util --default-windows-desktop --username NAME` prints the named system user's
// default Windows desktop as one line on standard output and exits 0. Errors go to standard
// error and end with the negated error code (20 bad arguments, 21 unknown user, 7 not set);
// standard output stays empty then.
// `mavo-util --update-mavo-custom --hostname HOST` appends "update-mavo-custom hostname=HOST"
// to /var/log/mavo/fake/mavo-util.log and exits 0 (20 without --hostname).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mavo/err.h"
#include "mavo/vuser.h"

int main(int argc, char** argv) {
    bool default_windows_desktop = false;
    bool update_custom = false;
    bool have_username = false;
    std::string username;
    std::string hostname;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--default-windows-desktop") == 0) {
            default_windows_desktop = true;
        } else if (strcmp(argv[i], "--update-mavo-custom") == 0) {
            update_custom = true;
        } else if (strcmp(argv[i], "--hostname") == 0 && i + 1 < argc) {
            hostname = argv[++i];
        } else if (strcmp(argv[i], "--username") == 0 && i + 1 < argc) {
            have_username = true;
            username = argv[++i];
        } else {
            fprintf(stderr, "mavo-util: unknown argument %s\n", argv[i]);
            return PELOR_ERR_USAGE;
        }
    }
    if (update_custom) {
        if (hostname.empty()) {
            fprintf(stderr, "--update-mavo-custom requires --hostname\n");
            return PELOR_ERR_USAGE;
        }
        std::string line = "update-mavo-custom hostname=" + hostname + "\n";
        int fd = open("/var/log/mavo/fake/mavo-util.log", O_WRONLY | O_CREAT | O_APPEND, 0666);
        if (fd < 0)
            return PELOR_ERR_SYSTEM;
        ssize_t n = write(fd, line.data(), line.size());
        close(fd);
        return n == ssize_t(line.size()) ? 0 : PELOR_ERR_SYSTEM;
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

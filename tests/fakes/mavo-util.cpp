// Stand-in for the administration utility, with the one operation the user library runs it
// for: `mavo-util --default-windows-desktop --username NAME` prints the named system user's
// default Windows desktop as one line on standard output and exits 0. Errors go to standard
// error and end with the negated error code (20 bad arguments, 21 unknown user, 7 not set);
// standard output stays empty then.
//
// The cluster-master role commands:
//   mavo-util --promote [--test N]  runs BINPATH/mavo-dbmond -test N and reports its status:
//                                   0 "DB promotion process started", 99 "another node is the
//                                   active CM", else "failed to start <program>: <message>";
//                                   exits with the monitor's status
//   mavo-util --hc                  "CM alive" (0) while the address file is younger than
//                                   PELOR_MAX_CLUSTER_MASTER_TIMESTAMP_AGE seconds (default 60),
//                                   else "CM not alive" (1)
//
// `mavo-util --mc-admin-users` prints the console administrators as one line, names separated
// by "|": the value of FAKE_MC_ADMIN_USERS (nothing at all when that is unset).
//
// `mavo-util --sambainfo` reads one user name line from standard input, appends
// "sambainfo username=<name>" to /var/log/mavo/fake/mavo-util.log and prints
// "share=//files/<name>" as one line.
//
// `mavo-util --update-mavo-custom --hostname HOST` appends "update-mavo-custom hostname=HOST"
// to /var/log/mavo/fake/mavo-util.log and exits 0 (20 without --hostname).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/mc.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"

namespace {

int promote(int argc, char** argv) {
    std::string instance = "0";
    if (argc == 4 && strcmp(argv[2], "--test") == 0)
        instance = argv[3];
    else if (argc != 2) {
        fprintf(stderr, "usage: mavo-util --promote [--test N]\n");
        return PELOR_ERR_USAGE;
    }
    pelor_set_paths();
    std::string program = std::string(BINPATH) + "/mavo-dbmond";
    pid_t pid = pelor_sys_execlx(PELOR_EXEC_DEFAULT, program.c_str(), 0, 1, 2, program.c_str(), "-test",
                                 instance.c_str(), (const char*)nullptr);
    int status = pid < 0 ? PELOR_ERR_EXEC : MAVO::Sys::waitpid(pid);
    if (status == 0)
        printf("DB promotion process started\n");
    else if (status == PELOR_ERR_SERVER)
        printf("another node is the active CM\n");
    else
        printf("failed to start %s: %s\n", program.c_str(), pelor_err_to_str(-status));
    return status;
}

int hc() {
    struct stat st;
    int max_age = MAVO::env->get_int("PELOR_MAX_CLUSTER_MASTER_TIMESTAMP_AGE", 60);
    bool alive = ::stat(MAVO::Mc::address_file().c_str(), &st) == 0 && time(nullptr) - st.st_mtime < max_age;
    printf(alive ? "CM alive\n" : "CM not alive\n");
    return alive ? 0 : 1;
}

}  // namespace

// One line appended to the record of what the utility was asked; 0 or PELOR_ERR_SYSTEM.
int append_log(const std::string& text) {
    std::string line = text + "\n";
    int fd = open("/var/log/mavo/fake/mavo-util.log", O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (fd < 0)
        return PELOR_ERR_SYSTEM;
    ssize_t n = write(fd, line.data(), line.size());
    close(fd);
    return n == ssize_t(line.size()) ? 0 : PELOR_ERR_SYSTEM;
}

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "--promote") == 0)
        return promote(argc, argv);
    if (argc == 2 && strcmp(argv[1], "--hc") == 0)
        return hc();
    bool default_windows_desktop = false;
    bool update_custom = false;
    bool have_username = false;
    std::string username;
    if (argc == 2 && strcmp(argv[1], "--mc-admin-users") == 0) {
        if (const char* admins = getenv("FAKE_MC_ADMIN_USERS"))
            printf("%s\n", admins);
        return fflush(stdout) == 0 ? 0 : PELOR_ERR_SYSTEM;
    }
    if (argc == 2 && strcmp(argv[1], "--sambainfo") == 0) {
        std::string name;
        int c;
        while ((c = getchar()) != EOF && c != '\n')
            name += char(c);
        append_log("sambainfo username=" + name);
        printf("share=//files/%s\n", name.c_str());
        return fflush(stdout) == 0 ? 0 : PELOR_ERR_SYSTEM;
    }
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
        return append_log("update-mavo-custom hostname=" + hostname);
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

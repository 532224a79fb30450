// mavo-setpasswd: see setpasswd.h.
#include "setpasswd.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "mavo/aes.h"
#include "mavo/debug.h"
#include "mavo/pelorprod.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"

namespace {

MAVO::Log_func flog("", "");

}  // namespace

int setpasswd_main(int argc, char** argv)
{
    pelor_set_paths();
    MAVO::log.start(argv[0], "mavo-setpasswd", PELOR_BUILD_STAMP, false);
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: %s <username> [<password>]\n", argv[0]);
        return 20;
    }
    std::string password;
    if (argc == 3) {
        password = argv[2];
        // Process listings show the argument memory: hide the password there.
        memset(argv[2], '?', strlen(argv[2]));
    } else {
        std::getline(std::cin, password);
        if (!password.empty() && password.back() == '\r')
            password.pop_back();
    }
    // The node service refuses anyone else; saying so here keeps a caller from waiting on it.
    const uid_t caller = getuid();
    if (caller != 0 && caller != MAVO::mc_user.uid()) {
        flog.ss << "only root and " << MAVO::mc_user.name() << " may set passwords";
        flog.log(PELOR_LOG_ERR);
        return 97;
    }
    std::unique_ptr<MAVO::User> user(MAVO::User::create(argv[1], false));
    if (!user->is_valid()) {
        flog.ss << "invalid user: " << argv[1];
        flog.log(PELOR_LOG_ERR);
        return 21;
    }
    std::string encrypted;
    if (MAVO::Util::encrypt(password, encrypted) < 0) {
        flog.ss << "failed to encrypt the password for user " << argv[1];
        flog.log(PELOR_LOG_ERR);
        return 85;
    }
    if (MAVO::log.level_info()) {
        flog.ss << "setting password for " << user->name() << ", len=" << password.size()
                << ", encrypted len=" << encrypted.size();
        flog.log(PELOR_LOG_INFO);
    }
    MAVO::Svc::client.connect("mavo-setpasswd", 0);
    int rc;
    {
        MAVO::Svc::Request req;
        req << "mavo_route: cm\nrsvp: true\nmavo_cmd: set_user_password\nusername: " << user->name()
            << "\npassword: " << encrypted << "\n";
        rc = req.send_recv();
    }
    MAVO::Svc::client.disconnect(true);
    if (rc < 0) {
        flog.ss << "failed to set password for user " << argv[1];
        flog.log(PELOR_LOG_ERR);
        return -rc & 0xff;
    }
    return 0;
}

// The cluster-master role monitor `mavo-dbmond`: it claims the role by writing this node's
// management address and server id into the shared address file, has its node service enable
// the role, starts the cluster database and then watches once a second that the file still
// names this node, that touching it stays fast, that the node service stays quiet, that the
// management address holds and that the database runs.
//
// The address file (service home + "/.mavo-local/dbaddress") holds exactly two lines:
//   PELOR_MAVO_CMADDR="<address>"
//   UUID=<server id>
// The node service reads the address from the first line alone, so the order is fixed.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include "mavo/events.h"

class Db_monitor {
public:
    Db_monitor(int instance, bool daemonize);
    virtual int acquire() = 0;

    bool valid() const { return m_valid; }
    int enable_role();
    int start_database();
    int watch();
    // 0 while the address file names this node, or while it cannot be read for a short time
    // (PELOR_DBADDRESS_READ_GRACE s); -99 once it names another or no node, or stays unreadable.
    int check_ownership();
    int touch_address_file();
    int write_address(FILE* out, const std::string& path);
    int kill_database();
    // Removes the address file when it still names this node (the role was never enabled).
    void withdraw_claim();

    const std::string& uuid() const { return m_uuid; }
    const std::string& dbaddress_path() const { return m_dbaddress_path; }
    pid_t db_pid() const { return m_db_pid; }
    // The clock that times each touch of the address file (whole seconds); tests inject one.
    void set_clock(std::function<time_t()> now) { m_now = std::move(now); }

protected:
    bool m_valid = false;
    int m_monitor_pid = -1;
    int m_db_pid = -1;
    bool m_daemonize = false;
    int m_instance = 0;
    int m_longest_touch = 20;
    std::string m_uuid;
    std::string m_home;
    std::string m_dbaddress_path;
    std::string m_pubaddr;
    MAVO::Events::Reporter m_reporter;
    std::function<time_t()> m_now = [] { return time(nullptr); };
    // When the address file last began to fail to read (0: it reads).
    time_t m_unreadable_since = 0;
};

// Writers are serialised by a lockf lock on the address file itself.
class Db_monitor_posix : public Db_monitor {
public:
    using Db_monitor::Db_monitor;
    int acquire() override;
};

// For shared file systems without working locks: the lines go into the monitor's own file and
// the address file becomes a symbolic link to it.
class Db_monitor_symlink : public Db_monitor {
public:
    Db_monitor_symlink(int instance, bool daemonize);
    int acquire() override;

private:
    std::string m_own_file;
};

// Rotates the database log when it is larger than 128 KiB (path + ".prev" keeps one old copy).
void rotate_database_log(const std::string& path);

// Whether POSIX locks (0), only symbolic links (-1) or neither (-85) work in directory.
int dbmond_lock_test(const std::string& directory, bool verbose);

// The usage text of mavo-dbmond.
std::string dbmond_usage();

// The whole program: its exit status.
int dbmond_main(int argc, char** argv);

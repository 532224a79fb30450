// "netcfg_query" over a client socket, on a settings file in the service user's home.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "log_capture.h"
#include "mavo/env.h"
#include "svc_server.h"

namespace {

const char* const fixture =
    "# user,desktop,address,netmask,gateway,name,domain,admin,password,dns1,dns2\n"
    "alice,win10,10.0.0.5,255.255.255.0,10.0.0.1,PC-5,corp.example,admin,s3cret,10.0.0.53,10.0.0.54\n"
    " \"bob\" , \"linux 2\" ,10.0.0.6,255.255.0.0,10.0.0.1,PC-6,corp.example,root,,10.0.0.53,\r\n"
    "carol,ten,10.0.0.7,255.255.255.0,10.0.0.1,PC-7,corp.example,admin,pw,10.0.0.53\n"
    "#dave,win10,10.0.0.8,255.255.255.0,10.0.0.1,PC-8,corp.example,admin,pw,10.0.0.53,10.0.0.54\n"
    "Erin,win7,10.0.0.9,255.255.255.0,10.0.0.1,PC-9,corp.example,admin,pw,10.0.0.53,10.0.0.54\n"
    "erin,win7,10.0.0.10,255.255.255.0,10.0.0.1,PC-10,corp.example,admin,pw,10.0.0.53,10.0.0.54\n";

class Netcfg : public svc_test::Server {
protected:
    void SetUp() override
    {
        svc.netcfg_path = MAVO::Env::service_home() + "/.mavo/netcfg.csv";
        unlink(svc.netcfg_path.c_str());
        sfd = connect();
    }
    std::string query(const std::string& user, const std::string& desktop)
    {
        send(sfd, "mavo_cmd: netcfg_query\nusername: " + user + "\ndesktop: " + desktop + "\n");
        return answer(sfd).value_or("<none>");
    }
    void set_mtime(time_t t)
    {
        struct timeval tv[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimes(svc.netcfg_path.c_str(), tv), 0);
    }
    int sfd = -1;
};

}  // namespace

TEST_F(Netcfg, EntriesByUserAndDesktop)
{
    EXPECT_EQ(query("alice", "win10"), "mavo_error: -7\n") << "no file";
    pelor_test::write_file(svc.netcfg_path, fixture);
    EXPECT_EQ(query("alice", "win10"),
              "ipaddr: 10.0.0.5\nnetmask: 255.255.255.0\ngateway: 10.0.0.1\ndns1: 10.0.0.53\ndns2: 10.0.0.54\n"
              "macaddr: \ncompname: PC-5\ndomain: corp.example\nadmin_username: admin\nadmin_password: s3cret\n");
    struct Case {
        const char* name;
        std::string user, desktop;
        std::string ipaddr;  // empty: not found
    } cases[] = {
        {"quoted fields and a CR LF line end", "bob", "linux 2", "10.0.0.6"},
        {"ten fields", "carol", "ten", ""},
        {"comment line", "#dave", "win10", ""},
        {"the later of two lines wins", "erin", "win7", "10.0.0.10"},
        {"a user written with capitals", "ALICE", "win10", "10.0.0.5"},
        {"desktop names keep their case", "alice", "WIN10", ""},
        {"unknown desktop", "alice", "win11", ""},
    };
    for (auto& c : cases) {
        MAVO::Util::Map m;
        m.parse(query(c.user, c.desktop));
        if (c.ipaddr.empty()) {
            EXPECT_EQ(m.as_int("mavo_error"), -7) << c.name;
        } else {
            EXPECT_EQ(m["ipaddr"], c.ipaddr) << c.name;
            EXPECT_EQ(m.as_int("mavo_error"), 0) << c.name;
        }
    }
    MAVO::Util::Map bob;
    bob.parse(query("bob", "linux 2"));
    EXPECT_EQ(bob["netmask"], "255.255.0.0");
    EXPECT_EQ(bob["admin_password"], "");
    EXPECT_EQ(bob["dns2"], "");
}

TEST_F(Netcfg, ReloadedWhenTheFileChanges)
{
    pelor_test::write_file(svc.netcfg_path, fixture);
    set_mtime(1000000);
    EXPECT_NE(query("alice", "win10").find("ipaddr: 10.0.0.5\n"), std::string::npos);
    EXPECT_EQ(svc.netcfg_loaded_at, 1000000);
    pelor_test::write_file(svc.netcfg_path, "alice,win10,10.0.0.99,255.255.255.0,10.0.0.1,PC,d,a,p,1,2\n");
    // The same time stamp: the table loaded before still answers.
    set_mtime(1000000);
    EXPECT_NE(query("alice", "win10").find("ipaddr: 10.0.0.5\n"), std::string::npos);
    set_mtime(1000001);
    EXPECT_NE(query("alice", "win10").find("ipaddr: 10.0.0.99\n"), std::string::npos);
    EXPECT_EQ(query("erin", "win7"), "mavo_error: -7\n") << "the old entries are gone";
    // Removed: nothing is answered from the old table.
    unlink(svc.netcfg_path.c_str());
    EXPECT_EQ(query("alice", "win10"), "mavo_error: -7\n");
}

TEST_F(Netcfg, AdministratorPasswordStaysOutOfLogsAndDumps)
{
    pelor_test::write_file(svc.netcfg_path, fixture);
    pelor_test::Log_capture log(PELOR_LOG_VERBOSE);
    testing::internal::CaptureStderr();
    std::string reply = query("alice", "win10");
    std::string dumped = testing::internal::GetCapturedStderr();
    EXPECT_NE(reply.find("admin_password: s3cret\n"), std::string::npos);
    EXPECT_NE(dumped.find("admin_password: <hidden>"), std::string::npos) << "the answer is dumped at IO level";
    EXPECT_EQ(dumped.find("s3cret"), std::string::npos);
    for (auto& [level, line] : log.lines)
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(log.count(PELOR_LOG_INFO, "netcfg entry for alice,win10:  ipaddr=10.0.0.5, netmask=255.255.255.0, "
                                        "gateway=10.0.0.1, dns1=10.0.0.53, dns2=10.0.0.54, compname=PC-5, "
                                        "domain=corp.example, admin_username=admin, admin_password=<hidden>"),
              1);
    EXPECT_EQ(log.count(PELOR_LOG_INFO, "netcfg entry for bob,linux 2:"), 1);
    EXPECT_EQ(log.count("admin_username=root, admin_password"), 0) << "an empty password is not mentioned";
}

// What a Mavotevod object needs in the sandbox before it can be constructed: the service
// settings and the local API's certificate and DH parameters.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../libpelorpro/svc_test_util.h"
#include "mavo/file.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/session.h"
#include "mavo/smart.h"
#include "mavo/sys.h"
#include "mavotevod.h"
#include "sandbox.h"

namespace tevod_test {

inline void prepare_daemon_files()
{
    pelor_test::write_service_settings();
    pelor_set_paths();
    std::string ca = "/var/run/mavo/tevod-ca";
    std::string script = std::string(PELOR_TEST_SOURCE_DIR) + "/tests/support/make-test-ca.sh";
    ASSERT_EQ(system(("sh " + script + " " + ca + " '' IP:127.0.0.1 >/dev/null 2>&1").c_str()), 0);
    pelor_test::write_file(std::string(ETCPATH) + "/mavotevod-server.pem",
                           pelor_test::read_file(ca + "/server-bundle.pem"), 0600);
    pelor_test::write_file(std::string(ETCPATH) + "/mavotevod-dh2048.pem", pelor_test::read_file(ca + "/dh2048.pem"));
}

// A Mavotevod object of user alice beside the stand-in node service, which answers
// "query_sessions" from the state records under svc_dir/sessions, a request X from
// svc_dir/fixture/X.reply, and records every message under svc_dir/record.
inline const std::string svc_dir = "/var/lib/mavo/svc";

class Device : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tevod_test::prepare_daemon_files(); }
    void SetUp() override
    {
        MAVO::Sys::rmdir(svc_dir);
        for (const char* sub : {"/sessions", "/record", "/fixture"})
            MAVO::mkdir_p(svc_dir + sub, nullptr);
        svc = std::make_unique<svc_test::Fake_service>(
            MAVO::Svc::get_socket(0),
            std::vector<std::string>{"-sessions", svc_dir + "/sessions", "-record", svc_dir + "/record", "-fixture",
                                     svc_dir + "/fixture"},
            svc_dir + "/log.txt");
        ASSERT_TRUE(svc->ready());
        ASSERT_EQ(MAVO::Svc::client.connect_instance("pelorvded", MAVO::Svc::get_socket(0)), 0);
        d = std::make_unique<Mavotevod>();
        d->remote_user().reset("alice", "srv", "");
        home = d->remote_user().home();
        MAVO::Sys::rmdir(home);
        MAVO::mkdir_p(home, nullptr);
    }
    void TearDown() override
    {
        d.reset();
        MAVO::Svc::client.silent_disconnect();
        svc.reset();
    }
    void connect()
    {
        MAVO::Composite_user u("alice", true);
        d->get_smart().set("srv", u, "pw", "");
        MAVO::Smart::Msg m;
        m.parse("protocol_version: 100\n");
        ASSERT_EQ(d->set_connected(m), 0);
    }
    // A local desktop of alice: a one-layer image and, when asked, its settings.local.
    void local(const std::string& name, bool settings, unsigned flags = 0x2000)
    {
        std::string dir = home + "/" + name;
        std::ostringstream info;
        info << "PELOR_SI_TYPE=\"" << std::hex << flags << "\"\nPELOR_SI_MASTER=\"" << dir << "\"\n";
        pelor_test::write_file(dir + "/.session-info", info.str());
        pelor_test::write_file(dir + "/mavo.gold", "type=qcow2\nversion=1\ndetails=10\n");
        pelor_test::write_file(dir + "/GUEST.IMG", std::string(10, 'g'));
        if (settings)
            pelor_test::write_file(dir + "/settings.local", "PELOR_USERIMG_MAXSIZE=\"20000\"\n");
    }
    void running(const std::string& name, int pid)
    {
        MAVO::Session::State s;
        s.run().username = "alice";
        s.run().desktop = name;
        s.run().r_pid = pid;
        std::ostringstream text;
        s.serialize(text);
        pelor_test::write_file(svc_dir + "/sessions/" + name, text.str());
    }
    static std::string record(const std::string& name, const std::string& details, const std::string& hash = "h1")
    {
        return "__SPLIT__0\nname: " + name + "\ntitle: T " + name + "\napp_layers: \nsettings_hash: " + hash +
               "\nostype: 3\nprovisioned_version: 0\ntype: qcow2\nversion: 1\ndetails: " + details + "\n";
    }
    int merge(const std::string& records)
    {
        MAVO::Util::Map m;
        m.parse("changed: true\n__DATA__\n" + records);
        return d->merge_remote_desktop_list(m);
    }
    // The messages the stand-in node service received with this command, in order.
    std::vector<std::string> received(const std::string& cmd)
    {
        std::vector<std::string> out;
        std::vector<std::string> names;
        if (DIR* dir = opendir((svc_dir + "/record").c_str())) {
            while (dirent* e = readdir(dir))
                if (std::string(e->d_name).find("-" + cmd + ".txt") != std::string::npos)
                    names.push_back(e->d_name);
            closedir(dir);
        }
        std::sort(names.begin(), names.end());
        for (auto& n : names)
            out.push_back(pelor_test::read_file(svc_dir + "/record/" + n));
        return out;
    }

    std::unique_ptr<svc_test::Fake_service> svc;
    std::unique_ptr<Mavotevod> d;
    std::string home;
};

}  // namespace tevod_test

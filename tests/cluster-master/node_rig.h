// The cluster-master rig: the real mavocmd in the sandbox holding 10.78.0.1 on the bridge
// "cmbr0", the stand-in node service as the local node (recording what the cluster master sends
// it), and nodes of their own (pelor_test::Node_ns) joining over their veths.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "cm_test_util.h"
#include "device_ns.h"
#include "test_node.h"

namespace cm_test {


constexpr int instance = 3;
const int port = MAVO::get_mavocmd_port(instance);
const std::string sock = MAVO::get_mavocmd_socket(instance);
const std::string bridge = "cmbr0";
const std::string cm_ip = "10.78.0.1";
const std::string storage_dir = "/var/lib/mavo/fake-storage-ip/";

// The cluster master runs as the service account and its programs write to /dev/null; where
// the machine's is not writable for everyone (a container's, say), the sandbox gets one that is.
inline void writable_dev_null()
{
    if (access("/dev/null", W_OK) == 0 && pelor_test::run_in_child([] {
            return setuid(pelor_test::service_uid()) == 0 && access("/dev/null", W_OK) == 0 ? 0 : 1;
        }) == 0)
        return;
    pelor_test::Temp_dir dir("dev-null");
    ASSERT_EQ(0, mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "mode=0755"));
    std::string node = dir / "null";
    ASSERT_EQ(0, mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)));
    ASSERT_EQ(0, chmod(node.c_str(), 0666));
    ASSERT_EQ(0, mount(node.c_str(), "/dev/null", nullptr, MS_BIND, nullptr));
    umount2(dir.path().c_str(), MNT_DETACH);
}

class Node_rig : public ::testing::Test {
protected:
    void SetUp() override
    {
        writable_dev_null();
        pelor_test::Node_ns::ensure_bridge(bridge, cm_ip + "/24");
        prepare_node("PELOR_MAVO_PUBADDR=" + cm_ip + "\nMAVOCMD_SERVER_TIMEOUT=" + std::to_string(cm_timeout) + "\n" +
                     settings_extra + "MAVOCMD_ADMITTED_NODES=" + cm_ip + "/24\n");
        for (const char* dir : {"/.mavo", "/logs"}) {
            std::string d = pelor_test::service_home() + dir;
            mkdir(d.c_str(), 0755);
            ASSERT_EQ(0, chown(d.c_str(), pelor_test::service_uid(), pelor_test::service_gid()));
        }
        // Each test's own log and record, also when several run in one process.
        unlink(MAVO::get_mavocmd_log(instance).c_str());
        std::filesystem::remove_all(rec);
        mkdir(rec.c_str(), 0755);
        pelor_test::write_file("/usr/lib/mavo/bin/mavo-common-cli.sh",
                               pelor_test::read_file(std::string(PELOR_TEST_FAKES_SRC) + "/mavo-common-cli.sh"), 0755);
        before_start();
        if (HasFatalFailure())
            return;
        // The local node reports as a node service does: the health check watches it too.
        svc = start_fake_svc(instance, {"-cm", "127.0.0.1:" + std::to_string(port), "-cm-report", "500", "-record", rec});
        cm = start_mavocmd({"-test", std::to_string(instance)});
        ASSERT_TRUE(log_has(instance, "Checking if CM is enabled on this server (will block if not)"));
        role = grant_role(instance);
        ASSERT_TRUE(log_has(instance, "(local service)")) << cm_log(instance);
    }
    // What the service home holds before the cluster master starts (it looks once, at start).
    virtual void before_start() {}
    void TearDown() override
    {
        if (HasFailure()) {
            std::string log = cm_log(instance);
            std::cerr << "---- end of the cluster master's log ----\n" << log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
        }
    }

    // The node's link to the cluster master, made in the node's network namespace from its
    // address; registered and reporting one desktop (so ready, and watched by the health check).
    // extra: more registration keys ("iter: 1", say).
    std::unique_ptr<Test_node> join(const pelor_test::Node_ns& node, const std::string& uuid, const std::string& extra = "")
    {
        std::unique_ptr<Test_node> link;
        EXPECT_TRUE(node.in_net([&] { link = std::make_unique<Test_node>(node.ip(), cm_ip, port); }));
        EXPECT_TRUE(link && link->ok());
        if (!link || !link->ok())
            return link;
        EXPECT_TRUE(link->send(Test_node::new_server(node.ip(), uuid, extra)));
        EXPECT_TRUE(link->recv_cmd("send_desktop_status"));
        EXPECT_TRUE(link->send("mavo_cmd: desktop_status\n__SPLIT__0\nusername: alice\ndesktop: d-" + uuid + "\nflags: 2\n"));
        EXPECT_TRUE(log_has(instance, node.ip() + " is now ready")) << cm_log(instance);
        return link;
    }
    // What the local node received from the cluster master as `cmd`, every message joined.
    std::string received(const std::string& cmd)
    {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(rec))
            if (e.path().filename().string().find("-cm-" + cmd) != std::string::npos)
                all += pelor_test::try_read_file(e.path()).value_or("") + "\n";
        return all;
    }
    bool received_has(const std::string& cmd, const std::string& part, std::chrono::seconds timeout = 60s)
    {
        return pelor_test::wait_until([&] { return received(cmd).find(part) != std::string::npos; }, timeout, 50ms);
    }
    std::string hello()
    {
        Cmd_client c(sock);
        return c.ask("hello");
    }

    int cm_timeout = 2;  // seconds; set before SetUp
    std::string settings_extra;  // more node settings; set before SetUp
    const std::string rec = "/var/lib/mavo/svc-record";
    Child svc, cm;
    std::unique_ptr<Svc_link> role;
};

}  // namespace cm_test

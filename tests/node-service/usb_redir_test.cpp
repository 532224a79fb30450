// USB redirection in-process: the redirection server script (a stand-in that records its
// arguments) on a real port probe, the messages on a socket pair standing in for the
// cluster-master link, and the orders queued for a desktop's runtime.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "log_capture.h"
#include "sandbox.h"
#include "svc_server.h"

namespace {

class Settings : public ::testing::Environment {
public:
    void SetUp() override { pelor_test::write_service_settings(); }
};
const auto* const settings = ::testing::AddGlobalTestEnvironment(new Settings);

const std::string script_log = "/var/log/mavo/fake/usbredirserver.sh.log";

// Holds a TCP port on all addresses while it lives.
class Held_port {
public:
    explicit Held_port(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~Held_port() { close(fd); }
    int fd;
    bool ok;
};

class UsbRedir : public svc_test::Server {
protected:
    UsbRedir()
    {
        mkdir("/var/log/mavo/fake", 0777);
        mkdir("/var/lib/mavo/fake", 0777);
        pelor_test::install_fake("device-script", "usbredirserver.sh");
        unlink(script_log.c_str());
        unlink("/var/lib/mavo/fake/usbredirserver.sh.stop.exit");
        unlink("/var/lib/mavo/fake/usbredirserver.sh.start.exit");
        link_cm();
        sfd = connect();
    }
    int handle(const std::string& text)
    {
        MAVO::Util::Map request;
        request.parse(text);
        auto at = Svc::g_cmds.find(request["mavo_cmd"]);
        if (at == Svc::g_cmds.end())
            return 1000;
        return (svc.*(at->second))(0, request);
    }
    std::vector<std::string> frames()
    {
        std::vector<std::string> out;
        while (auto f = cm_frame())
            out.push_back(*f);
        return out;
    }
    std::string script_runs() { return pelor_test::try_read_file(script_log).value_or(""); }
    // A registered desktop of the user; its runtime's connection.
    int desktop(const std::string& user, const std::string& name)
    {
        int rt = connect();
        MAVO::Util::Map rec;
        rec.parse("username: " + user + "\ndesktop: " + name + "\n");
        svc.sessions[rt] = MAVO::Session_records::State(rec);
        return rt;
    }
    int sfd;
};

const std::string start_req = "mavo_cmd: start_usbredirserver\nvid: 046d\npid: c077\nusb_host_ip: 10.1.2.3\n"
                              "usb_host_uuid: host-1\nvm_uuid: vm-1\nusbVersion: 2.0\n";
const std::string stop_req = "mavo_cmd: stop_usbredirserver\nvid: 046d\npid: c077\nusb_host_ip: 10.1.2.3\n"
                             "usb_host_port: 49305\nusb_host_uuid: host-1\nvm_uuid: vm-1\n";

}  // namespace

TEST_F(UsbRedir, StartStopsThenStartsOnTheFirstFreePort)
{
    {
        Held_port held(49301);
        ASSERT_TRUE(held.ok);
        EXPECT_EQ(handle(start_req), 0);
    }
    EXPECT_EQ(script_runs(), "args=stop 046d c077 49302\nargs=start 046d c077 49302\n");
    EXPECT_EQ(frames(), std::vector<std::string>{"mavo_cmd: add_usb\nusb_host_uuid: host-1\nvid: 046d\npid: c077\n"
                                                 "usb_host_ip: 10.1.2.3\nusb_host_port: 49302\nusbVersion: 2.0\nvm_uuid: vm-1\n"});

    // Without a version the server still starts, and the line stays, empty.
    unlink(script_log.c_str());
    pelor_test::Log_capture log;
    EXPECT_EQ(handle("mavo_cmd: start_usbredirserver\nvid: 046d\npid: c077\nusb_host_ip: 10.1.2.3\n"
                     "usb_host_uuid: host-1\nvm_uuid: vm-1\n"),
              0);
    EXPECT_EQ(log.exact(PELOR_LOG_ERR, "usbVersion is empty in start_usbredirserver"), 1);
    EXPECT_EQ(script_runs(), "args=stop 046d c077 49301\nargs=start 046d c077 49301\n");
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_NE(f[0].find("\nusbVersion: \nvm_uuid: vm-1\n"), std::string::npos) << f[0];
}

TEST_F(UsbRedir, StartFailures)
{
    struct Case {
        std::string request, error, runs;
    } cases[] = {
        {"mavo_cmd: start_usbredirserver\npid: c077\nusb_host_ip: a\nusb_host_uuid: h\nvm_uuid: v\n",
         "vid is empty in start_usbredirserver", ""},
        {"mavo_cmd: start_usbredirserver\nvid: 046d\npid: c077\nusb_host_ip: a\nusb_host_uuid: h\n",
         "vm_uuid is empty in start_usbredirserver", ""},
        {"mavo_cmd: start_usbredirserver\nvid: 12;x\npid: c077\nusb_host_ip: a\nusb_host_uuid: h\nvm_uuid: v\n",
         "refused start_usbredirserver", ""},
        {"mavo_cmd: start_usbredirserver\nvid: 046d\npid: c0777\nusb_host_ip: a\nusb_host_uuid: h\nvm_uuid: v\n",
         "refused start_usbredirserver", ""},
    };
    for (auto& c : cases) {
        pelor_test::Log_capture log;
        EXPECT_EQ(handle(c.request), -1) << c.request;
        EXPECT_TRUE(log.has(PELOR_LOG_ERR, c.error)) << c.request;
        EXPECT_EQ(script_runs(), c.runs) << c.request;
    }
    // A failing preliminary stop starts nothing.
    pelor_test::write_file("/var/lib/mavo/fake/usbredirserver.sh.stop.exit", "1\n");
    {
        pelor_test::Log_capture log;
        EXPECT_EQ(handle(start_req), -1);
        EXPECT_EQ(log.exact(PELOR_LOG_ERR, "failed to stop usbredirserver"), 1);
    }
    EXPECT_EQ(script_runs(), "args=stop 046d c077 49301\n");
    unlink("/var/lib/mavo/fake/usbredirserver.sh.stop.exit");
    // A failing start.
    unlink(script_log.c_str());
    pelor_test::write_file("/var/lib/mavo/fake/usbredirserver.sh.start.exit", "2\n");
    EXPECT_EQ(handle(start_req), -1);
    EXPECT_EQ(script_runs(), "args=stop 046d c077 49301\nargs=start 046d c077 49301\n");
    // Every port of the range held: no script runs.
    unlink(script_log.c_str());
    std::vector<std::unique_ptr<Held_port>> held;
    for (int p = 49301; p < 49340; ++p)
        held.push_back(std::make_unique<Held_port>(p));
    {
        pelor_test::Log_capture log;
        EXPECT_EQ(handle(start_req), -1);
        EXPECT_EQ(log.exact(PELOR_LOG_ERR, "failed to allocate port for usbredirserver"), 1);
    }
    EXPECT_EQ(script_runs(), "");
    EXPECT_TRUE(frames().empty());
}

TEST_F(UsbRedir, StopReportsStatusOrDelUsb)
{
    EXPECT_EQ(handle(stop_req + "update_redirect_status: true\nneed_response: false\n"), 0);
    EXPECT_EQ(handle(stop_req + "update_redirect_status: no\nneed_response: true\n"), 0);
    EXPECT_EQ(script_runs(), "args=stop 046d c077 49305\nargs=stop 046d c077 49305\n");
    EXPECT_EQ(frames(), (std::vector<std::string>{
                            "mavo_cmd: usb_redirect_status\nusb_host_uuid: host-1\nvm_uuid: vm-1\nusb_host_port: 49305\n"
                            "vid: 046d\npid: c077\naction: del\nredirect_status: 0\n",
                            "mavo_cmd: del_usb\nvid: 046d\npid: c077\nusb_host_ip: 10.1.2.3\nusb_host_uuid: host-1\n"
                            "usb_host_port: 49305\nvm_uuid: vm-1\nneed_response:true\n"}));

    // An empty need_response fails before the script, whatever else is asked; so does a port
    // that is not a number.
    unlink(script_log.c_str());
    {
        pelor_test::Log_capture log;
        EXPECT_EQ(handle(stop_req + "update_redirect_status: true\n"), -1);
        EXPECT_EQ(log.exact(PELOR_LOG_ERR, "need_response is empty in stop_usbredirserver"), 1);
        EXPECT_EQ(handle("mavo_cmd: stop_usbredirserver\nvid: 046d\npid: c077\nusb_host_ip: a\nusb_host_port: 1 2\n"
                         "usb_host_uuid: h\nvm_uuid: v\nneed_response: true\n"),
                  -1);
        EXPECT_EQ(log.count(PELOR_LOG_ERR, "refused stop_usbredirserver"), 1);
    }
    // A failing stop reports nothing.
    pelor_test::write_file("/var/lib/mavo/fake/usbredirserver.sh.stop.exit", "1\n");
    EXPECT_EQ(handle(stop_req + "need_response: true\n"), -1);
    EXPECT_EQ(script_runs(), "args=stop 046d c077 49305\n");
    EXPECT_TRUE(frames().empty());
}

TEST_F(UsbRedir, AttachAndDetachOnTheDesktopHost)
{
    int admin = desktop("mcadmin1", "vm-1");
    int bob = desktop("bob", "vm-2");
    const std::string add = "mavo_cmd: add_usb\nvm_uuid: vm-1\nusb_host_uuid: host-1\nusb_host_ip: 10.1.2.3\n"
                            "usb_host_port: 49301\nusbVersion: 2.0\nvid: 046d\npid: c077\n";
    EXPECT_EQ(handle(add), 0);
    ASSERT_EQ(svc.desktop_messages[admin].size(), 1u);
    EXPECT_EQ(svc.desktop_messages[admin].back(), add);
    EXPECT_EQ(handle("mavo_cmd: add_usb\nusername: alice\nvm_uuid: vm-2\n"), -1);
    EXPECT_TRUE(svc.desktop_messages[bob].empty());

    EXPECT_EQ(handle("mavo_cmd: del_usb\nusername: bob\nvm_uuid: vm-2\nusb_host_uuid: host-1\nusb_host_ip: 10.1.2.3\n"
                     "usb_host_port: 49301\nvid: 046d\npid: c077\nneed_response: false\n"),
              0);
    ASSERT_EQ(svc.desktop_messages[bob].size(), 1u);
    EXPECT_EQ(svc.desktop_messages[bob].back(), "mavo_cmd: del_usb\nusb_host_uuid: host-1\nusb_host_ip: 10.1.2.3\n"
                                                "usb_host_port: 49301\nvid: 046d\npid: c077\nvm_uuid: vm-2\n");
    EXPECT_TRUE(frames().empty());

    // Without a user the order is for "mcadmin1"; asked for a response, pre_start_redir follows.
    EXPECT_EQ(handle("mavo_cmd: del_usb\nvm_uuid: vm-1\nusb_host_uuid: host-1\nusb_host_ip: 10.1.2.3\nvid: 046d\n"
                     "pid: c077\nneed_response: true\n"),
              0);
    EXPECT_EQ(svc.desktop_messages[admin].size(), 2u);
    EXPECT_EQ(frames(), std::vector<std::string>{"mavo_cmd: pre_start_redir\nvid: 046d\npid: c077\nusb_host_ip: 10.1.2.3\n"
                                                 "usb_host_uuid: host-1\nvm_uuid: vm-1\n"});

    // A desktop not on this node: the cluster master hears of it, and of the response asked for.
    EXPECT_EQ(handle("mavo_cmd: del_usb\nusername: bob\nvm_uuid: vm-9\nusb_host_uuid: host-1\nusb_host_ip: 10.1.2.3\n"
                     "usb_host_port: 49301\nvid: 046d\npid: c077\nneed_response: true\n"),
              0);
    EXPECT_EQ(frames(), (std::vector<std::string>{
                            "mavo_cmd: usb_redirect_status\nusb_host_uuid: host-1\nusb_host_ip: 10.1.2.3\n"
                            "usb_host_port: 49301\nvid: 046d\npid: c077\nvm_uuid: vm-9\n",
                            "mavo_cmd: pre_start_redir\nvid: 046d\npid: c077\nusb_host_ip: 10.1.2.3\n"
                            "usb_host_uuid: host-1\nvm_uuid: vm-9\n"}));
}

TEST_F(UsbRedir, RelaysOfLocalClients)
{
    const std::string status = "mavo_cmd: usb_redirect_status\nvid: 046d\nredirect_status: true\n";
    EXPECT_EQ(handle(status), 0);
    EXPECT_EQ(handle("mavo_cmd: send_start_redir_cmd\nvm_uuid: vm-1\n"), 0);
    EXPECT_EQ(handle("mavo_cmd: send_stop_redir_cmd\nvm_uuid: vm-1\n"), 0);
    EXPECT_EQ(frames(), (std::vector<std::string>{status, "mavo_cmd: do_start_redir\nvm_uuid: vm-1\n",
                                                  "mavo_cmd: do_stop_redir\nvm_uuid: vm-1\n"}));
    close(svc.cm_fd);
    svc.cm_fd = -1;
    pelor_test::Log_capture log;
    EXPECT_EQ(handle("mavo_cmd: send_start_redir_cmd\nvm_uuid: vm-1\n"), -1);
    EXPECT_EQ(log.exact(PELOR_LOG_ERR, "failed to send start_redir message to mavo-cmd"), 1);
    EXPECT_EQ(handle(status), 0);
}

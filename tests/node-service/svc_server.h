// The node service object in-process with a socket-pair client per connection: the fixture of
// the tests that drive request handlers directly.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mavo/cm_msg.h"
#include "mavo/pelorprod.h"
#include "sandbox.h"
#include "svc.h"

namespace svc_test {

// A Svc without its socket: clients are socket pairs whose service ends are added by hand.
class Server : public ::testing::Test {
protected:
    Server() : settings(write_settings()), svc(1, 20, true)
    {
        svc.m_key = 0x5a5a1234;
        svc.max_fds = 1024;
        svc.events.set_path(tmp / "events.dat");
        EXPECT_EQ(svc.events.open_write(), 0);
    }
    ~Server() override
    {
        for (auto& c : clients)
            close(c.second);
        for (auto& c : svc.connections)
            close(c.first);
        svc.connections.clear();
    }
    // A new client; returns the service's end (the sfd).
    int connect(long uid = 0)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        svc.add_client(sv[0]);
        svc.peer_creds[sv[0]].known = true;
        svc.peer_creds[sv[0]].uid = uid_t(uid);
        clients[sv[0]] = sv[1];
        return sv[0];
    }
    // The runtime of sfd goes away: its connection is released and, with no machine process
    // left to wait for, the session's clean-up (its NICs) runs at once.
    void end_session(int sfd)
    {
        svc.release_sfd(sfd, true);
        svc.monitor_terminating_sessions();
    }
    // Sends text from the client of sfd and lets the service handle it.
    void send(int sfd, const std::string& text)
    {
        ASSERT_EQ(MAVO::Svc::send_msg(clients[sfd], svc.key(), text, 1000), 0);
        ASSERT_EQ(svc.proc_sfd(sfd), 0);
    }
    // The next answer the client of sfd got, or nullopt when none is waiting.
    std::optional<std::string> answer(int sfd)
    {
        std::string body;
        if (MAVO::Svc::recv_msg(clients[sfd], svc.key(), body, 100) < 0)
            return std::nullopt;
        return body;
    }
    // A cluster-master link over a socket pair; returns the cluster master's end.
    int link_cm()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        svc.cm_fd = sv[0];
        cm_end = sv[1];
        return sv[1];
    }
    std::optional<std::string> cm_frame()
    {
        std::vector<char> buf;
        MAVO::Cm::Msg msg;
        struct pollfd p = {cm_end, POLLIN, 0};
        if (poll(&p, 1, 100) != 1 || msg.recv(cm_end, buf) < 0)
            return std::nullopt;
        return std::string(buf.begin(), buf.end());
    }
    static bool write_settings()
    {
        pelor_test::write_file("/var/lib/mavo/settings.node", "PELOR_MC_USER=marun-mavo\n");
        return true;
    }
    pelor_test::Temp_dir tmp{"svc-test"};
    bool settings;
    Svc svc;
    std::map<int, int> clients;
    int cm_end = -1;
};


}  // namespace svc_test

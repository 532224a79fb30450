// A real image-server session in a child process over a socketpair (its login state set by a
// test subclass), with the stand-in node service recording events, for the transfer tests.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "../desktop/deploy_fixture.h"
#include "../desktop/log_capture.h"
#include "../libpelorpro/svc_test_util.h"
#include "../smart/smart_test_util.h"
#include "mavo/err.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/raz3_download.h"
#include "mavo/zur.h"
#include "raz3_test_util.h"
#include "sandbox.h"
#include "smart_server.h"

using MAVO::Smart::Mode;
using MAVO::Smart::Msg;

namespace {

using smart_test::block_bytes;
using smart_test::block_data;
using smart_test::Image_state;
using smart_test::read_image;

class Test_session : public Smart_server {
public:
    using Smart_server::Smart_server;
    void log_in(int mode, MAVO::User& user, const std::string& peer_uuid)
    {
        m_logged_in = true;
        m_mode = Mode(mode);
        m_user = &user;
        m_peer_uuid = peer_uuid;
        m_org_id = "org-0";
    }
};

struct Counting_observer : MAVO::Download_observer {
    bool post_download_progress(MAVO::Dl_monitor_state_t kind, unsigned long value) override
    {
        if (kind == MAVO::DL_DOWNLOAD_STARTED)
            started = value;
        if (kind == MAVO::DL_PROGRESS)
            ++blocks;
        if (kind == MAVO::DL_COPY_STARTED)
            copied = true;
        return !(kind == MAVO::DL_PROGRESS && blocks >= stop_after);
    }
    unsigned long started = 0;
    uint64_t blocks = 0;
    bool copied = false;
    uint64_t stop_after = UINT64_MAX;
};

class SmartTransfer : public deploy_test::Deploy_env {
protected:
    void SetUp() override
    {
        Deploy_env::SetUp();
        pelor_test::install_fake("qemu-img");
        setenv("MAVO_KVM_VER", "999", 1);
        m_svc = std::make_unique<svc_test::Fake_service>(
            MAVO::Svc::get_socket(0), std::vector<std::string>{"-events", m_dir / "events"}, m_dir / "svc.txt");
        ASSERT_TRUE(m_svc->ready());
    }
    void TearDown() override
    {
        end_session();
        unsetenv("MAVO_KVM_VER");
        Deploy_env::TearDown();
    }
    void end_session()
    {
        m_client.reset();
        if (m_child > 0) {
            int st = 0;
            // The session ends with its connection.
            if (!pelor_test::wait_until([&] { return waitpid(m_child, &st, WNOHANG) == m_child; },
                                        std::chrono::seconds(20), std::chrono::milliseconds(10))) {
                kill(m_child, SIGKILL);
                waitpid(m_child, nullptr, 0);
            }
            m_child = -1;
        }
    }
    // A session of `mode` in a child, as the service account (bulk modes) or `user`.
    void serve(int mode, const std::string& user = "", const std::string& peer_uuid = "dev-1")
    {
        end_session();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        m_child = fork();
        if (m_child == 0) {
            close(sv[0]);
            if (MAVO::Svc::client.connect_instance("mavosmartd", MAVO::Svc::get_socket(0)) != 0)
                _exit(107);
            MAVO::Svc::client.handles_service_disconnects();
            if (MAVO::Mc_user::get().runas() != 0)
                _exit(108);
            auto socket = smart_test::plain_socket(sv[1]);
            MAVO::Composite_user person(user, false);
            Test_session session(*socket, "10.99.0.2", false, "");
            session.log_in(mode, user.empty() ? static_cast<MAVO::User&>(MAVO::Mc_user::get()) : person, peer_uuid);
            session.run();
            _exit(0);
        }
        close(sv[1]);
        m_client = smart_test::plain_socket(sv[0]);
    }
    int ask(const std::string& text, std::string* reply = nullptr, MAVO::Smart::Msg::Payload_out* payload = nullptr)
    {
        Msg m(text);
        int rv = m.send_recv(*m_client, payload);
        if (reply)
            *reply = m.str();
        return rv;
    }
    // A gold RAZ3 image of `size` blocks; blocks[b] = version (above 1: written, at a slot of
    // its own in reverse order, so that no slot equals its block).
    std::string make_raz3_gold(const std::string& name, uint32_t size, const std::map<uint32_t, uint32_t>& blocks)
    {
        std::string dir = make_gold(name);
        pelor_test::write_file(dir + "/mavo.gold", "type=raz3\nversion=1\n");
        std::string image = dir + "/GUEST.IMG";
        ::unlink(image.c_str());
        EXPECT_EQ(MAVO::Disk_image::create(image, std::to_string(size * 64ULL) + "K", "raz3"), 0);
        MAVO::Raz3 img;
        EXPECT_EQ(img.open(image, MAVO::Raz3::MODE_READ_WRITE), 0);
        uint32_t slot = static_cast<uint32_t>(blocks.size());
        for (const auto& [b, v] : blocks)
            EXPECT_EQ(img.write_block(b, block_data(b, v).data(), --slot, v), 0);
        // A gold belongs to the service account, which alone may read it; the session serves it
        // as that account.
        EXPECT_EQ(::chown(image.c_str(), MAVO::Mc_user::get().uid(), MAVO::Mc_user::get().gid()), 0);
        return image;
    }
    // Writes new data and versions for blocks of a gold image (in place, at their slots).
    void bump(const std::string& image, const std::vector<uint32_t>& blocks, uint32_t version)
    {
        MAVO::Raz3 img;
        ASSERT_EQ(img.open(image, MAVO::Raz3::MODE_READ_WRITE), 0);
        for (uint32_t b : blocks) {
            uint32_t slot = img.header()[MAVO::Zur::WORD_MAP + b];
            ASSERT_NE(slot, MAVO::Zur::UNMAPPED);
            ASSERT_EQ(img.write_block(b, block_data(b, version).data(), slot, version), 0);
        }
    }
    // One download of `name` into base on a fresh branch session; its result.
    int download(const std::string& name, Counting_observer& observer, bool commit = true)
    {
        serve(Mode::BRANCH);
        MAVO::Smart::Client client;
        MAVO::Smart::Raz3_download d(*m_client, name, client, observer, true);
        int rv = d.run(base, 0);
        if (rv == 0 && commit) {
            EXPECT_EQ(d.commit(), 0);
        }
        return rv;
    }
    // Staging desktops lie at the storage location of their desktop's name.
    void list_storage(const std::vector<std::string>& names)
    {
        std::string table = pelor_test::try_read_file(H + "/.mavo/imagetab").value_or("");
        for (const std::string& n : names)
            table += n + "=\"" + H + "\"\n";
        pelor_test::write_file(H + "/.mavo/imagetab", table);
    }
    std::string events() { return pelor_test::try_read_file(m_dir / "events").value_or(""); }

    pelor_test::Temp_dir m_dir{"smart-transfer"};
    std::string base = m_dir / "base";
    std::unique_ptr<svc_test::Fake_service> m_svc;
    std::unique_ptr<MAVO::Smart::Socket> m_client;
    pid_t m_child = -1;
};

}  // namespace

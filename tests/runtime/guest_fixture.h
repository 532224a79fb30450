// The guest-service agent's channel in the test process: the runtime's end of a socket pair in a
// Guest_io, the guest's end in the test, the monitor's far end for the HMP lines the channel
// sends, and the session events kept in memory. The process-wide records are put back to a
// server desktop provisioned from a gold image, Windows guest, before every test.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "configuration.h"
#include "gtest/gtest.h"
#include "log_capture.h"
#include "mavo/events.h"
#include "mavo/session.h"
#include "runtime_core.h"

namespace guest_test {

using namespace Runtime;

struct Frame {
    uint32_t cmd = 0;
    std::string body;
};

class Recording_sink : public MAVO::Events::Sink {
public:
    int put_event(const std::string& text) override
    {
        events.push_back(text);
        return 0;
    }
    std::vector<std::string> events;
};

inline void reset_records()
{
    state.flags = 0;
    state.report = MAVO::Session_records::Monitor_state();
    state.guest_states_carried = false;
    state.messages_to_guest.clear();
    state.crash_watchdog = -1;
    state.vcpus_paused = false;
    state.spice_connected = 0;
    state.tevo_mode = 0;
    state.nic2_nat = true;
    state.qemu_pid = 0;
    state.guest_exit_code = 0;
    state.shutdown_deadline = 0;
    state.pool_start_deadline = 0;
    state.cdrom_change_at = 0;
    state.guest_timezone.clear();
    cfg.flags = cfg.flags2 = 0;
    cfg.set_flag(Cfg_flag::sync_time);
    cfg.set_flag(Cfg_flag::linux_sso_enabled);
    cfg.os_type = 4;
    cfg.pelor_flags = PELOR_SFLG_PROVISIONED_FOR_VDI;
    cfg.pool_instance = 0;
    cfg.computer_name.reset();
    cfg.vmagentcd.reset();
    cfg.path_cdrom1.reset();
    cfg.migrate_info.reset();
    cfg.linux_domain_join_script.clear();
    cfg.linux_ad_agent = "None";
    cfg.ad_domain.reset();
    cfg.ad_admin_username.reset();
    cfg.ad_admin_password.reset();
    cfg.ad_domain_ou.reset();
    cfg.desktop_nics.clear();
    cfg.extra_nics.clear();
    cfg.disks.clear();
    cfg.hot_disks.clear();
    cfg.nic2_dns1.reset();
    cfg.nic2_dns2.reset();
    cfg.session = nullptr;
    cfg.user = nullptr;
    cfg.guest_response_timeout = 2;
}

class Guest_channel_test : public ::testing::Test {
protected:
    Guest_io io;
    Monitor monitor;
    Recording_sink sink;
    int guest = -1;
    int hmp = -1;
    pelor_test::Log_capture logs{PELOR_LOG_DBG};

    void SetUp() override
    {
        reset_records();
        guest = io.new_fd();
        hmp = monitor.new_fd();
        state.monitor = &monitor;
        state.guest_io = &io;
        state.events = &sink;
    }
    void TearDown() override
    {
        state.monitor = nullptr;
        state.guest_io = nullptr;
        state.events = nullptr;
    }

    static std::string header(uint32_t cmd, uint32_t datalen = 0, uint32_t magic = GUEST_MSG_MAGIC)
    {
        guest_msg_header h{magic, 0, 1700000000000ull, cmd, datalen};
        return std::string(reinterpret_cast<const char*>(&h), sizeof h);
    }
    static std::string u32(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }
    // A text command: header, length, text.
    static std::string text_frame(const std::string& text, uint32_t length)
    {
        return header('#') + u32(length) + text;
    }
    void put(const std::string& bytes)
    {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(guest, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << strerror(errno);
            at += size_t(n);
        }
    }
    // Bytes waiting on a non-blocking descriptor.
    static std::string waiting(int fd)
    {
        std::string out;
        char buf[8192];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                return out;
            out.append(buf, n);
        }
    }
    // The answers waiting for the guest.
    std::vector<Frame> answers()
    {
        const std::string bytes = waiting(guest);
        std::vector<Frame> out;
        size_t at = 0;
        while (at + sizeof(guest_msg_header) <= bytes.size()) {
            guest_msg_header h;
            memcpy(&h, bytes.data() + at, sizeof h);
            EXPECT_EQ(h.magic, GUEST_MSG_MAGIC);
            at += sizeof h;
            out.push_back({h.cmd, bytes.substr(at, h.datalen)});
            at += h.datalen;
        }
        EXPECT_EQ(at, bytes.size()) << "a partial frame";
        return out;
    }
    // One pass of the select loop for a readable channel, and what it answered.
    std::vector<Frame> exchange(const std::string& bytes)
    {
        put(bytes);
        io.handle_io();
        return answers();
    }
    std::vector<Frame> command(uint32_t cmd) { return exchange(header(cmd)); }
    void start_service()
    {
        const auto a = command('S');
        ASSERT_TRUE(io.vm_start_status());
        (void)a;
    }
    std::string hmp_lines() { return waiting(hmp); }
};

}  // namespace guest_test

// A running desktop told of its gold: the real runtime (stand-in QEMU and node service) checks
// the gold every 20 seconds, keeps its marker, and shows the classic user agent on the
// forwarded port "PORT-guestsvc" the image-change alert when the gold's metadata changes.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include "mavo/unix.h"
#include "qemu_img.h"
#include "runtime_fixture.h"

using namespace runtime_test;

namespace {

class GoldAlerts : public Runtime_test {
protected:
    std::string qemu_dir = tmp / "qemu";
    std::string d1;
    pid_t pid = -1;
    int agent = -1;

    std::string node_settings() override
    {
        return "PELOR_QEMU_KVM_EXE=\"" + std::string(PELOR_TEST_FAKES_BIN) + "/fake-qemu\"\nPELOR_MIN_UR_INT=\"5\"\n";
    }
    void SetUp() override
    {
        Runtime_test::SetUp();
        ASSERT_EQ(MAVO::mkdir_p_helper(qemu_dir, false, nullptr), 0);
        d1 = provision("alice", "d1");
        // A real chain beside the metadata: the gold's image and the desktop's user disk.
        ASSERT_EQ(pelor_test::qemu_img({"create", "-f", "qcow2", gold_dir + "/GUEST.IMG", "1G"}), 0);
        ASSERT_EQ(pelor_test::qemu_img({"create", "-f", "qcow2", d1 + "/USER.IMG", "1G"}), 0);
        write_file(fixture_dir + "/register_new_session.reply",
                   "sid: 7\nvnc_port: 3\nhost_ipaddr: 10.0.0.9\nresuming: false\n");
        const std::string caption = "Desktop update", text = "Your desktop restarts\nin 5 minutes.";
        write_file(gold_dir + "/hints-text.txt",
                   std::to_string(caption.size()) + " " + std::to_string(text.size()) + "\n" + caption + "\n" + text);
    }
    void TearDown() override
    {
        if (agent >= 0)
            ::close(agent);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        Runtime_test::TearDown();
    }
    std::string log() { return try_read_file(tmp / "runtime.log").value_or(""); }
    // Everything the runtime sent the agent within `ms` of quiet.
    std::string from_runtime(int ms)
    {
        std::string out;
        char buf[4096];
        for (;;) {
            pollfd p{agent, POLLIN, 0};
            if (::poll(&p, 1, ms) <= 0)
                return out;
            const ssize_t n = ::recv(agent, buf, sizeof buf, 0);
            if (n <= 0)
                return out;
            out.append(buf, n);
        }
    }
};

TEST_F(GoldAlerts, ANewGoldTimeAlertsTheClassicAgent)
{
    pid = spawn_runtime(qemu_dir);
    const std::string port = "/var/run/mavo/users/alice/d1/PORT-guestsvc";
    // The stand-in QEMU makes its own connection to each forwarded port first; the test's
    // agent comes after it and replaces it.
    ASSERT_TRUE(pelor_test::wait_until(
        [&] { return try_read_file(qemu_dir + "/slirp.txt").value_or("").find("4 1984 connected") != std::string::npos; },
        std::chrono::seconds(60)))
        << log();
    std::string ping(36, '\0');
    ping[0] = static_cast<char>(255);
    // Served once a ping comes back on the connection (a later one would replace it).
    ASSERT_TRUE(pelor_test::wait_until(
        [&] {
            if (agent >= 0)
                ::close(agent);
            agent = pelor_unix_connect(port, false);
            return agent >= 0 && ::send(agent, ping.data(), ping.size(), MSG_NOSIGNAL) == 36 &&
                   from_runtime(2000).substr(0, 36) == ping;
        },
        std::chrono::seconds(60)))
        << log();

    // The first check finds no marker: it is written with the gold's "mtime" (the rollback
    // alert has no file here and is skipped).
    const std::string marker = d1 + "/updateAndRollback";
    ASSERT_TRUE(pelor_test::wait_until([&] { return try_read_file(marker).has_value(); }, std::chrono::seconds(60)))
        << log();
    EXPECT_EQ(read_file(marker), "MAVO_GOLD_MTIME=\"1700000000\"\n");
    EXPECT_NE(log().find("detected guest image has update or rollback"), std::string::npos);

    // A check-in: the gold's metadata gets a new modification time.
    const std::string gold = gold_dir + "/mavo.gold";
    struct stat before;
    ASSERT_EQ(stat(gold.c_str(), &before), 0);
    utimbuf later{before.st_mtime + 100, before.st_mtime + 100};
    ASSERT_EQ(utime(gold.c_str(), &later), 0);
    std::string alert;
    ASSERT_TRUE(pelor_test::wait_until(
        [&] {
            alert += from_runtime(200);
            return alert.size() >= 36 && alert[0] == 5;
        },
        std::chrono::seconds(60)))
        << log();
    alert += from_runtime(500);
    const auto u32 = [&](size_t at) {
        uint32_t v;
        memcpy(&v, alert.data() + at, 4);
        return v;
    };
    const std::string caption = "Desktop update", text = "Your desktop restarts\nin 5 minutes.";
    EXPECT_EQ(u32(4), text.size() + 1);
    EXPECT_EQ(u32(8), caption.size() + 1);
    EXPECT_EQ(u32(12), 1u) << "the desktop will shut down";
    EXPECT_EQ(u32(16), 5u) << "the alert period";
    EXPECT_EQ(alert.substr(36), caption + std::string(1, '\0') + text + std::string(1, '\0'));
    EXPECT_EQ(read_file(marker), "MAVO_GOLD_MTIME=\"" + std::to_string(before.st_mtime + 100) + "\"\n");
    struct stat st;
    ASSERT_EQ(stat(marker.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // Shown once: the next checks send nothing more on this connection.
    EXPECT_EQ(from_runtime(3000), "");
}

}  // namespace

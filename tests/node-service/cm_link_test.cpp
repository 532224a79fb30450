// The cluster-master link's pieces in-process: the address file, the registration message
// against its golden file, the address list of client devices, and the reports sent on a
// socket pair standing in for the link (change test, load-move marking, size limit, session
// exit, on-line state).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "mavo/cm_msg.h"
#include "mavo/err.h"
#include "log_capture.h"
#include "sandbox.h"
#include "svc.h"

namespace {

class Settings : public ::testing::Environment {
public:
    void SetUp() override { pelor_test::write_service_settings("PELOR_MAVO_PUBADDR=10.1.2.3\n"); }
};
const auto* const settings = ::testing::AddGlobalTestEnvironment(new Settings);

// A socket pair in place of the link: the service writes on cm_fd, the test reads the other end.
class Link {
public:
    explicit Link(Svc& svc) : m_svc(svc)
    {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, m_sp) == 0)
            svc.cm_fd = m_sp[0];
        // Room for every frame a test sends before it reads them.
        int size = 4 << 20;
        for (int fd : m_sp) {
            setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size));
            setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
        }
    }
    ~Link()
    {
        if (m_svc.cm_fd == m_sp[0])
            m_svc.cm_fd = -1;
        close(m_sp[0]);
        close(m_sp[1]);
    }
    // Every frame sent so far.
    std::vector<std::string> frames()
    {
        std::vector<std::string> out;
        pollfd p{m_sp[1], POLLIN, 0};
        while (poll(&p, 1, 50) == 1) {
            MAVO::Cm::Msg msg;
            std::vector<char> buf;
            if (msg.recv(m_sp[1], buf) < 0)
                break;
            out.emplace_back(buf.begin(), buf.end());
        }
        return out;
    }

private:
    Svc& m_svc;
    int m_sp[2] = {-1, -1};
};

std::string dbaddress() { return pelor_test::service_home() + "/.mavo-local/dbaddress"; }

}  // namespace

TEST(CmAddress, FirstLineOfTheAddressFile)
{
    struct Case {
        std::string text, address;
    } cases[] = {
        {"PELOR_MAVO_CMADDR=\"10.0.0.7\"\nUUID=\"a.b\"\n", "10.0.0.7"},
        {"PELOR_MAVO_CMADDR=10.0.0.7\n", "10.0.0.7"},
        {"PELOR_MAVO_CMADDR=\"\"\nX=1.2.3.4\n", ""},  // only the first line counts
        {"PELOR_MAVO_CMADDR=\"cm-host\"\n", ""},      // no full stop, no address
        {"", ""},
        {"K=\"10.0.0.7.0123456789.0123456789.0123\"", "10.0.0.7.0123456789.0123456789."},  // at most 31
    };
    for (auto& c : cases)
        EXPECT_EQ(cm_address_from_line(c.text), c.address) << c.text;
}

// The file lies on a tmpfs, which refuses direct I/O: it is read through the page cache.
TEST(CmAddress, LoadCheckAndRewrite)
{
    Svc svc(1, 0, false);
    svc.dbaddress = dbaddress();
    unlink(svc.dbaddress.c_str());
    EXPECT_EQ(svc.load_cm_address_from_file(), -1);
    {
        pelor_test::Log_capture log(PELOR_LOG_INFO);
        EXPECT_FALSE(svc.check_cm_address_change());
        EXPECT_FALSE(svc.update_cm_address());
        EXPECT_EQ(log.count("check cm addresss, Waiting for " + svc.dbaddress), 1);
        EXPECT_EQ(log.count("update cm addresss, Waiting for " + svc.dbaddress), 1);
    }
    pelor_test::write_file(svc.dbaddress, "PELOR_MAVO_CMADDR=\"10.0.0.7\"\nUUID=\"u-1\"\n", 0640);
    ASSERT_EQ(svc.load_cm_address_from_file(), 0);
    EXPECT_EQ(svc.cm_address, "10.0.0.7");
    ASSERT_EQ(svc.load_cm_address_from_file(), 0);
    EXPECT_EQ(svc.cm_nodes_ads, std::vector<std::string>{"10.0.0.7"});
    EXPECT_FALSE(svc.check_cm_address_change());
    pelor_test::write_file(svc.dbaddress, "PELOR_MAVO_CMADDR=\"10.0.0.8\"\n");
    EXPECT_TRUE(svc.check_cm_address_change());
    {
        pelor_test::write_file(svc.dbaddress, "UUID=\"u-1\"\n");
        pelor_test::Log_capture log;
        EXPECT_FALSE(svc.check_cm_address_change());
        EXPECT_EQ(log.count(PELOR_LOG_WARN, "Cannot load PELOR_MAVO_CMADDR from " + svc.dbaddress), 1);
    }
    // A client device's rewrite replaces the file whole, keeping its mode.
    pelor_test::write_file(svc.dbaddress, "PELOR_MAVO_CMADDR=\"10.0.0.8\"\nUUID=\"u-1\"\n", 0640);
    chmod(svc.dbaddress.c_str(), 0640);
    struct stat before{}, after{};
    stat(svc.dbaddress.c_str(), &before);
    svc.cm_address = "10.0.0.9";
    EXPECT_TRUE(svc.update_cm_address());
    EXPECT_EQ(pelor_test::read_file(svc.dbaddress), "PELOR_MAVO_CMADDR=\"10.0.0.9\"\n");
    stat(svc.dbaddress.c_str(), &after);
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);

    // The file lies in the service account's home: a link that account planted at the scratch
    // name is neither written through nor given the file's mode and owner.
    const std::string secret = svc.dbaddress + ".secret";
    pelor_test::write_file(secret, "root only\n", 0600);
    chmod(secret.c_str(), 0600);
    ASSERT_EQ(chown(svc.dbaddress.c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink(secret.c_str(), (svc.dbaddress + ".tmp").c_str()), 0);
    svc.cm_address = "10.0.0.10";
    EXPECT_TRUE(svc.update_cm_address());
    EXPECT_EQ(pelor_test::read_file(svc.dbaddress), "PELOR_MAVO_CMADDR=\"10.0.0.10\"\n");
    ASSERT_EQ(lstat(svc.dbaddress.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, 65534u);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(pelor_test::read_file(secret), "root only\n");
    ASSERT_EQ(lstat(secret.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    unlink(secret.c_str());
}

// The master's monitor truncates the file before it writes the address: a node that reads it in
// between (or before any master wrote one) waits for the next period, it attempts no connection.
TEST(CmAddress, FileWithoutAnAddressIsWaitedFor)
{
    Svc svc(1, 0, false);
    svc.dbaddress = dbaddress();
    for (const char* text : {"", "PELOR_MAVO_CMADDR=\"\"\nUUID=\"u-1\"\n"}) {
        pelor_test::write_file(svc.dbaddress, text, 0644);
        pelor_test::Log_capture log(PELOR_LOG_INFO);
        EXPECT_EQ(svc.cm_connect(""), -PELOR_ERR_NOT_CONNECTED) << text;
        EXPECT_EQ(log.count(PELOR_LOG_INFO, "Waiting for " + svc.dbaddress), 1) << text;
        EXPECT_EQ(log.count("attempting to connect to CM"), 0) << text;
        EXPECT_EQ(log.count(PELOR_LOG_ERR, ""), 0) << text;
        EXPECT_LT(svc.cm_fd, 0);
    }
    unlink(svc.dbaddress.c_str());
}

TEST(CmLink, RegistrationMessageGolden)
{
    Svc svc(2, 5, false);
    svc.role = "gateway";
    svc.our_public_ipaddr = "10.0.0.5";
    svc.our_user_ipaddr = "192.168.7.5";
    svc.max_sessions = 64;
    svc.cpu_model_name = "Test CPU @ 2.40GHz";
    svc.arch = 0;
    svc.online = true;
    svc.is_isolated_gateway = true;
    svc.branches_connected = {{"b2", 12}, {"b1", 11}};
    set_storage_info("nfs|ok|s1#local|ok|d0");
    EXPECT_EQ(svc.new_server_text(), pelor_test::read_file(std::string(PELOR_TEST_DATA_DIR) + "/node-service/new_server.txt"));

    // The optional lines go with their conditions; an unknown architecture has no line.
    svc.online = false;
    svc.is_isolated_gateway = false;
    svc.branches_connected.clear();
    svc.arch = 7;
    std::string plain = svc.new_server_text();
    for (const char* key : {"is_online:", "is_isolated_gateway:", "branches:", "arch_type:"})
        EXPECT_EQ(plain.find(key), std::string::npos) << key;
    EXPECT_NE(plain.find("\nhostname: pelor-test\n"), std::string::npos);
}

TEST(CmLink, AddressListOfClientDevices)
{
    Svc svc(1, 0, false);
    struct Case {
        std::string ads;
        int rc;
        std::vector<std::string> list;
    } cases[] = {
        {"10.0.0.1|10.0.0.2|", 0, {"10.0.0.1", "10.0.0.2"}},
        {"10.0.0.1|10.0.0.2", 0, {"10.0.0.1"}},
        {"", -1, {"10.0.0.1"}},  // refused: the list stays
    };
    for (auto& c : cases) {
        MAVO::Util::Map req;
        req.parse("mavo_cmd: get_cm_nodes_ads\ncm_ads: " + c.ads + "\n");
        EXPECT_EQ(svc.get_cm_nodes_ads(0, req), c.rc) << c.ads;
        EXPECT_EQ(svc.cm_nodes_ads, c.list) << c.ads;
    }
}

// The heartbeat's change test and its marking of small load moves, with the load from a
// fixture /proc/loadavg rewritten between calls (a fixed /proc/meminfo, no interfaces).
TEST(CmReports, ServerUpdateChangeTestAndLoadMoves)
{
    pelor_test::Temp_dir dir("loadavg");
    std::string loadavg = dir / "loadavg";
    pelor_test::write_file(loadavg, "0.00 0.00 0.00 1/1 1\n");
    int st = pelor_test::run_in_child([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(loadavg.c_str(), "/proc/loadavg", nullptr, MS_BIND, nullptr) != 0 ||
            mount((std::string(PELOR_TEST_DATA_DIR) + "/node-service/stats/meminfo").c_str(), "/proc/meminfo", nullptr,
                  MS_BIND, nullptr) != 0 ||
            // No interface rates: the host's interfaces would move between two calls.
            mount("tmpfs", "/sys/class/net", "tmpfs", 0, nullptr) != 0)
            return 2;
        Svc svc(1, 0, false);
        svc.cpus = 1;
        svc.stats.cpu_threads = 1;
        Link link(svc);
        auto set_load = [&](double l) { pelor_test::write_file(loadavg, std::to_string(l) + " 0.00 0.00 1/1 1\n"); };
        pelor_test::Log_capture log(PELOR_LOG_INFO);

        svc.periodical_update_to_cm();  // first: due at once
        auto f = link.frames();
        EXPECT_EQ(f.size(), 1u);
        if (f.size() == 1) {
            EXPECT_EQ(f[0].rfind("mavo_cmd: server_update\nmax_sessions: ", 0), 0u);
            EXPECT_NE(f[0].find("\ndbg.log_level: dbg\n"), std::string::npos);  // the load did not move
        }
        svc.periodical_update_to_cm();  // nothing changed, not yet due
        EXPECT_TRUE(link.frames().empty());
        svc.resource_tags = "RUD";
        svc.periodical_update_to_cm();
        f = link.frames();
        EXPECT_EQ(f.size(), 1u);
        if (f.size() == 1) {
            EXPECT_NE(f[0].find("\nresource_tags: RUD\n"), std::string::npos);
        }
        // A move of 0.2: no marking, the figures are logged.
        set_load(0.2);
        svc.periodical_update_to_cm();
        f = link.frames();
        EXPECT_EQ(f.size(), 1u);
        if (f.size() == 1) {
            EXPECT_EQ(f[0].find("dbg.log_level"), std::string::npos);
        }
        EXPECT_EQ(log.count(PELOR_LOG_INFO, "sent stats: loadavg 0.200, "), 1);
        // A move of 0.005: marked, not logged.
        set_load(0.205);
        svc.periodical_update_to_cm();
        f = link.frames();
        EXPECT_EQ(f.size(), 1u);
        if (f.size() == 1) {
            EXPECT_NE(f[0].find("\ndbg.log_level: dbg\n"), std::string::npos);
        }
        EXPECT_EQ(log.count(PELOR_LOG_INFO, "sent stats: loadavg 0.205"), 0);
        // Due again once the interval passed, with nothing changed.
        svc.last_update_time -= svc.required_interval;
        svc.periodical_update_to_cm();
        EXPECT_EQ(link.frames().size(), 1u);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// The cluster master discards a frame over its limit: the records go in frames under it, each
// with the report's head lines; a record that cannot fit is left out with an ERR.
TEST(CmReports, DesktopRecordsSplitUnderTheLimit)
{
    Svc svc(1, 0, false);
    Link link(svc);
    const std::string head = "mavo_cmd: desktop_status\nis_full: false\ndbg.from: cpu updates\n";
    std::vector<std::string> records;
    for (char c : std::string("abcde"))
        records.push_back("__SPLIT__0\nusername: " + std::string(60000, c) + "\n");
    records.push_back("__SPLIT__0\nusername: " + std::string(MAVO::Cm::cm_reader_max_body, 'z') + "\n");
    std::string all;
    std::vector<size_t> ends;
    for (auto& r : records) {
        all += r;
        ends.push_back(all.size());
    }
    pelor_test::Log_capture log;
    ASSERT_TRUE(svc.send_desktop_records(head, all, ends, "failed to send desktop_status"));
    auto frames = link.frames();
    ASSERT_EQ(frames.size(), 2u);
    size_t carried = 0;
    for (auto& f : frames) {
        EXPECT_LE(f.size(), MAVO::Cm::cm_reader_max_body);
        EXPECT_EQ(f.rfind(head, 0), 0u);
        carried += (f.size() - head.size()) / records[0].size();
    }
    EXPECT_EQ(carried, 5u);
    EXPECT_EQ(log.count(PELOR_LOG_ERR, "exceeds the cluster master's limit of 204800 bytes, not sent"), 1);

    // No desktop: the all-desktops form is its two lines alone.
    svc.send_desktop_status(0, MAVO::Util::Map());
    EXPECT_EQ(link.frames(), std::vector<std::string>{"mavo_cmd: desktop_status\nis_full: true\n"});
}

// The all-desktops report, of every desktop in the order of the table: whole, with is_full,
// under the limit; over it, frames under the limit filled in order (each as full as the next
// record allows), without is_full, and a record that cannot fit left out with an ERR. Every
// record's bytes are those of the desktop's own report.
TEST(CmReports, AllDesktopsReportWholeOrInPartsUnderTheLimit)
{
    const size_t limit = MAVO::Cm::cm_reader_max_body;
    struct Case {
        const char* name;
        std::vector<size_t> user_lengths;  // one desktop each, its record about this long
        size_t frames;                     // 0: several, as many as the sizes make
    };
    const std::vector<Case> cases = {
        {"under the limit", {10, 20000, 30}, 1},
        {"over it", {60000, 60000, 60000, 60000, 60000, 60000, 60000}, 3},
        {"over it, one record too large", {50000, limit, 50000, 50000, 50000, 50000}, 2},
        {"one record too large alone", {limit}, 1},
        {"many small records", std::vector<size_t>(400, 700), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Svc svc(1, 0, false);
        Link link(svc);
        std::vector<std::string> records;  // each desktop's own report, in the table's order
        for (size_t i = 0; i < c.user_lengths.size(); ++i) {
            MAVO::Session_records::State& st = svc.sessions[int(100 + i)];
            st.init(int(1000 + i), int(i));
            st.run().username = std::string(c.user_lengths[i], char('a' + i));
            st.run().desktop = "d" + std::to_string(i);
        }
        for (auto& s : svc.sessions) {
            MAVO::Session_records::State copy = s.second;
            std::string one;
            copy.report_to_cm(one);
            records.push_back(one);
        }
        pelor_test::Log_capture log;
        svc.send_desktop_status(0, MAVO::Util::Map());
        const auto frames = link.frames();
        if (c.frames)
            ASSERT_EQ(frames.size(), c.frames);
        else
            ASSERT_GE(frames.size(), 2u);
        std::string want_all, got_all;
        size_t dropped = 0;
        for (auto& r : records) {
            if (r.size() + 25 > limit)
                ++dropped;
            else
                want_all += r;
        }
        const std::string whole = "mavo_cmd: desktop_status\nis_full: true\n";
        const std::string part = "mavo_cmd: desktop_status\n";
        const bool split = whole.size() + want_all.size() + (dropped ? limit : 0) > limit;
        for (size_t i = 0; i < frames.size(); ++i) {
            const std::string& head = split ? part : whole;
            EXPECT_LE(frames[i].size(), limit);
            ASSERT_EQ(frames[i].compare(0, head.size(), head), 0) << frames[i].substr(0, 60);
            EXPECT_EQ(frames[i].find("is_full"), split ? std::string::npos : head.find("is_full"));
            got_all += frames[i].substr(head.size());
            // Filled in order: the next part's first record would not have fitted.
            if (i + 1 < frames.size()) {
                const size_t next = frames[i + 1].find("\n__SPLIT__0\n", part.size());
                const size_t first = next == std::string::npos ? frames[i + 1].size() - part.size()
                                                               : next + 1 - part.size();
                EXPECT_GT(frames[i].size() + first, limit);
            }
        }
        EXPECT_EQ(got_all, want_all);
        EXPECT_EQ(log.count(PELOR_LOG_ERR,
                            "exceeds the cluster master's limit of 204800 bytes, not sent"),
                  dropped);
        EXPECT_EQ(log.count(PELOR_LOG_ERR, "bytes, sent in parts without is_full"),
                  split ? 1u : 0u);
    }
}

TEST(CmReports, SessionExitAndServerState)
{
    Svc svc(1, 0, false);
    svc.state_file = pelor_test::Temp_dir("state").path() + ".txt";
    Link link(svc);
    svc.report_session_exit_to_cm("u1", "d1", "");
    svc.report_session_exit_to_cm("u1", "d1", "s-7");
    EXPECT_EQ(link.frames(), (std::vector<std::string>{"mavo_cmd: session_exit\nusername: u1\ndesktop: d1\n",
                                                       "mavo_cmd: session_exit\nusername: u1\ndesktop: d1\nid: s-7\n"}));
    MAVO::Util::Map off;
    off.parse("mavo_cmd: set_server_state\nonline: false\n");
    EXPECT_EQ(svc.set_server_state(0, off), 0);
    EXPECT_FALSE(svc.online);
    EXPECT_EQ(pelor_test::read_file(svc.state_file), "online=\"false\"\n");
    EXPECT_TRUE(link.frames().empty());  // no reply to the cluster master
    unlink(svc.state_file.c_str());

    // A failed send drops the link.
    svc.cm_fd = open("/dev/null", O_RDONLY);
    pelor_test::Log_capture log;
    svc.report_session_exit_to_cm("u1", "d1", "");
    EXPECT_EQ(svc.cm_fd, -1);
    EXPECT_EQ(log.count(PELOR_LOG_ERR, "failed to report session exit to cm"), 1);
}

// A released connection leaves the handshake's lists, so that its number, reused by the next
// client, never receives an answer meant for it.
TEST(CmHandshake, ReleasedWaitersAreForgotten)
{
    Svc svc(1, 0, false);
    svc.is_cm_candidate = true;
    int a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    svc.add_client(a[0]);
    svc.add_client(b[0]);
    MAVO::Util::Map candidate, listener;
    candidate.parse("mavo_cmd: is_cm_enabled\nblock: true\ncm_candidate: true\n");
    listener.parse("mavo_cmd: is_cm_enabled\nblock: true\ncm_candidate: false\n");
    svc.is_cm_enabled(a[0], candidate);
    svc.is_cm_enabled(b[0], listener);
    EXPECT_EQ(svc.cm_candidate, a[0]);
    EXPECT_EQ(svc.cm_listeners, std::vector<int>{b[0]});
    svc.release_sfd(a[0], true);
    svc.release_sfd(b[0], true);
    EXPECT_EQ(svc.cm_candidate, -1);
    EXPECT_TRUE(svc.cm_listeners.empty());
    close(a[1]);
    close(b[1]);

    // The refusals.
    Svc vdi(1, 0, false);
    MAVO::Util::Map enable;
    enable.parse("mavo_cmd: enable_cm\n");
    pelor_test::Log_capture log;
    EXPECT_EQ(vdi.enable_cm(0, enable), -PELOR_ERR_REFUSED);
    EXPECT_EQ(log.count(PELOR_LOG_ERR, "trying to enable CM on a Non-CM node"), 1);
    EXPECT_EQ(vdi.cm_monitor, -1);
}

// A cluster master that never answers the connection holds the loop for the link's own bound
// (5 s by default), not the general 30 s: SYNs to a listener whose queue is full are dropped.
TEST(CmLink, SilentClusterMasterIsGivenUpSoon)
{
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(lfd, 0), 0);
    socklen_t len = sizeof(addr);
    getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    // Fill the accept queue; a further attempt gets no answer at all.
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        held.push_back(fd);
    }
    Svc svc(1, 0, false);
    auto t0 = std::chrono::steady_clock::now();
    int rc = svc.connect_to_cluster_master("127.0.0.1", port);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(rc, -PELOR_ERR_TIMEOUT);
    EXPECT_EQ(svc.cm_fd, -1);
    EXPECT_GE(secs, 4.0);
    EXPECT_LT(secs, 25.0);
    for (int fd : held)
        close(fd);
    close(lfd);
}

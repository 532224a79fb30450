#include "mavo/mpc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "mavo/tcp.h"
#include "mavo/unix.h"
#include "svc_test_util.h"

namespace {

TEST(DesktopId, NameAndInstance)
{
    mavo_dt_t dt("win10");
    EXPECT_FALSE(dt.is_provisioned_pool_instance());
    EXPECT_EQ(0u, dt.get_n());
    EXPECT_EQ(3u, dt.set(3));
    EXPECT_EQ("win10/3", dt.str());
    EXPECT_TRUE(dt.is_provisioned_pool_instance());
    EXPECT_EQ(3u, dt.get_n());
    EXPECT_EQ("win10", dt.base());
    dt.set(12);
    EXPECT_EQ("win10/12", dt.str()) << "the old instance is replaced, not appended to";
    dt.set(0);
    EXPECT_EQ("win10", dt.str());

    struct Case {
        std::string name;
        unsigned n;
        std::string text;
    } cases[] = {{"pool", 0, "pool"}, {"pool", 7, "pool/7"}, {"", 2, "/2"}};
    for (auto& c : cases) {
        mavo_dt_t a;
        a.assign(c.name, c.n);
        EXPECT_EQ(c.text, a.str());
        EXPECT_EQ(c.n, a.get_n());
        EXPECT_EQ(c.name, a.base());
    }
    mavo_dt_t junk("pool/x");
    EXPECT_EQ(0u, junk.get_n()) << "atoi rules";
    mavo_dt_t copy = dt;
    EXPECT_EQ(dt, copy);
}

TEST(MpcProtocol, NamesAndNumbers)
{
    const char* names[] = {"RDP", "NX", "SPICE", "USB_CONTROL", "USB_DATA", "VNC", "VNC_AUDIO", "GUAC",
                           "SINKER_CONTROL", "SINKER_DATA", "QZD", "CAMERA", "SERIAL", "PARALLEL", "QLEX_3D"};
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(i, MAVO::Mpc::protocol(names[i]));
        EXPECT_STREQ(names[i], MAVO::Mpc::protocol_name(i));
    }
    EXPECT_EQ(2, MAVO::Mpc::protocol("rdp")) << "names are exact";
    EXPECT_EQ(2, MAVO::Mpc::protocol(""));
    EXPECT_STREQ("<unknown>", MAVO::Mpc::protocol_name(15));
    EXPECT_STREQ("<unknown>", MAVO::Mpc::protocol_name(-1));
}

TEST(MpcHeader, BinaryLayout)
{
    mavompc_t pkt;
    memset(&pkt, 0xaa, sizeof(pkt));
    ASSERT_EQ(0, MAVO::Mpc::build_packet(pkt, MPC_VNC_AUDIO, "ann#org-1", "pool/3", "tkt"));
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&pkt);
    EXPECT_EQ(0, memcmp(b, "MAVOmpc", 7));
    const unsigned char proto[4] = {0, 0, 0, 6};
    EXPECT_EQ(0, memcmp(b + 7, proto, 4));
    EXPECT_STREQ("ann#org-1", reinterpret_cast<const char*>(b + 11));
    EXPECT_STREQ("pool/3", reinterpret_cast<const char*>(b + 251));
    for (int i = 501; i <= 504; ++i)
        EXPECT_EQ(0xff, b[i]) << i;
    EXPECT_EQ(1, b[509]);
    EXPECT_EQ(0, b[510]) << "usb version left 0";
    EXPECT_STREQ("tkt", reinterpret_cast<const char*>(b + 511));
    EXPECT_EQ(0, b[575]);
    // Everything not written is zero, including what the 0xaa fill left in the fields.
    EXPECT_EQ(0, b[11 + 9]);
    EXPECT_EQ(0, b[238 + 11]);
    for (int i = 576; i < 639; ++i)
        EXPECT_EQ(0, b[i]) << i;
}

TEST(MpcHeader, TextsThatDoNotFitAreRefused)
{
    struct Case {
        size_t user, desktop, ticket;
        int rc;
        const char* message;
    } cases[] = {
        {239, 249, 63, 0, nullptr},
        {240, 1, 1, -1, "username longer than mpc header field"},
        {1, 250, 1, -1, "desktop name longer than mpc header field"},
        {1, 1, 64, -1, "ticket longer than mpc header field"},
    };
    for (auto& c : cases) {
        mavompc_t pkt;
        svc_test::Log_capture cap;
        EXPECT_EQ(c.rc, MAVO::Mpc::build_packet(pkt, MPC_SPICE, std::string(c.user, 'u'), std::string(c.desktop, 'd'),
                                                std::string(c.ticket, 't')));
        if (c.message) {
            EXPECT_EQ(1, cap.count(PELOR_LOG_ERR, c.message));
        }
    }
}

TEST(MpcHeader, DecodeBothForms)
{
    mavompc_t pkt;
    ASSERT_EQ(0, MAVO::Mpc::build_packet(pkt, MPC_USB_DATA, "bob", "d1", "t"));
    pkt.protocol |= htonl(0x80000000U);
    pkt.width = htons(1920);
    MAVO::Mpc::Header h;
    EXPECT_EQ(0, MAVO::Mpc::decode_header(&pkt, 600, h)) << "incomplete";
    EXPECT_EQ(0, MAVO::Mpc::decode_header(nullptr, 0, h)) << "nothing received yet";
    ASSERT_EQ(639, MAVO::Mpc::decode_header(&pkt, sizeof(pkt), h));
    EXPECT_EQ(4u, h.protocol);
    EXPECT_TRUE(h.from_start_tool);
    EXPECT_EQ("bob", h.user);
    EXPECT_EQ("d1", h.desktop);
    EXPECT_EQ("t", h.ticket);
    EXPECT_EQ(1920u, h.width);

    pkt.version_flag = 0;
    EXPECT_EQ(512, MAVO::Mpc::decode_header(&pkt, 512, h)) << "version 0 ends at byte 512";
    EXPECT_EQ("", h.ticket);

    std::string text = "MAVOmp2";
    text += '\0';
    text += char(11);
    text += "protocol: 5";
    ASSERT_EQ(20, MAVO::Mpc::decode_header(text.data(), text.size(), h));
    EXPECT_EQ(2, h.version);
    EXPECT_EQ("5", h.text["protocol"]);
    EXPECT_EQ(0, MAVO::Mpc::decode_header(text.data(), 15, h));
    EXPECT_EQ(-1, MAVO::Mpc::decode_header("GET / HTTP/1.1\r\n", 16, h));
}

// A stand-in broker on the broker's own port (the sandbox has its own network).
class Broker {
public:
    Broker()
    {
        int port = MAVO::Mpc::broker_port;
        m_lfd = pelor_tcp_create(port, true, nullptr);
    }
    ~Broker() { close(m_lfd); }
    bool ok() const { return m_lfd >= 0; }
    std::string receive(size_t n)
    {
        int fd = pelor_tcp_accept(m_lfd, nullptr);
        std::string s(n, '\0');
        ssize_t got = pelor_tcp_recv_nb(fd, s.data(), n, 2000);
        close(fd);
        return got == ssize_t(n) ? s : "";
    }

private:
    int m_lfd = -1;
};

TEST(MpcConnect, VersionOneHeaderReachesTheBroker)
{
    Broker broker;
    ASSERT_TRUE(broker.ok());
    int fd = MAVO::Mpc::connect_v1("127.0.0.1", MPC_SPICE, "ann", "win10", "tk", 768, 1024);
    ASSERT_GE(fd, 0);
    std::string got = broker.receive(639);
    close(fd);
    ASSERT_EQ(639u, got.size());
    MAVO::Mpc::Header h;
    ASSERT_EQ(639, MAVO::Mpc::decode_header(got.data(), got.size(), h));
    EXPECT_EQ(1024u, h.width);
    EXPECT_EQ(768u, h.height);
    EXPECT_EQ("win10", h.desktop);
    EXPECT_EQ(-1, MAVO::Mpc::connect_v1("127.0.0.1", MPC_SPICE, std::string(300, 'u'), "d", "", 1, 1));
}

TEST(MpcConnect, TextHeader)
{
    Broker broker;
    ASSERT_TRUE(broker.ok());
    MAVO::Mpc::Msg msg("127.0.0.1", MAVO::Mpc::broker_port);
    std::string text = "protocol: SPICE\nticket: s3cr3t-t1cket\n";
    text += std::string(300 - text.size() - 1, 'x') + "\n";
    ASSERT_EQ(300u, text.size());
    msg << text;
    std::string dump;
    {
        // The dump of what goes out hides the ticket.
        pelor_test::Temp_dir dir;
        int saved = dup(2);
        int fd = open((dir / "err").c_str(), O_WRONLY | O_CREAT, 0644);
        dup2(fd, 2);
        close(fd);
        MAVO::log.set_level(PELOR_LOG_IO);
        int sfd = msg.connect();
        MAVO::log.set_level(PELOR_LOG_NOTE);
        dup2(saved, 2);
        close(saved);
        ASSERT_GE(sfd, 0);
        close(sfd);
        dump = pelor_test::read_file(dir / "err");
    }
    std::string got = broker.receive(309);
    ASSERT_EQ(309u, got.size());
    EXPECT_EQ(std::string("MAVOmp2\x01\x2c", 9), got.substr(0, 9));
    EXPECT_EQ(text, got.substr(9));
    EXPECT_NE(std::string::npos, dump.find("ticket: <hidden>"));
    EXPECT_EQ(std::string::npos, dump.find("s3cr3t-t1cket"));
}

TEST(MpcConnect, OversizedAndEmptyTextHeaders)
{
    MAVO::Mpc::Msg big("127.0.0.1", MAVO::Mpc::broker_port);
    big << std::string(65536, 'a');
    svc_test::Log_capture cap;
    EXPECT_EQ(-1, big.connect()) << "refused before connecting: nobody listens here";
    EXPECT_EQ(1, cap.count(PELOR_LOG_ERR, "mpc header of 65536 bytes exceeds 65535 bytes"));

    Broker broker;
    ASSERT_TRUE(broker.ok());
    int status = pelor_test::run_in_child([] {
        MAVO::Mpc::Msg empty("127.0.0.1", MAVO::Mpc::broker_port);
        empty.connect();
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(85, WEXITSTATUS(status));
}

}  // namespace

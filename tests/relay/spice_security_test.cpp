// The broker's SPICE link step between a viewer and a desktop's SPICE server: the server gets
// the desktop's own password under its own key whatever the viewer sent, on real sockets; once
// against stock QEMU's SPICE server with a password set through its monitor.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/wait.h>

#include <future>

#include "relay_test_util.h"
#include "spice_security.h"

using namespace relay_test;
using MAVO::Relay::spice_bridge_link;
using MAVO::Relay::spice_encrypt_ticket;

namespace {

std::string le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
uint32_t le32_of(const std::string& s, size_t at = 0)
{
    return s.size() < at + 4 ? 0xffffffffu
                             : uint32_t(uint8_t(s[at])) | (uint32_t(uint8_t(s[at + 1])) << 8) |
                                   (uint32_t(uint8_t(s[at + 2])) << 16) | (uint32_t(uint8_t(s[at + 3])) << 24);
}
std::string link_header(size_t size) { return "REDQ" + le32(2) + le32(2) + le32(uint32_t(size)); }

constexpr uint32_t auth_selection = 1, auth_spice = 2;  // common capability bits
constexpr uint32_t permission_denied = 7;

// A viewer's link message of the main channel with one common capability word.
std::string link_mess(uint32_t caps)
{
    std::string m = le32(0) + std::string{char(1), char(0)} + le32(1) + le32(0) + le32(18) + le32(caps);
    return link_header(m.size()) + m;
}

// A SPICE server's RSA key, its public half as the link reply carries it.
struct Key {
    EVP_PKEY* pkey = EVP_RSA_gen(1024);
    ~Key() { EVP_PKEY_free(pkey); }
    std::string der() const
    {
        unsigned char* out = nullptr;
        const int n = i2d_PUBKEY(pkey, &out);
        std::string s(reinterpret_cast<char*>(out), size_t(n));
        OPENSSL_free(out);
        return s;
    }
    std::string decrypt(const std::string& in) const
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
        size_t len = 512;
        std::string out(len, '\0');
        const bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
                        EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                                         reinterpret_cast<const unsigned char*>(in.data()), in.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        return ok ? out.substr(0, len) : "<undecryptable>";
    }
};

struct Desktop {
    std::string password;
    uint32_t link_error = 0;  // a refusal before authentication
};

// A desktop's SPICE server in a thread: links one channel under `key`, takes `d.password`;
// after a good result answers the viewer's first byte with "INIT". What it saw.
std::string desktop_server(int fd, const Key& key, const Desktop& d)
{
    std::string header = recv_n(fd, 16, 5s);
    if (header.size() != 16 || header.compare(0, 4, "REDQ") != 0)
        return "no link";
    const std::string mess = recv_n(fd, le32_of(header, 12), 5s);
    const bool viewer_names = le32_of(mess, 18) & auth_selection;
    if (d.link_error != 0) {
        send_all(fd, link_header(4) + le32(d.link_error));
        return "refused the link";
    }
    const std::string reply = le32(0) + key.der() + le32(1) + le32(0) + le32(178) + le32(auth_selection | auth_spice);
    send_all(fd, link_header(reply.size()) + reply);
    if (viewer_names && le32_of(recv_n(fd, 4, 5s)) != 1)
        return "no SPICE authentication named";
    const std::string ticket = key.decrypt(recv_n(fd, 128, 5s));
    const bool ok = ticket == d.password + '\0';
    send_all(fd, le32(ok ? 0 : permission_denied));
    if (!ok)
        return "refused " + ticket.substr(0, ticket.find('\0'));
    if (recv_n(fd, 1, 5s) != "\x01")
        return "nothing after the link";
    send_all(fd, "INIT");
    return "served";
}

struct Viewer {
    std::string link = link_mess(auth_selection | auth_spice);
    uint32_t mechanism = 1;  // named when both sides can
};

// A viewer in a thread: sends its link, its ticket under the server's key (its own password,
// which opens nothing); what it saw.
std::string viewer(int fd, const Viewer& v)
{
    send_all(fd, v.link);
    const std::string header = recv_n(fd, 16, 5s);
    if (header.size() != 16)
        return "no reply";
    const std::string reply = recv_n(fd, le32_of(header, 12), 5s);
    if (le32_of(reply) != 0)
        return "link error " + std::to_string(le32_of(reply));
    if ((le32_of(v.link, 16 + 18) & auth_selection) && (le32_of(reply, 178) & auth_selection))
        send_all(fd, le32(v.mechanism));
    send_all(fd, spice_encrypt_ticket(reply.substr(4, 162), "viewer's own"));
    const std::string result = recv_n(fd, 4, 5s);
    if (result.size() != 4)
        return "no link result";
    if (le32_of(result) != 0)
        return "link result " + std::to_string(le32_of(result));
    send_all(fd, "\x01");
    return recv_n(fd, 4, 5s) == "INIT" ? "ok" : "nothing after the link";
}

TEST(SpiceSecurity, TheDesktopTakesItsOwnPasswordWhateverTheViewerGave)
{
    const Key key;
    ASSERT_EQ(key.der().size(), 162u);
    std::string bad_offset = link_mess(auth_selection);
    bad_offset.replace(16 + 14, 4, le32(4000));
    struct Case {
        const char* what;
        Viewer v;
        Desktop d;
        int rc;
        std::string why, desktop_saw, viewer_saw;
    } cases[] = {
        {"a viewer that names its authentication", {}, {"dsk-spice-1"}, 0, "", "served", "ok"},
        {"a viewer of old that names none", {link_mess(auth_spice)}, {"dsk-spice-1"}, 0, "", "served", "ok"},
        {"a desktop whose password is another", {}, {"stale-pw"}, -1,
         "the desktop's SPICE server refused the desktop's password", "refused dsk-spice-1", "link result 7"},
        {"a desktop that refuses the link itself", {}, {"dsk-spice-1", 3}, 0, "", "refused the link", "link error 3"},
        {"a viewer that chooses SASL", {link_mess(auth_selection), 2}, {"dsk-spice-1"}, -1,
         "the viewer chose an authentication other than the SPICE ticket", "no SPICE authentication named",
         "no link result"},
        {"a TLS hello in place of a link", {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) +
                                            std::string(40, 'x')},
         {"dsk-spice-1"}, -1, "the viewer sent no SPICE link message", "no link", "no reply"},
        {"capabilities outside the message", {bad_offset}, {"dsk-spice-1"}, -1, "the viewer sent no SPICE link message",
         "no link", "no reply"},
    };
    for (const Case& c : cases) {
        int d[2], v[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, d), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, v), 0);
        auto desktop_end = std::async(std::launch::async, desktop_server, d[1], std::cref(key), c.d);
        auto viewer_end = std::async(std::launch::async, viewer, v[1], c.v);
        std::string why;
        const int rc = spice_bridge_link(v[0], d[0], "dsk-spice-1", why, 5000);
        EXPECT_EQ(rc, c.rc) << c.what << ": " << why;
        EXPECT_EQ(why, c.why) << c.what;
        if (rc == 0 && c.d.link_error == 0) {
            // What follows the link is relayed unchanged: the test carries one byte each way.
            send_all(d[0], recv_n(v[0], 1, 5s));
            send_all(v[0], recv_n(d[0], 4, 5s));
        }
        shutdown(v[0], SHUT_RDWR);
        shutdown(d[0], SHUT_RDWR);
        EXPECT_EQ(desktop_end.get(), c.desktop_saw) << c.what;
        EXPECT_EQ(viewer_end.get(), c.viewer_saw) << c.what;
        for (int fd : {d[0], d[1], v[0], v[1]})
            close(fd);
    }
}

// Stock QEMU's SPICE server with a password set through its monitor links the channel the
// broker answers with that password, and refuses it under any other.
TEST(SpiceSecurity, StockQemuTakesTheDesktopsPassword)
{
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    pid_t qemu = fork();
    if (qemu == 0) {
        dup2(in[0], 0);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl("/usr/bin/qemu-system-x86_64", "qemu-system-x86_64", "-machine", "none", "-nodefaults", "-display",
              "none", "-spice", "port=5931,addr=127.0.0.1", "-monitor", "stdio", nullptr);
        _exit(127);
    }
    close(in[0]);
    ASSERT_TRUE(pelor_test::wait_until([] { return port_open(5931); }, 30s));
    const std::string set = "set_password spice dsk-spice-1\n";
    ASSERT_EQ(write(in[1], set.data(), set.size()), ssize_t(set.size()));

    // Links the main channel through the step as a viewer with its own password would.
    auto attempt = [](const std::string& desktop_password, std::string& why) {
        int d = tcp_connect(5931);
        int v[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, v);
        auto seen = std::async(std::launch::async, [fd = v[1]] { return viewer(fd, Viewer{}); });
        int rc = spice_bridge_link(v[0], d, desktop_password, why, 10000);
        std::string first;
        if (rc == 0) {
            // The viewer's first byte goes nowhere here: QEMU speaks first on a linked channel.
            recv_n(v[0], 1, 5s);
            first = recv_n(d, 6, 10s);
            send_all(v[0], "INIT");
        }
        shutdown(v[0], SHUT_RDWR);
        std::string out = seen.get() + (rc == 0 ? " after " + std::to_string(first.size()) + " bytes of QEMU's" : "");
        close(v[0]);
        close(v[1]);
        close(d);
        return out;
    };
    // The password may reach QEMU a moment after its port opens.
    std::string why, seen;
    EXPECT_TRUE(pelor_test::wait_until(
        [&] {
            seen = attempt("dsk-spice-1", why);
            return seen == "ok after 6 bytes of QEMU's";
        },
        30s, 200ms))
        << seen << ": " << why;
    EXPECT_EQ(attempt("guessed-pw", why), "link result 7");
    EXPECT_EQ(why, "the desktop's SPICE server refused the desktop's password");
    close(in[1]);
    kill(qemu, SIGTERM);
    waitpid(qemu, nullptr, 0);
}

}  // namespace

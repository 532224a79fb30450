// The distributor's console link against the console stand-in over TLS with the test CA: the
// request text, the status and body table of the transport, bad certificates, torrent fetches
// and the polling step's decisions.
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_mc.h"
#include "log_capture.h"
#include "mavo/mc.h"
#include "mavo/pubaddr.h"
#include "p2p.h"
#include "p2p_mc.h"
#include "sandbox.h"

namespace {

class Console : public ::testing::Test {
protected:
    void SetUp() override
    {
        pelor_test::write_service_settings("");
        ASSERT_TRUE(mc.ready());
        setenv("PELOR_HTTPS_CA_FILE", pelor_test::Fake_mc::ca_file().c_str(), 1);
        pelor_test::write_mc_address("127.0.0.1");
        cm_port = mc.port_text();
        gold = tmp.path() + "/gold/";
        std::filesystem::create_directories(gold);
        g_monitor_dir = gold;
        lt::settings_pack s;
        s.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
        s.set_bool(lt::settings_pack::enable_dht, false);
        s.set_bool(lt::settings_pack::enable_lsd, false);
        s.set_bool(lt::settings_pack::enable_upnp, false);
        s.set_bool(lt::settings_pack::enable_natpmp, false);
        ses = std::make_unique<lt::session>(lt::session_params(s));
    }
    void TearDown() override
    {
        unsetenv("PELOR_HTTPS_CA_FILE");
        std::lock_guard<std::recursive_mutex> lock(g_map_mutex);
        g_fullpath_to_info.clear();
        g_gold_autoupdate.clear();
    }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + mc.port_text() + path; }
    // A known torrent of the set: its file in the gold directory and its record with hash.
    void known(const std::string& name, const std::string& hash)
    {
        pelor_test::write_file(gold + name + ".torrent", "old torrent of " + name);
        std::lock_guard<std::recursive_mutex> lock(g_map_mutex);
        g_fullpath_to_info[gold + name + ".torrent"].hash = hash;
    }
    std::string torrent_file(const std::string& name) const
    {
        return pelor_test::try_read_file(gold + name + ".torrent").value_or("<none>");
    }

    pelor_test::Fake_mc mc;
    pelor_test::Temp_dir tmp{"p2p-console"};
    std::string gold;
    std::unique_ptr<lt::session> ses;
};

TEST_F(Console, SendsTheRequestTextAndMapsStatusAndBody)
{
    struct Case {
        const char* name;
        std::string fixture;  // file name under the overlay
        std::string reply;
        int rc;
        std::string body;
    } cases[] = {
        {"ok", "/t/ok.reply", "HTTP/1.0 200 OK\n\nwin10|abc\n", 0, "win10|abc\n"},
        {"401", "/t/a.reply", "HTTP/1.0 401 Unauthorized\n\nno", -23, "no"},
        {"422", "/t/b.reply", "HTTP/1.0 422 Unprocessable\n\nno", -23, "no"},
        {"404", "/t/c.reply", "HTTP/1.0 404 Not Found\n\n", -32, ""},
        {"500", "/t/d.reply", "HTTP/1.0 500 Oops\n\nbad", -32, "bad"},
        {"no length: read to the end", "/t/e.reply", "HTTP/1.0 200 OK\nFake-No-Length: yes\n\n" + std::string(20000, 'x'),
         0, std::string(20000, 'x')},
        {"bare line feeds", "/t/f.raw", "HTTP/1.0 200 OK\nContent-Length: 3\nX-A: 1\nX-A: 2\n\nabc", 0, "abc"},
        {"empty body", "/t/g.raw", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 0, ""},
        {"short body", "/t/h.raw", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b", -85, ""},
        {"absurd length", "/t/i.raw", "HTTP/1.0 200 OK\r\nContent-Length: 8000001\r\n\r\nxx", -85, ""},
        {"negative length", "/t/j.raw", "HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nxx", -85, ""},
        {"no number", "/t/k.raw", "HTTP/1.0 200 OK\r\nContent-Length: ten\r\n\r\nxx", -85, ""},
        {"not http", "/t/l.raw", "SMTP 200 OK\r\nContent-Length: 2\r\n\r\nxx", -32, "xx"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        mc.set_reply(k.fixture, k.reply);
        std::string path = k.fixture.substr(0, k.fixture.rfind('.'));
        McClient c("127.0.0.1", mc.port_text(), PELOR_LOG_INFO);
        std::string body;
        int rc = c.get(c.get_urlheader() + path, body, false);
        EXPECT_EQ(rc, k.rc);
        // (A failed answer without a body carries the library's code text in its place.)
        if (rc == 0 || !k.body.empty()) {
            EXPECT_EQ(body, k.body);
        }
        if (std::string(k.name) == "bare line feeds") {
            EXPECT_EQ(c.headers().at("X-A"), "2");
        }
    }
    // The request text: absolute URL in the request line, the host alone after "Host: ".
    EXPECT_EQ(mc.requests().front(), "GET " + url("/t/ok") +
                                         " HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\nContent-type: plain/text\r\n"
                                         "Connection: close\r\n\r\n");
    McClient p("127.0.0.1", mc.port_text(), PELOR_LOG_INFO);
    p.add_property("X-Who", "me");
    std::string body;
    p.post(url("/t/ok"), "a=b", body);
    EXPECT_EQ(mc.last_request(), "POST " + url("/t/ok") +
                                     " HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\nX-Who: me\r\nContent-type: "
                                     "plain/text\r\nContent-Length: 3\r\nConnection: close\r\n\r\na=b");
}

TEST_F(Console, CertificatesNotSignedByTheTrustedCaOrForAnotherHostAreRefused)
{
    for (const char* cert : {"selfsigned", "wronghost"}) {
        SCOPED_TRACE(cert);
        pelor_test::Fake_mc::Options o;
        o.cert = cert;
        pelor_test::Fake_mc bad(o);
        ASSERT_TRUE(bad.ready());
        bad.set_reply("/mc/unauth/getallgold.reply", "HTTP/1.0 200 OK\n\nwin10|abc\n");
        pelor_test::Log_capture log(PELOR_LOG_INFO);
        McClient c("127.0.0.1", bad.port_text(), PELOR_LOG_INFO);
        std::string body;
        EXPECT_EQ(c.get(c.get_urlheader() + "/mc/unauth/getallgold", body, false), -85);
        EXPECT_EQ(log.count("SSL connect error"), 1);
        EXPECT_TRUE(body.empty());
    }
}

TEST_F(Console, FormEncodingOfImageNames)
{
    struct Case {
        std::string in;
        int dst_len;
        std::string out;
        int rc;
    } cases[] = {
        {"Zz9", 512, "Zz9", 3},
        {"win 10/a", 512, "win+10%2Fa", 10},
        {"*-._~\xff", 512, "*-._%7E%FF", 10},
        {"abcdef", 4, "abc", 3},      // cut where the terminator must fit
        {"ab/", 5, "ab", 0},          // a triple that does not fit
        {"", 512, "", 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.in);
        char buf[512] = {};
        EXPECT_EQ(URLEncode(k.in.data(), int(k.in.size()), buf, k.dst_len), k.rc);
        EXPECT_EQ(std::string(buf), k.out);
    }
}

TEST_F(Console, FetchesATorrentWholeOrNotAtAll)
{
    std::string bytes = "d8:announce" + std::string(5000, 'q');
    mc.set_reply("/mc/unauth/gettorrent@name=win+10%2Fx.reply", "HTTP/1.0 404 Not Found\n\n");
    mc.set_reply("/mc/unauth/gettorrent@name=win10.reply", "HTTP/1.0 200 OK\n\n" + bytes);
    mc.set_reply("/mc/unauth/gettorrent@name=short.raw", "HTTP/1.0 200 OK\r\nContent-Length: 9000\r\n\r\npartial");
    mc.set_reply("/mc/unauth/gettorrent@name=empty.reply", "HTTP/1.0 200 OK\n\n");
    EXPECT_EQ(mc_request_torrent(gold, "win10", "alice"), 0);
    EXPECT_EQ(torrent_file("win10"), bytes);

    pelor_test::write_file(gold + "short.torrent", "previous");
    EXPECT_EQ(mc_request_torrent(gold, "short", nullptr), -1);
    EXPECT_EQ(torrent_file("short"), "previous");
    EXPECT_EQ(mc_request_torrent(gold, "empty", nullptr), -1);
    EXPECT_EQ(torrent_file("empty"), "<none>");

    size_t before = mc.requests().size();
    for (const char* bad : {"../x", "..", "a/b", ""})
        EXPECT_EQ(mc_request_torrent(gold, bad, nullptr), -1) << bad;
    EXPECT_EQ(mc.requests().size(), before);
    for (const auto& e : std::filesystem::directory_iterator(gold))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(Console, PollingReplacesChangedTorrentsOnlyWhenAllowed)
{
    mc.set_reply("/mc/unauth/getallgold.reply",
                 "HTTP/1.0 200 OK\n\nforced|new1\nbad|three|fields\n\nsame|h2\nrunning|new3\nidle|new4\nauto|new5\n");
    for (const char* n : {"forced", "running", "idle", "auto"})
        mc.set_reply(std::string("/mc/unauth/gettorrent@name=") + n + ".reply",
                     std::string("HTTP/1.0 200 OK\n\nnew torrent of ") + n);
    known("forced", "h1");
    known("same", "h2");
    known("running", "h3");
    std::filesystem::create_directories(gold + "running");
    pelor_test::write_file(gold + "running/PORT-guestsvc", "");
    known("idle", "h4");
    known("auto", "h5");
    set_gold_list("auto");

    {
        pelor_test::Log_capture log(PELOR_LOG_INFO);
        mc_request_update(gold, *ses, 0);
        EXPECT_EQ(log.count("need 2 fields in gold request specifier: bad|three|fields"), 1);
        EXPECT_EQ(log.count("torrent is change running,but the desktop is running, no update"), 1);
        EXPECT_EQ(log.count("torrent is change idle,but don't need update"), 1);
    }
    EXPECT_EQ(torrent_file("forced"), "old torrent of forced");
    EXPECT_EQ(torrent_file("auto"), "new torrent of auto");
    EXPECT_EQ(torrent_file("idle"), "old torrent of idle");
    EXPECT_EQ(torrent_file("same"), "old torrent of same");
    EXPECT_EQ(torrent_file("running"), "old torrent of running");

    // With force every changed image is replaced, except where a desktop runs; once it stops,
    // it is replaced too.
    mc_request_update(gold, *ses, 1);
    EXPECT_EQ(torrent_file("forced"), "new torrent of forced");
    EXPECT_EQ(torrent_file("idle"), "new torrent of idle");
    EXPECT_EQ(torrent_file("running"), "old torrent of running");
    std::filesystem::remove(gold + "running/PORT-guestsvc");
    mc_request_update(gold, *ses, 1);
    EXPECT_EQ(torrent_file("running"), "new torrent of running");
    for (const auto& r : mc.requests())
        EXPECT_EQ(r.find("gettorrent?name=same"), std::string::npos);
}

TEST_F(Console, ConsoleNamesThatAreNoFileNamesAreRefused)
{
    mc.set_reply("/mc/unauth/getallgold.reply", "HTTP/1.0 200 OK\n\n..|new\n../x|new\n");
    known("..", "old");
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    mc_request_update(gold, *ses, 1);
    EXPECT_EQ(mc.requests().size(), 1u);
    EXPECT_EQ(log.count("is not a file name"), 2);
}

TEST_F(Console, NoAddressOrTheClusterMasterSendsNothing)
{
    std::filesystem::remove(MAVO::Mc::address_file());
    {
        pelor_test::Log_capture log(PELOR_LOG_INFO);
        std::string reply;
        EXPECT_EQ(mc_client_request("/mc/unauth/getallgold", reply), -1);
        EXPECT_EQ(log.count("Waiting for "), 1);
    }
    pelor_test::write_file(MAVO::Mc::address_file(), "OTHER=1\n");
    {
        pelor_test::Log_capture log(PELOR_LOG_INFO);
        std::string out = "kept";
        refresh_peer_info(out);
        EXPECT_EQ(out, "kept");
        EXPECT_EQ(log.count("Cannot load PELOR_MAVO_CMADDR from "), 1);
    }
    pelor_test::write_mc_address("127.0.0.1");
    std::string out;
    refresh_peer_info(out);
    EXPECT_EQ(out, "127.0.0.1");

    // Last in this program: the cluster-master answer stays for the life of the process.
    mc.set_reply("/mc/unauth/getallgold.reply", "HTTP/1.0 200 OK\n\nx|y\n");
    pelor_test::write_file(MAVO::get_mavocmd_socket(0), "");
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    mc_request_update(gold, *ses, 1);
    EXPECT_EQ(log.count("local is cm ,don't support request"), 1);
    EXPECT_TRUE(mc.requests().empty());
}

}  // namespace

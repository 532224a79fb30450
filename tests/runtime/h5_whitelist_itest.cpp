// The browser whitelist fetched from the stand-in console over TLS: the pages its first answer
// counts, what reaches the guest-service agent, and the answers without a usable count.
#include "fake_mc.h"
#include "guest_fixture.h"
#include "h5_whitelist.h"

using namespace guest_test;
using pelor_test::Fake_mc;

namespace {

const std::string list_path = "/mc/unauth/getVideoRedirectList";

class Whitelist : public Guest_channel_test {
protected:
    Fake_mc mc;

    void SetUp() override
    {
        Guest_channel_test::SetUp();
        pelor_test::write_service_settings();
        ASSERT_TRUE(mc.ready());
        pelor_test::write_mc_address("127.0.0.1");
        setenv("PELOR_HTTPS_CA_FILE", Fake_mc::ca_file().c_str(), 1);
        setenv("PELOR_TOMCAT_PORT", mc.port_text().c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("PELOR_HTTPS_CA_FILE");
        unsetenv("PELOR_TOMCAT_PORT");
        Guest_channel_test::TearDown();
    }
    void page(int n, const std::string& body, const std::string& status = "200 OK")
    {
        mc.set_reply(list_path + "@page=" + std::to_string(n) + ".reply", "HTTP/1.0 " + status + "\n\n" + body);
    }
    std::vector<std::string> request_lines()
    {
        std::vector<std::string> out;
        for (auto& r : mc.requests())
            out.push_back(r.substr(0, r.find("\r\n")));
        return out;
    }
    static std::string get(int n) { return "GET " + list_path + "?page=" + std::to_string(n) + "&rows=30 HTTP/1.0"; }
};

TEST_F(Whitelist, GuestAgentGetsAllPagesFetchedOnce)
{
    const std::string p1 = "{\"total\":3,\"rows\":[{\"url\":\"a.example\"}]}";
    const std::string p2 = "{\"rows\":[{\"url\":\"b.example\"}]}";
    const std::string p3 = "{\"rows\":[{\"url\":\"c.example\"}]}";
    page(1, p1);
    page(2, p2);
    page(3, p3);
    const std::string text = p1 + p2 + p3;
    const auto length = command('y');
    ASSERT_EQ(length.size(), 1u);
    EXPECT_EQ(length[0].cmd, 50121u);
    EXPECT_EQ(length[0].body, u32(uint32_t(text.size() + 1)));
    const auto list = command('Y');
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].cmd, 50089u);
    EXPECT_EQ(list[0].body, text + std::string(1, '\0'));
    EXPECT_EQ(request_lines(), (std::vector<std::string>{get(1), get(2), get(3)}));
    command('y');
    EXPECT_EQ(mc.requests().size(), 3u) << "the list is fetched once per process";
}

TEST_F(Whitelist, PageCountsThatCannotBeRead)
{
    const struct {
        std::string first;
        std::string warning;
    } table[] = {
        {"{\"rows\":[],\"total\":3}", "Can't find the string: \",\" in subjson: 3}!"},
        {"{\"rows\":[]}", "Can't find the string: \"total\": in json"},
    };
    for (auto& row : table) {
        page(1, row.first);
        page(2, "{\"rows\":[2]}");
        const size_t before = mc.requests().size();
        H5Whitelist4TQBrowser list;
        ASSERT_TRUE(list.initWhiteListOfTQBrowser());
        EXPECT_EQ(mc.requests().size(), before + 1) << "page 1 alone";
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(list.WhitelistBuf() + 1)), row.first);
        EXPECT_EQ(logs.count(PELOR_LOG_WARN, row.warning), 1) << row.warning;
        // A loaded list asks nothing more.
        ASSERT_TRUE(list.initWhiteListOfTQBrowser());
        EXPECT_EQ(mc.requests().size(), before + 1);
    }
}

TEST_F(Whitelist, FailedPages)
{
    page(1, "{\"total\":3,\"rows\":[1]}");
    page(2, "gone", "500 Oops");
    H5Whitelist4TQBrowser kept;
    ASSERT_TRUE(kept.initWhiteListOfTQBrowser());
    EXPECT_EQ(*kept.WhitelistBuf(), int32_t(strlen("{\"total\":3,\"rows\":[1]}") + 1));
    EXPECT_EQ(logs.count(PELOR_LOG_WARN, "with pageNum: 2 / totalPageNum: 3"), 1);
    EXPECT_EQ(request_lines().back(), get(2)) << "page 3 is not asked for";

    page(1, "down", "503 Busy");
    H5Whitelist4TQBrowser none;
    EXPECT_FALSE(none.initWhiteListOfTQBrowser());
    EXPECT_EQ(none.WhitelistBuf(), nullptr);
    EXPECT_EQ(logs.count(PELOR_LOG_ERR, "Request H5 whitelist of TessaranBrowser failed, with pageNum: 1"), 1);
}

}  // namespace

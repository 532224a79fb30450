// The static network settings reader: field splitting and line parsing.
#include "mavo/netcfg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> fields_of(std::string line)
{
    std::vector<std::string> out;
    char* cursor = line.data();
    while (char* f = next_field(&cursor))
        out.emplace_back(f);
    return out;
}

}  // namespace

TEST(NetcfgNextField, TrimsBlanksThenOneQuoteEachSide)
{
    struct Case {
        std::string line;
        std::vector<std::string> fields;
    } cases[] = {
        {"a,b,c", {"a", "b", "c"}},
        {" \ta \t, b", {"a", "b"}},
        {"\"quoted\",\" inner blanks stay \"", {"quoted", " inner blanks stay "}},
        {"  \"\"x\"\"  ", {"\"x\""}},  // one quote each side only
        {"\"open", {"open"}},
        {"close\"", {"close"}},
        {",,", {"", "", ""}},
        {"", {""}},
        {"\"", {""}},
    };
    for (auto& c : cases)
        EXPECT_EQ(fields_of(c.line), c.fields) << c.line;

    char* none = nullptr;
    EXPECT_EQ(next_field(&none), nullptr);
    // The separator becomes a terminator in place.
    char text[] = "one,two";
    char* cursor = text;
    EXPECT_STREQ(next_field(&cursor), "one");
    EXPECT_EQ(cursor, text + 4);
    EXPECT_EQ(text[3], '\0');
}

TEST(NetcfgParseLine, ElevenFieldsInFileOrder)
{
    std::string key;
    Netcfg_info_t info;
    ASSERT_TRUE(netcfg_parse_line(
        " Alice , win10 ,10.0.0.5,255.255.255.0,10.0.0.1,PC-5,corp.example,admin,\"s3cret\",10.0.0.53,10.0.0.54,extra\r\n",
        key, info));
    EXPECT_EQ(key, "alice,win10");
    EXPECT_EQ(info.ipaddr, "10.0.0.5");
    EXPECT_EQ(info.netmask, "255.255.255.0");
    EXPECT_EQ(info.gateway, "10.0.0.1");
    EXPECT_EQ(info.compname, "PC-5");
    EXPECT_EQ(info.domain, "corp.example");
    EXPECT_EQ(info.admin_username, "admin");
    EXPECT_EQ(info.admin_password, "s3cret");
    EXPECT_EQ(info.dns1, "10.0.0.53");
    EXPECT_EQ(info.dns2, "10.0.0.54");
    EXPECT_EQ(info.macaddr, "");

    struct Case {
        const char* name;
        std::string line;
        bool entry;
    } cases[] = {
        {"ten fields", "bob,d,1,2,3,4,5,6,7,8", false},
        {"comment", "#bob,d,1,2,3,4,5,6,7,8,9", false},
        {"comment after blanks and a quote", "  \"#bob,d,1,2,3,4,5,6,7,8,9", false},
        {"empty first field", ",d,1,2,3,4,5,6,7,8,9", false},
        {"empty line", "\n", false},
        {"empty values count", "bob,d,,,,,,,,,", true},
        {"cut at the line end", "bob,d,1,2,3,4,5,6,7,8\n,9", false},
        {"cut at a carriage return", "bob,d,1,2,3,4,5,6,7,8\r,9", false},
    };
    for (auto& c : cases)
        EXPECT_EQ(netcfg_parse_line(c.line, key, info), c.entry) << c.name;

    // Only the first 2047 characters of a line are read.
    std::string prefix = "bob,d,1,2,3,4,5,6,7,8,";
    std::string long_line = prefix + std::string(netcfg_line_max - prefix.size(), 'x') + "TAIL";
    ASSERT_TRUE(netcfg_parse_line(long_line, key, info));
    EXPECT_EQ(info.dns2.size(), netcfg_line_max - prefix.size());
}

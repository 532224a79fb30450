/*
 * Checks the containers, the owning handles and the XML escaper by their visible results. A handle
 * that fails to free its string changes no value compared here, so that part relies on a leak
 * checker.
 */
#include "mavo/containers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

TEST(Containers, MembershipTests)
{
    MAVO::map<std::string, int> m;
    EXPECT_FALSE(m.contains("a"));
    m["a"];  // present with a default value
    EXPECT_TRUE(m.contains("a"));

    MAVO::set<int> s;
    EXPECT_FALSE(s.contains(1));
    s.insert(1);
    EXPECT_TRUE(s.contains(1));

    std::map<std::string, int> plain = {{"x", 0}};
    EXPECT_TRUE(MAVO::contains(plain, "x"));
    EXPECT_FALSE(MAVO::contains(plain, "y"));
    EXPECT_TRUE(MAVO::contains(plain, std::string("x")));
}

TEST(Containers, HandlesReleaseTheirResource)
{
    {
        MAVO::Auto_ptr<char*> p(strdup("owned"));  // ASan reports a leak if it is not freed
        EXPECT_STREQ("owned", (char*)p);
    }
    { MAVO::Auto_ptr<char*> none(nullptr); }
    FILE* f = tmpfile();
    ASSERT_NE(nullptr, f);
    {
        // The test has no fclose of its own: closing f is left to the handle.
        MAVO::Auto_file owned(f);
        EXPECT_EQ(f, (FILE*)owned);
    }
    { MAVO::Auto_file none(nullptr); }
}

TEST(Containers, XmlEncode)
{
    EXPECT_EQ("plain text", MAVO::Util::xml_encode("plain text"));
    // An entity already in the input is escaped again: its ampersand becomes &amp; and the rest
    // stays.
    EXPECT_EQ("&lt;a href=&quot;x&quot;&gt;&apos;&amp;amp;&lt;/a&gt;", MAVO::Util::xml_encode("<a href=\"x\">'&amp;</a>"));
    EXPECT_EQ("\x01\xff", MAVO::Util::xml_encode("\x01\xff"));
}

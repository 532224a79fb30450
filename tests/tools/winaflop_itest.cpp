// pelor-winaflop on a synthetic template: a 1474560-byte image with the four marker lines at
// the start, in the middle (one at an odd offset) and at the very end, and a cut-off marker
// line before them that must not be taken.
#include "winaflop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mavo/sys.h"
#include "tools_itest_util.h"

using namespace tools_test;

namespace {

struct Template {
    std::string image;
    std::vector<std::pair<std::string, size_t>> markers;  // name and offset, in value order
};

Template make_template()
{
    Template t;
    t.image.resize(winaflop::image_max);
    for (size_t i = 0; i < t.image.size(); ++i)
        t.image[i] = "FAT12 ;data;\r\n"[i % 14];
    t.markers = {{"ComputerName", 0},
                 {"FullName", 5000},
                 {"ProductKey", 20001},
                 {"Home_Page", winaflop::image_max - winaflop::line_size}};
    // A marker of the full name cut short ahead of the real one.
    std::string cut = winaflop::marker_line("FullName").substr(0, 60);
    t.image.replace(4000, cut.size(), cut);
    for (auto& [name, at] : t.markers)
        t.image.replace(at, winaflop::line_size, winaflop::marker_line(name));
    return t;
}

class Winaflop : public ::testing::Test {
protected:
    void SetUp() override
    {
        pelor_test::write_service_settings();
        pelor_set_paths();
        m_template = make_template();
        pelor_test::write_file(std::string(ETCPATH) + "/INSTALL5.IMG", m_template.image);
    }
    Ran patch(std::vector<std::string> args)
    {
        args.insert(args.begin(), tool("pelor-winaflop"));
        args.push_back(m_out);
        return run(args, {{"PELOR_DBG_MOD_ALL", "INFO"}});
    }
    // The line at each marker's place, and whether the rest of the image is the template's.
    std::string lines_at_markers(const std::string& image)
    {
        std::string lines;
        for (auto& [name, at] : m_template.markers)
            lines += image.substr(at, winaflop::line_size);
        return lines;
    }
    bool same_elsewhere(const std::string& image)
    {
        std::string a = image, b = m_template.image;
        for (auto& [name, at] : m_template.markers) {
            a.replace(at, winaflop::line_size, winaflop::line_size, '\0');
            b.replace(at, winaflop::line_size, winaflop::line_size, '\0');
        }
        return a == b;
    }
    pelor_test::Temp_dir m_dir{"winaflop"};
    std::string m_out = m_dir / "out.img";
    Template m_template;
};

TEST_F(Winaflop, FillsTheMarkerLinesInPlace)
{
    Ran r = patch({"-v", "5", "-k", "ABCDE-12345", "-N", "Ann \"Q\" Lee"});
    ASSERT_EQ(0, r.status) << r.err;
    std::string image = pelor_test::read_file(m_out);
    ASSERT_EQ(m_template.image.size(), image.size());
    EXPECT_EQ(pelor_test::read_file(std::string(PELOR_TEST_DATA_DIR) + "/tools/winaflop_lines.txt"),
              lines_at_markers(image));
    EXPECT_TRUE(same_elsewhere(image));
    EXPECT_NE(std::string::npos, r.err.find("Set Home_Page = \"about:blank\" at floppy offset " +
                                            std::to_string(winaflop::image_max - winaflop::line_size)))
        << r.err;
    struct stat st;
    ASSERT_EQ(0, stat(m_out.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
}

TEST_F(Winaflop, EmptyProductKeyAndNoFullName)
{
    ASSERT_EQ(0, patch({"-v", "5", "-k", ""}).status);
    std::string image = pelor_test::read_file(m_out);
    EXPECT_EQ(winaflop::marker_line("ProductKey"), image.substr(20001, winaflop::line_size));
    EXPECT_EQ(winaflop::value_line("FullName", "---"), image.substr(5000, winaflop::line_size));
    EXPECT_EQ(winaflop::value_line("ComputerName", "pelor-test----"), image.substr(0, winaflop::line_size));
}

TEST_F(Winaflop, Refusals)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool with_file;
        std::string err;
    };
    const std::string usage = "usage: pelor-winaflop [OPTIONS...] <filename>\n";
    const std::string bad_version = "pelor-winaflop: invalid Windows version, or none specified\n";
    const std::vector<Case> cases = {
        {"version 4", {"-v", "4"}, true, bad_version},
        {"no version", {}, true, bad_version},
        {"unknown option", {"-x", "-v", "5"}, true, usage},
        {"no file", {"-v", "5"}, false, usage},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {tool("pelor-winaflop")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        if (c.with_file)
            argv.push_back(m_out);
        Ran r = run(argv);
        EXPECT_EQ(1, r.status) << c.name;
        EXPECT_NE(std::string::npos, r.err.find(c.err)) << c.name << ": " << r.err;
        EXPECT_FALSE(pelor_test::try_read_file(m_out).has_value()) << c.name;
    }
    unlink((std::string(ETCPATH) + "/INSTALL5.IMG").c_str());
    Ran r = run({tool("pelor-winaflop"), "-v", "5", m_out});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Failed to open " + std::string(ETCPATH) + "/INSTALL5.IMG")) << r.err;
    pelor_test::write_file(std::string(ETCPATH) + "/INSTALL5.IMG", m_template.image);
    r = run({tool("pelor-winaflop"), "-v", "5", m_dir / "missing/out.img"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Failed to create")) << r.err;
}

TEST(Winaflop_values, ComputerNameAndLines)
{
    struct Case {
        const char *host, *full, *name;
    };
    for (const Case& c : std::vector<Case>{{"desk7.corp.example", "Alexandra Longname", "desk7-Alexandra"},
                                           {"h", "B", "h-B"},
                                           {"a-very-long-host-name", "X", "a-very-long-hos"}})
        EXPECT_EQ(c.name, winaflop::computer_name(c.host, c.full)) << c.host;
    std::string long_value(100, 'v');
    std::string line = winaflop::value_line("FullName", long_value);
    ASSERT_EQ(winaflop::line_size, line.size());
    EXPECT_EQ("FullName = \"" + std::string(68, 'v') + "\r\n", line);
}

}  // namespace

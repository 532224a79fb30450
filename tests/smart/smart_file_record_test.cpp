// Desktop files carried in messages: only plain names are written, never through a link, with
// the mode bits masked and the announced size taken exactly.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../desktop/log_capture.h"
#include "mavo/err.h"
#include "mavo/map.h"
#include "mavo/smart_file_record.h"
#include "sandbox.h"

namespace {

// Parses the text as the first nested record of an outer message. The result is returned by value,
// so it outlives the local map; at(0) throws if the text yields no record.
MAVO::Util::Map record(const std::string& text)
{
    MAVO::Util::Map outer;
    outer.parse("x: 1\n__SPLIT__0\n" + text);
    return outer.inner().at(0);
}

}  // namespace

TEST(SmartFileRecord, WritesPlainNamesOnly)
{
    pelor_test::write_service_settings();
    pelor_test::Temp_dir dir("records");
    // The tests pass ".dl" as suffix, so a record with "path: link" aims at this name.
    ASSERT_EQ(symlink("/etc/hostname", (dir / "link.dl").c_str()), 0);
    // The mode in a record's text is decimal: 420 is 0644, and 3565 is 06755, which masked with
    // 0777 gives 0755. Written cases use distinct names, so none finds a file left by an earlier
    // one.
    struct Case {
        const char* name;
        std::string text;
        int rv;
        std::string file;     // written file (relative), empty: none
        std::string content;
        unsigned mode;        // expected permission bits, 0: not checked
        std::string logged;
    } cases[] = {
        {"mode 420", "path: local.conf\nmode: 420\n__DATA__\nA=1\n", 0, "local.conf.dl", "A=1\n", 0644,
         "with mode 644"},
        {"a settings file is the account's alone", "path: settings.local\nmode: 420\n__DATA__\nA=1\n", 0,
         "settings.local.dl", "A=1\n", 0600, "with mode 600"},
        {"also without a mode", "path: settings.global.mc\n__DATA__\nB=1\n", 0, "settings.global.mc.dl", "B=1\n",
         0600, "with mode 600"},
        {"mode bits beyond 0777 are dropped", "path: s.sh\nmode: 3565\n__DATA__\nx", 0, "s.sh.dl", "x", 0755,
         "with mode 755"},
        {"size takes exactly that many bytes", "path: n\nsize: 2\n__DATA__\nabc\n", 0, "n.dl", "ab", 0, ""},
        {"size 0", "path: e\nsize: 0\n__DATA__\nabc\n", 0, "e.dl", "", 0, ""},
        {"size beyond the data", "path: big\nsize: 10\n__DATA__\nabc\n", -PELOR_ERR_SYSTEM, "", "", 0, ""},
        {"parent directory", "path: ../x\n__DATA__\nx", -PELOR_ERR_SYSTEM, "", "", 0, ""},
        {"subdirectory", "path: a/b\n__DATA__\nx", -PELOR_ERR_SYSTEM, "", "", 0, ""},
        {"dot", "path: .\n__DATA__\nx", -PELOR_ERR_SYSTEM, "", "", 0, ""},
        {"dot-dot", "path: ..\n__DATA__\nx", -PELOR_ERR_SYSTEM, "", "", 0, ""},
        {"no path", "mode: 420\n__DATA__\nx", -PELOR_ERR_SYSTEM, "", "", 0, ""},
        {"a link in the way", "path: link\n__DATA__\nx", -1, "", "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps a line logged by an earlier one from satisfying the
        // check below.
        desktop_test::Log_capture cap(PELOR_LOG_INFO);
        EXPECT_EQ(MAVO::Smart::write_file_record(dir.path(), record(c.text), ".dl"), c.rv);
        // For refused records only the result is compared.
        if (c.file.empty())
            continue;
        EXPECT_EQ(pelor_test::read_file(dir / c.file), c.content);
        struct stat st;
        ASSERT_EQ(stat((dir / c.file).c_str(), &st), 0);
        if (c.mode) {
            // The wide mask keeps the set-id and sticky bits in view, so 06755 left unmasked would
            // fail here.
            EXPECT_EQ(st.st_mode & 07777, c.mode);
        }
        if (!c.logged.empty()) {
            // The slash binds tighter than the plus signs, so the full path is built first: "wrote
            // <dir>/s.sh.dl with mode 755".
            EXPECT_TRUE(cap.has(PELOR_LOG_INFO, "wrote " + dir / c.file + " " + c.logged)) << cap.all();
        }
    }
    // Nothing outside, and the link's target untouched.
    EXPECT_NE(access((dir.path() + "/../x.dl").c_str(), F_OK), 0);
    // The link case carries the data "x", so a write that followed the link would leave exactly
    // that text here.
    EXPECT_NE(pelor_test::read_file("/etc/hostname"), "x");
}

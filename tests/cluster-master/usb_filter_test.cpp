// The USB redirection rules file as the console writes it, and the differences the cluster
// master hands out after each announced change.
#include <gtest/gtest.h>

#include <cstdio>

#include "log_capture.h"
#include "sandbox.h"
#include "usb_filter.h"

namespace {

std::string rule(const std::string& vid, const std::string& pid, const std::string& host, const std::string& vm,
                 const std::string& version_member = "\"usbVersion\":\"2.0\"")
{
    std::string ext = "\"usb_host_uuid\":\"" + host + "\",\"vm_uuid\":\"" + vm + "\"";
    if (!version_member.empty())
        ext += "," + version_member;
    return "{\"vid\":\"" + vid + "\",\"pid\":\"" + pid + "\",\"extern\":{" + ext + "}}";
}

// What a map holds, one "key=operation:vid:pid:host:vm:version" entry per rule.
std::string shown(const Usb_rule_map& m)
{
    std::string out;
    for (auto& [key, r] : m)
        out += key + "=" + r.operation + ":" + r.vid + ":" + r.pid + ":" + r.usb_host_uuid + ":" + r.vm_uuid + ":" +
               r.usbVersion + " ";
    return out;
}

class UsbFilterFile : public ::testing::Test {
protected:
    // As the console should: a scratch file renamed over the rules file.
    void write(const std::string& text)
    {
        pelor_test::write_file(dir / "usbSettings.json.tmp", text);
        ASSERT_EQ(0, rename((dir / "usbSettings.json.tmp").c_str(), path.c_str()));
    }
    Usb_rule_map changes(UsbFilterManager& m)
    {
        Usb_rule_map out;
        m.get_changed_rule_through_file(out);
        return out;
    }
    Usb_rule_map current(UsbFilterManager& m)
    {
        Usb_rule_map out;
        m.copy_usb_filter(out);
        return out;
    }

    pelor_test::Temp_dir dir{"usb-filter"};
    std::string path = dir / "usbSettings.json";
    pelor_test::Log_capture log{PELOR_LOG_DBG};
};

TEST_F(UsbFilterFile, ReadingKeepsValidRulesOnly)
{
    struct {
        const char* what;
        std::string element;
        const char* kept;     // the rule's entry, or null when it is refused
        const char* logged;   // a line the reading logs
    } cases[] = {
        {"plain", rule("0x046d", "0xc52b", "H", "V"), "H_046d_c52b=:046d:c52b:H:V:2.0 ", "usbVersion : 2.0"},
        {"capital X", rule("0X046d", "0xc52b", "H", "V"), nullptr, "invalid vid"},
        {"no prefix", rule("00046d", "0xc52b", "H", "V"), nullptr, "invalid vid"},
        {"vid not a text", "{\"vid\":1133,\"pid\":\"0xc52b\",\"extern\":{\"usb_host_uuid\":\"H\",\"vm_uuid\":\"V\"}}",
         nullptr, "invalid vid"},
        {"short pid", rule("0x046d", "0xc52", "H", "V"), nullptr, "invalid pid"},
        {"no extern", "{\"vid\":\"0x046d\",\"pid\":\"0xc52b\"}", nullptr, "invalid extern"},
        {"empty host", rule("0x046d", "0xc52b", "", "V"), nullptr, "usb_host_uuid is empty"},
        {"vm not a text", "{\"vid\":\"0x046d\",\"pid\":\"0xc52b\",\"extern\":{\"usb_host_uuid\":\"H\",\"vm_uuid\":7}}",
         nullptr, "invalid vm_uuid"},
        // Capital hexadecimal digits are kept as written, and the key is the device's.
        {"capital digits", rule("0x046D", "0xC52B", "H", "V"), "H_046d_c52b=:046D:C52B:H:V:2.0 ", "usbVersion : 2.0"},
        {"no usbVersion", rule("0x046d", "0xc52b", "H", "V", ""), "H_046d_c52b=:046d:c52b:H:V: ", "invalid usbVersion"},
        {"numeric usbVersion", rule("0x046d", "0xc52b", "H", "V", "\"usbVersion\":3"), "H_046d_c52b=:046d:c52b:H:V:3 ",
         "invalid usbVersion"},
        // A value that would forge lines of a node message.
        {"line end", rule("0x046d", "0xc52b", "H", "V\\nmavo_cmd: x"), nullptr, "holds a line end"},
        {"not an object", "[1]", nullptr, "m_map_filter_new's size is 0"},
    };
    for (auto& c : cases) {
        log.lines.clear();
        write("[" + c.element + "]");
        UsbFilterManager m(path);
        EXPECT_EQ(c.kept ? c.kept : "", shown(current(m))) << c.what;
        EXPECT_TRUE(log.has(c.logged)) << c.what;
    }

    // Two elements with one key: the first stays (also when they differ only in the case of a digit).
    write("[" + rule("0x046d", "0xc52b", "H", "first") + "," + rule("0x046D", "0xc52b", "H", "second") + "]");
    UsbFilterManager m(path);
    EXPECT_EQ("H_046d_c52b=:046d:c52b:H:first:2.0 ", shown(current(m)));
}

TEST_F(UsbFilterFile, AnnouncedChangesAreTheDifferenceOfTheLastTwoReads)
{
    write("[" + rule("0x0001", "0x0002", "H", "A") + "," + rule("0x0003", "0x0004", "H", "B") + "]");
    UsbFilterManager m(path);
    // Nothing changed since construction.
    EXPECT_EQ("", shown(changes(m)));

    // usbVersion alone does not count; vm_uuid does; a new key is an addition; a missing one a removal.
    write("[" + rule("0x0001", "0x0002", "H", "A", "\"usbVersion\":\"3.0\"") + "," + rule("0x0003", "0x0004", "H", "C") +
          "," + rule("0x0005", "0x0006", "H2", "D") + "]");
    log.lines.clear();
    EXPECT_EQ("H2_0005_0006=add:0005:0006:H2:D:2.0 H_0003_0004=update:0003:0004:H:C:2.0 ", shown(changes(m)));
    EXPECT_EQ(1, log.count("filter didn't changed"));

    write("[" + rule("0x0005", "0x0006", "H2", "D") + "]");
    EXPECT_EQ("H_0001_0002=remove:0001:0002:H:A:3.0 H_0003_0004=remove:0003:0004:H:C:2.0 ", shown(changes(m)));
    // Reported once.
    EXPECT_EQ("", shown(changes(m)));
}

TEST_F(UsbFilterFile, AnUnreadableFileKeepsTheRules)
{
    write("[" + rule("0x0001", "0x0002", "H", "A") + "]");
    UsbFilterManager m(path);
    const std::string kept = "H_0001_0002=:0001:0002:H:A:2.0 ";
    // Half written in place, a root that is not an array, and no file at all.
    for (const std::string& text : {"[" + rule("0x0001", "0x0002", "H", "A").substr(0, 30), std::string("{}"),
                                   std::string()}) {
        log.lines.clear();
        if (text.empty())
            ASSERT_EQ(0, unlink(path.c_str()));
        else
            pelor_test::write_file(path, text);
        EXPECT_EQ("", shown(changes(m))) << text;
        EXPECT_EQ(kept, shown(current(m))) << text;
        EXPECT_TRUE(log.has(PELOR_LOG_ERR, "keeping the 1 usb filter rules read before")) << text;
    }
    // Only a valid array takes rules away.
    write("[]");
    EXPECT_EQ("H_0001_0002=remove:0001:0002:H:A:2.0 ", shown(changes(m)));
    EXPECT_EQ("", shown(current(m)));
}

}  // namespace

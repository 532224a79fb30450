#include "usb_filter.h"

#include <gtest/gtest.h>

#include <vector>

#include "sandbox.h"
#include "usb_log.h"

namespace {

const std::string data_dir = PELOR_TEST_DATA_DIR "/usb-monitor/";

class Usb_filter : public ::testing::Test {
protected:
    void SetUp() override { set_usb_log_dir(dir.path()); }
    void TearDown() override { free_usb_filter(); }

    void load(usb_filter_mode mode, const std::string& text, const char* hid)
    {
        free_usb_filter();
        g_filter_mode = mode;
        pelor_test::write_file(dir.path() + "/filter", text);
        load_usb_filter((dir.path() + "/filter").c_str(), hid);
    }
    void load_native(const std::string& json, const char* hid = "disable_hid")
    {
        load(usb_filter_native, json, hid);
    }
    // The monitor's own question: release unknown, no default allow, the usb flag required.
    int decide(uint8_t device_class, std::vector<uint8_t> interfaces, uint16_t vendor = 0x1234,
               uint16_t product = 0x5678)
    {
        std::vector<uint8_t> zeros(interfaces.size());
        return check_usb_device(g_usb_rules, g_usb_rule_count, device_class, 0, 0, interfaces.data(), zeros.data(),
                                zeros.data(), static_cast<int>(interfaces.size()), vendor, product, 0xFFFF, 0,
                                redirect_mode_usb);
    }
    std::string log_text() { return pelor_test::read_file(usb_log_path()); }

    pelor_test::Temp_dir dir;
};

TEST_F(Usb_filter, DefaultRulesRefuseKeyboardUnlessHidIsOn)
{
    const std::string rules = pelor_test::read_file(data_dir + "default-rules.json");
    struct Case {
        const char* hid;
        uint8_t device_class;
        std::vector<uint8_t> interfaces;
        int expected;
    } cases[] = {
        {"disable_hid", 0, {3}, -1},       // the built-in level-5 HID rule sorts ahead of level 1
        {"enable_hid", 0, {3}, 0},
        {"enable_hidden", 0, {3}, 0},      // compared on its first ten characters
        {"disable_hid", 0, {8}, 0},        // storage
        {"disable_hid", 0, {8, 3}, -1},    // composite: every interface must pass
        {"enable_hid", 0, {8, 3}, 0},
        {"disable_hid", 0xEF, {8}, 0},     // miscellaneous: decided by its interfaces only
        {"disable_hid", 3, {8}, -1},       // a HID device class is itself checked
        {"disable_hid", 9, {9}, 0},        // the level-0 "OtherDevice" rule lets the rest in
    };
    for (const Case& c : cases) {
        load_native(rules, c.hid);
        std::string shown;
        for (uint8_t i : c.interfaces)
            shown += std::to_string(i) + " ";
        EXPECT_EQ(decide(c.device_class, c.interfaces), c.expected)
            << c.hid << " class " << int(c.device_class) << " interfaces " << shown;
    }
}

TEST_F(Usb_filter, JsonValuesOfWrongTypeAndOutOfRange)
{
    // "class" as a number is refused and the rule keeps -1: it matches every class.
    load_native(R"([{"lvl":2,"class":6,"redirect_mode_usb":true}])");
    EXPECT_NE(log_text().find("class's type error"), std::string::npos);
    EXPECT_EQ(decide(0, {8}), 0);
    EXPECT_EQ(decide(0, {7}), 0);
    EXPECT_EQ(decide(0, {3}), -1) << "the built-in HID rule still sorts first";

    // One level above 6 refuses every device.
    load_native(R"([{"lvl":7,"class":"0x08","redirect_mode_usb":true},{"class":"-1","redirect_mode_usb":true}])");
    EXPECT_EQ(decide(0, {8}), -22);
    EXPECT_EQ(decide(0, {9}), -22);
    EXPECT_EQ(verify_usb_rules(g_usb_rules, g_usb_rule_count), -1);

    // A number past any level's range is refused like a wrong type: the rule keeps its default.
    load_native(R"([{"lvl":1.2e127,"class":"0x08","redirect_mode_usb":true}])");
    EXPECT_NE(log_text().find("lvl's value is out of range"), std::string::npos);
    EXPECT_EQ(decide(0, {8}), 0);

    // A release number is never known to the monitor: such a rule never matches.
    load_native(R"([{"lvl":1,"class":"0x08","bcd":"0x0100","redirect_mode_usb":true}])");
    EXPECT_EQ(decide(0, {8}), -2);

    // A top-level object gives only the HID rule; a missing file gives no table at all.
    load_native(R"({"lvl":1,"class":"0x08","redirect_mode_usb":true})", "enable_hid");
    EXPECT_EQ(g_usb_rule_count, 1);
    EXPECT_EQ(decide(0, {3}), 0);
    EXPECT_EQ(decide(0, {8}), -2);
    free_usb_filter();
    EXPECT_EQ(load_usb_filter((dir.path() + "/missing").c_str(), "enable_hid"), -1);
    EXPECT_EQ(g_usb_rule_count, 0);
    EXPECT_EQ(decide(0, {3}), -2);
    load_native("[{");
    EXPECT_EQ(g_usb_rule_count, 0);
    EXPECT_NE(log_text().find("failed to parse filter file"), std::string::npos);
}

TEST_F(Usb_filter, SortAndListingMatchGolden)
{
    load_native(R"([{"lvl":1,"class":"0x06","redirect_mode_usb":true},"skipped",)"
                R"({"lvl":0,"class":"-1","vid":"0x1d6b","pid":"2","usb_reset":1,"uvc_frame_ctl_ratio":40},)"
                R"({"lvl":1,"class":"010","redirect_mode_uvc":true,"usb_redirect_auto":true},)"
                R"({"lvl":6,"usb_scsi_fat":true,"usb_redirect_on_connect":true,"name":"x"},)"
                R"({"lvl":1,"class":"0x08","redirect_mode_usb":false}])");
    set_usb_log_dir(dir.path() + "/listing");
    print_usb_rules();
    std::string listing;
    // Drop the time stamps ("YYYY-MM-DD HH:MM:SS ") before comparing.
    const std::string raw = pelor_test::read_file(usb_log_path());
    for (std::size_t pos = 0; pos < raw.size();) {
        std::size_t end = raw.find('\n', pos);
        listing += raw.substr(pos + 20, end - pos - 20 + 1);
        pos = end + 1;
    }
    EXPECT_EQ(listing, pelor_test::read_file(data_dir + "sorted-rules.golden"));
}

TEST_F(Usb_filter, LegacyTexts)
{
    struct Probe {
        uint16_t vendor, product;
        uint32_t klass;
        int allowed;
    };
    struct Case {
        const char* text;
        const char* hid;
        std::vector<Probe> probes;
    } cases[] = {
        {"NONE", "disable_hid", {{0x1d6b, 2, 9, 0}, {1, 1, 8, 0}}},
        {"disabled\n", "disable_hid", {{1, 1, 8, 0}}},
        {"1d6b 0002 09", "disable_hid", {{0x1d6b, 2, 9, 1}, {0x1d6b, 2, 8, 0}, {0x1d6b, 3, 9, 0}, {1, 1, 3, 0}}},
        {"1d6b 0002 09", "enable_hid", {{0x1d6b, 2, 9, 1}, {1, 1, 3, 1}, {1, 1, 8, 0}}},
        {"0 0 0", "disable_hid", {{1, 1, 8, 1}, {1, 1, 3, 0}, {1, 1, 9, 0}, {1, 1, 220, 0}, {1, 1, 224, 0}, {1, 1, 254, 0}}},
        {"0 0 0", "enable_hid", {{1, 1, 3, 1}, {1, 1, 9, 0}}},
        {"0 0 0 0", "disable_hid", {{1, 1, 7, 1}, {1, 1, 3, 0}, {1, 1, 224, 0}}},
        {"0 0 7 0 0, 0 0 0 0", "enable_hid", {{1, 1, 7, 0}, {1, 1, 3, 1}, {1, 1, 8, 1}}},
        // A piece that names fewer values keeps the previous piece's for the rest.
        {"abcd 0001 08,1234", "disable_hid", {{0xabcd, 1, 8, 1}, {0x1234, 1, 8, 1}, {0x1234, 1, 9, 0}}},
        {"", "disable_hid", {{1, 1, 8, 0}}},
    };
    for (const Case& c : cases) {
        load(usb_filter_legacy, c.text, c.hid);
        for (const Probe& p : c.probes)
            EXPECT_EQ(lookup_legacy_rule(p.vendor, p.product, p.klass), p.allowed)
                << '"' << c.text << "\" " << c.hid << " " << std::hex << p.vendor << ":" << p.product << " class "
                << std::dec << p.klass;
    }
    EXPECT_EQ(parse_hex_token("1d6B"), 0x1d6bu);
}

TEST_F(Usb_filter, LegacyFileOfFullBufferSizeIsReadWithinBounds)
{
    // Under ASan a read past the buffer's end would be reported here.
    std::string text(4096, ' ');
    text.replace(0, 12, "1d6b 0002 09");
    load(usb_filter_legacy, text, "disable_hid");
    EXPECT_EQ(lookup_legacy_rule(0x1d6b, 2, 9), 1);
    EXPECT_NE(log_text().find("size:4096, content:1d6b 0002 09"), std::string::npos);
}

TEST_F(Usb_filter, LegacyMissingFileEndsTheProcess)
{
    g_filter_mode = usb_filter_legacy;
    const int status =
        pelor_test::run_in_child([&] { return load_usb_filter((dir.path() + "/missing").c_str(), "disable_hid") + 50; });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(log_text().find("not vaild filter file"), std::string::npos);
}

}  // namespace

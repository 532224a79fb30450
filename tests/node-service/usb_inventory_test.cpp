// The USB inventory over a fixture sysfs tree (tmpfs over /sys/bus in this program's mount
// namespace) with the host's real USB id database: the full report against its golden file,
// the changes between scans, the redirection state, the names, and the usb_info message.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <json/json.h>

#include <filesystem>

#include "mavo/cm_msg.h"
#include "log_capture.h"
#include "sandbox.h"
#include "svc.h"
#include "usb_dev_manager.h"

namespace {

const std::string devices = "/sys/bus/usb/devices";
const std::string host = "node-uuid-1";

class Settings : public ::testing::Environment {
public:
    void SetUp() override
    {
        pelor_test::write_service_settings("PELOR_MAVO_PUBADDR=10.1.2.3\nMAVO_SERVER_UUID=node-uuid-1\n");
        ASSERT_EQ(mount("tmpfs", "/sys/bus", "tmpfs", 0, nullptr), 0) << strerror(errno);
    }
};
const auto* const settings = ::testing::AddGlobalTestEnvironment(new Settings);

void attr(const std::string& entry, const std::string& name, const std::string& value)
{
    pelor_test::write_file(devices + "/" + entry + "/" + name, value);
}

void device(const std::string& entry, const char* vid, const char* pid, const char* cls, int devnum,
            const std::string& manufacturer, const std::string& product, const char* driver = "usb")
{
    attr(entry, "idVendor", std::string(vid) + "\n");
    attr(entry, "idProduct", std::string(pid) + "\n");
    attr(entry, "bDeviceClass", std::string(cls) + "\n");
    attr(entry, "bDeviceProtocol", "01\n");
    attr(entry, "devnum", std::to_string(devnum) + "\n");
    attr(entry, "speed", "480\n");
    if (!manufacturer.empty())
        attr(entry, "manufacturer", manufacturer + "\n");
    if (!product.empty())
        attr(entry, "product", product + "\n");
    if (driver)
        symlink((std::string("../../../bus/usb/drivers/") + driver).c_str(), (devices + "/" + entry + "/driver").c_str());
}

void interface(const std::string& entry, const char* cls, const char* number, const char* sub = "01")
{
    attr(entry, "bAlternateSetting", " 0\n");
    attr(entry, "bInterfaceClass", std::string(cls) + "\n");
    attr(entry, "bInterfaceNumber", std::string(number) + "\n");
    attr(entry, "bInterfaceSubClass", std::string(sub) + "\n");
}

void remove_entry(const std::string& entry) { std::filesystem::remove_all(devices + "/" + entry); }

// The tree of the golden report: a root hub, a hub, and devices of each naming and typing case.
void write_tree()
{
    std::filesystem::remove_all(devices);
    mkdir("/sys/bus/usb", 0755);
    mkdir(devices.c_str(), 0755);
    device("usb1", "1d6b", "0002", "09", 1, "Linux 6.1.0 xhci-hcd", "xHCI Host Controller", "hub");
    interface("1-0:1.0", "09", "00", "00");
    device("1-1", "05e3", "0610", "09", 2, "GenesysLogic", "USB2.1 Hub", "hub");
    interface("1-1:1.0", "09", "00", "00");
    device("1-1.2", "046d", "c077", "00", 3, "Logitech", "USB Optical Mouse");
    interface("1-1.2:1.0", "03", "00");
    device("2-1", "0951", "1666", "00", 4, "Kingston", "");  // named by the maker and a blank
    interface("2-1:1.0", "08", "00", "06");
    device("2-2", "0781", "5581", "00", 5, "", "");  // no texts: the database's vendor name
    interface("2-2:1.1", "ff", "01");
    interface("2-2:1.0", "08", "00", "06");
    device("2-3", "0000", "1234", "00", 6, "Nobody", "Zero");  // vid 0: never listed
    device("3-1", "1234", "5678", "ff", 8, std::string(64, 'M'), "Long maker");  // too long: empty
}

std::string report(UsbDevManager& m, bool full)
{
    std::string out;
    m.get_report_info(out, full);
    return out;
}

// operation_type per "vid:pid" of a report.
std::map<std::string, Json::Value> entries(const std::string& text)
{
    std::map<std::string, Json::Value> out;
    Json::Value root;
    std::istringstream in(text);
    Json::CharReaderBuilder b;
    std::string err;
    if (!Json::parseFromStream(b, in, &root, &err))
        return out;
    for (auto& e : root["usb"])
        out[e["vid"].asString() + ":" + e["pid"].asString()] = e;
    return out;
}

}  // namespace

TEST(UsbInventory, FullReportOfTheFixtureTree)
{
    write_tree();
    UsbDevManager m;
    std::string golden = pelor_test::read_file(std::string(PELOR_TEST_DATA_DIR) + "/node-service/usb_report_full.json");
    EXPECT_EQ(report(m, true), golden);
    // Nothing changed since.
    EXPECT_EQ(report(m, false), "");
}

TEST(UsbInventory, ChangesBetweenScans)
{
    write_tree();
    UsbDevManager m;
    auto first = entries(report(m, false));
    EXPECT_EQ(first.size(), 4u);
    for (auto& [id, e] : first) {
        EXPECT_EQ(e["operation_type"].asString(), "add") << id;
        EXPECT_EQ(e["plugin_status"].asInt(), 1) << id;
    }
    EXPECT_EQ(report(m, false), "");

    // One unplugged, one with another driver, one new, one interface more.
    remove_entry("2-1");
    remove_entry("2-1:1.0");
    unlink((devices + "/1-1.2/driver").c_str());
    symlink("../../../bus/usb/drivers/usbhid", (devices + "/1-1.2/driver").c_str());
    device("3-2", "0bda", "8153", "00", 9, "Realtek", "USB 10/100/1000 LAN", "r8152");
    interface("3-1:1.0", "ff", "00");
    auto second = entries(report(m, false));
    ASSERT_EQ(second.size(), 4u);
    EXPECT_EQ(second["0x0951:0x1666"]["operation_type"].asString(), "remove");
    EXPECT_EQ(second["0x0951:0x1666"]["plugin_status"].asInt(), 0);
    EXPECT_EQ(second["0x046d:0xc077"]["operation_type"].asString(), "update");
    EXPECT_EQ(second["0x046d:0xc077"]["driver"].asString(), "usbhid");
    EXPECT_EQ(second["0x0bda:0x8153"]["operation_type"].asString(), "add");
    EXPECT_EQ(second["0x1234:0x5678"]["operation_type"].asString(), "update");
    EXPECT_EQ(report(m, false), "");

}

TEST(UsbInventory, TwoEqualDevicesShareOneKey)
{
    write_tree();
    device("2-4", "046d", "c077", "00", 7, "Logitech", "USB Optical Mouse");
    interface("2-4:1.0", "03", "00");
    UsbDevManager m;
    auto first = entries(report(m, true));
    ASSERT_EQ(first.size(), 4u);
    // The one the scan met first stands for both; once it is unplugged the other takes its key.
    int met = first["0x046d:0xc077"]["devnum"].asInt();
    ASSERT_TRUE(met == 3 || met == 7) << met;
    std::string gone = met == 3 ? "1-1.2" : "2-4";
    remove_entry(gone);
    remove_entry(gone + ":1.0");
    auto next = entries(report(m, false));
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next["0x046d:0xc077"]["operation_type"].asString(), "update");
    EXPECT_EQ(next["0x046d:0xc077"]["devnum"].asInt(), met == 3 ? 7 : 3);
}

TEST(UsbInventory, RedirectionStateIsReportedOnce)
{
    write_tree();
    UsbDevManager m;
    report(m, true);
    // Not the key's form (upper case): nothing happens.
    m.update_usb_redirect_status(host, "046D", "C077", true, 49301, "vm-x");
    EXPECT_EQ(report(m, false), "");
    m.update_usb_redirect_status(host, "046d", "c077", true, 49301, "vm-7");
    auto next = entries(report(m, false));
    ASSERT_EQ(next.size(), 1u);
    auto& e = next["0x046d:0xc077"];
    EXPECT_EQ(e["operation_type"].asString(), "update");
    EXPECT_EQ(e["redirect_status"].asInt(), 1);
    EXPECT_EQ(e["port"].asInt(), 49301);
    EXPECT_EQ(e["vm_uuid"].asString(), "vm-7");
    EXPECT_EQ(report(m, false), "");
}

TEST(UsbInventory, NoDevicesNoReport)
{
    std::filesystem::remove_all(devices);
    {
        UsbDevManager m;
        EXPECT_EQ(report(m, true), "");  // no tree at all
    }
    mkdir("/sys/bus/usb", 0755);
    mkdir(devices.c_str(), 0755);
    device("usb1", "1d6b", "0002", "09", 1, "Linux", "xHCI Host Controller", "hub");
    device("1-1", "05e3", "0610", "09", 2, "GenesysLogic", "USB2.1 Hub", "hub");
    UsbDevManager m;
    EXPECT_EQ(report(m, true), "");
}

TEST(UsbNames, DatabaseLookups)
{
    pelor_test::Temp_dir dir;
    pelor_test::write_file(dir / "usb.ids",
                           "# comment\n"
                           "1234  First Maker\n"
                           "\t5678  A product\n"
                           "1234  Second definition\n"
                           "abcd  Other Maker\r\n"
                           "AT 0101  USB Streaming\n"
                           "BIAS 0  Not applicable\n"
                           "C 08  Mass Storage\n"
                           "\t06  SCSI\n"
                           "C 03  Human Interface Device\n"
                           "C 0a\n"
                           "HID 21  HID\n");
    Usb_names names;
    ASSERT_EQ(names.load(dir / "usb.ids"), 0);
    EXPECT_EQ(names.vendor(0x1234), "First Maker");
    EXPECT_EQ(names.vendor(0xabcd), "Other Maker");
    EXPECT_EQ(names.vendor(0x0101), "");
    EXPECT_EQ(names.vendor(0xb1a5), "");
    EXPECT_EQ(names.vendor(0x0021), "");
    EXPECT_EQ(names.class_name(8), "Mass Storage");
    EXPECT_EQ(names.class_name(3), "Human Interface Device");
    EXPECT_EQ(names.class_name(10), "");
    Usb_names none;
    EXPECT_EQ(none.load(dir / "missing"), ENOENT);
    EXPECT_EQ(none.vendor(0x1234), "");

    // Keys that differ only above the low four bits spread over the buckets.
    EXPECT_NE(Usb_names::hashnum(0x10), Usb_names::hashnum(0x00));
    EXPECT_EQ(Usb_names::hashnum(0x5), 0x5u);

    struct Case {
        unsigned value;
        int width;
        bool pad;
        std::string text;
    } cases[] = {{0x9, 0, false, "0x9"}, {0x46d, 4, true, "0x046d"}, {0xc077, 4, true, "0xc077"}, {0, 4, false, "0x0"}};
    for (auto& c : cases)
        EXPECT_EQ(dec2hex(c.value, c.width, c.pad, '0'), c.text);
}

TEST(UsbInventory, UsbInfoMessage)
{
    write_tree();
    Svc svc(1, 0, false);
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    auto frames = [&] {
        std::vector<std::string> out;
        pollfd p{sp[1], POLLIN, 0};
        while (poll(&p, 1, 100) == 1) {
            MAVO::Cm::Msg msg;
            std::vector<char> buf;
            if (msg.recv(sp[1], buf) < 0)
                break;
            out.emplace_back(buf.begin(), buf.end());
        }
        return out;
    };
    {
        // Link down: no scan, so the first report after the link is a full one anyway.
        pelor_test::Log_capture log;
        svc.send_usb_info(false);
        EXPECT_EQ(log.exact(PELOR_LOG_WARN, "send_usb_info: has been disconnected with cm"), 1);
    }
    svc.cm_fd = sp[0];
    svc.send_usb_info(true);
    std::string golden = pelor_test::read_file(std::string(PELOR_TEST_DATA_DIR) + "/node-service/usb_report_full.json");
    EXPECT_EQ(frames(), std::vector<std::string>{"mavo_cmd: usb_info\nusb_info:" + golden + "\n"});
    svc.send_usb_info(false);
    EXPECT_TRUE(frames().empty());
    svc.cm_fd = -1;
    close(sp[0]);
    close(sp[1]);
}

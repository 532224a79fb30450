/*
 * Checks how a usb_device, its interfaces, its map and a usb_filter_rule are copied, compared and
 * cleared. The device tests start from a filled or default device, copy it, change one thing and
 * ask compare whether the two still match. Interfaces are heap records held by pointer, so the
 * copy tests look at addresses as well as values. Where compare or a copy logs, a Capture made
 * just before the call collects the lines, and its level decides which ones arrive.
 */
#include "mavo/usb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mavo/debug.h"
#include "log_capture.h"

namespace {

using Capture = pelor_test::Log_capture;

// The record is on the heap and the tests do not delete it themselves: they put it in an
// interface_list or in a list given to clear_usb_interface.
usb_interface* iface(uint8_t num, uint8_t alt, uint8_t cls, uint8_t sub) {
    usb_interface* i = new usb_interface;
    i->interfaceNum = num;
    i->alternateSetting = alt;
    i->interfaceClass = cls;
    i->interfaceSubClass = sub;
    return i;
}

// A device with every field set to something other than its default.
void fill(usb_device& d) {
    // CompareNamesTheFirstDifference changes these values one at a time, so a value set here must
    // differ from the one used there, such as busnum 1 against 2 or on false against true.
    d.busnum = 1;
    d.devnum = 4;
    d.class_ = 9;
    d.subclass = 2;
    d.vid = 0x1d6b;
    d.pid = 0x0003;
    d.redirect_port = 4000;
    d.name = "Hub";
    d.manufacturer = "Acme";
    d.type = "hub";
    d.driver = "usbhid";
    d.protocol = "1";
    d.speed = "480";
    d.operation_type = "update";
    d.local_server_uuid = "host-1";
    d.local_server = "10.0.0.1";
    d.vm_host_server = "10.0.0.2";
    d.vm_uuid = "vm-1";
    d.on = false;
    d.redirected = true;
    // The two records differ in class and subclass, so neither can stand in for the other in
    // compare. Class 3 comes first, which the self-assignment check relies on.
    d.interface_list.push_back(iface(0, 0, 3, 1));
    d.interface_list.push_back(iface(1, 0, 8, 6));
}

TEST(UsbDevice, Defaults) {
    usb_device d;
    EXPECT_EQ(d.operation_type, "add");
    EXPECT_TRUE(d.on);
    EXPECT_FALSE(d.redirected);
    // One sum covers seven numbers: it is 0 when they are all 0, provided none is negative.
    EXPECT_EQ(d.busnum + d.devnum + d.class_ + d.subclass + d.vid + d.pid + d.redirect_port, 0);
    EXPECT_TRUE(d.interface_list.empty());
}

TEST(UsbDevice, CopyIsDeepAndLeavesOutVmHostServer) {
    usb_device src;
    fill(src);
    usb_device copy(src);
    EXPECT_TRUE(copy.compare(&src));
    EXPECT_EQ(copy.vm_host_server, "");
    ASSERT_EQ(copy.interface_list.size(), 2u);
    auto a = src.interface_list.begin();
    for (usb_interface* mine : copy.interface_list) {
        EXPECT_NE(mine, *a);  // own records
        EXPECT_EQ(mine->interfaceClass, (*a)->interfaceClass);
        ++a;
    }

    usb_device target;
    // Assignment leaves this field as it was in the target, while the copy constructor above
    // leaves it empty. A value set beforehand tells the two apart.
    target.vm_host_server = "kept";
    target.interface_list.push_back(iface(5, 0, 1, 1));
    target = src;
    EXPECT_EQ(target.vm_host_server, "kept");
    EXPECT_TRUE(target.compare(&src));
    EXPECT_EQ(target.interface_list.size(), 2u);  // the old interface is gone, not appended to

    // An assignment that emptied its own list before reading the source would lose both interfaces
    // here, so the size and the first class are checked again afterwards.
    usb_device& alias = target;
    target = alias;  // self-assignment keeps everything
    EXPECT_TRUE(target.compare(&src));
    ASSERT_EQ(target.interface_list.size(), 2u);
    EXPECT_EQ(target.interface_list.front()->interfaceClass, 3);
}

TEST(UsbDevice, CopySkipsNullInterfaces) {
    usb_device src;
    // The null comes first, so the copy must skip it and go on to reach the real record behind it.
    src.interface_list.push_back(nullptr);
    src.interface_list.push_back(iface(0, 0, 3, 1));
    Capture cap(PELOR_LOG_NOTE);
    usb_device copy(src);
    // Takes the null out again before src is destroyed at the end of the test; the copy was made
    // earlier and is not affected.
    src.interface_list.remove(nullptr);
    EXPECT_EQ(copy.interface_list.size(), 1u);
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0].first, PELOR_LOG_WARN);
    EXPECT_EQ(cap.lines[0].second, "invalid usb_interface");
}

TEST(UsbDevice, CompareNamesTheFirstDifference) {
    // The lambdas capture nothing, so they convert to the plain function pointer in change.
    struct Case {
        const char* logged;
        void (*change)(usb_device&);
    };
    // The logged text is matched as a whole string, so a message reworded in compare must be
    // reworded here too.
    const Case cases[] = {
        {"busnum is different", [](usb_device& d) { d.busnum = 2; }},
        {"devnum is different", [](usb_device& d) { d.devnum = 5; }},
        {"name is different", [](usb_device& d) { d.name = "x"; }},
        {"manufacturer is different", [](usb_device& d) { d.manufacturer = "x"; }},
        {"class is different", [](usb_device& d) { d.class_ = 0; }},
        {"subclass is different", [](usb_device& d) { d.subclass = 0; }},
        {"vid is different", [](usb_device& d) { d.vid = 1; }},
        {"pid is different", [](usb_device& d) { d.pid = 1; }},
        {"type is different", [](usb_device& d) { d.type = "x"; }},
        {"driver is different", [](usb_device& d) { d.driver = "x"; }},
        {"protocol is different", [](usb_device& d) { d.protocol = "x"; }},
        {"speed is different", [](usb_device& d) { d.speed = "x"; }},
        {"local_server_uuid is different", [](usb_device& d) { d.local_server_uuid = "x"; }},
        {"local_server is different", [](usb_device& d) { d.local_server = "x"; }},
        {"operation_type is different", [](usb_device& d) { d.operation_type = "add"; }},
        {"on is different", [](usb_device& d) { d.on = true; }},
        {"redirected is different", [](usb_device& d) { d.redirected = false; }},
        {"redirect_port is different", [](usb_device& d) { d.redirect_port = 0; }},
        {"vm_uuid is different", [](usb_device& d) { d.vm_uuid = "x"; }},
        {"interface_list's szie is different",
         [](usb_device& d) { d.interface_list.push_back(iface(2, 0, 3, 1)); }},
        // The first difference is the one named: busnum comes before name.
        {"busnum is different", [](usb_device& d) { d.name = "x"; d.busnum = 9; }},
    };
    usb_device base;
    fill(base);
    for (const Case& c : cases) {
        // A fresh copy for each case keeps one change from leaking into the next.
        usb_device other(base);
        c.change(other);
        // Made after the copy and the change, so that the single line expected below can come only
        // from compare. That one line also shows that compare stops at the first difference.
        Capture cap(PELOR_LOG_DBG);
        EXPECT_FALSE(base.compare(&other)) << c.logged;
        ASSERT_EQ(cap.lines.size(), 1u) << c.logged;
        EXPECT_EQ(cap.lines[0].first, PELOR_LOG_DBG);
        EXPECT_EQ(cap.lines[0].second, c.logged);
    }

    Capture cap(PELOR_LOG_DBG);
    EXPECT_FALSE(base.compare(nullptr));
    EXPECT_EQ(cap.lines.at(0).second, "devcie is null");
}

TEST(UsbDevice, CompareIgnoresVmHostServerAndInterfaceOrder) {
    usb_device a;
    fill(a);
    usb_device b(a);
    b.vm_host_server = "elsewhere";
    EXPECT_TRUE(a.compare(&b));

    // After this b lists class 8 before class 3, so a comparison by position would fail.
    // Interfaces are matched by content.
    b.interface_list.reverse();
    EXPECT_TRUE(a.compare(&b));
    EXPECT_TRUE(b.compare(&a));

    // The alternate setting does not count; the class does.
    b.interface_list.front()->alternateSetting = 3;
    EXPECT_TRUE(a.compare(&b));
    // The front record of b was 8/6 before this; with class 0xff it has no partner left in a.
    b.interface_list.front()->interfaceClass = 0xff;
    EXPECT_FALSE(a.compare(&b));
}

TEST(UsbDevice, CompareMatchesEachInterfaceOnce) {
    // Two equal interfaces against one of them and a different one: not the same device,
    // whichever side compares.
    usb_device a;
    // These two differ only in the alternate setting, which compare ignores, so they count as
    // equal.
    a.interface_list.push_back(iface(0, 0, 3, 1));
    a.interface_list.push_back(iface(0, 1, 3, 1));
    usb_device b;
    b.interface_list.push_back(iface(0, 0, 3, 1));
    b.interface_list.push_back(iface(1, 0, 8, 6));
    // Seen from a, the first record takes the 3/1 of b and the second finds only 8/6 left. If a
    // record could be matched twice, this would return true. Seen from b, the 8/6 record has no
    // partner at all.
    EXPECT_FALSE(a.compare(&b));
    EXPECT_FALSE(b.compare(&a));
}

TEST(UsbDevice, CompareRefusesNullInterfaces) {
    usb_device a;
    a.interface_list.push_back(iface(0, 0, 3, 1));
    usb_device b;
    b.interface_list.push_back(nullptr);
    Capture cap(PELOR_LOG_DBG);
    // The null is in the other device's list here and in the device's own list in the next call.
    // Both give false and log one line.
    EXPECT_FALSE(a.compare(&b));
    EXPECT_FALSE(b.compare(&a));
    b.interface_list.clear();
    ASSERT_EQ(cap.lines.size(), 2u);
    EXPECT_EQ(cap.lines[0].second, "invalid usb_interface");
    EXPECT_EQ(cap.lines[1].second, "invalid usb_interface");
}

TEST(UsbDevice, CompareLogsNothingBelowDebug) {
    usb_device a, b;
    b.busnum = 3;
    // The busnum message is logged at debug level, so a capture at info level receives nothing
    // while the result stays false.
    Capture cap(PELOR_LOG_INFO);
    EXPECT_FALSE(a.compare(&b));
    EXPECT_TRUE(cap.lines.empty());
}

TEST(UsbDeviceMap, CopyReplacesTargetWithOwnCopies) {
    std::map<std::string, usb_device*> from, to;
    from["1-1"] = new usb_device;
    from["1-1"]->name = "keyboard";
    from["1-1"]->interface_list.push_back(iface(0, 0, 3, 1));
    from["1-2"] = new usb_device;
    from["1-2"]->name = "disk";
    // A null entry in the source is skipped with a warning and gets no key in the target.
    from["bad"] = nullptr;
    to["9-9"] = new usb_device;
    to["1-1"] = new usb_device;  // replaced, not merged

    Capture cap(PELOR_LOG_NOTE);
    usb_device::copy_usb_device(to, from);
    ASSERT_EQ(to.size(), 2u);
    EXPECT_FALSE(to.count("9-9"));
    EXPECT_FALSE(to.count("bad"));
    for (const char* key : {"1-1", "1-2"}) {
        // The keys are known to exist by now; on a missing key, operator[] would add a null entry
        // instead of failing.
        EXPECT_NE(to[key], from[key]) << key;
        EXPECT_TRUE(to[key]->compare(from[key])) << key;
    }
    EXPECT_NE(to["1-1"]->interface_list.front(), from["1-1"]->interface_list.front());
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0].first, PELOR_LOG_WARN);
    EXPECT_EQ(cap.lines[0].second, "invalid usb_device");

    // Onto itself: unchanged (clearing first would have emptied and freed the source).
    usb_device::copy_usb_device(from, from);
    // Three entries, because the null under "bad" is still there: copying a map onto itself does
    // not even drop what a normal copy would skip.
    ASSERT_EQ(from.size(), 3u);
    EXPECT_EQ(from["1-1"]->name, "keyboard");
    EXPECT_EQ(from["1-1"]->interface_list.size(), 1u);

    from.erase("bad");
    usb_device::clear_usb_device(from);
    usb_device::clear_usb_device(to);
    EXPECT_TRUE(from.empty());
    EXPECT_TRUE(to.empty());
}

TEST(UsbInterface, CompareAndClear) {
    usb_interface a{1, 0, 3, 1};
    // Only the second number differs, 7 against 0, and the two still match. The loop below changes
    // the other three numbers one at a time, and each change breaks the match.
    usb_interface b{1, 7, 3, 1};
    EXPECT_TRUE(a.compare(&b));
    EXPECT_FALSE(a.compare(nullptr));
    for (usb_interface c : {usb_interface{2, 0, 3, 1}, usb_interface{1, 0, 4, 1}, usb_interface{1, 0, 3, 2}})
        EXPECT_FALSE(a.compare(&c));

    std::list<usb_interface*> list{iface(0, 0, 0, 0), iface(1, 0, 0, 0)};
    usb_interface::clear_usb_interface(list);
    EXPECT_TRUE(list.empty());
}

TEST(UsbFilterRule, CompareIgnoresOperationAndVersion) {
    usb_filter_rule a;
    a.operation = "update";
    a.vid = "1d6b";
    a.pid = "0003";
    a.usb_host_uuid = "host-1";
    a.vm_uuid = "vm-1";
    a.usbVersion = "2.0";
    usb_filter_rule b;
    // Assignment carries usbVersion over although compare ignores it, so the field has to be
    // checked directly.
    b = a;
    EXPECT_EQ(b.usbVersion, "2.0");
    b.operation = "remove";
    b.usbVersion = "3.0";
    EXPECT_TRUE(a.compare(&b));
    EXPECT_FALSE(a.compare(nullptr));
    // A pointer to member lets one loop change each compared field alone, starting from an equal
    // copy.
    for (std::string usb_filter_rule::*field :
         {&usb_filter_rule::vid, &usb_filter_rule::pid, &usb_filter_rule::usb_host_uuid, &usb_filter_rule::vm_uuid}) {
        usb_filter_rule c = a;
        c.*field = "other";
        EXPECT_FALSE(a.compare(&c));
    }
}

}  // namespace

// The USB monitor's filter files: the first byte picks the form (JSON or text) and the HID switch,
// the rest is the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_util.h"
#include "usb_filter.h"
#include "usb_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static pelor_fuzz::Memfile file("usb-filter");
    // The log goes to a file in memory: a directory the monitor cannot make cost a stat, three
    // mkdir and an open for every line, most of a run's time.
    static const bool quiet = [] {
        static const std::string dir = pelor_fuzz::scratch_dir("usb-monitor");
        set_usb_log_dir(dir);
        atexit([] {
            const std::string log = usb_log_path();
            unlink(log.c_str());
            unlink((log + ".prev").c_str());
            rmdir(dir.c_str());
        });
        return true;
    }();
    (void)quiet;
    if (size < 1)
        return 0;
    g_filter_mode = (data[0] & 1) ? usb_filter_legacy : usb_filter_native;
    const char* hid = (data[0] & 2) ? "enable_hid" : "disable_hid";
    file.set(data + 1, size - 1);
    load_usb_filter(file.path().c_str(), hid);
    print_usb_rules();
    const uint8_t classes[] = {3, 8, 9, 0xE0};
    const uint8_t zeros[4] = {};
    check_usb_device(g_usb_rules, g_usb_rule_count, 0, 0, 0, classes, zeros, zeros, 4, 0x1d6b, 0x0002, 0xFFFF, 0,
                     redirect_mode_usb);
    for (const uint8_t c : classes)
        lookup_legacy_rule(0x1d6b, 0x0002, c);
    free_usb_filter();
    return 0;
}

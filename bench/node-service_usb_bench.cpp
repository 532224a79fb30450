// The USB inventory's cost: one tick (scan, compare, JSON) over 50 fixture devices against a
// bare readdir and read of the same attribute files; loading the USB id database against
// reading the file line by line. Report the ratios.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "usb_dev_manager.h"

namespace {

const char* const ids = "/usr/share/hwdata/usb.ids";

// Owns a scratch directory laid out like sysfs: 50 devices with 8 attribute files each and one
// interface per device with 4, so 600 files in 100 directories. The destructor removes it.
struct Tree {
    std::string dir;
    Tree()
    {
        // mkdtemp overwrites the X's in place, so the template must be a writable array.
        char tmpl[] = "/tmp/usb-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        // The temporary stream closes at the end of its statement, so each file is complete before
        // the next one starts.
        auto put = [&](const std::string& entry, const std::string& name, const std::string& value) {
            std::filesystem::create_directories(dir + "/" + entry);
            std::ofstream(dir + "/" + entry + "/" + name) << value;
        };
        for (int i = 0; i < 50; ++i) {
            std::string e = "1-" + std::to_string(i + 1);
            char vid[8], pid[8];
            // Device 0 gets 046d:c000 and device 49 gets 049e:c031, so no two share an id. Four
            // digits, the newline and the terminator take 6 of the 8 bytes.
            snprintf(vid, sizeof(vid), "%04x\n", 0x046d + i);
            snprintf(pid, sizeof(pid), "%04x\n", 0xc000 + i);
            put(e, "idVendor", vid);
            put(e, "idProduct", pid);
            put(e, "bDeviceClass", "00\n");
            put(e, "bDeviceProtocol", "00\n");
            put(e, "devnum", std::to_string(i + 2) + "\n");
            put(e, "speed", "480\n");
            put(e, "manufacturer", "Maker " + std::to_string(i) + "\n");
            put(e, "product", "Product " + std::to_string(i) + "\n");
            // The colon is what marks an interface: 1-3 is a device, 1-3:1.0 its interface. The
            // bare read below sorts entries by it.
            std::string iface = e + ":1.0";
            put(iface, "bAlternateSetting", " 0\n");
            put(iface, "bInterfaceClass", "03\n");
            put(iface, "bInterfaceNumber", "00\n");
            put(iface, "bInterfaceSubClass", "01\n");
        }
    }
    ~Tree() { std::filesystem::remove_all(dir); }
};

// Built at the first call and shared by the benchmarks that scan it, then removed when the static
// is destroyed at exit.
Tree& tree()
{
    static Tree t;
    return t;
}

void settings()
{
    setenv("PELOR_MAVO_PUBADDR", "10.1.2.3", 1);
    setenv("MAVO_SERVER_UUID", "bench-node", 1);
}

void BM_InventoryTick(benchmark::State& state)
{
    settings();
    UsbDevManager m(ids, tree().dir);
    std::string out;
    // One untimed report comes first, with the flag set, so the timed calls follow a scan already
    // made.
    m.get_report_info(out, true);
    for (auto _ : state) {
        out.clear();
        m.get_report_info(out, false);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_InventoryTick)->Unit(benchmark::kMicrosecond);

// The same files read with nothing else done: the floor of a scan.
void BM_BareReadOfTheAttributes(benchmark::State& state)
{
    // These lists have to match the names Tree writes; a name missing there would cost a failed
    // open instead of an open, read and close.
    const char* device_attrs[] = {"bDeviceClass", "bDeviceProtocol", "devnum", "idProduct", "idVendor",
                                  "manufacturer", "product", "speed"};
    const char* iface_attrs[] = {"bAlternateSetting", "bInterfaceClass", "bInterfaceNumber", "bInterfaceSubClass"};
    char buf[64];
    for (auto _ : state) {
        size_t total = 0;
        DIR* d = opendir(tree().dir.c_str());
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::string base = tree().dir + "/" + e->d_name + "/";
            bool iface = strchr(e->d_name, ':') != nullptr;
            // The two arrays differ in length and so in type; copying them into vectors gives both
            // branches of the conditional one type to loop over.
            for (const char* a : iface ? std::vector<const char*>(std::begin(iface_attrs), std::end(iface_attrs))
                                       : std::vector<const char*>(std::begin(device_attrs), std::end(device_attrs))) {
                int fd = open((base + a).c_str(), O_RDONLY);
                if (fd >= 0) {
                    // A failed read returns -1, which would wrap to a huge size_t; clamping it to
                    // 0 first keeps the total meaningful.
                    total += size_t(std::max<ssize_t>(0, read(fd, buf, sizeof(buf))));
                    close(fd);
                }
            }
            // The fixture has no driver links, so this measures a lookup that fails.
            if (!iface) {
                char link[256];
                benchmark::DoNotOptimize(readlink((base + "driver").c_str(), link, sizeof(link)));
            }
        }
        closedir(d);
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_BareReadOfTheAttributes)->Unit(benchmark::kMicrosecond);

// A new Usb_names per iteration makes every load start from an empty object; its construction and
// destruction are timed too.
void BM_LoadUsbIds(benchmark::State& state)
{
    for (auto _ : state) {
        Usb_names names;
        benchmark::DoNotOptimize(names.load(ids));
    }
}
BENCHMARK(BM_LoadUsbIds)->Unit(benchmark::kMillisecond);

// fgets returns at most 511 characters, so a longer line would count more than once; the count
// mainly gives the loop a result to keep.
void BM_ReadUsbIdsLineByLine(benchmark::State& state)
{
    char buf[512];
    for (auto _ : state) {
        FILE* in = fopen(ids, "r");
        size_t lines = 0;
        while (fgets(buf, sizeof(buf), in))
            ++lines;
        fclose(in);
        benchmark::DoNotOptimize(lines);
    }
}
BENCHMARK(BM_ReadUsbIdsLineByLine)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

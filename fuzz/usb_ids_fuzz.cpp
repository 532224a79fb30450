// The node service's reading of the USB id database, a file the host supplies: any text must
// load without a crash, and every name looked up afterwards is a text of the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_util.h"
#include "usb_dev_manager.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pelor_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static pelor_fuzz::Memfile file("usb.ids");
    file.set(data, size);
    Usb_names names;
    if (names.load(file.path()) != 0)
        abort();
    std::string text(reinterpret_cast<const char*>(data), size);
    for (unsigned id : {0x0000u, 0x0001u, 0x046du, 0x1234u, 0xffffu}) {
        std::string v = names.vendor(uint16_t(id));
        if (!v.empty() && text.find(v) == std::string::npos)
            abort();
    }
    for (unsigned c = 0; c < 256; ++c) {
        std::string n = names.class_name(uint8_t(c));
        if (!n.empty() && text.find(n) == std::string::npos)
            abort();
    }
    return 0;
}

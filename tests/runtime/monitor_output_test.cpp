// The monitor's reading of QEMU's output for the removal of extra cards: the echo of
// "netdev_del" as the line editor redraws it, and QEMU's verdict on the next line or prompt.
#include <gtest/gtest.h>

#include "channels.h"

using Runtime::Qemu_buffer;

namespace {

// Stock QEMU's echo of a typed command: each character redraws the whole line so far.
std::string echo(const std::string& command)
{
    std::string out;
    for (size_t n = 1; n <= command.size(); ++n) {
        if (n > 1)
            out += "\033[" + std::to_string(n - 1) + "D";
        out += command.substr(0, n) + "\033[K";
    }
    return out + "\r\n";
}

std::string removals(const std::vector<std::string>& reads)
{
    Qemu_buffer b;
    std::string out;
    for (const std::string& r : reads) {
        b.queue_bytes(r.data(), r.size());
        for (const std::string& id : b.take_netdev_removals())
            out += id + ";";
    }
    return out;
}

}  // namespace

TEST(MonitorOutput, ANetdevDelCountsOnlyWhenQemuPrintedNoError)
{
    struct Case {
        const char* what;
        std::vector<std::string> reads;
        const char* removed;
    };
    const Case cases[] = {
        {"redrawn echo, then the prompt", {"(qemu) " + echo("netdev_del netdev-n2") + "(qemu) "}, "n2;"},
        {"refused", {"(qemu) " + echo("netdev_del netdev-n2") + "Error: Device 'netdev-n2' not found\r\n(qemu) "}, ""},
        {"the verdict in a later read",
         {"(qemu) " + echo("netdev_del netdev-n7"), "", "Error: Device 'netdev-n7' not found\r\n(qemu) "},
         ""},
        {"the prompt in a later read", {"(qemu) " + echo("netdev_del netdev-n7"), "(qemu) "}, "n7;"},
        {"prompts of a burst before the echo, blanks around the id",
         {"(qemu) (qemu) (qemu) netdev_del netdev- n1 \r\n(qemu) "},
         "n1;"},
        {"another command's output in between is no error",
         {"(qemu) netdev_del netdev-a\r\nsome text\r\n(qemu) netdev_del netdev-b\r\n", "(qemu) "},
         "a;b;"},
        {"no id", {"(qemu) netdev_del netdev-\r\n(qemu) "}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(removals(c.reads), c.removed) << c.what;
}

// How QEMU 7.2's monitor line editor echoes a command line typed on a non-terminal: after each
// character it redraws the whole line so far, clears to the end ("ESC [ K") and moves back
// once per character ("ESC [ D"); the last redraw ends with a carriage return and a line feed.
// A command of n characters costs about 2n² bytes.
#pragma once

#include <string>

namespace fake_qemu {

inline std::string line_editor_echo(const std::string& command)
{
    std::string out;
    out.reserve(2 * command.size() * (command.size() + 3) + 2);
    for (size_t k = 1; k <= command.size(); ++k) {
        out.append(command, 0, k);
        out += "\33[K";
        if (k < command.size())
            for (size_t i = 0; i < k; ++i)
                out += "\33[D";
    }
    out += "\r\n";
    return out;
}

}  // namespace fake_qemu

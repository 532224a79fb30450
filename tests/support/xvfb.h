// A private X display for tests that drive real widgets: Xvfb picks a free display number
// itself (-displayfd), so test programs running side by side never collide on one.
#pragma once

#include <sys/types.h>

#include <string>

namespace pelor_test {

class Xvfb {
public:
    // Starts Xvfb with one screen of the given geometry ("1024x768x24") and waits until it
    // takes connections. Throws std::runtime_error when it does not come up.
    explicit Xvfb(const std::string& screen = "1024x768x24");
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":<number>", for DISPLAY.
    const std::string& display() const { return display_; }

    // Saves the whole screen as a PNG at `path` (ImageMagick import); false when that failed.
    bool screenshot(const std::string& path) const;

private:
    // One try: true when the server reported its display.
    bool start(const std::string& screen);

    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace pelor_test

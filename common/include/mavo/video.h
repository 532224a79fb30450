// Guest video modes: the fixed mode lists of the two virtual display adapters and the choice of
// the mode that fits a display client's screen best.
#pragma once

#include <cstddef>
#include <cstdint>

struct pelor_vidmode_t {
    uint32_t width;
    uint32_t height;
};

// Chooses the guest mode for a client screen of width x height from the QXL list (qxl true) or
// the VBE list. Screens above 1920 wide or 1440 high are first divided by the first integer
// factor that gives a listed width (height), so a high-density screen gets the listed size.
// The refresh rate is only logged; the depth is always 32.
void pelor_vidmode_guest(int qxl, int width, int height, int refresh, int* out_width, int* out_height,
                         int* out_depth);

// The closest mode of `modes` (in the order given) that fits width x height: least unused
// width plus height, and among equal distances the later entry. `n` when none fits.
size_t pelor_vidmode_closest(const pelor_vidmode_t* modes, size_t n, int width, int height);

#include "mavo/video.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "mavo/debug.h"

static MAVO::Log_func flog("", "");

namespace {

constexpr size_t VBE_COUNT = 8;
constexpr size_t QXL_COUNT = 24;

// The adapters' lists as they offer them, each ending with a (0, 0) entry.
constexpr std::array<pelor_vidmode_t, VBE_COUNT + 1> k_vbe_modes = {{
    {1600, 1200}, {1440, 900}, {1400, 1050}, {1280, 1024}, {1280, 800}, {1152, 864}, {1024, 768}, {800, 600},
    {0, 0},
}};

constexpr std::array<pelor_vidmode_t, QXL_COUNT + 1> k_qxl_modes = {{
    {1920, 1440}, {1920, 1200}, {1920, 1080}, {1680, 1050}, {1600, 1200}, {1600, 900}, {1440, 900},
    {1400, 1050}, {1366, 768},  {1360, 768},  {1280, 1024}, {1280, 960},  {1280, 800}, {1280, 768},
    {1280, 760},  {1280, 720},  {1152, 870},  {1152, 864},  {1024, 768},  {1024, 600}, {960, 640},
    {832, 624},   {800, 600},   {640, 480},   {0, 0},
}};

// Both orders of one list: widest first, and highest first with equal heights kept widest
// first. They are the same after every call, so they are computed once and never changed,
// which also lets several threads choose modes at the same time.
template <size_t N>
struct Orders {
    std::array<pelor_vidmode_t, N> by_width;
    std::array<pelor_vidmode_t, N> by_height;
};

template <size_t N>
Orders<N> make_orders(const std::array<pelor_vidmode_t, N + 1>& modes) {
    Orders<N> o;
    std::copy_n(modes.begin(), N, o.by_width.begin());
    std::stable_sort(o.by_width.begin(), o.by_width.end(),
                     [](const pelor_vidmode_t& a, const pelor_vidmode_t& b) { return a.width > b.width; });
    o.by_height = o.by_width;
    std::stable_sort(o.by_height.begin(), o.by_height.end(),
                     [](const pelor_vidmode_t& a, const pelor_vidmode_t& b) { return a.height > b.height; });
    return o;
}

const Orders<VBE_COUNT>& vbe() {
    static const Orders<VBE_COUNT> o = make_orders<VBE_COUNT>(k_vbe_modes);
    return o;
}

const Orders<QXL_COUNT>& qxl() {
    static const Orders<QXL_COUNT> o = make_orders<QXL_COUNT>(k_qxl_modes);
    return o;
}

void list_modes(const char* title, const pelor_vidmode_t* modes, size_t n) {
    MAVO::log.printf(PELOR_LOG_VERBOSE, "%s(%d):\n", title, static_cast<int>(n));
    for (size_t i = 0; i < n; ++i)
        MAVO::log.printf(PELOR_LOG_VERBOSE, "  %6d x %d\n", static_cast<int>(modes[i].width),
                         static_cast<int>(modes[i].height));
}

void list_both(bool by_height) {
    if (!MAVO::log.level_verbose()) return;
    list_modes("vbe_modes", by_height ? vbe().by_height.data() : vbe().by_width.data(), VBE_COUNT);
    list_modes("qxl_modes", by_height ? qxl().by_height.data() : qxl().by_width.data(), QXL_COUNT);
}

// The first listed size that divides `size` with a quotient other than 1, in the list's order.
int divided_down(int size, const pelor_vidmode_t* modes, size_t n, bool use_height) {
    for (size_t i = 0; i < n; ++i) {
        int entry = static_cast<int>(use_height ? modes[i].height : modes[i].width);
        if (entry > 0 && size % entry == 0 && size / entry != 1) return entry;
    }
    return size;
}

}  // namespace

size_t pelor_vidmode_closest(const pelor_vidmode_t* modes, size_t n, int width, int height) {
    // Wide enough to hold the sums of any two ints without overflow.
    long long best = static_cast<long long>(width) + height;
    size_t choice = n;
    for (size_t i = 0; i < n; ++i) {
        long long w = modes[i].width;
        long long h = modes[i].height;
        if (w > width || h > height) continue;
        long long distance = (width - w) + (height - h);
        if (distance <= best) {
            best = distance;
            choice = i;
        }
    }
    return choice;
}

void pelor_vidmode_guest(int use_qxl, int width, int height, int refresh, int* out_width, int* out_height,
                         int* out_depth) {
    const pelor_vidmode_t* by_width = use_qxl ? qxl().by_width.data() : vbe().by_width.data();
    const pelor_vidmode_t* by_height = use_qxl ? qxl().by_height.data() : vbe().by_height.data();
    const size_t n = use_qxl ? QXL_COUNT : VBE_COUNT;

    list_both(false);
    if (width > 1920) width = divided_down(width, by_width, n, false);
    list_both(true);
    if (height > 1440) height = divided_down(height, by_height, n, true);

    size_t i = pelor_vidmode_closest(by_height, n, width, height);
    // Nothing fits: the last slot of the height order, the lowest mode.
    const pelor_vidmode_t& chosen = by_height[i < n ? i : n - 1];

    *out_width = static_cast<int>(chosen.width);
    *out_height = static_cast<int>(chosen.height);
    *out_depth = 32;
    if (MAVO::log.level_info()) {
        MAVO::log.printf(PELOR_LOG_INFO, "requested mode: %dx%d@%d\n", width, height, refresh);
        MAVO::log.printf(PELOR_LOG_INFO, "selected mode:  %dx%d@%d\n", *out_width, *out_height, *out_depth);
    }
}

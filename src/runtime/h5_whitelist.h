// The console's list of sites whose HTML5 video the guest's browser redirects: fetched page by
// page and held as one block (a 32-bit length, the text length plus 1, then the text and its NUL)
// that both guest agents send on.
#pragma once

#include <cstdint>

namespace Runtime {

class H5Whitelist4TQBrowser {
public:
    H5Whitelist4TQBrowser() = default;
    H5Whitelist4TQBrowser(const H5Whitelist4TQBrowser&) = delete;
    H5Whitelist4TQBrowser& operator=(const H5Whitelist4TQBrowser&) = delete;
    ~H5Whitelist4TQBrowser();

    // Loads the list unless it is loaded already.
    bool initWhiteListOfTQBrowser();
    // The block's length word, or null when nothing was loaded.
    int32_t* WhitelistBuf() const { return whitelist_buf; }
    int urlList2Buffer() { return 0; }

private:
    int32_t* whitelist_buf = nullptr;
};

}  // namespace Runtime

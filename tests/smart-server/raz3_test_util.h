// RAZ3 images in the image-transfer tests: recognisable block data, and an image's whole
// observable state (every block's data, slot and version, size, carry and signature) to compare
// the two ends of a transfer.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "mavo/raz3.h"
#include "mavo/zur.h"

namespace smart_test {

constexpr uint32_t block_bytes = MAVO::Zur::BLOCK_BYTES;

// The data of block b in generation g: every byte says which block and generation it is.
inline std::string block_data(uint32_t b, uint32_t g)
{
    std::string data(block_bytes, '\0');
    for (uint32_t i = 0; i < block_bytes; i += 8) {
        uint32_t w[2] = {b, g * 7919 + i};
        memcpy(&data[i], w, 8);
    }
    return data;
}

// Every block's data, slot and version, and the header fields a download must carry over.
struct Image_state {
    uint32_t size = 0, carry = 0;
    std::string signature;
    std::map<uint32_t, std::tuple<std::string, uint32_t, uint32_t>> blocks;  // mapped blocks only
    std::vector<uint32_t> versions;
    bool operator==(const Image_state&) const = default;
};

inline Image_state read_image(const std::string& path)
{
    Image_state s;
    MAVO::Raz3 img;
    EXPECT_EQ(img.open(path, MAVO::Raz3::MODE_READ), 0) << path;
    if (!img.is_open())
        return s;
    s.size = img.size();
    s.carry = img.carry();
    s.signature = img.signature();
    std::string data(block_bytes, '\0');
    for (uint32_t b = 0; b < s.size; ++b) {
        s.versions.push_back(img.header()[MAVO::Zur::RAZ3_WORD_VERSIONS + b]);
        if (img.header()[MAVO::Zur::WORD_MAP + b] == MAVO::Zur::UNMAPPED)
            continue;
        uint32_t slot = 0, ver = 0;
        EXPECT_EQ(img.read_block(b, data.data(), slot, ver), 0);
        s.blocks[b] = {data, slot, ver};
    }
    return s;
}

}  // namespace smart_test

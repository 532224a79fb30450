// Layout constants of the ZUR block image family (ZUR1, ZUR2 and RAZ3).
//
// Header-only on purpose: the resize tool links nothing of the library but must agree with it on
// every offset and magic. All header words are little-endian unsigned 32-bit numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace MAVO::Zur {

// Bytes 0-3 of a file: the magic, as the four ASCII characters (not a host-order word).
inline constexpr char MAGIC_ZUR1[4] = {'Z', 'U', 'R', '1'};
inline constexpr char MAGIC_ZUR2[4] = {'Z', 'U', 'R', '2'};
inline constexpr char MAGIC_RAZ3[4] = {'R', 'A', 'Z', '3'};
inline constexpr std::size_t MAGIC_LEN = 4;

inline bool has_magic(const void* bytes, const char (&magic)[4]) {
  return std::memcmp(bytes, magic, MAGIC_LEN) == 0;
}

inline constexpr uint32_t BLOCK_BYTES = 0x10000;       // 64 KiB of data per block
inline constexpr uint32_t BLOCKS_PER_GB = 16384;      // 16,384 blocks make one GB
inline constexpr uint32_t UNMAPPED = 0xFFFFFFFFu;     // block map entry of a block without data

// Word indexes shared by all revisions.
inline constexpr std::size_t WORD_MAGIC = 0;
inline constexpr std::size_t WORD_SIZE = 1;
inline constexpr std::size_t WORD_ALLOCATED = 2;
inline constexpr std::size_t WORD_MAP = 3;

// ZUR1: magic, size, allocated and a map of 0x100000 words.
inline constexpr std::size_t ZUR1_HEADER_LEN = 0x40000C;
inline constexpr uint32_t ZUR1_MAX_BLOCKS = 0x100000;  // 64 GB
// ZUR2: map of 0x400000 words.
inline constexpr std::size_t ZUR2_HEADER_LEN = 0x100000C;
inline constexpr uint32_t ZUR2_MAX_BLOCKS = 0x400000;  // 256 GB

// RAZ3: map, per-block versions, carry and a 32-byte signature.
inline constexpr uint32_t RAZ3_MAX_BLOCKS = 0x400000;          // 256 GB; also the map length
inline constexpr std::size_t RAZ3_WORD_VERSIONS = 0x400003;    // version word of block i: + i
inline constexpr std::size_t RAZ3_WORD_CARRY = 0x800003;
inline constexpr std::size_t RAZ3_WORD_SIGNATURE = 0x800004;
inline constexpr std::size_t RAZ3_SIGNATURE_LEN = 32;
inline constexpr std::size_t RAZ3_HEADER_LEN = 0x2000034;      // the mapped header region
inline constexpr uint64_t RAZ3_DATA_OFFSET = 0x2000200;        // slot 0; also the minimum length

// Byte offset of a data slot, in 64-bit arithmetic.
inline constexpr uint64_t raz3_slot_offset(uint32_t slot) {
  return RAZ3_DATA_OFFSET + static_cast<uint64_t>(slot) * BLOCK_BYTES;
}

}  // namespace MAVO::Zur

// Block transfer of the RAZ3 image open on the connection: the version map, all or some blocks
// to the client, and blocks from an uploading client (unanswered, so it streams them).
#include <endian.h>

#include <cstring>

#include <vector>

#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/pelorprod.h"
#include "mavo/zur.h"
#include "smart_server.h"

static MAVO::Log_func flog("", "");

namespace {

constexpr uint32_t block_bytes = MAVO::Zur::BLOCK_BYTES;
constexpr uint32_t words_per_chunk = block_bytes / 4;

}  // namespace

int Smart_server::download_version_map()
{
    if (!m_zur.is_open()) {
        flog.ss << "must first open_desktop";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    unsigned long long size = m_request.as_ulong_long("size");
    flog.ss << "download_version_map: size=" << size;
    flog.log(PELOR_LOG_INFO);
    if (size != m_zur.size()) {
        flog.ss << "requested size " << size << " does not match " << m_zur.size();
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    for (uint32_t c = 0; c < size; c += words_per_chunk) {
        MAVO::Smart::Msg chunk;
        MAVO::Smart::Payload_out_data payload(m_zur.version_block(c), block_bytes);
        if (chunk.send(m_socket, &payload) < 0)
            return -1;
    }
    return 0;
}

int Smart_server::download_block(uint32_t block)
{
    std::vector<char> data(block_bytes);
    uint32_t slot = 0;
    uint32_t ver = 0;
    if (m_zur.read_block(block, data.data(), slot, ver) != 0)
        return failed(-PELOR_ERR_SYSTEM, "", "");
    MAVO::Smart::Msg m;
    m << "block: " << block << "\n"
      << "map_offset: " << slot << "\n"
      << "ver: " << ver << "\n"
      << "dbg.log_level: dbg\n";
    MAVO::Smart::Payload_out_data payload(data.data(), data.size());
    return m.send(m_socket, &payload);
}

int Smart_server::download_all_blocks()
{
    if (!m_zur.is_open()) {
        flog.ss << "must first open_desktop";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    unsigned long long size = m_request.as_ulong_long("size");
    if (size != m_zur.size()) {
        flog.ss << "requested size " << size << " does not match " << m_zur.size();
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    const uint32_t* header = m_zur.header();
    auto version = [&](uint32_t b) { return le32toh(header[MAVO::Zur::RAZ3_WORD_VERSIONS + b]); };
    auto slot = [&](uint32_t b) { return le32toh(header[MAVO::Zur::WORD_MAP + b]); };
    uint32_t count = 0;
    for (uint32_t b = 0; b < size; ++b)
        if (version(b) > 1)
            ++count;
    flog.ss << "sending all " << count << " blocks for " << m_open_desktop << " [" << m_mode.to_str()
            << " connection from " << m_peer_address << "]";
    flog.log(PELOR_LOG_NOTE);
    for (uint32_t b = 0; b < size; ++b) {
        if (version(b) == 1)
            continue;
        if (slot(b) == MAVO::Zur::UNMAPPED) {
            flog.ss << "block " << b << " not allocated";
            flog.log(PELOR_LOG_ERR);
            return failed(-PELOR_ERR_SYSTEM, "", "");
        }
        int rv = download_block(b);
        if (rv < 0)
            return failed(rv, "", "");
        if (b % 1024 == 0)
            MAVO::log.update_level();
    }
    return 0;
}

int Smart_server::download_some_blocks()
{
    if (!m_zur.is_open()) {
        flog.ss << "must first open_desktop";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    size_t entries = m_payload.size() / 4;
    flog.ss << "sending blocks using " << entries << " entries for " << m_mode.to_str() << " [" << m_open_desktop
            << " connection from " << m_peer_address << "]";
    flog.log(PELOR_LOG_NOTE);
    const uint32_t* header = m_zur.header();
    const uint32_t size = m_zur.size();
    // The whole list is checked before the first block goes out: a run past the image would
    // otherwise read map words of blocks the image does not have.
    std::vector<uint32_t> runs(entries);
    for (size_t i = 0; i < entries; ++i) {
        uint32_t w;
        memcpy(&w, m_payload.data() + 4 * i, 4);
        runs[i] = le32toh(w);
        uint64_t first = runs[i] & 0xFFFFFF;
        uint64_t count = runs[i] >> 24;
        if (count > 0 && first + count > size) {
            flog.ss << "client requested blocks " << first << " to " << first + count - 1 << " of an image of "
                    << size << " blocks";
            flog.log(PELOR_LOG_ERR);
            return failed(-PELOR_ERR_SYSTEM, "", "");
        }
    }
    for (uint32_t w : runs) {
        uint32_t count = w >> 24;
        uint32_t first = w & 0xFFFFFF;
        for (uint32_t i = 0; i < count; ++i) {
            if (le32toh(header[MAVO::Zur::WORD_MAP + first + i]) == MAVO::Zur::UNMAPPED) {
                MAVO::log.printf(PELOR_LOG_ERR, "client requested a free block (%d)", (int)(first + i));
                return failed(-PELOR_ERR_SYSTEM, "", "");
            }
            int rv = download_block(first + i);
            if (rv < 0)
                return failed(rv, "", "");
        }
        MAVO::log.update_level();
    }
    return 0;
}

int Smart_server::image_upload_setup()
{
    m_op_id = m_request["op_id"];
    int blocks = m_request.as_int("blocks");
    m_upload_blocks = blocks > 0 ? static_cast<unsigned>(blocks) : 0;
    m_blocks_received = 0;
    m_progress_reported = 0;
    return 0;
}

int Smart_server::upload_block()
{
    if (m_payload.size() != block_bytes) {
        flog.ss << "int Smart_server::upload_block()" << ": got " << m_payload.size() << " bytes instead of "
                << block_bytes;
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    if (!m_zur.is_writable()) {
        flog.ss << "must first open_desktop for write";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    // Block and slot come from the peer and index the image's header and data area.
    unsigned long long block = m_request.as_ulong_long("block");
    unsigned long long slot = m_request.as_ulong_long("map_offset");
    const std::string& block_text = m_request["block"];
    const std::string& slot_text = m_request["map_offset"];
    if (block_text.empty() || slot_text.empty() || block_text[0] == '-' || slot_text[0] == '-' ||
        block >= m_zur.size() || slot >= MAVO::Zur::RAZ3_MAX_BLOCKS || slot >= m_zur.size()) {
        flog.ss << "upload_block: block " << MAVO::Log::printable(block_text) << " at slot "
                << MAVO::Log::printable(slot_text) << " is outside the image of " << m_zur.size() << " blocks";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    if (m_zur.write_block(block, m_payload.data(), slot, m_request.as_uint("ver")) != 0) {
        flog.ss << "discarding received blocks";
        flog.log(PELOR_LOG_WARN);
        m_zur.close();
        MAVO::unlink(m_image_path);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    ++m_blocks_received;
    unsigned p = m_upload_blocks == 0 ? 0 : m_blocks_received * 100 / m_upload_blocks;
    if (p > m_progress_reported + 4) {
        if (p >= 100)
            p = 99;
        m_reporter.put("Image Op Status", "info",
                       "op_id=" + m_op_id + "|progress=" + std::to_string(p) + "|dbg.comment='uploading " +
                           m_open_desktop + "'|dbg.from=mavosmart");
        m_progress_reported = p;
    }
    return 0;
}

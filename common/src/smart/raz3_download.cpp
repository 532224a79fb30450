#include "mavo/raz3_download.h"

#include <endian.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/org.h"
#include "mavo/session.h"
#include "mavo/smart_file_record.h"
#include "mavo/vuser.h"
#include "mavo/zur.h"

static MAVO::Log_func flog("", "");

namespace MAVO {
namespace Smart {

namespace {

constexpr uint32_t block_bytes = MAVO::Zur::BLOCK_BYTES;
constexpr uint32_t words_per_chunk = block_bytes / 4;  // version words in one map message
constexpr size_t version_map_bytes = static_cast<size_t>(MAVO::Zur::RAZ3_MAX_BLOCKS) * 4;

// A fixed 64 KiB receiver that also tells whether a payload came at all: a message without
// one (an error reply, or a peer that sends none) must not pass for a block.
class Block_in : public Msg::Payload_in {
public:
    explicit Block_in(char* buffer) : m_data(buffer, block_bytes) {}
    int recv(Socket& socket, Msg& msg, size_t len2) override
    {
        m_received = len2;
        return m_data.recv(socket, msg, len2);
    }
    // recv, then -1 unless exactly one block arrived.
    int receive(Socket& socket, Msg& msg)
    {
        m_received = 0;
        int rv = msg.recv(socket, this);
        if (rv < 0)
            return rv;
        if (m_received != block_bytes) {
            flog.ss << "expected a payload of " << block_bytes << " bytes, got " << m_received;
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        return 0;
    }

private:
    Payload_in_data m_data;
    size_t m_received = 0;
};

class Copy_progress : public MAVO::Sys::Copy_observer_interface {
public:
    explicit Copy_progress(Download_observer& observer) : m_observer(observer) {}
    bool progress(uint64_t bytes_copied) override
    {
        return m_observer.post_download_progress(DL_COPY_PROGRESS, bytes_copied);
    }

private:
    Download_observer& m_observer;
};

bool file_exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Raz3_download::Raz3_download(Socket& socket, const std::string& desktop, Client& client,
                             Download_observer& observer, bool gold_layout)
    : m_desktop(desktop),
      m_socket(socket),
      m_client(client),
      m_observer(observer),
      m_gold_layout(gold_layout),
      m_block(new char[block_bytes])
{
}

Raz3_download::~Raz3_download()
{
    m_observer.post_download_progress(DL_FINISHED, 0);
    delete[] m_versions;
}

int Raz3_download::run(const std::string& base, int session_flags)
{
    int rv = setup(base);
    if (rv < 0)
        return rv;
    if (session_flags != 0 && (rv = prepare_session_files(session_flags)) < 0)
        return rv;
    if ((rv = open_existing()) < 0)
        return rv;
    if (open_desktop() < 0)
        return -1;
    uint32_t needed = 0;
    if ((rv = download_desktop_info(needed)) < 0)
        return rv;
    return download_image(needed);
}

int Raz3_download::commit()
{
    if (::rename(m_replica.c_str(), m_guest_image.c_str()) != 0) {
        flog.ss << "failed to rename " << m_replica << " to " << m_guest_image << ": " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    return 0;
}

int Raz3_download::setup(const std::string& base)
{
    std::string name = m_desktop;
    if (m_gold_layout) {
        std::string org;
        MAVO::Util::separate_org(m_desktop, name, org);
    }
    m_directory = base + "/" + name;
    int rv = MAVO::mkdir_p(m_directory, nullptr);
    if (rv < 0) {
        flog.ss << "mkdir " << m_directory << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return rv;
    }
    m_session_info = m_directory + "/.session-info";
    m_guest_image = m_directory + "/GUEST.IMG";
    m_replica = m_directory + "/GUEST.IMG.dl";
    flog.ss << "Raz3 download setup:";
    flog.log(PELOR_LOG_INFO);
    flog.ss << " directory:          " << m_directory;
    flog.log(PELOR_LOG_INFO);
    flog.ss << " session_info:       " << m_session_info;
    flog.log(PELOR_LOG_INFO);
    flog.ss << " guest image:        " << m_guest_image;
    flog.log(PELOR_LOG_INFO);
    flog.ss << " m_replica:          " << m_replica;
    flog.log(PELOR_LOG_INFO);
    return 0;
}

int Raz3_download::prepare_session_files(int flags)
{
    if (file_exists(m_session_info))
        return 0;
    return MAVO::Session::create_session_info(m_session_info, static_cast<unsigned>(flags), "", 0, "", "", "-", "-",
                                              "0", "0");
}

int Raz3_download::open_existing()
{
    m_has_image = file_exists(m_guest_image);
    m_has_replica = file_exists(m_replica);
    std::string local;
    std::string mode;
    if (m_has_replica) {
        local = m_replica;
        mode = (m_has_image ? "update existing " : "continue new ") + m_replica;
    } else if (m_has_image) {
        local = m_guest_image;
        mode = "update existing " + m_guest_image;
    } else {
        mode = "new";
    }
    flog.ss << "Download raz3 " << m_desktop << " mode: " << mode;
    flog.log(PELOR_LOG_NOTE);
    if (!local.empty() && m_local.open(local, MAVO::Raz3::MODE_READ) != 0)
        return -1;
    return 0;
}

int Raz3_download::open_desktop()
{
    Msg m;
    m << "mavo_cmd: open_desktop_for_read\n"
      << "desktop: " << m_desktop << "\n"
      << "type: raz3\n";
    if (m_has_image || m_has_replica)
        m_local.serialize(m);
    int rv = m.send_recv(m_socket);
    if (rv < 0) {
        // A replica is what was offered when there is one. Left in place, one that a failed
        // transfer left before it took the server's signature would fail every later cycle.
        if (m_has_replica && rv == -PELOR_ERR_SIGNATURE) {
            flog.ss << m_replica << " has a mismatched signature, deleting it";
            flog.log(PELOR_LOG_ERR);
            m_local.close();
            MAVO::unlink(m_replica);
        } else if (m_has_image && rv == -PELOR_ERR_SIGNATURE) {
            flog.ss << m_guest_image << " has a mismatched signature, deleting it";
            flog.log(PELOR_LOG_ERR);
            m_local.close();
            MAVO::unlink(m_guest_image);
            MAVO::unlink(m_session_info);
        }
        return -1;
    }
    // The version map is read into a buffer of the largest image: a larger size would make the
    // map run past it.
    if (m.as_ulong_long("size") > MAVO::Zur::RAZ3_MAX_BLOCKS) {
        flog.ss << "server image of " << m["size"] << " blocks is above the limit of " << MAVO::Zur::RAZ3_MAX_BLOCKS;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    m_remote.deserialize(m);
    for (const MAVO::Util::Map& record : m.inner())
        if (write_file_record(m_directory, record, ".dl") < 0)
            return -1;
    return 0;
}

int Raz3_download::download_desktop_info(uint32_t& needed)
{
    if (download_version_map(m_remote.size()) < 0)
        return -1;
    needed = 0;
    for (uint32_t b = 0; b < m_remote.size(); ++b)
        if (block_needed(b))
            ++needed;
    if (needed == 0) {
        flog.ss << "No need to download any blocks";
        flog.log(PELOR_LOG_NOTE);
    } else {
        flog.ss << "will download " << blocks_to_mb(needed) << " MB";
        flog.log(PELOR_LOG_INFO);
    }
    return 0;
}

int Raz3_download::download_version_map(uint32_t size)
{
    Msg m;
    m << "mavo_cmd: download_version_map\n"
      << "size: " << size << "\n";
    if (m.send(m_socket) < 0)
        return -1;
    delete[] m_versions;
    m_versions = new uint32_t[version_map_bytes / 4];
    for (uint32_t counter = 0; counter < size; counter += words_per_chunk) {
        Block_in in(reinterpret_cast<char*>(m_versions + counter));
        Msg chunk;
        if (in.receive(m_socket, chunk) < 0)
            return -1;
        MAVO::log.printf(PELOR_LOG_VERBOSE, "version map %u done", counter);
    }
    return 0;
}

bool Raz3_download::block_needed(uint32_t block)
{
    uint32_t remote = le32toh(m_versions[block]);
    if (m_has_image || m_has_replica)
        return remote != le32toh(m_local.header()[MAVO::Zur::RAZ3_WORD_VERSIONS + block]);
    return remote != 1;
}

int Raz3_download::create_empty_replica()
{
    int rv = MAVO::Disk_image::create(m_replica, "64G", "raz3");
    if (rv < 0)
        return rv;
    if (m_local.open(m_replica, MAVO::Raz3::MODE_READ_WRITE) != 0)
        return -1;
    m_local.update_on_disk(m_remote);
    return 0;
}

int Raz3_download::download_image(uint32_t needed)
{
    bool has_local = m_has_image || m_has_replica;
    if (needed == 0) {
        // An image without data still becomes the desktop's image when committed.
        if (!has_local) {
            int rv = create_empty_replica();
            m_local.close();
            return rv;
        }
        return 0;
    }
    if (has_local) {
        if (file_exists(m_replica)) {
            flog.ss << "replica found: " << m_replica;
            flog.log(PELOR_LOG_VERBOSE);
        } else {
            m_local.close();
            int rv = create_replica();
            if (rv < 0)
                return rv;
        }
        if (m_local.open(m_replica, MAVO::Raz3::MODE_READ_WRITE) != 0)
            return -1;
        m_local.update_on_disk(m_remote);
    } else {
        int rv = create_empty_replica();
        if (rv < 0)
            return rv;
    }
    if (!m_observer.post_download_progress(DL_DOWNLOAD_STARTED, static_cast<unsigned long>(needed) * block_bytes)) {
        flog.ss << "download canceled";
        flog.log(PELOR_LOG_NOTE);
        return -1;
    }
    flog.ss << "requesting " << needed << " blocks";
    flog.log(PELOR_LOG_NOTE);
    bool discard = false;
    int rv;
    if (has_local) {
        uint32_t first = 0;
        rv = download_some_blocks(first, m_remote.size(), discard);
    } else {
        rv = download_all_blocks(discard);
    }
    if (discard) {
        flog.ss << "Discarding downloaded data";
        flog.log(PELOR_LOG_INFO);
        m_local.close();
        MAVO::unlink(m_replica);
    }
    if (rv < 0)
        return -1;
    flog.ss << "download completed";
    flog.log(PELOR_LOG_NOTE);
    Msg close;
    close << "mavo_cmd: close_desktop\n";
    return close.send_recv(m_socket);
}

int Raz3_download::create_replica()
{
    std::string tmp = m_replica + ".tmp";
    MAVO::unlink(tmp);
    struct stat st;
    if (::stat(m_guest_image.c_str(), &st) != 0) {
        flog.ss << "stat " << m_guest_image << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    flog.ss << "Copying " << m_guest_image << " to " << tmp << " (" << st.st_size << " bytes)";
    flog.log(PELOR_LOG_INFO);
    m_observer.post_download_progress(DL_COPY_STARTED, static_cast<unsigned long>(st.st_size));
    Copy_progress progress(m_observer);
    int rv = MAVO::Sys::copy_file(m_guest_image, tmp, &progress);
    m_observer.post_download_progress(DL_FINISHED, 0);
    if (rv != 0) {
        flog.ss << "failed to copy " << m_guest_image << " to " << tmp;
        flog.log(PELOR_LOG_ERR);
        return rv;
    }
    ::chmod(tmp.c_str(), 0644);
    if (::rename(tmp.c_str(), m_replica.c_str()) != 0) {
        flog.ss << "rename " << tmp << "," << m_replica << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    return 0;
}

int Raz3_download::download_all_blocks(bool& discard)
{
    Msg m;
    m << "mavo_cmd: download_all_blocks\n"
      << "size: " << m_remote.size() << "\n";
    if (m.send(m_socket) < 0)
        return -1;
    discard = false;
    for (uint32_t b = 0; b < m_remote.size(); ++b) {
        if (le32toh(m_versions[b]) == 1)
            continue;
        if (download_block(b, discard) < 0)
            return -1;
        if (!m_observer.post_download_progress(DL_PROGRESS, block_bytes)) {
            flog.ss << "download canceled";
            flog.log(PELOR_LOG_NOTE);
            return -1;
        }
    }
    return 0;
}

int Raz3_download::download_some_blocks(uint32_t& first, uint32_t end, bool& discard)
{
    uint32_t total = 0;
    std::vector<uint32_t> runs = run_list(first, end, [this](uint32_t b) { return block_needed(b); }, total);
    first = end;
    flog.ss << "requesting " << total << " blocks using " << runs.size() << " entries";
    flog.log(PELOR_LOG_INFO);
    for (uint32_t& w : runs)
        w = htole32(w);
    Msg m;
    m << "mavo_cmd: download_some_blocks\n";
    Payload_out_data payload(runs.data(), runs.size() * sizeof(uint32_t));
    if (m.send(m_socket, &payload) < 0)
        return -1;
    discard = false;
    for (uint32_t w : runs) {
        w = le32toh(w);
        uint32_t count = w >> 24;
        uint32_t start = w & 0xFFFFFF;
        MAVO::log.printf(PELOR_LOG_VERBOSE, "recv: %u entries starting %u", count, start);
        for (uint32_t i = 0; i < count; ++i) {
            if (download_block(start + i, discard) < 0)
                return -1;
            if (!m_observer.post_download_progress(DL_PROGRESS, block_bytes)) {
                flog.ss << "download canceled";
                flog.log(PELOR_LOG_NOTE);
                return -1;
            }
        }
    }
    return 0;
}

int Raz3_download::download_block(uint32_t expected, bool& discard)
{
    Msg m;
    Block_in in(m_block.get());
    if (in.receive(m_socket, m) < 0) {
        flog.ss << "failed to receive block";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    // The peer names block and slot; they go straight into the replica's header, so nothing
    // but the block asked for and a slot inside the image may be written.
    unsigned long long block = m.as_ulong_long("block");
    unsigned long long slot = m.as_ulong_long("map_offset");
    uint32_t ver = m.as_uint("ver");
    if (block != expected) {
        flog.ss << "server sent block " << m["block"] << ", expected " << expected;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (slot >= MAVO::Zur::RAZ3_MAX_BLOCKS || slot >= m_remote.size()) {
        flog.ss << "server sent block " << block << " at slot " << m["map_offset"] << ", outside the image of "
                << m_remote.size() << " blocks";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (m_local.write_block(block, m_block.get(), slot, ver) != 0) {
        flog.ss << "discarding received blocks";
        flog.log(PELOR_LOG_WARN);
        discard = true;
        return -1;
    }
    return 0;
}

}  // namespace Smart
}  // namespace MAVO

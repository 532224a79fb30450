#include "mavo/raz3_upload.h"

#include <endian.h>
#include <sys/stat.h>

#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/provisioning_reporter.h"
#include "mavo/zur.h"

static MAVO::Log_func flog("", "");

namespace MAVO {
namespace Smart {

namespace {

constexpr uint32_t block_bytes = MAVO::Zur::BLOCK_BYTES;
constexpr uint32_t words_per_chunk = block_bytes / 4;
constexpr uint32_t unmapped = 0xFFFFFFFF;

// Receives one version-map chunk; anything but a full chunk fails the map.
class Chunk_in : public Msg::Payload_in {
public:
    explicit Chunk_in(char* buffer) : m_data(buffer, block_bytes) {}
    int recv(Socket& socket, Msg& msg, size_t len2) override
    {
        m_received = len2;
        return m_data.recv(socket, msg, len2);
    }
    size_t received() const { return m_received; }

private:
    Payload_in_data m_data;
    size_t m_received = 0;
};

}  // namespace

Raz3_upload::Raz3_upload(Socket& socket, const std::string& desktop, Client& client, Download_observer& observer)
    : m_desktop(desktop), m_socket(socket), m_client(client), m_observer(observer), m_block(new char[block_bytes])
{
}

Raz3_upload::~Raz3_upload()
{
    m_observer.post_download_progress(DL_FINISHED, 0);
    delete[] m_versions;
}

int Raz3_upload::run(const std::string& base, const std::string& /*master_base*/, const std::string& client_uuid,
                     const std::string& op_id)
{
    m_base = base;
    m_client_uuid = client_uuid;
    m_op_id = op_id;
    int rv = setup(base + "/" + m_desktop);
    if (rv < 0)
        return rv;
    if ((rv = open_desktop()) < 0)
        return rv;
    uint32_t count = 0;
    if (m_is_new) {
        for (uint32_t b = 0; b < m_local.size(); ++b)
            if (local_version(b) > 1)
                ++count;
    } else if ((rv = download_desktop_info(count)) < 0) {
        return rv;
    }
    if (!m_is_new && count == 0)
        return 0;
    rv = upload_image(count);
    return rv < 0 ? rv : 0;
}

int Raz3_upload::setup(const std::string& directory)
{
    m_session_info = directory + "/.session-info";
    m_guest_image = directory + "/GUEST.IMG";
    for (const std::string& path : {m_session_info, directory + "/settings.local", m_guest_image}) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
            flog.ss << path << " not found";
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_SESS_READ;
        }
    }
    return 0;
}

uint32_t Raz3_upload::local_version(uint32_t block)
{
    return le32toh(m_local.header()[MAVO::Zur::RAZ3_WORD_VERSIONS + block]);
}

int Raz3_upload::open_desktop()
{
    flog.ss << "Uploading " << m_desktop << " from " << m_guest_image;
    flog.log(PELOR_LOG_NOTE);
    int rv = m_local.open(m_guest_image, MAVO::Raz3::MODE_READ);
    if (rv != 0)
        return rv < 0 ? rv : -1;
    Msg m;
    m << "mavo_cmd: open_desktop_for_write\n"
      << "desktop: " << m_desktop << "\n"
      << "client_uuid: " << m_client_uuid << "\n"
      << "op_id: " << m_op_id << "\n";
    m_local.serialize(m);
    Provisioning_reporter reporter("", "");
    if ((rv = reporter.report_one_gold(m_desktop, Mode(Mode::UNKNOWN))) != 0)
        return rv;
    m << "__DATA__\n" << reporter.data();
    if ((rv = m.send(m_socket)) < 0)
        return rv;
    m_socket.set_next_timeout(0);
    rv = m.recv(m_socket);
    if (rv == -PELOR_ERR_SIGNATURE) {
        flog.ss << m_guest_image << " has a mismatched signature";
        flog.log(PELOR_LOG_ERR);
        return rv;
    }
    if (rv < 0) {
        // The server's reason, when it gave one, is all the device's log can show of a refusal.
        std::string reason = m["response_str"];
        flog.ss << "the server refused the upload of " << m_desktop << " (" << rv << ")"
                << (reason.empty() ? "" : ": " + reason);
        flog.log(PELOR_LOG_ERR);
        return rv;
    }
    m_is_new = m.as_bool("is_new");
    if (!m_is_new)
        m_remote.deserialize(m);
    unsigned long long server = m.as_ulong_long("size");
    if (server != m_local.size()) {
        flog.ss << "server size " << server << " does not match " << m_local.size();
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    return 0;
}

int Raz3_upload::download_version_map()
{
    uint32_t size = m_local.size();
    Msg m;
    m << "mavo_cmd: download_version_map\n"
      << "size: " << size << "\n";
    int rv = m.send(m_socket);
    if (rv < 0)
        return rv;
    delete[] m_versions;
    m_versions = new uint32_t[MAVO::Zur::RAZ3_MAX_BLOCKS];
    for (uint32_t counter = 0; counter < size; counter += words_per_chunk) {
        Chunk_in in(reinterpret_cast<char*>(m_versions + counter));
        Msg chunk;
        if ((rv = chunk.recv(m_socket, &in)) < 0)
            return rv;
        if (in.received() != block_bytes) {
            flog.ss << "version map chunk of " << in.received() << " bytes, expected " << block_bytes;
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        MAVO::log.printf(PELOR_LOG_VERBOSE, "version map %u done", counter);
    }
    return 0;
}

bool Raz3_upload::carry_changed()
{
    return m_local.carry() > m_remote.carry();
}

bool Raz3_upload::block_needed(uint32_t block)
{
    return le32toh(m_versions[block]) != local_version(block);
}

int Raz3_upload::download_desktop_info(uint32_t& count)
{
    int rv = download_version_map();
    if (rv < 0)
        return rv;
    count = 0;
    if (carry_changed()) {
        count = m_remote.highest_allocated();
    } else {
        for (uint32_t b = 0; b < m_local.size(); ++b)
            if (block_needed(b))
                ++count;
    }
    if (count == 0) {
        flog.ss << "No need to upload any blocks";
        flog.log(PELOR_LOG_NOTE);
    } else {
        flog.ss << "will upload " << blocks_to_mb(count) << " MB";
        flog.log(PELOR_LOG_INFO);
    }
    return 0;
}

int Raz3_upload::upload_image(uint32_t count)
{
    if (!m_observer.post_download_progress(DL_DOWNLOAD_STARTED, static_cast<unsigned long>(count) * block_bytes)) {
        flog.ss << "upload canceled";
        flog.log(PELOR_LOG_NOTE);
        return -PELOR_ERR_CANCELED;
    }
    Msg setup;
    setup << "mavo_cmd: image_upload_setup\n"
          << "blocks: " << count << "\n"
          << "op_id: " << m_op_id << "\n";
    setup.send(m_socket);
    int rv;
    if (m_is_new) {
        flog.ss << "sending all blocks";
        flog.log(PELOR_LOG_NOTE);
        rv = upload_all_blocks(count);
    } else {
        flog.ss << "sending " << count << " blocks";
        flog.log(PELOR_LOG_NOTE);
        rv = upload_some_blocks(count);
    }
    // A send that failed keeps its own code: only the observer cancels.
    if (rv < 0)
        return rv;
    flog.ss << "upload completed";
    flog.log(PELOR_LOG_NOTE);
    Msg close;
    close << "mavo_cmd: close_desktop\n";
    m_socket.set_next_timeout(0);
    return close.send_recv(m_socket);
}

int Raz3_upload::upload_all_blocks(uint32_t count)
{
    if (!m_local.is_open()) {
        flog.ss << "In int MAVO::Smart::Raz3_upload::upload_all_blocks(uint32_t): must first open_desktop";
        flog.log(PELOR_LOG_ERR);
        MAVO::log.stack_trace();
        exit(85);
    }
    flog.ss << "sending all " << count << " blocks for " << m_desktop;
    flog.log(PELOR_LOG_NOTE);
    for (uint32_t b = 0; b < m_local.size(); ++b) {
        if (local_version(b) == 1)
            continue;
        if (le32toh(m_local.header()[MAVO::Zur::WORD_MAP + b]) == unmapped) {
            flog.ss << "block " << b << " not allocated";
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_SYSTEM;
        }
        int rv = upload_block(b);
        if (rv < 0)
            return rv;
        if (!m_observer.post_download_progress(DL_PROGRESS, block_bytes)) {
            flog.ss << "upload canceled";
            flog.log(PELOR_LOG_NOTE);
            return -PELOR_ERR_CANCELED;
        }
    }
    return 0;
}

int Raz3_upload::upload_some_blocks(uint32_t /*count*/)
{
    for (uint32_t b = 0; b < m_local.size(); ++b) {
        if (!block_needed(b))
            continue;
        int rv = upload_block(b);
        if (rv < 0)
            return rv;
        if (!m_observer.post_download_progress(DL_PROGRESS, block_bytes)) {
            flog.ss << "upload canceled";
            flog.log(PELOR_LOG_NOTE);
            return -PELOR_ERR_CANCELED;
        }
    }
    return 0;
}

int Raz3_upload::upload_block(uint32_t block)
{
    uint32_t slot = 0;
    uint32_t version = 0;
    int rv = m_local.read_block(block, m_block.get(), slot, version);
    if (rv != 0)
        return rv < 0 ? rv : -1;
    Msg m;
    m << "mavo_cmd: upload_block\n"
      << "block: " << block << "\n"
      << "map_offset: " << slot << "\n"
      << "ver: " << version << "\n"
      << "dbg.log_level: dbg\n";
    Payload_out_data payload(m_block.get(), block_bytes);
    return m.send(m_socket, &payload);
}

}  // namespace Smart
}  // namespace MAVO

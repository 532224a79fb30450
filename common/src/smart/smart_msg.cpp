#include "mavo/smart.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"

static MAVO::Log_func flog("", "");

namespace MAVO {
namespace Smart {

namespace {

constexpr const char* keep_alive = "keep_alive";
constexpr size_t keep_alive_len = 10;

bool is_pin_key(std::string key)
{
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return (char)tolower(c); });
    // VOI clients hand the console's bearer credentials through in "authorization".
    return (key.find("pin") != std::string::npos && key != "mavo_cmd") || key.find("authorization") != std::string::npos;
}

// Ends the connection after a payload that cannot be taken: the rest of the stream is lost.
int refuse_payload(Socket& socket, const char* signature, const std::string& why)
{
    flog.ss << "In " << signature << ": " << why;
    flog.log(PELOR_LOG_ERR);
    socket.close();
    return -1;
}

}  // namespace

std::string hide_smart_secrets(const std::string& text)
{
    std::string masked = Util::hide_secrets(text);
    std::string out;
    out.reserve(masked.size());
    size_t start = 0;
    while (start < masked.size()) {
        size_t end = masked.find('\n', start);
        bool has_nl = end != std::string::npos;
        if (!has_nl)
            end = masked.size();
        std::string line = masked.substr(start, end - start);
        if (line == "__DATA__") {
            // Free-form data: no key lines follow.
            out += masked.substr(start);
            return out;
        }
        size_t sep = line.find(':');
        if (sep != std::string::npos && is_pin_key(line.substr(0, sep))) {
            size_t value = line.find_first_not_of(" \t", sep + 1);
            if (value != std::string::npos)
                line = line.substr(0, value) + "<hidden>";
        }
        out += line;
        if (has_nl)
            out += '\n';
        start = end + 1;
    }
    return out;
}

int Msg::send(Socket& socket, Payload_out* payload)
{
    std::string text = m_os.str();
    m_os.str("");
    mavosmart_cmd_t header;
    memcpy(header.magic, magic, sizeof(header.magic));
    header.len = (uint32_t)text.size();
    header.len2 = 0;
    if (payload)
        payload->set_len2(header);
    if (MAVO::log.level() >= PELOR_LOG_IO)
        MAVO::log.dump_multi_line("Sending", hide_smart_secrets(text), header.len2, PELOR_LOG_IO);
    if (!text.empty()) {
        size_t at = text.find("mavo_cmd:");
        if (at != std::string::npos) {
            size_t from = std::min(at + 10, text.size());
            size_t nl = text.find('\n', from);
            m_cmd = text.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
        }
    }
    // Header and text in one write: one segment for a small request; a small payload joins them.
    std::string wire(reinterpret_cast<const char*>(&header), sizeof(header));
    wire += text;
    const bool joined = header.len2 != 0 && wire.size() + header.len2 <= small_message_bytes &&
                        payload->append_small(wire);
    int rv = socket.send(wire.data(), wire.size());
    if (rv < 0)
        return rv;
    if (joined)
        return payload->sent_small();
    if (header.len2 != 0)
        return payload->send(socket);
    return 0;
}

int Msg::recv_inner(Socket& socket, Payload_in* payload)
{
    mavosmart_cmd_t header;
    m_text_refused = false;
    for (;;) {
        clear_reply();
        int rv = socket.recv(reinterpret_cast<char*>(&header), sizeof(header));
        if (rv < 0)
            return rv;
        if (MAVO::log.level() >= PELOR_LOG_DBG)
            MAVO::log.data("header is ", &header, sizeof(header));
        if (memcmp(header.magic, magic, sizeof(header.magic)) != 0) {
            flog.ss << "header does not contain magic";
            flog.log(PELOR_LOG_ERR);
            socket.close();
            return -1;
        }
        MAVO::log.printf(PELOR_LOG_VERBOSE, "Received SMART header: len = %u, len2 = %u", header.len, header.len2);
        if (header.len == 0)
            break;
        if (m_text_limit != 0 && header.len > m_text_limit) {
            flog.ss << "message text of " << header.len << " bytes is above the limit of " << m_text_limit
                    << " bytes of this reader";
            flog.log(PELOR_LOG_ERR);
            m_text_refused = true;
            return -1;
        }
        // Texts up to the floor pass without a settings lookup: every request pays for none.
        unsigned long cap = header.len <= max_text_floor
                                ? max_text_floor
                                : std::max<unsigned long>(max_text_floor,
                                                          (unsigned long)MAVO::env->get_int(max_text_key, (int)max_text_default));
        if (header.len > cap) {
            flog.ss << "message text of " << header.len << " bytes is above the limit of " << cap << " bytes ("
                    << max_text_key << ")";
            flog.log(PELOR_LOG_ERR);
            socket.close();
            return -1;
        }
        std::string text(header.len, '\0');
        rv = socket.recv(text.data(), text.size());
        if (rv < 0)
            return rv;
        if (text.size() >= keep_alive_len && text.compare(0, keep_alive_len, keep_alive) == 0) {
            flog.ss << "got keep_alive";
            flog.log(PELOR_LOG_INFO);
            continue;
        }
        if (MAVO::log.level() >= PELOR_LOG_IO)
            MAVO::log.dump_multi_line("Received", hide_smart_secrets(text), header.len2, PELOR_LOG_IO);
        parse(text, '0');
        break;
    }
    if (header.len2 > 0) {
        if (!payload)
            return refuse_payload(socket, "int MAVO::Smart::Msg::recv_inner(MAVO::Smart::Socket&, Payload_in*)",
                                  "len2 > 0 but no receiver");
        int rv = payload->recv(socket, *this, header.len2);
        if (rv < 0)
            return rv;
    }
    return 0;
}

int Msg::recv(Socket& socket, Payload_in* payload)
{
    int rv = recv_inner(socket, payload);
    if (rv < 0)
        return rv;
    int err = as_int("mavo_error");
    if (err >= 0)
        return 0;
    if (err == -PELOR_ERR_NOT_SUPPORTED) {
        flog.ss << "server does not support '" << m_cmd << "'";
        flog.log(PELOR_LOG_WARN);
    }
    return err;
}

int Msg::send_recv(Socket& socket, Payload_out* out, Payload_in* in)
{
    int rv = send(socket, out);
    if (rv < 0)
        return rv;
    return recv(socket, in);
}

void Payload_out_data::set_len2(mavosmart_cmd_t& header)
{
    header.len2 = (uint32_t)m_len;
}

int Payload_out_data::send(Socket& socket)
{
    return socket.send(m_data, m_len);
}

bool Payload_out_data::append_small(std::string& wire)
{
    wire.append(static_cast<const char*>(m_data), m_len);
    return true;
}

void Payload_out_file::set_len2(mavosmart_cmd_t& header)
{
    if (!m_file) {
        header.len2 = 0;
        return;
    }
    if (m_size == 0) {
        long pos = ftell(m_file);
        fseek(m_file, 0, SEEK_END);
        long end = ftell(m_file);
        fseek(m_file, pos, SEEK_SET);
        m_size = end > pos ? (size_t)(end - pos) : 0;
    }
    header.len2 = (uint32_t)m_size;
}

int Payload_out_file::send(Socket& socket)
{
    long pos = ftell(m_file);
    if (pos < 0)
        pos = 0;
    size_t map_len = (size_t)pos + m_size;
    void* map = mmap(nullptr, map_len, PROT_READ, MAP_SHARED, fileno(m_file), 0);
    if (map == MAP_FAILED) {
        flog.ss << "virtual int MAVO::Smart::Payload_out_file::send(MAVO::Smart::Socket&)"
                << ": mmap failed with len " << m_size << " at " << pos;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    const char* base = static_cast<const char*>(map) + pos;
    int rv = 0;
    for (size_t done = 0; done < m_size;) {
        size_t chunk = std::min(out_file_chunk, m_size - done);
        rv = socket.send(base + done, chunk);
        if (rv < 0)
            break;
        done += chunk;
        if (m_observer && !m_observer->post_download_progress(DL_PROGRESS, chunk)) {
            flog.ss << "upload canceled";
            flog.log(PELOR_LOG_NOTE);
            rv = -PELOR_ERR_CANCELED;
            break;
        }
    }
    munmap(map, map_len);
    return rv;
}

bool Payload_out_file::append_small(std::string& wire)
{
    const long pos = ftell(m_file);
    const size_t had = wire.size();
    wire.resize(had + m_size);
    size_t got = 0;
    while (pos >= 0 && got < m_size) {
        ssize_t n = pread(fileno(m_file), wire.data() + had + got, m_size - got, (off_t)pos + (off_t)got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    if (got == m_size)
        return true;
    // A file that shrank or cannot be read goes the long way, which reports it.
    wire.resize(had);
    return false;
}

int Payload_out_file::sent_small()
{
    if (m_observer && !m_observer->post_download_progress(DL_PROGRESS, m_size)) {
        flog.ss << "upload canceled";
        flog.log(PELOR_LOG_NOTE);
        return -PELOR_ERR_CANCELED;
    }
    return 0;
}

int Payload_in_data::recv(Socket& socket, Msg&, size_t len2)
{
    if (len2 != m_len) {
        return refuse_payload(socket,
                              "virtual int MAVO::Smart::Payload_in_data::recv(MAVO::Smart::Socket&, MAVO::Smart::Msg&, size_t)",
                              "sender sent " + std::to_string(len2) + ", expecting " + std::to_string(m_len));
    }
    return socket.recv(m_buffer, len2);
}

int Payload_in_file::recv(Socket& socket, Msg&, size_t len2)
{
    std::vector<char> scratch(std::min(len2, in_file_chunk));
    for (size_t left = len2; left > 0;) {
        size_t chunk = std::min(left, in_file_chunk);
        int rv = socket.recv(scratch.data(), chunk);
        if (rv < 0)
            return rv;
        if (fwrite(scratch.data(), 1, chunk, m_file) != chunk) {
            flog.ss << "cannot write received payload: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        left -= chunk;
        if (m_observer && !m_observer->post_download_progress(DL_PROGRESS, chunk)) {
            flog.ss << "download canceled";
            flog.log(PELOR_LOG_NOTE);
            return -PELOR_ERR_CANCELED;
        }
    }
    return 0;
}

int Payload_in_vec::recv(Socket& socket, Msg&, size_t len2)
{
    if (len2 == 0)
        return 0;
    m_vec.clear();
    // Grown piece by piece: a peer's len2 alone never makes us allocate.
    for (size_t have = 0; have < len2;) {
        size_t chunk = std::min(len2 - have, in_file_chunk);
        m_vec.resize(have + chunk);
        int rv = socket.recv(m_vec.data() + have, chunk);
        if (rv < 0)
            return rv;
        have += chunk;
    }
    return 0;
}

}  // namespace Smart
}  // namespace MAVO

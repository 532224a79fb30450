// The client's exchange of one document, in two halves so that several can be on the wire at
// once: `send` puts the request out and decides or logs nothing, `finish` reads the answer and
// does, in the same order, everything the one-at-a-time exchange did after it. A failure met
// while sending is kept and told by `finish`, so that the process log (and the detailed log that
// copies it) names it where the one-at-a-time run would have.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/file.h"
#include "mavo/smart.h"
#include "mavo/smart_udsync.h"
#include "mavo/host.h"

static MAVO::Log_func flog("", "");

namespace MAVO {
namespace Smart {
namespace User_data {

namespace {

constexpr const char* scratch_template = "../mavo.file.XXXXXX";

int64_t change_time(const struct stat& st) { return std::max<int64_t>(st.st_mtime, st.st_ctime); }

// The sync_error of a reply as the entry's error; a name that is none of ours is logged.
void take_sync_error(const Msg& reply, File& file)
{
    const std::string& text = reply["sync_error"];
    if (text.empty())
        return;
    int e = Error::from_str(text);
    if (e == Error::BAD_NAME) {
        flog.ss << "got bad sync_error: " << text;
        flog.log(PELOR_LOG_ERR);
        return;
    }
    file.set_error(e);
}

}  // namespace

Transfer::Kind Transfer::kind_of(const File& file, const Endpoint& endpoint)
{
    const int state = file.get_state();
    if (endpoint.is_branch_mode() && state != State::MODIFIED_BY_CLIENT)
        return Kind::skipped;
    if (state == State::MODIFIED_BY_CLIENT)
        return Kind::upload;
    if (state == State::MODIFIED_BY_SERVER)
        return Kind::download;
    if (state == State::DELETED_BY_CLIENT || state == State::DELETED_BY_SERVER)
        return Kind::local;
    return Kind::unexpected;
}

Transfer::Transfer(File& file, Endpoint& endpoint, Kind kind)
    : m_file(file), m_endpoint(endpoint), m_kind(kind), m_request(std::make_unique<Msg>())
{
}

Transfer::~Transfer()
{
    if (m_fp)
        fclose(m_fp);
    if (!m_scratch.empty())
        ::unlink(m_scratch.c_str());
}

size_t Transfer::request_bytes() const
{
    const size_t text = 128 + strlen(m_file.path());
    return m_kind == Kind::upload ? text + (size_t)m_file.get_size() : m_kind == Kind::download ? text : 0;
}

uint64_t Transfer::document_bytes() const
{
    return m_kind == Kind::upload || m_kind == Kind::download ? m_file.get_size() : 0;
}

int Transfer::send()
{
    m_sent = Sent::nothing;
    switch (m_kind) {
    case Kind::upload:
        return send_upload();
    case Kind::download:
        return send_download();
    case Kind::unexpected:
        m_sent = Sent::broken;
        return -1;
    default:
        return 0;
    }
}

int Transfer::send_upload()
{
    struct stat st;
    // Neither a link on the way nor one in the last place is followed out of the directory.
    if (has_linked_directory(m_file.m_path) || lstat(m_file.path(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !(m_fp = fopen(m_file.path(), "r"))) {
        m_sent = Sent::unreadable;
        return 0;
    }
    *m_request << "mavo_cmd: user_file_from_client\n"
              << "path: " << m_file.m_path << "\n"
              << "mtime: " << (long)st.st_mtime << "\n"
              << "ts: " << (long)change_time(st) << "\n";
    if (m_file.is_conflict())
        *m_request << "conflict: true\n";
    Payload_out_file payload(m_fp, (size_t)st.st_size, nullptr);
    int rv = m_request->send(m_endpoint.get_sock(), &payload);
    fclose(m_fp);
    m_fp = nullptr;
    m_sent = rv == 0 ? Sent::request : Sent::broken;
    return rv == 0 ? 0 : -1;
}

int Transfer::send_download()
{
    if (!is_safe_sync_path(m_file.m_path)) {
        m_sent = Sent::refused;
        return -1;
    }
    // The scratch file comes before the request, as it did when one exchange waited for the
    // next: a document the server records as sent always has a place to land. What the file
    // functions would log on failure is logged by finish, in this document's turn.
    char name[64];
    snprintf(name, sizeof name, "%s", scratch_template);
    int fd = ::mkstemp(name);
    if (fd < 0) {
        m_errno = errno;
        m_sent = Sent::no_scratch;
        return -1;
    }
    // It becomes one of the user's documents: its owner's alone. Written as root, it belongs to
    // whoever owns the documents directory (the working directory), as the documents there do.
    fchmod(fd, 0600);
    struct stat docs;
    if (geteuid() == 0 && ::stat(".", &docs) == 0 && docs.st_uid != 0 && fchown(fd, docs.st_uid, docs.st_gid) != 0) {
        flog.ss << "fchown " << name << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_WARN);
    }
    m_scratch = name;
    if (!(m_fp = fdopen(fd, "w"))) {
        m_errno = errno;
        ::close(fd);
        m_sent = Sent::no_scratch_stream;
        return -1;
    }
    *m_request << "mavo_cmd: user_file_to_client\n"
              << "path: " << m_file.m_path << "\n";
    int rv = m_request->send(m_endpoint.get_sock());
    m_sent = rv == 0 ? Sent::request : Sent::broken;
    return rv == 0 ? 0 : -1;
}

int Transfer::finish(size_t& transferred, bool& to_delete_list)
{
    transferred = 0;
    to_delete_list = false;
    int rv = 0;
    switch (m_kind) {
    case Kind::skipped:
        if (MAVO::log.level_info()) {
            flog.ss << "Skipping " << m_file.m_path << " (no sync from data center to branch)";
            flog.log(PELOR_LOG_INFO);
        }
        return 0;
    case Kind::local:
        if (m_file.get_state() == State::DELETED_BY_CLIENT) {
            to_delete_list = true;
        } else {
            flog.ss << "Not deleting " << m_file.m_path;
            flog.log(PELOR_LOG_NOTE);
        }
        return 0;
    case Kind::unexpected:
        flog.ss << m_file.m_path << ": unexpected state " << (const char*)m_file.get_state();
        flog.log(PELOR_LOG_WARN);
        return -1;
    case Kind::upload:
        rv = finish_upload();
        break;
    case Kind::download:
        rv = finish_download();
        break;
    }
    if (rv != 0)
        return -1;
    transferred = (size_t)m_file.get_size();
    return 0;
}

int Transfer::finish_upload()
{
    if (m_sent == Sent::unreadable) {
        m_file.set_error(Error::CLIENT_READ);
        return 0;
    }
    // A connection that broke under an earlier document is not asked again: its failure has
    // been told where it happened.
    if (m_sent != Sent::request || !m_endpoint.get_sock().is_connected() || m_request->recv(m_endpoint.get_sock()) != 0) {
        flog.ss << "failed to send " << m_file.m_path << " to server";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    take_sync_error(*m_request, m_file);
    flog.ss << "Sent to server: " << m_file.m_path;
    flog.log(PELOR_LOG_NOTE);
    return 0;
}

int Transfer::finish_download()
{
    switch (m_sent) {
    case Sent::refused:
        return -1;
    case Sent::no_scratch:
        flog.ss << "mkstemp " << scratch_template << " failed: " << strerror(m_errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    case Sent::no_scratch_stream:
        flog.ss << "fopen " << m_scratch << " failed: " << strerror(m_errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    default:
        break;
    }
    int rv = -1;
    if (m_sent == Sent::request && m_endpoint.get_sock().is_connected()) {
        Payload_in_file payload(m_fp, nullptr);
        rv = m_request->recv(m_endpoint.get_sock(), &payload);
    }
    fclose(m_fp);
    m_fp = nullptr;
    if (rv != 0) {
        m_file.set_error(Error::CONNECTION);
        flog.ss << "ud: connection timed out";
        flog.log(PELOR_LOG_NOTE);
        return -1;
    }
    take_sync_error(*m_request, m_file);
    time_t mtime = (time_t)m_request->as_long("mtime");
    if (m_file.get_error() == Error::NONE) {
        if (has_linked_directory(m_file.m_path) || MAVO::mkdir_p_helper(m_file.m_path, true, nullptr) != 0) {
            m_file.set_error(Error::CLIENT_PATH_CREATE);
        } else if (m_endpoint.replace(m_scratch, m_file.m_path, m_file.is_conflict(), mtime) != 0) {
            m_file.set_error(Error::CLIENT_WRITE);
        } else {
            m_scratch.clear();  // it is the document now
            flog.ss << "Got from server: " << m_file.m_path << ", " << MAVO::Sys::time_to_str_full(mtime);
            flog.log(PELOR_LOG_NOTE);
        }
    }
    return 0;
}

int File::handle_modified(size_t& transferred, bool& to_delete_list, Endpoint& endpoint)
{
    Transfer t(*this, endpoint);
    t.send();
    return t.finish(transferred, to_delete_list);
}

int File::send_file_to_server(Socket& socket)
{
    Endpoint endpoint(socket);
    Transfer t(*this, endpoint, Transfer::Kind::upload);
    t.send();
    size_t transferred = 0;
    bool to_delete = false;
    return t.finish(transferred, to_delete);
}

int File::get_file_from_server(Socket&, Endpoint& endpoint)
{
    Transfer t(*this, endpoint, Transfer::Kind::download);
    t.send();
    size_t transferred = 0;
    bool to_delete = false;
    return t.finish(transferred, to_delete);
}

}  // namespace User_data
}  // namespace Smart
}  // namespace MAVO

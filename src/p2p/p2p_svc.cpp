/*
 * Serves the distributor's command socket from a thread of its own and passes work to the session
 * loop through a ring without locks. run polls the listener and the clients, proc_sfd reads and
 * decrypts one message, handle_text picks the answer and send_to_client frames it. Status queries
 * are answered at once from maps shared under g_map_mutex, while image and pause or resume
 * requests wait in the ring between push_task and pop_task. The ring works only with one writing
 * and one reading thread, and a slot handed out by SOLO_Write or SOLO_Read must be closed by its
 * _Over call.
 */
#include "p2p_svc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/map.h"
#include "mavo/org.h"
#include "mavo/sys.h"
#include "mavo/unix.h"
#include "mavo/vuser.h"
#include "p2p.h"

const char* const kP2PSocketPath = "/var/lib/mavo/p2pclient-socket";

namespace {

// A slot goes FREE, WRITING, READY, READING and back to FREE. FREE must stay 0, because the ring
// relies on calloc to start with its slots free.
enum slot_state_t : unsigned char { SLOT_FREE = 0, SLOT_READY = 1, SLOT_READING = 2, SLOT_WRITING = 3 };

constexpr int kPollSlots = 256;
constexpr int kIoTimeoutMs = 250;

// The acquire load pairs with the release store in store_state, so a side that sees the new state
// also sees the element bytes written before it.
unsigned char load_state(unsigned char* slot)
{
    return std::atomic_ref<unsigned char>(*slot).load(std::memory_order_acquire);
}

void store_state(unsigned char* slot, unsigned char state)
{
    std::atomic_ref<unsigned char>(*slot).store(state, std::memory_order_release);
}

}  // namespace

// ---- the ring ----

Ring_Queue::Ring_Queue(int capacity, int element_size) : m_capacity(capacity), m_element_size(element_size)
{
    assert(capacity >= 1 && element_size >= 1 && "common");
    if (capacity < 1 || element_size < 1)
        abort();
    // Each element is preceded by one state byte: a 268-byte task record gives a stride of 269, so
    // slot 3 starts at byte 807. If calloc fails, queue_peek_nth returns null and the four SOLO
    // calls do nothing.
    m_data = static_cast<unsigned char*>(calloc(size_t(capacity), size_t(element_size) + 1));
}

Ring_Queue::~Ring_Queue() { free(m_data); }

unsigned char* Ring_Queue::queue_peek_nth(unsigned char* data, int n)
{
    if (!data || n < 0 || n >= m_capacity)
        return nullptr;
    return data + size_t(n) * (size_t(m_element_size) + 1);
}

void* Ring_Queue::SOLO_Write()
{
    unsigned char* slot = queue_peek_nth(m_data, m_write);
    // A slot that is not free means the ring is full, or that an earlier SOLO_Write has not been
    // finished; both give null and leave m_write alone.
    if (!slot || load_state(slot) != SLOT_FREE)
        return nullptr;
    *slot = SLOT_WRITING;  // only the producer looks at a slot it is writing
    return slot + 1;
}

void Ring_Queue::SOLO_Write_Over()
{
    unsigned char* slot = queue_peek_nth(m_data, m_write);
    if (!slot || *slot != SLOT_WRITING)
        return;
    // The state is published after the element is filled, and the consumer may take the slot from
    // here on. m_write belongs to the producer alone, so it needs no atomic; in a ring of 256 it
    // goes from 255 to 0.
    store_state(slot, SLOT_READY);
    m_write = (m_write + 1) % m_capacity;
}

void* Ring_Queue::SOLO_Read()
{
    unsigned char* slot = queue_peek_nth(m_data, m_read);
    if (!slot || load_state(slot) != SLOT_READY)
        return nullptr;
    *slot = SLOT_READING;
    return slot + 1;
}

void Ring_Queue::SOLO_Read_Over()
{
    unsigned char* slot = queue_peek_nth(m_data, m_read);
    if (!slot || *slot != SLOT_READING)
        return;
    // Freeing the slot lets the producer overwrite it, so the caller must be done with the pointer
    // from SOLO_Read by now.
    store_state(slot, SLOT_FREE);
    m_read = (m_read + 1) % m_capacity;
}

bool valid_image_name(const std::string& name)
{
    // The size bound keeps a byte for the terminator in the task record: 127 bytes pass, 128 do
    // not.
    return !name.empty() && name.size() < kTaskNameSize && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool push_task(Ring_Queue& q, const char* imgname, const char* username, int kind)
{
    size_t ilen = strlen(imgname), ulen = strlen(username);
    // Lengths are checked before a slot is taken, because the ring has no way to give back a slot
    // unused.
    if (ilen >= kTaskNameSize || ulen >= kTaskNameSize)
        return false;
    void* slot = q.SOLO_Write();
    if (!slot)
        return false;
    // A slot's element follows its state byte, so it is copied whole, never accessed in place.
    p2p_task_s t{};
    memcpy(t.imgname, imgname, ilen);
    memcpy(t.username, username, ulen);
    t.kind = kind;
    memcpy(slot, &t, sizeof(t));
    q.SOLO_Write_Over();
    return true;
}

p2p_task_s* pop_task(Ring_Queue& q)
{
    void* slot = q.SOLO_Read();
    if (!slot)
        return nullptr;
    auto* copy = new p2p_task_s;
    memcpy(copy, slot, sizeof(*copy));
    q.SOLO_Read_Over();
    return copy;
}

// ---- image information ----

void get_torrent_state(const char* imgname, std::string& reply)
{
    if (!imgname) {
        reply = "result:failed\nreason:request name error\n";
        return;
    }
    const std::string not_found = "result:failed\nreason::not find the torrent\n";
    std::string path = path_append(g_monitor_dir, std::string(imgname) + ".torrent");
    std::lock_guard<std::recursive_mutex> lock(g_map_mutex);
    auto rec = g_fullpath_to_info.find(path);
    // A torrent still being added has a record but no valid handle, and is reported as not found.
    if (rec == g_fullpath_to_info.end() || !rec->second.handle.is_valid()) {
        reply = not_found;
        MAVO::log.printf(PELOR_LOG_DBG, "torrentfiles is not valid:%s", path.c_str());
        return;
    }
    const lt::torrent_handle& h = rec->second.handle;
    auto st = g_all_handles.find(h);
    if (st == g_all_handles.end() || !st->first.is_valid()) {
        reply = not_found;
        return;
    }
    const lt::torrent_status& s = st->second;
    char buf[512];
    snprintf(buf, sizeof(buf), "result:success\ngoldname:%s\nstatus:\n%s|%s|%s|%s|%s|%s\n", imgname, s.name.c_str(),
             torrent_state(s).c_str(), add_suffix(float(s.download_rate), "/s").c_str(),
             add_suffix(float(s.total_download)).c_str(), add_suffix(float(s.upload_rate), "/s").c_str(),
             add_suffix(float(s.total_upload)).c_str());
    reply = buf;
    reply += "fileprogress:\n";
    reply += file_progress_text(h);
    reply += "peers:\n";
    if (s.state == lt::torrent_status::seeding)
        return;
    std::vector<lt::peer_info> peers;
    h.get_peer_info(peers);
    for (const auto& p : peers) {
        if (p.flags & (lt::peer_info::connecting | lt::peer_info::handshake))
            continue;
        char ep[128];
        snprintf(buf, sizeof(buf), "%s|%s|%s|%s|%s|\n", print_endpoint(p.ip, ep, sizeof(ep)),
                 add_suffix(float(p.down_speed), "/s").c_str(), add_suffix(float(p.total_download)).c_str(),
                 add_suffix(float(p.up_speed), "/s").c_str(), add_suffix(float(p.total_upload)).c_str());
        reply += buf;
    }
}

// ---- the server ----

P2PSvc::P2PSvc(int instance) : m_instance(instance) {}

P2PSvc::~P2PSvc()
{
    for (auto& [fd, v] : m_clients)
        close(fd);
    if (m_listen > 0)
        close(m_listen);
}

int P2PSvc::cmd_server_init()
{
    m_path = kP2PSocketPath;
    // A connection that succeeds shows another instance serving this path. The test has to precede
    // the unlink, which would otherwise take the socket away from a running instance.
    if (pelor_unix_connect(m_path, true) == 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "p2p client is already running");
        return -PELOR_ERR_DO_NOT_RESTART;
    }
    MAVO::unlink(m_path);
    int fd = pelor_unix_create(m_path);
    if (fd < 0)
        return -PELOR_ERR_DO_NOT_RESTART;
    m_listen = fd;
    chmod(m_path.c_str(), 01777);
    m_key = MAVO::Svc::make_key(m_path);
    std::string cache = MAVO::Util::cacheio_dir(m_instance);
    struct stat st;
    if (stat(cache.c_str(), &st) != 0 && mkdir(cache.c_str(), 0755) != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "In %s: mkdir %s failed", "int P2PSvc::cmd_server_init()", cache.c_str());
        MAVO::log.stack_trace();
        exit(85);
    }
    return 0;
}

// The socket stays world-writable (its clients run under several accounts), so who may steer
// the distributor is decided per connection.
bool P2PSvc::peer_allowed(int fd)
{
    struct ucred uc{};
    socklen_t len = sizeof(uc);
    // The kernel supplies the credentials, recorded when the peer connected, so they do not depend
    // on what the client sends.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0 || len != sizeof(uc)) {
        MAVO::log.printf(PELOR_LOG_WARN, "sfd=%d: peer credentials unknown, closing", fd);
        return false;
    }
    if (uc.uid == 0 || uc.uid == MAVO::Mc_user::get().uid())
        return true;
    if (const char* extra = MAVO::env->get_empty(kP2PSocketUidsSetting)) {
        std::vector<std::string> uids;
        MAVO::Util::split(uids, extra, ',');
        // The digits test refuses entries that strtoul reads only in part: 12x would otherwise
        // match uid 12.
        for (const auto& u : uids)
            if (!u.empty() && strtoul(u.c_str(), nullptr, 10) == uc.uid && u.find_first_not_of("0123456789") == std::string::npos)
                return true;
    }
    char exe[4096];
    std::string link = "/proc/" + std::to_string(uc.pid) + "/exe";
    ssize_t n = readlink(link.c_str(), exe, sizeof(exe) - 1);
    if (n > 0) {
        exe[n] = 0;
        for (const char* dir : {PRODPATH, BINPATH}) {
            // An empty directory would give the prefix / and match every absolute path.
            if (!dir || !*dir)
                continue;
            // The added slash makes the match end at a path component, so /opt/app does not admit
            // /opt/app2/tool.
            std::string prefix = std::string(dir) + "/";
            if (strncmp(exe, prefix.c_str(), prefix.size()) == 0)
                return true;
        }
    }
    MAVO::log.printf(PELOR_LOG_WARN, "sfd=%d: uid %u pid %d may not use %s, closing", fd, unsigned(uc.uid),
                     int(uc.pid), m_path.c_str());
    return false;
}

// Returns at once when cmd_server_init fails; otherwise it works until g_sigusr2_received is set,
// which the one-second poll timeout lets it notice even when no client sends.
void P2PSvc::run(Ring_Queue& q)
{
    if (cmd_server_init() != 0)
        return;
    MAVO::log.printf(PELOR_LOG_INFO, "P2PSvc is running, listen:%d", m_listen);
    while (!g_sigusr2_received.load()) {
        pollfd fds[kPollSlots];
        int n = 0;
        // The listener is entry 0 and so is handled before any client is closed in this pass. A
        // newly accepted descriptor therefore cannot reuse the number of an entry still waiting in
        // fds.
        fds[n++] = {m_listen, POLLIN, 0};
        for (auto& [fd, v] : m_clients)
            fds[n++] = {fd, POLLIN, 0};
        if (n > 16)
            MAVO::log.printf(PELOR_LOG_WARN, "client connection larger 16");
        if (poll(fds, nfds_t(n), 1000) > 0) {
            for (int i = 0; i < n; ++i) {
                if (!fds[i].revents)
                    continue;
                if (i == 0) {
                    int c = pelor_unix_accept(m_listen);
                    if (c < 0)
                        continue;
                    // The poll set has one entry for the listener and one per client.
                    if (int(m_clients.size()) + 1 >= kPollSlots) {
                        // With 255 clients, 255 + 1 reaches 256, and one more would overrun fds on
                        // the next pass.
                        MAVO::log.printf(PELOR_LOG_WARN, "sfd=%d: %d clients connected already, closing", c,
                                         int(m_clients.size()));
                        close(c);
                        continue;
                    }
                    if (!peer_allowed(c)) {
                        close(c);
                        continue;
                    }
                    pelor_unix_setnb(c, 1);
                    m_clients[c] = c;
                } else if (fds[i].fd > 0 && proc_sfd(fds[i].fd, q) < 0) {
                    close(fds[i].fd);
                    m_clients.erase(fds[i].fd);
                }
            }
        }
        usleep(50000);
    }
}

// Handles one framed message. A -1 tells run to close the connection; a request that is merely
// refused returns 0 and gets its failure text.
int P2PSvc::proc_sfd(int fd, Ring_Queue& q)
{
    MAVO::Svc::Msg_header h;
    if (pelor_unix_recv_nb(fd, &h, sizeof(h), kIoTimeoutMs) != ssize_t(sizeof(h)))
        return -1;
    if (MAVO::Svc::decode_and_check(m_key, h) != 0)
        return -1;
    std::string body(h.len, '\0');
    if (h.len > 0 && pelor_unix_recv_nb(fd, body.data(), h.len, kIoTimeoutMs) != ssize_t(h.len))
        return -1;
    // send_to_client puts its text through the same call, so one operation with the shared key
    // serves both directions.
    MAVO::Svc::encrypt(m_key, body.data(), body.size());
    handle_text(fd, body.data(), body.size(), q);
    return 0;
}

int P2PSvc::handle_text(int fd, const char* body, size_t len, Ring_Queue& q)
{
    MAVO::Util::Map req;
    req.parse(body, len);
    int type = req.as_int("querytype");
    MAVO::log.printf(PELOR_LOG_VERBOSE, "Recv from sfd=%d querytype:%d", fd, type);
    std::string reply;
    switch (type) {
    case P2P_QUERY_IMG_INFO: {
        const std::string& name = req["imgname"];
        if (name.empty())
            MAVO::log.printf(PELOR_LOG_VERBOSE, "P2P_QUERY_IMG_INFO imgname is empty!");
        else if (!valid_image_name(name))
            reply = "result:failed\n";
        else
            get_torrent_state(name.c_str(), reply);
        break;
    }
    case P2P_QUERY_TOTAL_SPEED:
        get_total_speed(reply);
        break;
    // These five only enter the ring. Success means that the task was queued, not that the session
    // loop has carried it out.
    case P2P_QUERY_DOWNLOAD_IMG:
    case P2P_QUERY_DELETE_IMG:
    case P2P_QUERY_UPDATE_IMG:
    case P2P_PAUSE_TORRENT:
    case P2P_RESUME_TORRENT: {
        const std::string& user = req["username"];
        const std::string& name = req["imgname"];
        MAVO::log.printf(PELOR_LOG_DBG, "P2P_QUERY_UPDATE_IMG username=%s imgname=%s", user.c_str(), name.c_str());
        if (user.empty() || name.empty() || user.size() >= kTaskNameSize || !valid_image_name(name))
            reply = "result:failed\n";
        else if (!push_task(q, name.c_str(), user.c_str(), type))
            reply = "result:failed\nreason:queue full\n";
        else
            reply = "result:success\n";
        break;
    }
    case P2P_SET_GOLD_LIST: {
        const std::string& list = req["goldlist"];
        if (list.empty()) {
            reply = "result:failed\n";
        } else {
            set_gold_list(list);
            reply = "result:success\n";
        }
        break;
    }
    // Kinds with no case, such as P2P_SET_GLOBAL_LIMIT, end up with the "not find" reply below.
    default:
        break;
    }
    if (reply.empty())
        reply = "result:failed\nreason:not find\n";
    send_to_client(fd, reply);
    return 0;
}

int P2PSvc::send_to_client(int fd, std::string& text)
{
    if (text.empty())
        return -1;
    // Header and text go out in one send. Only the copy behind the header is encrypted, so the
    // caller's text stays as it was.
    MAVO::Svc::Msg_header h(m_key, text.size());
    std::string buf(sizeof(h) + text.size(), '\0');
    memcpy(buf.data(), &h, sizeof(h));
    memcpy(buf.data() + sizeof(h), text.data(), text.size());
    MAVO::Svc::encrypt(m_key, buf.data() + sizeof(h), text.size());
    if (pelor_unix_send(fd, buf.data(), buf.size()) != ssize_t(buf.size())) {
        MAVO::log.printf(PELOR_LOG_ERR, "sfd=%d failed to send response", fd);
        return -1;
    }
    return 0;
}

// Thread entry point. queue must be a Ring_Queue that outlives the thread, and this thread must be
// its only producer.
void* unix_server_thread(void* queue)
{
    auto* svc = new P2PSvc(0);
    svc->run(*static_cast<Ring_Queue*>(queue));
    delete svc;
    return nullptr;
}

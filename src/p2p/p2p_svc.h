// The distributor's command socket "/var/lib/mavo/p2pclient-socket" (node-service framing) and
// the single-producer single-consumer ring through which its tasks reach the session loop.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "mavo/pelorprod.h"

enum p2p_query_t {
    P2P_QUERY_IMG_INFO = 0,
    P2P_QUERY_TOTAL_SPEED = 1,
    P2P_QUERY_DOWNLOAD_IMG = 2,
    P2P_QUERY_DELETE_IMG = 3,
    P2P_QUERY_UPDATE_IMG = 4,
    P2P_SET_GLOBAL_LIMIT = 5,
    P2P_SET_SINGLE_LIMIT = 6,
    P2P_FORCE_UPDATE = 7,
    P2P_SET_GOLD_LIST = 8,
    P2P_PAUSE_TORRENT = 9,
    P2P_RESUME_TORRENT = 10,
};

constexpr size_t kTaskNameSize = 128;

struct p2p_task_s {
    int32_t kind;
    char username[kTaskNameSize];
    char imgname[kTaskNameSize];
    int32_t up_limit;
    int32_t down_limit;
};
static_assert(sizeof(p2p_task_s) == 268, "a task record is 268 bytes");

constexpr int kTaskQueueSlots = 256;
extern const char* const kP2PSocketPath;
// Setting: further uids (comma-separated) allowed on the command socket.
constexpr const char* kP2PSocketUidsSetting = "PELOR_P2P_SOCKET_UIDS";

// One producer, one consumer, no lock: a slot's state byte (release store, acquire load) hands
// the element from one side to the other.
class Ring_Queue {
public:
    Ring_Queue(int capacity, int element_size);
    ~Ring_Queue();
    Ring_Queue(const Ring_Queue&) = delete;
    Ring_Queue& operator=(const Ring_Queue&) = delete;

    void* SOLO_Write();
    void SOLO_Write_Over();
    void* SOLO_Read();
    void SOLO_Read_Over();
    unsigned char* queue_peek_nth(unsigned char* data, int n);
    int capacity() const { return m_capacity; }

private:
    unsigned char* m_data;
    int m_capacity;
    int m_element_size;
    int m_read = 0;
    int m_write = 0;
};

// One path component of at most 127 bytes: what a task record holds and what may become a
// file name in the monitored directory.
bool valid_image_name(const std::string& name);

// False when the ring is full or a name does not fit its field; nothing is written then.
bool push_task(Ring_Queue& q, const char* imgname, const char* username, int kind);
// A heap copy of the next ready record (the caller deletes it) or null.
p2p_task_s* pop_task(Ring_Queue& q);

void get_torrent_state(const char* imgname, std::string& reply);

class P2PSvc {
public:
    explicit P2PSvc(int instance);
    ~P2PSvc();
    int cmd_server_init();
    void run(Ring_Queue& q);
    int proc_sfd(int fd, Ring_Queue& q);
    int handle_text(int fd, const char* body, size_t len, Ring_Queue& q);
    int send_to_client(int fd, std::string& text);

private:
    bool peer_allowed(int fd);

    int m_listen = 0;
    int m_instance;
    std::string m_path;
    pelorprod_key_t m_key = 0;
    std::map<int, int> m_clients;
};

void* unix_server_thread(void* queue);

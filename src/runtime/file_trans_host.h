// Files between the runtime and the classic user agent, over the agent's own connection: the
// desktop's application control and dispatch files and the organisation's virtual-application
// definitions go to the guest on request; install records, data-copy audits and the guest's
// virtual-application list with its icons come back and become host files and events.
//
// Every file travels behind a 36-byte record (type, file type, an 8-bit additive checksum and
// the 64-bit length of what follows), then a 64-byte title block with the file's base name,
// then the content.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "channels.h"

namespace Runtime {

enum File_trans_cmd : uint8_t {
    file_trans_request = 19,  // the guest asks for a file
    file_trans_to_guest = 20,
    file_trans_to_host = 21,
};

enum File_trans_type : uint8_t {
    file_app_control = 1,
    file_app_dispatch = 2,
    file_records = 3,
    file_virt_app_defs = 4,
    file_virt_app_list = 5,
};

constexpr size_t file_title_size = 64;

struct title_content_t {
    char title[file_title_size];
};
static_assert(sizeof(title_content_t) == 64);

// One entry of the guest's virtual-application list, before its icon data.
constexpr size_t virt_app_entry_size = 709;

// Largest title and content a guest may send; PELOR_FILE_TRANSFER_MAX_BYTES.
size_t file_transfer_limit();

class FileTransHost {
public:
    // The agent's socket; it stays the agent's.
    explicit FileTransHost(int fd);
    ~FileTransHost();
    FileTransHost(const FileTransHost&) = delete;
    FileTransHost& operator=(const FileTransHost&) = delete;

    static bool is_host_msg(const pelor_guestsvc_t& record);
    static void find_file_name(const char* path, char* out, size_t len);
    static uint8_t crc(const char* a, size_t a_len, const char* b, size_t b_len);
    static uint8_t crc(const title_content_t* p, size_t len);

    // 0 when all was sent; otherwise negative or the count not sent.
    int write(const char* buf, int len);
    // 0 when all arrived, `len` when the peer closed, negative on an error or when the guest
    // stays silent longer than the agent's read timeout.
    int read(char* buf, int len);
    int recv_header(pelor_guestsvc_t& record);

    int send_data(const char* title, const char* content, size_t len, char type, char file_type);
    int send_file(const char* path, char type, char file_type);
    int host_sendfile_to_guest(const char* path, char file_type);
    int host_repsponse_guest_request(const pelor_guestsvc_t& request, const char* path);
    int reps_virt_app_user_def();
    std::string get_guest_org_name();
    bool save_icon(const char* name, unsigned size, const char* data);
    int parse_virt_app_list(const char* list, size_t len);
    int host_recv_file_from_guest(const pelor_guestsvc_t& header, char* title, size_t title_len, const char* path);

    // The connection can no longer be read as records: a refused length, a short read or a
    // silent guest left part of a file in it.
    bool stream_broken() const { return broken; }

    // Where virtual-application definitions and icons live: under the service user's home.
    static std::string virtual_app_dir();

private:
    // read(), adding the bytes to `sum` as they arrive.
    int read(char* buf, int len, uint8_t* sum);
    void file_install_records(const std::string& content);
    void file_data_copy_audit(const std::string& content);

    int m_fd;
    std::ostringstream m_os;
    bool broken = false;
};

}  // namespace Runtime

// Sends the newest layer of a local qcow2 image back to an image server. The server's answer
// to the open names how many bytes of that layer it already holds; only the bytes beyond go
// out, in ranges of at most 128 MiB. The final "close_desktop" carries the image description
// and makes the server take the layer in. The server hears the progress as image states 3, 5
// (after each range) and 4.
#pragma once

#include <cstdint>
#include <string>

#include "mavo/disk_image.h"
#include "mavo/download_observer.h"
#include "mavo/image_transfer.h"
#include "mavo/smart.h"
#include "mavo/smart_client.h"
#include "mavo/smart_mode.h"

namespace MAVO {
namespace Smart {

class Qcow2_upload : public Image_upload_interface {
public:
    Qcow2_upload(Socket& socket, const std::string& desktop, Client& client, Download_observer& observer,
                 std::string tevo_uuid, std::string gpu_model);
    ~Qcow2_upload() override;
    Qcow2_upload(const Qcow2_upload&) = delete;
    Qcow2_upload& operator=(const Qcow2_upload&) = delete;

    // Image files in master_base/<desktop>, metadata in base/<desktop>. An op_id holding
    // "tevo" is a client device's upload; any other is a branch's, which needs a checked-out
    // image.
    int run(const std::string& base, const std::string& master_base, const std::string& client_uuid,
            const std::string& op_id) override;

    static constexpr uint64_t max_range = 134217728;

protected:
    int open_desktop();
    int report_img_state(int status);
    int upload();

    const std::string m_desktop;
    std::string m_base;
    std::string m_master_base;
    std::string m_client_uuid;
    std::string m_op_id;
    std::string m_directory;
    Socket& m_socket;
    Client& m_client;
    Download_observer& m_observer;
    MAVO::Disk_image m_local;
    Mode m_mode{Mode::UNKNOWN};
    std::string m_tevo_uuid;
    std::string m_gpu_model;
    uint64_t m_server_size = 0;
};

}  // namespace Smart
}  // namespace MAVO

// Sends a desktop's local RAZ3 image back to an image server, block by block: the server's
// version map tells which 64 KiB blocks it already holds in the same version, and only the
// others are streamed, without per-block replies. The server writes each block at the same
// slot and version as here; "close_desktop" makes it finish the new image version.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mavo/download_observer.h"
#include "mavo/image_transfer.h"
#include "mavo/raz3.h"
#include "mavo/smart.h"
#include "mavo/smart_client.h"

namespace MAVO {
namespace Smart {

class Raz3_upload : public Image_upload_interface {
public:
    Raz3_upload(Socket& socket, const std::string& desktop, Client& client, Download_observer& observer);
    ~Raz3_upload() override;
    Raz3_upload(const Raz3_upload&) = delete;
    Raz3_upload& operator=(const Raz3_upload&) = delete;

    // master_base is not used: a RAZ3 image lives in its desktop directory.
    int run(const std::string& base, const std::string& master_base, const std::string& client_uuid,
            const std::string& op_id) override;

protected:
    int setup(const std::string& directory);
    int open_desktop();
    int download_version_map();
    int download_desktop_info(uint32_t& count);
    bool block_needed(uint32_t block);
    bool carry_changed();
    int upload_image(uint32_t count);
    int upload_all_blocks(uint32_t count);
    int upload_some_blocks(uint32_t count);
    int upload_block(uint32_t block);
    uint32_t local_version(uint32_t block);

    const std::string m_desktop;  // a copy: a temporary name must not dangle
    std::string m_base;
    std::string m_client_uuid;
    std::string m_session_info;
    std::string m_guest_image;
    std::string m_op_id;
    Socket& m_socket;
    Client& m_client;
    Download_observer& m_observer;
    bool m_is_new = false;
    MAVO::Raz3 m_local;
    MAVO::Raz3 m_remote;
    uint32_t* m_versions = nullptr;
    std::unique_ptr<char[]> m_block;
};

}  // namespace Smart
}  // namespace MAVO

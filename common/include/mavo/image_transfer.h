// The two ways a desktop image travels over an image-transfer session, chosen by its format:
// block by block for RAZ3 images, layer by layer for qcow2 images. The fronts own one
// implementation each and forward to it. The socket, the client session and the observer are
// held by reference and must outlive the transfer; the session must be connected and logged in.
#pragma once

#include <memory>
#include <string>

#include "mavo/download_observer.h"
#include "mavo/smart.h"
#include "mavo/smart_client.h"

namespace MAVO {
namespace Smart {

class Image_download_interface {
public:
    virtual ~Image_download_interface() = default;
    // The whole download into base; 0 or a negative code.
    virtual int run(const std::string& base, int session_flags) = 0;
    // Puts a successful download in place of the current image; 0 or a negative code.
    virtual int commit() = 0;
};

class Image_upload_interface {
public:
    virtual ~Image_upload_interface() = default;
    virtual int run(const std::string& base, const std::string& master_base, const std::string& client_uuid,
                    const std::string& op_id) = 0;
};

class Image_download {
public:
    // "raz3" (exactly) transfers blocks; every other type transfers qcow2 layers.
    Image_download(const std::string& type, Socket& socket, const std::string& desktop, Client& client,
                   Download_observer& observer, bool gold_layout, int provisioned_version, bool fetch_layers,
                   std::string tevo_uuid);
    Image_download(const Image_download&) = delete;
    Image_download& operator=(const Image_download&) = delete;
    int run(const std::string& base, int session_flags) { return m_impl->run(base, session_flags); }
    int commit() { return m_impl->commit(); }

private:
    std::unique_ptr<Image_download_interface> m_impl;
};

class Image_upload {
public:
    Image_upload(const std::string& type, Socket& socket, const std::string& desktop, Client& client,
                 Download_observer& observer, std::string tevo_uuid, std::string gpu_model);
    Image_upload(const Image_upload&) = delete;
    Image_upload& operator=(const Image_upload&) = delete;
    int run(const std::string& base, const std::string& master_base, const std::string& client_uuid,
            const std::string& op_id)
    {
        return m_impl->run(base, master_base, client_uuid, op_id);
    }

private:
    std::unique_ptr<Image_upload_interface> m_impl;
};

// Blocks of 64 KiB as MiB, for log lines (3 blocks: 0.1875).
double blocks_to_mb(unsigned int blocks);

// Tells the server how a qcow2 transfer of `desktop` stands ("report_img_state"); an
// unsent report is logged and gives -1.
int report_img_state(Socket& socket, const std::string& desktop, const std::string& tevo_uuid, int status);

}  // namespace Smart
}  // namespace MAVO

#include "mavo/qcow2_upload.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/image_transfer.h"
#include "mavo/err.h"
#include "mavo/provisioning_reporter.h"

static MAVO::Log_func flog("", "");

namespace MAVO {
namespace Smart {

Qcow2_upload::Qcow2_upload(Socket& socket, const std::string& desktop, Client& client, Download_observer& observer,
                           std::string tevo_uuid, std::string gpu_model)
    : m_desktop(desktop),
      m_socket(socket),
      m_client(client),
      m_observer(observer),
      m_tevo_uuid(std::move(tevo_uuid)),
      m_gpu_model(std::move(gpu_model))
{
}

Qcow2_upload::~Qcow2_upload()
{
    m_observer.post_download_progress(DL_FINISHED, 0);
}

int Qcow2_upload::run(const std::string& base, const std::string& master_base, const std::string& client_uuid,
                      const std::string& op_id)
{
    m_base = base;
    m_master_base = master_base;
    m_client_uuid = client_uuid;
    m_op_id = op_id;
    m_directory = base + "/" + m_desktop;
    int rv = m_local.from_disk(master_base + "/" + m_desktop, m_directory);
    if (rv < 0 || !m_local.valid()) {
        flog.ss << m_directory << " is not a valid image directory";
        flog.log(PELOR_LOG_ERR);
        return rv < 0 ? rv : -1;
    }
    m_mode = Mode::BRANCH;
    if (op_id.find("tevo") != std::string::npos) {
        m_mode = Mode::TEVO;
    } else if (!m_local.is_checked_out()) {
        flog.ss << "can only upload checked out images";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    if ((rv = open_desktop()) < 0)
        return rv;
    if (report_img_state(3) < 0)
        return -1;
    if ((rv = upload()) < 0)
        return rv;
    report_img_state(4);
    return 0;
}

int Qcow2_upload::report_img_state(int status)
{
    return Smart::report_img_state(m_socket, m_desktop, m_tevo_uuid, status);
}

int Qcow2_upload::open_desktop()
{
    flog.ss << "Uploading " << m_desktop << " from " << m_directory;
    flog.log(PELOR_LOG_NOTE);
    if (m_base != m_master_base) {
        flog.ss << "Img data uploading " << m_desktop << " from " << m_master_base << "/" << m_desktop;
        flog.log(PELOR_LOG_NOTE);
    }
    Msg m;
    m << "mavo_cmd: open_desktop_for_write\n"
      << "desktop: " << m_desktop << "\n"
      << "client_uuid: " << m_client_uuid << "\n"
      << "op_id: " << m_op_id << "\n"
      << "gpu_model: " << m_gpu_model << "\n";
    m_local.serialize(m);
    Provisioning_reporter reporter("", "");
    if (m_mode == Mode::TEVO || m_mode == Mode::BRANCH) {
        reporter.set_basedir(m_base);
        reporter.set_goldbasedir(m_base);
    }
    int rv = reporter.report_one_gold(m_desktop, m_mode);
    if (rv != 0)
        return rv;
    m << "__DATA__\n" << reporter.data();
    if ((rv = m.send(m_socket)) < 0)
        return rv;
    m_socket.set_next_timeout(0);
    if ((rv = m.recv(m_socket)) < 0) {
        // The server's reason, when it gave one, is all the device's log can show of a refusal.
        std::string reason = m["response_str"];
        flog.ss << "the server refused the upload of " << m_desktop << " (" << rv << ")"
                << (reason.empty() ? "" : ": " + reason);
        flog.log(PELOR_LOG_ERR);
        return rv;
    }
    m_server_size = m.as_ulong_long("header_size");
    return 0;
}

int Qcow2_upload::upload()
{
    const int version = m_local.version();
    const std::string layer = MAVO::Disk_image::layer_name(version);
    std::string path = m_local.imgdir() + "/" + layer;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 && ::stat((path + ".dl").c_str(), &st) == 0)
        path += ".dl";
    const uint64_t local = static_cast<uint64_t>(m_local.layer_size(version, ""));
    const uint64_t server = m_server_size;
    if (local < server) {
        flog.ss << path << ": DC has " << server << " bytes, we have " << local;
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    flog.ss << layer << ": DC has " << server << " bytes, we have " << local;
    flog.log(PELOR_LOG_INFO);
    flog.ss << "will upload a total of " << (local - server) << " bytes";
    flog.log(PELOR_LOG_DBG);
    if (local == server) {
        flog.ss << layer << ": no update needed";
        flog.log(PELOR_LOG_INFO);
        return 0;
    }
    if (!m_observer.post_download_progress(DL_DOWNLOAD_STARTED, local - server)) {
        flog.ss << "upload canceled";
        flog.log(PELOR_LOG_NOTE);
        return -1;
    }
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) {
        flog.ss << "fopen r " << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    int rv = 0;
    uint64_t begin = server;
    uint64_t remaining = local - server;
    while (remaining > 0 && rv >= 0) {
        uint64_t chunk = std::min<uint64_t>(remaining, max_range);
        uint64_t end = begin + chunk;
        flog.ss << "will upload " << path << " range " << begin << ":" << end;
        flog.log(PELOR_LOG_INFO);
        Msg announce;
        announce << "mavo_cmd: upload_layer\n"
                 << "layer: " << version << "\n"
                 << "begin: " << begin << "\n"
                 << "end: " << end << "\n"
                 << "client_uuid:" << m_client_uuid << "\n"
                 << "desktop:" << m_desktop << "\n";
        if ((rv = announce.send(m_socket)) < 0)
            break;
        if (fseeko(file, static_cast<off_t>(begin), SEEK_SET) != 0) {
            flog.ss << "fseek " << path << " to " << begin << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            fclose(file);
            return -1;
        }
        Msg data;
        data << "mavo_cmd: upload_layer_continued\n";
        Payload_out_file payload(file, chunk, &m_observer);
        if ((rv = data.send(m_socket, &payload)) < 0)
            break;
        begin = end;
        remaining -= chunk;
        report_img_state(5);
    }
    fclose(file);
    if (rv == -PELOR_ERR_CANCELED)
        return rv;
    if (rv < 0) {
        flog.ss << "failed sending " << path << " range " << server << ":" << local;
        flog.log(PELOR_LOG_ERR);
        return rv;
    }
    Msg close;
    close << "mavo_cmd: close_desktop\n"
          << "upload: true\n"
          << "client_uuid:" << m_client_uuid << "\n"
          << "desktop:" << m_desktop << "\n";
    m_local.serialize(close);
    if ((rv = close.send(m_socket)) < 0) {
        flog.ss << "failed to send close desktop to server";
        flog.log(PELOR_LOG_ERR);
        return rv;
    }
    m_socket.set_next_timeout(0);
    rv = close.recv(m_socket);
    if (rv == -PELOR_ERR_COPY) {
        flog.ss << "failed to copy file in uploading";
        flog.log(PELOR_LOG_ERR);
        return rv;
    }
    if (rv < 0)
        return rv;
    flog.ss << "Sent " << path << " range " << server << ":" << local;
    flog.log(PELOR_LOG_NOTE);
    return 0;
}

}  // namespace Smart
}  // namespace MAVO

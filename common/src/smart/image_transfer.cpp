#include "mavo/image_transfer.h"

#include "mavo/debug.h"
#include "mavo/qcow2_download.h"
#include "mavo/qcow2_upload.h"
#include "mavo/raz3_download.h"
#include "mavo/raz3_upload.h"

static MAVO::Log_func flog("", "");

namespace MAVO {
namespace Smart {

Image_download::Image_download(const std::string& type, Socket& socket, const std::string& desktop,
                               Client& client, Download_observer& observer, bool gold_layout,
                               int provisioned_version, bool fetch_layers, std::string tevo_uuid)
{
    if (type == "raz3")
        m_impl = std::make_unique<Raz3_download>(socket, desktop, client, observer, gold_layout);
    else
        m_impl = std::make_unique<Qcow2_download>(socket, desktop, client, observer, gold_layout, provisioned_version,
                                                  fetch_layers, std::move(tevo_uuid));
}

Image_upload::Image_upload(const std::string& type, Socket& socket, const std::string& desktop, Client& client,
                           Download_observer& observer, std::string tevo_uuid, std::string gpu_model)
{
    if (type == "raz3")
        m_impl = std::make_unique<Raz3_upload>(socket, desktop, client, observer);
    else
        m_impl = std::make_unique<Qcow2_upload>(socket, desktop, client, observer, std::move(tevo_uuid),
                                                std::move(gpu_model));
}

double blocks_to_mb(unsigned int blocks)
{
    return static_cast<double>(blocks) * 65536.0 / 1048576.0;
}

int report_img_state(Socket& socket, const std::string& desktop, const std::string& tevo_uuid, int status)
{
    Msg m;
    m << "mavo_cmd: report_img_state\n"
      << "desktop: " << desktop << "\n"
      << "tevouuid: " << tevo_uuid << "\n"
      << "status: " << status << "\n";
    if (m.send(socket) < 0) {
        flog.ss << "failed to report image state:" << status;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    return 0;
}

}  // namespace Smart
}  // namespace MAVO

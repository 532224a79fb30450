#include "mavo/image_transfer.h"

#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/qcow2_download.h"
#include "mavo/raz3_download.h"

static MAVO::Log_func flog("", "");

namespace MAVO {
namespace Smart {

namespace {

// The transfers of this build that have no implementation yet: they refuse at once, like a
// server that does not support the command, and report their end like every transfer.
class Unbuilt_transfer : public Image_download_interface, public Image_upload_interface {
public:
    Unbuilt_transfer(const char* what, Download_observer& observer) : m_what(what), m_observer(observer) {}
    ~Unbuilt_transfer() override { m_observer.post_download_progress(DL_FINISHED, 0); }
    int run(const std::string&, int) override { return refuse(); }
    int commit() override { return refuse(); }
    int run(const std::string&, const std::string&, const std::string&, const std::string&) override
    {
        return refuse();
    }

private:
    int refuse()
    {
        flog.ss << m_what << " is not supported";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_NOT_SUPPORTED;
    }
    const char* m_what;
    Download_observer& m_observer;
};

}  // namespace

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

Image_upload::Image_upload(const std::string& type, Socket& /*socket*/, const std::string& /*desktop*/,
                           Client& /*client*/, Download_observer& observer, std::string /*tevo_uuid*/,
                           std::string /*gpu_model*/)
{
    m_impl = std::make_unique<Unbuilt_transfer>(type == "raz3" ? "RAZ3 block upload" : "qcow2 layer upload",
                                                observer);
}

double blocks_to_mb(unsigned int blocks)
{
    return static_cast<double>(blocks) * 65536.0 / 1048576.0;
}

}  // namespace Smart
}  // namespace MAVO

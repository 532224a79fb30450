#include <cstdlib>

#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/http_client.h"
#include "mavo/mc_notify.h"
#include "mavo/pelorprod.h"

static MAVO::Log_func flog("", "");

namespace MAVO {
namespace Mc {

int provision(const std::string& name)
{
    if (name.empty()) {
        flog.ss << "In int MAVO::Mc::provision(const std::string&): must have a user to provision";
        flog.log(PELOR_LOG_ERR);
        MAVO::log.stack_trace();
        exit(PELOR_ERR_SYSTEM);
    }
    std::string target = "/mc/mavo/provision?username=";
    MAVO::Http::url_encode(name, target);
    MAVO::Svc::Request req;
    req << "mavo_route: cm\n"
        << "rsvp: true\n"
        << "mavo_cmd: mc_request\n"
        << "url: " << target << "\n";
    int rc = req.send_recv();
    // The node service's result only says that the answer came back; what the console made
    // of the request is the cluster master's "mc_response_code".
    if (rc == 0 && req.as_int("mc_response_code") < 0)
        rc = req.as_int("mc_response_code");
    if (rc < 0) {
        flog.ss << "failed to provision " << name;
        flog.log(PELOR_LOG_ERR);
    }
    return rc;
}

}  // namespace Mc
}  // namespace MAVO

// The event sinks that forward each event to the node service.
#include "mavo/events.h"
#include "mavo/pelorprod.h"

namespace MAVO {
namespace Events {

int Reporter::put_event(const std::string& text) {
    MAVO::Svc::Request req;
    req << "mavo_cmd: queue_event\n"
        << "event: " << text << "\n";
    return req.send();
}

int Reporter_immediate::put_event(const std::string& text) {
    MAVO::Svc::Request req;
    req << "mavo_cmd: queue_event\n"
        << "event: " << text << "\n"
        << "flush_queue: true\n";
    return req.send();
}

}  // namespace Events
}  // namespace MAVO

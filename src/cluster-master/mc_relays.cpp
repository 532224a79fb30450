// Nodes' console requests relayed by the cluster master ("mc_request", "mc_request_branch")
// and the event batches it files itself ("mc_request1"); their answers go back on the link
// each request came in on.
#include <memory>

#include "cm.h"
#include "cm_console.h"
#include "mavo/err.h"
#include "mavo/pubaddr.h"
#include "mavo/sys.h"
#include "messengers.h"

namespace asio = boost::asio;

namespace {

const std::string add_events = "/mc/mavo/addEvents";

// A target we would send as given: a path, no blanks or control characters that could end
// the request line or add to it.
bool acceptable_url(const std::string& url)
{
    if (url.empty() || url[0] != '/')
        return false;
    for (unsigned char c : url)
        if (c <= ' ' || c == 0x7f)
            return false;
    return true;
}

// False (after the log entry) for an rsvp request that says nowhere to answer.
bool has_reply_address(const MAVO::Util::Map& request, bool rsvp)
{
    if (rsvp && request["svc_ipaddr"].empty()) {
        MAVO::log.multi_line_error("svc_ipaddr is empty", MAVO::Util::hide_secrets(request.str()));
        return false;
    }
    return true;
}

// Hands answer to the main thread, to go out on link id (if that Cm is still the live one).
void post_answer(Cm& cm, Session_id_t id, const std::string& answer)
{
    Cm* c = &cm;
    asio::post(cm.get_ios(), [c, id, answer] {
        if (Cm::g_singleton == c)
            c->rsvp_to_server(answer, id);
    });
}

void ack_lines(std::string& answer, const char* ack, const std::string& address, int code, const std::string& uid)
{
    answer += std::string("mavo_cmd: ") + ack + "\nsvc_ipaddr: " + address + "\n";
    if (code == 0) {
        MAVO::log.printf(PELOR_LOG_DBG, "MC acked %s events up to and including uid %s", address.c_str(), uid.c_str());
        answer += "uid: " + uid + "\n";
        if (MAVO::log.level_dbg())
            MAVO::log.printf(PELOR_LOG_DBG, "addEvents:%s", answer.c_str());
    }
}

void relay(Cm& cm, Session_id_t id, const MAVO::Util::Map& request, const char* ack)
{
    bool rsvp = request.as_bool("rsvp");
    const std::string& address = request["svc_ipaddr"];
    const std::string& url = request["url"];
    if (!has_reply_address(request, rsvp))
        return;
    std::string reply;
    MAVO::Http::Headers_t headers;
    int code;
    if (!acceptable_url(url)) {
        MAVO::log.printf(PELOR_LOG_ERR, "refusing to relay a console request from %s: bad url", address.c_str());
        code = -PELOR_ERR_SYSTEM;
    } else {
        int64_t start = MAVO::Sys::time_monotonic();
        code = Cm::send_request(cm.get_cluster_uuid(), mc_port(), request, reply, &headers);
        int64_t took = MAVO::Sys::time_monotonic() - start;
        if (took > 10)
            MAVO::log.printf(PELOR_LOG_NOTE, "worker was blocked for %lld seconds executing mc_request %s",
                             static_cast<long long>(took), mc_display_url(url).c_str());
    }
    if (!rsvp && url != add_events)
        return;
    std::string answer = "mc_response_code: " + std::to_string(code) + "\n";
    if (url == add_events) {
        ack_lines(answer, ack, address, code, headers["X-Event-Ack-Uid"]);
    } else {
        answer += request_head(request.str());
        answer += "mavo_response: true\n__DATA__\n" + reply;
    }
    post_answer(cm, id, answer);
}

}  // namespace

void Node_messenger::mc_request(const MAVO::Util::Map& request) { relay(m_cm, get_id(), request, "ack_events"); }

void Node_messenger::mc_request_branch(const MAVO::Util::Map& request)
{
    relay(m_cm, get_id(), request, "ack_events_branch");
}

void Node_messenger::mc_request1(const MAVO::Util::Map& request)
{
    if (MAVO::log.level_verbose())
        MAVO::log.printf(PELOR_LOG_VERBOSE, "is_branch: %d", MAVO::Config::is_branch() ? 1 : 0);
    // Empty pieces (a final newline, blank lines) are no events.
    std::vector<std::string> events;
    const std::string& data = request.data();
    for (size_t pos = 0; pos < data.size();) {
        size_t end = data.find('\n', pos);
        if (end == std::string::npos)
            end = data.size();
        if (end > pos)
            events.push_back(data.substr(pos, end - pos));
        pos = end + 1;
    }
    Cm* cm = &m_cm;
    if (!events.empty())
        asio::post(m_cm.get_ios(), [cm, events] {
            if (Cm::g_singleton != cm)
                return;
            for (const std::string& e : events)
                cm->put_event(e);
        });
    bool rsvp = request.as_bool("rsvp");
    const std::string& address = request["svc_ipaddr"];
    const std::string& url = request["url"];
    if (!has_reply_address(request, rsvp))
        return;
    if (!rsvp && url != add_events)
        return;
    std::string answer = "mc_response_code: 0\n";
    if (url == add_events) {
        ack_lines(answer, "ack_events", address, 0, request["highest"]);
    } else {
        answer += request_head(request.str());
        answer += "mavo_response: true\n__DATA__\n";
    }
    post_answer(m_cm, get_id(), answer);
}

void Cm::rsvp_to_server(const std::string& reply, Session_id_t id)
{
    MAVO::Util::Map r;
    r.parse(reply);
    const std::string& address = r["svc_ipaddr"];
    if (!has_id(id)) {
        MAVO::log.printf(PELOR_LOG_NOTE, "cannot rsvp to disconnected %s", address.c_str());
        return;
    }
    Slot_t slot;
    Node* node = get_node_by_id(id, slot);
    if (address != node->management_address)
        MAVO::log.printf(PELOR_LOG_WARN, "relay answer for svc_ipaddr %s goes to %d#%s, the node that asked",
                         address.c_str(), int(slot), node->management_address.c_str());
    Msg msg(*this);
    msg << reply;
    msg.send(slot, 0);
}

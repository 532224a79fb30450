// The node's event rings and their delivery: "queue_event", the hand-out to local programs
// ("get_events", "ack_events"), the publisher thread that sends the event ring to the AMQP
// broker on the cluster master's host, and the log and branch rings sent through the cluster
// master.
#include <unistd.h>

#include <sstream>

#include "mavo/cm_msg.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/pubaddr.h"
#include "mavo/err.h"
#include "svc.h"

namespace {

// The publisher thread logs too; each thread composes its lines in its own buffer.
thread_local MAVO::Log_func flog("", "");

// How long the broker may take to confirm one message before the pass gives up.
constexpr int confirm_timeout_ms = 5000;

const char* const console_events_url = "/mc/mavo/addEvents";

std::string console_head(const char* cmd, const std::string& pubaddr, uint64_t highest)
{
    std::ostringstream out;
    out << "mavo_cmd: " << cmd << "\n"
        << "url: " << console_events_url << "\n"
        << "method: post\n"
        << "content_type: text/xml\n"
        << "svc_ipaddr: " << pubaddr << "\n"
        << "dbg.log_level: dbg\n"
        << "highest: " << highest << "\n"
        << "__DATA__\n";
    return out.str();
}

}  // namespace

void _Mavo_Message_Queue_Info::init(bool tls, const std::string& h, int p, const std::string& v, const std::string& u,
                                    const std::string& pw, const std::string& events_base,
                                    const std::string& logalarm_base, const std::string& status_base)
{
    use_tls = tls;
    host = h;
    port = p;
    vhost = v;
    user = u;
    password = pw;
    events_exchange = events_base + ".exchange";
    events_key = events_base + ".key";
    events_dl_exchange = events_base + ".dlexchange";
    logalarm_exchange = logalarm_base + ".exchange";
    logalarm_key = logalarm_base + ".key";
    status_exchange = status_base + ".exchange";
    status_key = status_base + ".key";
}

int Svc::queue_event(int sfd, const MAVO::Util::Map& request)
{
    const std::string& text = request["event"];
    if (text.compare(0, 11, "Log Collect") == 0) {
        logs.put_event(text);
        if (MAVO::log.level_info()) {
            flog.ss << peer(sfd) << " queuing log: " << MAVO::Log::printable(text);
            flog.log(PELOR_LOG_INFO);
        }
        return 0;
    }
    events.put_event(text);
    if (MAVO::Config::is_branch())
        branch_events.put_event(text);
    if (MAVO::log.level_info()) {
        flog.ss << peer(sfd) << " queuing event: " << MAVO::Log::printable(text);
        flog.log(PELOR_LOG_INFO);
    }
    return 0;
}

int Svc::get_events(int sfd, const MAVO::Util::Map& request)
{
    std::lock_guard<std::mutex> hold(events_mutex);
    std::ostringstream data;
    uint64_t highest = 0;
    int n = events.serialize(data, request.as_bool("resend"), highest);
    Msg msg(*this);
    if (n > 0)
        msg << "highest: " << highest << "\n__DATA__\n" << data.str();
    int rc = msg.send(sfd, 0);
    if (rc == 0 && n > 0)
        events.set_last_sent(highest);
    return rc;
}

void Svc::ack_ring(MAVO::Events::File& ring, const MAVO::Util::Map& request)
{
    int code = request["mc_response_code"].empty() ? 0 : request.as_int("mc_response_code");
    if (code < 0) {
        flog.ss << "event forwarding sent back response " << pelor_err_to_str(code) << ", will resend events";
        flog.log(PELOR_LOG_NOTE);
        resend_events_to_cm = true;
        return;
    }
    ring.ack(uint64_t(request.as_long("uid")));
}

int Svc::ack_events(int, const MAVO::Util::Map& request)
{
    std::lock_guard<std::mutex> hold(events_mutex);
    ack_ring(events, request);
    return 0;
}

int Svc::ack_events_branch(int, const MAVO::Util::Map& request)
{
    ack_ring(branch_events, request);
    return 0;
}

void* Svc::rabbitmq_report_thread(void* arg)
{
    Svc& svc = *static_cast<Svc*>(arg);
    const bool tevo = MAVO::Env::is_tevo();
    for (;;) {
        bool up = svc.cm_fd >= 0;
        if (tevo) {
            if (up && svc.check_bridge_network("Vize"))
                svc.forward_events_to_mc();
        } else if (up && !MAVO::Config::is_branch()) {
            svc.forward_events_to_mc();
        }
        sleep(10);
    }
    return nullptr;
}

void Svc::forward_events_to_mc()
{
    // 1.
    {
        std::lock_guard<std::mutex> lock(cm_address_mutex);
        message_queue_info.host = cm_address;
    }
    const std::string& host = message_queue_info.host;
    if (MAVO::log.level_dbg()) {
        flog.ss << "forward events to: " << host;
        flog.log(PELOR_LOG_DBG);
    }
    // 2. The broker confirms each message: only then is the event taken out of the ring.
    if (!message_queue.connect(host, message_queue_info.port, message_queue_info.use_tls) ||
        !message_queue.login(message_queue_info.vhost, message_queue_info.user, message_queue_info.password) ||
        !message_queue.confirmSelect()) {
        flog.ss << "forward_events_to_mc failed to connect:" << host;
        flog.log(PELOR_LOG_WARN);
        message_queue.close();
        return;
    }
    // 3.
    int sent = 0;
    while (forward_event_to_mc() == 0)
        ++sent;
    if (MAVO::log.level_dbg()) {
        flog.ss << "forward_events_to_mc forward " << sent << " events successfully";
        flog.log(PELOR_LOG_DBG);
    }
    // 4.
    message_queue.close();
}

int Svc::forward_event_to_mc()
{
    // 1., 2. The event is claimed (its uid awaited) while it is out, so that a local program's
    // "get_events" in the meantime hands out nothing.
    std::ostringstream body;
    uint64_t uid = 0;
    int route;
    {
        std::lock_guard<std::mutex> hold(events_mutex);
        route = events.to_map(body, resend_events_to_cm.exchange(false), uid, g_event_routes);
        if (route == 0)
            return 1;
        events.set_last_sent(uid);
    }
    // 3.
    const _Mavo_Message_Queue_Info& q = message_queue_info;
    auto publish = [&](const std::string& exchange, const std::string& key) {
        return message_queue.sendConfirmed(exchange, key, body.str(), confirm_timeout_ms);
    };
    int rc;
    switch (route) {
    case 1:
        rc = publish(q.logalarm_exchange, q.logalarm_key);
        break;
    case 2:
        // The event leaves the ring only when both exchanges have it. When only the first took
        // it, the retry sends it to the second alone, so the console does not get it twice.
        rc = events_published_uid == uid ? 0 : publish(q.events_exchange, q.events_key);
        if (rc == 0) {
            events_published_uid = uid;
            rc = publish(q.logalarm_exchange, q.logalarm_key);
        }
        break;
    case 4:
        rc = publish(q.status_exchange, q.status_key);
        break;
    default:
        rc = publish(q.events_exchange, q.events_key);
        break;
    }
    std::lock_guard<std::mutex> hold(events_mutex);
    const MAVO::Events::storage_t* s = events.storage();
    const bool still_ours = s != nullptr && s->last_sent == uid;
    // 4.
    if (rc != 0) {
        if (still_ours)
            events.set_last_sent(0);
        resend_events_to_cm = true;
        flog.ss << "failed to deliver event to message queue";
        flog.log(PELOR_LOG_ERR);
        return 1;
    }
    // 5. A local program's resend took the ring over meanwhile: it keeps the event (sent twice
    // rather than lost).
    if (!still_ours)
        return 1;
    events.ack(uid);
    events_published_uid = 0;
    return 0;
}

void Svc::forward_log_to_mc()
{
    std::ostringstream data;
    uint64_t highest = 0;
    bool resend = resend_logs_to_cm;
    resend_logs_to_cm = false;
    if (logs.serialize(data, resend, highest) <= 0)
        return;
    MAVO::Cm::Msg msg;
    msg << console_head("log_request", our_public_ipaddr, highest) << data.str();
    if (cm_fd < 0 || msg.send(cm_fd) < 0) {
        flog.ss << "failed to deliver events to CM";
        flog.log(PELOR_LOG_ERR);
        return;
    }
    logs.set_last_sent(highest);
    logs.ack(highest);
}

void Svc::forward_events_to_branch_mc()
{
    std::ostringstream data;
    uint64_t highest = 0;
    if (branch_events.to_xml(data, resend_events_to_cm.exchange(false), max_events_in_message, highest) <= 0)
        return;
    MAVO::Cm::Msg msg;
    msg << console_head("mc_request_branch", our_public_ipaddr, highest) << data.str();
    if (cm_fd < 0 || msg.send(cm_fd) < 0) {
        flog.ss << "failed to deliver events to MC";
        flog.log(PELOR_LOG_ERR);
        return;
    }
    branch_events.set_last_sent(highest);
}

// Work that needs file work on the service account's home (node requests, text commands, the
// timer's reloads): the file work runs on a look thread, the rest on the main thread, so that a
// slow volume holds up only the request that reads it.
#include <sstream>

#include "cm.h"
#include "mavo/err.h"

void Cm::after_reads(const Node_request& req, std::function<int()> read, std::function<void(int)> done)
{
    after_reads([this, slot = req.slot, id = req.id] { return node_exists(slot) && get_node(slot)->session_id == id; },
                std::move(read), std::move(done));
}

void Cm::after_reads(std::function<bool()> wanted, std::function<int()> read, std::function<void(int)> done)
{
    struct Job {
        std::function<bool()> wanted;
        std::function<void(int)> done;
        bool answered = false;
        std::unique_ptr<boost::asio::steady_timer> timer;
    };
    auto job = std::make_shared<Job>();
    job->wanted = std::move(wanted);
    job->done = std::move(done);
    job->timer = std::make_unique<boost::asio::steady_timer>(m_main_ios, std::chrono::seconds(request_timeout()));
    const std::weak_ptr<int> alive = m_lifetime;
    auto finish = [](Job& j, int rc) {
        if (j.answered)
            return;
        j.answered = true;
        j.timer->cancel();
        if (j.wanted())
            j.done(rc);
    };
    const std::weak_ptr<Job> timed = job;
    job->timer->async_wait([alive, timed, finish](const boost::system::error_code& ec) {
        const auto waiting = timed.lock();
        if (ec || !waiting || !alive.lock() || waiting->answered)
            return;
        MAVO::log.printf(PELOR_LOG_WARN, "a request's file work on the service account's home took over %d s: "
                                         "answered with its time-out",
                         request_timeout());
        finish(*waiting, -PELOR_ERR_TIMEOUT);
    });
    boost::asio::post(m_look_pool.ios(), [this, alive, job, read = std::move(read), finish]() mutable {
        const int rc = read();
        // The main thread holds the last reference: the job's timer goes where it was made.
        boost::asio::post(m_main_ios, [alive, job = std::move(job), rc, finish] {
            if (alive.lock())
                finish(*job, rc);
        });
    });
}

void Cm::answer_after_reads(Command_messenger& conn, std::function<int()> read,
                            std::function<void(int, std::ostream&)> done)
{
    conn.answer_later();
    // An answer for a connection that has gone goes nowhere.
    const std::weak_ptr<Command_messenger> asking = std::static_pointer_cast<Command_messenger>(conn.shared_from_this());
    after_reads([asking] { return !asking.expired(); }, std::move(read), [asking, done = std::move(done)](int rc) {
        std::ostringstream out;
        done(rc, out);
        if (const auto c = asking.lock())
            c->send_answer(out.str());
    });
}

// Node requests whose answer needs file work on the service account's home: the work runs on a
// look thread, the answer on the main thread, so that a slow volume holds up only the request
// that reads it.
#include "cm.h"
#include "mavo/err.h"

void Cm::after_reads(const Node_request& req, std::function<int()> read, std::function<void(int)> done)
{
    struct Job {
        Slot_t slot;
        Session_id_t id;
        std::function<void(int)> done;
        bool answered = false;
        std::unique_ptr<boost::asio::steady_timer> timer;
    };
    auto job = std::make_shared<Job>();
    job->slot = req.slot;
    job->id = req.id;
    job->done = std::move(done);
    job->timer = std::make_unique<boost::asio::steady_timer>(m_main_ios, std::chrono::seconds(request_timeout()));
    const std::weak_ptr<int> alive = m_lifetime;
    auto finish = [this](Job& j, int rc) {
        if (j.answered)
            return;
        j.answered = true;
        j.timer->cancel();
        if (node_exists(j.slot) && get_node(j.slot)->session_id == j.id)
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

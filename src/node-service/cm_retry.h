// The attempts to make the cluster-master link again beside the 30-second period, as a schedule
// of their own: a series of attempts whose gaps double (1, 2, 4, 8, 16 s) and which ends after
// its last gap, or as soon as the link is up.
#pragma once

#include <ctime>

class Cm_retry_series {
public:
    // The link was up and dropped: attempts 1, 3, 7, 15 and 31 s after now.
    void after_loss(time_t now)
    {
        m_at = now + 1;
        m_delay = 1;
    }
    // The master's address file names another master: an attempt now, then as after a loss.
    void at_once(time_t now)
    {
        m_at = now;
        m_delay = 0;
    }
    void end() { m_at = 0; }
    bool running() const { return m_at != 0; }
    bool due(time_t now) const { return m_at != 0 && now >= m_at; }
    // The attempt made at now did not bring the link up.
    void failed(time_t now)
    {
        if (m_delay >= last_delay) {
            m_at = 0;
            return;
        }
        m_delay = m_delay ? m_delay * 2 : 1;
        m_at = now + m_delay;
    }

private:
    static constexpr int last_delay = 16;
    time_t m_at = 0;
    int m_delay = 0;
};

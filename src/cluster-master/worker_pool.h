// A few threads of their own around an io context: work posted to it never waits behind, or
// holds up, the threads of another context. The destructor drops work not yet started and
// waits for what is running.
#pragma once

#include <utility>  // Boost 1.74's asio uses std::exchange without including it

#include <boost/asio.hpp>

#include <thread>
#include <vector>

class Worker_pool {
public:
    explicit Worker_pool(int threads)
    {
        for (int i = 0; i < (threads < 1 ? 1 : threads); ++i)
            m_threads.emplace_back([this] { m_ios.run(); });
    }
    ~Worker_pool()
    {
        m_guard.reset();
        m_ios.stop();
        for (auto& t : m_threads)
            t.join();
    }
    Worker_pool(const Worker_pool&) = delete;
    Worker_pool& operator=(const Worker_pool&) = delete;

    boost::asio::io_context& ios() { return m_ios; }
    size_t size() const { return m_threads.size(); }

private:
    boost::asio::io_context m_ios;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_guard{m_ios.get_executor()};
    std::vector<std::thread> m_threads;
};

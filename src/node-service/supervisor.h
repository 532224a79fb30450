// The program's entry: its command line, the supervising parent that keeps a worker process
// alive, and the worker's start.
#pragma once

#include <ctime>
#include <deque>
#include <string>

struct Svc_options {
    bool daemonize = true;
    bool launch = true;
    bool restart_daemons = true;
    int test_instance = 0;
};

// Parses the command line (options matched by prefix, first match in table order).
// 0, or the exit status: 20 for an unknown argument, 85 for -test without its value.
int parse_svc_options(int argc, char** argv, Svc_options& options);

// The supervisor's restart limit: give up when the worker fails again while three restart
// times are queued and the oldest lies within 119 s. A clock set back empties the queue.
class Restart_limiter {
public:
    // Records a failure at now; true when the worker must not be restarted any more.
    bool give_up(time_t now);

private:
    std::deque<time_t> m_restarts;
    time_t m_prev_failure = 0;
};

// The whole program; returns its exit status (or does not return).
int pelorprod_main(int argc, char** argv);

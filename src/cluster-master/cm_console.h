// The cluster master's side of the web management console: the one function that performs
// every console call (Cm::send_request), and a call prepared on one thread to be made on
// another (Worker).
#pragma once

#include <string>

class Cm;

// Seconds that placement's extra-session-information call may take in all (default 10);
// past them the answer counts as empty.
constexpr const char* extra_sessioninfo_timeout_setting = "MAVO_CM_EXTRA_SESSIONINFO_TIMEOUT";
// Threads of the pool that relays nodes' console requests (default 16: each waits on the
// console, one per request at once).
constexpr const char* relay_threads_setting = "MAVO_CM_MC_RELAY_THREADS";

// A console request prepared on one thread and performed on another; the answer is dropped.
class Worker {
public:
    Worker(std::string authorization, std::string port, std::string request)
        : m_authorization(std::move(authorization)), m_port(std::move(port)), m_request(std::move(request))
    {
    }
    void send_request(Cm* cm);

private:
    std::string m_authorization;
    std::string m_port;
    std::string m_request;
};

// Logs the error list ("errors" of "error" elements with a "code" and a "message") of a
// failing console answer; an answer that is not such a list is logged whole.
void log_mc_errors(const std::string& reply);
// The console's port: PELOR_TOMCAT_PORT (default "8443").
std::string mc_port();
// url as log lines may show it: a "changePassword" query keeps its first parameter only.
std::string mc_display_url(const std::string& url);

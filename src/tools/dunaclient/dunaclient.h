// Client of the remote-desktop deployment agent (TCP 43210): one request per run, the agent's
// answers turned into text, files or an exit status. GLib only; nothing of the shared library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dunaclient {

constexpr int agent_port = 43210;
constexpr size_t request_header_size = 20;
constexpr size_t response_header_size = 28;
constexpr size_t slot_size = 64;
constexpr size_t session_id_size = 8;
constexpr size_t recv_buffer_size = 1024 * 1024;
constexpr const char marker[] = "qwer421";
constexpr size_t marker_size = 7;

// The parsed command line; absent texts are empty.
struct Options {
    int type = 0;
    std::string domain, admin, password, server, collection, session_host, session_id, host_server,
        broker, app_path, app_alias, display_name, output;
    bool usage = false;
};

// A request being built: header and body, zero-filled.
struct Request {
    std::vector<uint8_t> bytes;
    uint8_t* body() { return bytes.data() + request_header_size; }
};

// Zero-fills header and body of `body_length` bytes and writes marker, type and length.
Request build_request_header(int type, int body_length);

// Checks the options the type needs and builds its request. On failure `message` holds the
// text to print (a missing option, a text too long for its slot, an unsupported type) and the
// result is false. `notes` gets texts to print that do not stop the run (dropped host names).
bool pack_request(const Options& options, Request& request, std::string& message,
                  std::string& notes);

// Writes the whole request; false on a failed write (errno set).
bool send_request(int fd, const Request& request);

// Handles one complete response message (header and payload): -1 to read on, otherwise the
// exit status of the run. What is to be printed goes to stdout.
int handle_response(const Options& options, const uint8_t* message, size_t length);

// Scans the received bytes buffer[start, end) and handles every complete message, skipping
// bytes that do not start one; start moves past what was used. -1 to read on, otherwise the
// exit status of the run (a message larger than the buffer is one: 255).
int consume_responses(const Options& options, const std::vector<uint8_t>& buffer, size_t& start,
                      size_t end);

// The whole run: parse, connect, send, read answers. Returns the exit status.
int run(int argc, char** argv);

}  // namespace dunaclient

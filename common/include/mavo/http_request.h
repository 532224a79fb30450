// HTTP request record and its incremental parser, the reply record with its stock replies, and
// the raw reply of the TLS server's raw mode.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/logic/tribool.hpp>

#include <cstdint>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

namespace MAVO {

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method;
    std::string uri;  // the request target as received
    int version_major = 0;
    int version_minor = 0;
    std::vector<Header> headers;  // arrival order
    // Body bytes that arrived with the header block (the TLS server reads a declared
    // Content-Length to its end first).
    std::string content;

    // Percent-decodes uri into out ("+" is a blank); false when the target is malformed.
    bool uri_decode(std::string& out) const;
};

// A request target or query text for the log: the value of every "&"-separated piece that
// names "password", "new_password" or "pin" (also when encoded, or behind an encoded "&")
// becomes "<hidden>".
std::string hide_query_secrets(const std::string& text);
// The same for a query or form body alone: a "?" there is part of a value, not the end of a path.
std::string hide_secrets_in_query(const std::string& query);

// Reads a request byte by byte. One parser serves one connection and is never reset.
class Request_parser {
public:
    // Largest header block (request line included) accepted before the answer is "malformed";
    // the parser is fed from the network, so endless headers must end somewhere.
    static constexpr std::size_t default_max_header_bytes = 65536;

    explicit Request_parser(std::size_t max_header_bytes = default_max_header_bytes)
        : max_header_bytes_(max_header_bytes) {}

    // Feeds the bytes in [begin, end) to consume() and stops at the first definite answer:
    // true = a complete well-formed request, false = malformed, indeterminate = more bytes
    // needed. Also returns the position after the last byte consumed.
    template <typename InputIterator>
    std::tuple<boost::tribool, InputIterator> parse(Request& req, InputIterator begin,
                                                    InputIterator end) {
        while (begin != end) {
            boost::tribool result = consume(req, static_cast<char>(*begin++));
            if (result || !result)
                return std::make_tuple(result, begin);
        }
        boost::tribool result = boost::indeterminate;
        return std::make_tuple(result, begin);
    }

    // One byte through the state machine.
    boost::tribool consume(Request& req, char input);

    enum state {
        expect_method,
        in_method,
        expect_target,
        in_target,
        expect_h,
        expect_t1,
        expect_t2,
        expect_p,
        expect_slash,
        expect_major,
        in_major,
        expect_minor,
        in_minor,
        expect_lf_1,
        line_start,
        in_continuation,
        in_name,
        expect_value_blank,
        in_value,
        expect_lf_2,
        expect_lf_3
    };
    state current_state() const { return state_; }

private:
    state state_ = expect_method;
    std::size_t consumed_ = 0;
    std::size_t max_header_bytes_;
};

struct Reply {
    enum status_type {
        ok = 200,
        created = 201,
        accepted = 202,
        no_content = 204,
        multiple_choices = 300,
        moved_permanently = 301,
        moved_temporarily = 302,
        not_modified = 304,
        bad_request = 400,
        unauthorized = 401,
        forbidden = 403,
        not_found = 404,
        internal_server_error = 500,
        not_implemented = 501,
        bad_gateway = 502,
        service_unavailable = 503
    };

    int status = ok;
    std::vector<Header> headers;  // written in list order
    std::string content;

    // Status line, headers, an empty line and the content. The buffers point into this reply,
    // which must outlive the write.
    std::vector<boost::asio::const_buffer> to_buffers() const;

    // A complete reply with the stock HTML page, "Content-Length" and "Content-Type".
    static Reply stock_reply(int status);

    // Content type for a file extension (exact, case-sensitive).
    static std::string extension_to_type(const std::string& extension);
};

// A reply of the TLS server's raw mode: buffers to write, or an open file of which size bytes
// are still to be sent. The memory the buffers point to belongs to the handler.
class Raw_reply {
public:
    std::vector<boost::asio::const_buffer> buffers;
    FILE* file = nullptr;
    std::uint64_t bytes = 0;

    bool empty() const { return buffers.empty(); }
    void clear() { buffers.clear(); }
    FILE*& fp() { return file; }
    std::uint64_t& size() { return bytes; }
    std::vector<boost::asio::const_buffer> to_buffers() const { return buffers; }
};

}  // namespace MAVO

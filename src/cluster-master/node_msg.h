// The text of a message to a node, built line by line ("key: value"), and the framing and log
// dumps of what goes over a node link.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "mavo/debug.h"
#include "server.h"

// The 16-byte frame header as it is read: the tag and the body length (host byte order).
struct mavocm_cmd_t {
    char magic[8];
    uint64_t len;
};
static_assert(sizeof(mavocm_cmd_t) == 16, "the frame header is 16 bytes");

class Node_msg_text {
public:
    // Appends text as it is (whole texts relayed unchanged, lines already built).
    Node_msg_text& operator<<(const std::string& text)
    {
        m_os << text;
        return *this;
    }
    // One "key: value" line. A value holding CR, LF or NUL would forge lines of its own: it
    // is refused (ERR) and the whole message is not sent.
    Node_msg_text& kv(const std::string& key, const std::string& value);
    Node_msg_text& kv(const std::string& key, long long value) { return kv(key, std::to_string(value)); }
    // One line of head and value as they are ("taskid:" and the id, with no blank between);
    // the value is refused as kv refuses it.
    Node_msg_text& line(const std::string& head, const std::string& value);
    bool refused() const { return m_refused; }
    std::string text() const { return m_os.str(); }

protected:
    // The body with "mavo_error: <error>" when error is negative.
    std::string finish(int error) const;
    // False (and the message marked refused) for a value holding CR, LF or NUL.
    bool admit(const std::string& name, const std::string& value);

    std::ostringstream m_os;
    bool m_refused = false;
};

// A message text for the log: secrets masked; the payload of "exec" and the whole content of
// "global_settings" shown only as a byte count.
void dump_node_message(const char* title, const std::string& text, pelor_log_level_t level);

// The frame of body, ready to write (logged under "To Svc").
Session_output frame_node_message(const std::string& body);

// The request's own key lines: its text before any "__DATA__" line.
std::string request_head(const std::string& text);

// The start of an answer to a node's request: the request's own lines (a last one without its
// newline gets one) and "mavo_response: true".
std::string answer_head(const std::string& request_text);

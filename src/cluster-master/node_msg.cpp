/*
 * Builds the text messages for a node, then frames and logs them. Node_msg_text checks each value
 * given to kv or line before appending it, and a refusal is not cleared by later good lines.
 * request_head cuts a text before its data marker; answer_head and the dump of an "exec" message
 * both build on it. frame_node_message logs the body it frames, without the header.
 */
#include "node_msg.h"

#include <cstring>

#include "mavo/cm_msg.h"

bool Node_msg_text::admit(const std::string& name, const std::string& value)
{
    // The length 3 is given because the literal holds a NUL: built without it, the set would end
    // after CR and LF.
    if (value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos)
        return true;
    MAVO::log.printf(PELOR_LOG_ERR, "refusing a value with a line break or NUL for \"%s\": message not sent",
                     MAVO::Log::printable(name).c_str());
    m_refused = true;
    return false;
}

Node_msg_text& Node_msg_text::kv(const std::string& key, const std::string& value)
{
    if (admit(key, value))
        m_os << key << ": " << value << "\n";
    return *this;
}

Node_msg_text& Node_msg_text::line(const std::string& head, const std::string& value)
{
    if (admit(head, value))
        m_os << head << value << "\n";
    return *this;
}

std::string Node_msg_text::finish(int error) const
{
    std::string body = m_os.str();
    if (error < 0) {
        // Text appended through operator<< may lack its final newline, and the error line would
        // then run on from the last one.
        if (!body.empty() && body.back() != '\n')
            body += '\n';
        body += "mavo_error: " + std::to_string(error) + "\n";
    }
    return body;
}

std::string request_head(const std::string& text)
{
    if (text.compare(0, 9, "__DATA__\n") == 0 || text == "__DATA__")
        return "";
    size_t at = text.find("\n__DATA__");
    while (at != std::string::npos) {
        // The marker counts only as a whole line. In "a: 1\n__DATA__\nxyz" at is 4, end is 13 and
        // the head is "a: 1\n"; a line "__DATA__x" is passed over.
        size_t end = at + 9;
        if (end == text.size() || text[end] == '\n')
            return text.substr(0, at + 1);
        at = text.find("\n__DATA__", end);
    }
    return text;
}

std::string answer_head(const std::string& request_text)
{
    std::string head = request_head(request_text);
    if (!head.empty() && head.back() != '\n')
        head += '\n';
    return head + "mavo_response: true\n";
}

void dump_node_message(const char* title, const std::string& text, pelor_log_level_t level)
{
    // Spares the search and the copies below when the level is off; errors go on whatever the
    // level.
    if (level != PELOR_LOG_ERR && MAVO::log.level() < level)
        return;
    std::string cmd;
    size_t at = text.compare(0, 10, "mavo_cmd: ") == 0 ? 0 : text.find("\nmavo_cmd: ");
    if (at != std::string::npos) {
        size_t start = at == 0 ? 10 : at + 11;
        cmd = text.substr(start, text.find('\n', start) - start);
    }
    if (cmd == "exec") {
        std::string head = request_head(text);
        MAVO::log.dump_multi_line(title, head, text.size() - head.size(), level);
    } else if (cmd == "global_settings") {
        MAVO::log.dump_multi_line(title, "mavo_cmd: global_settings\n", text.size(), level);
    } else {
        MAVO::log.dump_multi_line(title, text, 0, level);
    }
}

Session_output frame_node_message(const std::string& body)
{
    size_t total = body.size() + MAVO::Cm::frame_header_size;
    char* bytes = new char[total]();
    MAVO::Cm::make_frame_header(reinterpret_cast<unsigned char*>(bytes), body.size());
    memcpy(bytes + MAVO::Cm::frame_header_size, body.data(), body.size());
    dump_node_message("To Svc", body, PELOR_LOG_IO);
    return Session_output(bytes, total);
}

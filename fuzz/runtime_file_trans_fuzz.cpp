// Files that the user agent sends the runtime: install records and data-copy audits as
// FileTransHost reads them from the agent's connection. No input crashes, and the events keep
// their shape whatever the guest writes: the install event's fields never gain a "|" or a line
// end, and the audit event is one JSON object with its three keys.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "configuration.h"
#include "file_trans_host.h"
#include "fuzz_util.h"
#include "mavo/events.h"

namespace {

class Recording_sink : public MAVO::Events::Sink {
public:
    int put_event(const std::string& text) override
    {
        events.push_back(text);
        return 0;
    }
    std::vector<std::string> events;
};

Recording_sink sink;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pelor_fuzz::quiet_log();
    Runtime::state.user_name = "fuzz#org1";
    Runtime::state.report.desktop = "d1";
    Runtime::state.events = &sink;
    return 0;
}

// First byte: which file (even: install records, odd: audit); the rest: its content.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 65536)
        return 0;
    const bool audit = data[0] & 1;
    std::string body(64, '\0');
    const std::string title = audit ? "usbinfo.json" : "instlrcd.csv";
    body.replace(0, title.size(), title);
    body.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    Runtime::pelor_guestsvc_t header{};
    header.type = Runtime::file_trans_to_host;
    header.payload[0] = Runtime::file_records;
    header.payload[1] = Runtime::FileTransHost::crc(body.data(), body.size(), nullptr, 0);
    const uint64_t length = body.size();
    memcpy(header.payload + 2, &length, sizeof length);
    int sv[2];
    if (!pelor_fuzz::socket_input(reinterpret_cast<const uint8_t*>(body.data()), body.size(), sv))
        abort();
    sink.events.clear();
    {
        Runtime::FileTransHost host(sv[0]);
        char name[64] = {};
        if (host.host_recv_file_from_guest(header, name, sizeof name, nullptr) != 0)
            abort();
    }
    close(sv[0]);
    close(sv[1]);
    for (const std::string& e : sink.events) {
        const size_t at = e.find(audit ? "{\"desktopName\"" : "|username=");
        if (at == std::string::npos)
            abort();
        const std::string text = e.substr(at);
        if (audit) {
            Json::Value v;
            Json::CharReaderBuilder reader;
            // The event wraps details the runtime read at up to the default depth.
            reader["stackLimit"] = 2000;
            std::string errors;
            std::istringstream in(text);
            // The event ring cuts long texts; what it keeps whole must be the object.
            if (text.size() + at < 1000 &&
                (!Json::parseFromStream(reader, in, &v, &errors) || !v.isObject() || v.size() != 3))
                abort();
        } else {
            if (text.find_first_of("\r\n") != std::string::npos)
                abort();
            size_t bars = 0;
            for (char c : text)
                bars += c == '|';
            if (bars != 4)
                abort();
        }
    }
    return 0;
}

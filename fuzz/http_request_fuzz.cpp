// Feeds arbitrary bytes to the request parser, whole and split at a point chosen by the input,
// and checks that both ways give the same answer and request; decodes the target and builds the
// stock reply for the answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mavo/http_request.h"

namespace {

struct Outcome {
    int answer;  // 1 true, 0 false, -1 indeterminate
    std::size_t consumed;
    MAVO::Request request;
};

int answer_of(boost::tribool t) { return t ? 1 : (!t ? 0 : -1); }

Outcome parse_in_two(const char* data, std::size_t size, std::size_t split) {
    Outcome o{-1, 0, MAVO::Request()};
    MAVO::Request_parser parser(4096);
    boost::tribool result;
    const char* end;
    std::tie(result, end) = parser.parse(o.request, data, data + split);
    o.answer = answer_of(result);
    if (o.answer == -1 && split < size) {
        std::tie(result, end) = parser.parse(o.request, data + split, data + size);
        o.answer = answer_of(result);
    }
    o.consumed = static_cast<std::size_t>(end - data);
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size == 0)
        return 0;
    const std::size_t split = bytes[0] % size;
    const char* data = reinterpret_cast<const char*>(bytes + 1);
    const std::size_t n = size - 1;

    Outcome whole = parse_in_two(data, n, n);
    Outcome split_up = parse_in_two(data, n, split < n ? split : n);
    if (whole.answer != split_up.answer || whole.consumed != split_up.consumed ||
        whole.request.method != split_up.request.method ||
        whole.request.uri != split_up.request.uri ||
        whole.request.headers.size() != split_up.request.headers.size())
        abort();
    for (std::size_t i = 0; i < whole.request.headers.size(); ++i)
        if (whole.request.headers[i].name != split_up.request.headers[i].name ||
            whole.request.headers[i].value != split_up.request.headers[i].value)
            abort();
    if (whole.consumed > 4096 + 1)
        abort();  // the header cap holds

    std::string decoded;
    whole.request.uri_decode(decoded);
    MAVO::Reply reply = MAVO::Reply::stock_reply(whole.answer == 1 ? 200 : 400);
    std::size_t total = 0;
    for (const auto& b : reply.to_buffers())
        total += b.size();
    if (total < reply.content.size())
        abort();
    return 0;
}

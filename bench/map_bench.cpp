// The record parser against jsoncpp reading the same 100 fields as a JSON object.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>

#include "mavo/map.h"

namespace {

// One field per line; the last reads "field_99: value number 783981", from 99 * 7919.
std::string record_text()
{
    std::ostringstream ss;
    for (int i = 0; i < 100; i++)
        ss << "field_" << i << ": value number " << i * 7919 << "\n";
    return ss.str();
}

// Carries the same names and values as record_text, with a comma before every member but the
// first.
std::string json_text()
{
    std::ostringstream ss;
    ss << "{";
    for (int i = 0; i < 100; i++)
        ss << (i ? "," : "") << "\"field_" << i << "\":\"value number " << i * 7919 << "\"";
    ss << "}";
    return ss.str();
}

void BM_map_parse_100_fields(benchmark::State& state)
{
    const std::string text = record_text();
    for (auto _ : state) {
        // A fresh map per iteration, so no fields are left over from the previous parse.
        MAVO::Util::Map m;
        m.parse(text, '0');
        benchmark::DoNotOptimize(m.lookup("field_99"));
    }
    // Each side counts its own text, and the two differ in length; time per iteration is the
    // like-for-like figure.
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_map_parse_100_fields);

void BM_jsoncpp_parse_100_fields(benchmark::State& state)
{
    const std::string text = json_text();
    Json::CharReaderBuilder builder;
    // The reader is built once and reused, so only parsing, the new root and the lookup are timed.
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (auto _ : state) {
        Json::Value root;
        std::string errors;
        reader->parse(text.data(), text.data() + text.size(), &root, &errors);
        benchmark::DoNotOptimize(root["field_99"].asString());
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_jsoncpp_parse_100_fields);

}  // namespace

BENCHMARK_MAIN();

// The node service reads runtime state records that the desktop runtime fills from the guest:
// reading one must never crash, and writing it back must never let a value turn into a key.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "fuzz_util.h"
#include "mavo/map.h"
#include "mavo/session_state.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Bad numbers and malformed lines are logged: keep the fuzzer fast and quiet.
    pelor_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MAVO::Util::Map m;
    m.parse(reinterpret_cast<const char*>(data), size, '0');
    MAVO::Session_records::State s(m);

    std::ostringstream text;
    s.serialize(text);
    std::ostringstream report;
    s.report_to_cm(report);

    MAVO::Util::Map again;
    again.parse(text.str(), '0');
    MAVO::Session_records::State back(again);
    // Every value went out as one value: the identifying keys read back unchanged.
    if (back.run().v_pid != s.run().v_pid || back.run().r_pid != s.run().r_pid || back.sid() != s.sid() ||
        again.inner().size() != 0 || !again.data().empty())
        abort();
    return 0;
}

// The cluster master reads a node's desktop records, storage list and resource tags from the
// node link: reading them must never crash, and the sessions-file line of a desktop must stay
// one line per record whatever the values hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "desktop.h"
#include "fuzz_util.h"
#include "mavo/map.h"
#include "node.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pelor_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MAVO::Util::Map m;
    m.parse(reinterpret_cast<const char*>(data), size, '0');
    Desktop d;
    d.deserialize(m);
    for (const MAVO::Util::Map& inner : m.inner())
        d.deserialize(inner);
    std::ostringstream line;
    d.show_terse(line);
    size_t breaks = 0;
    for (char c : line.str())
        breaks += c == '\n';
    if (breaks != 1 + d.rds_users().info().size())
        abort();
    std::ostringstream summary;
    d.show_summary(summary);

    Node node;
    node.management_address = "10.0.0.1";
    node.deserialize_storage_info(m["storage_info"]);
    for (const _Storage_info& s : node.storages)
        if (s.type < 0 || s.type > 3 || s.status < 0 || s.status > 2)
            abort();
    node.set_resource_tags(m["resource_tags"]);
    node.has_storage_location(m["storage_location"]);
    return 0;
}

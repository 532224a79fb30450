// The cluster master reads the nodes' vGPU and MxGPU reports (JSON from their GPU scripts):
// reading must never crash, whatever the document, and a refused document leaves only whole
// records behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_util.h"
#include "gpu_resource.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pelor_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    VGPU_Resource v;
    read_vgpu_report(v, text, [](const pgpu_t& p) {
        if (!(p.current_temperature > p.max_operating_temperature))
            abort();
    });
    for (const pgpu_t& p : v.pgpus)
        for (const vgpu_t& t : p.vgpu) {
            v.resource_issatify(t.name);
            if (v.max_density_weight(t.name) < 0 || v.max_density_weight(t.name) > 10000)
                abort();
        }
    MXGPU_Resource m;
    m.SetVfNum(3);
    read_mxgpu_report(m, text, [](const pf_t& p) {
        if (!(p.temperature > 85))
            abort();
    });
    m.min_density_weight(m.vf_num);
    m.max_density_weight(m.vf_num);
    return 0;
}

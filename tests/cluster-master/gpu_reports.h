// Texts of the nodes' "vgpu_update" and "mxgpu_update" reports, as the GPU control scripts
// print them, for the tests and the benchmark.
#pragma once

#include <string>

namespace cm_test {

// One physical GPU of a "vgpu_update" document, its vGPU types (vtype_json, comma-joined) inside.
inline std::string pgpu_json(const std::string& dbdf, const std::string& current, const std::string& max,
                             const std::string& types)
{
    return R"({"info":{"dbdf":")" + dbdf +
           R"(","name":"A16","driver_version":"535","performance_state":"P0","temperature":{"current_temperature":)" +
           current + R"(,"max_operating_temperature":)" + max +
           R"(,"gpu_temp_slow_threshold":95,"gpu_temp_max_threshold":98},"power":{"power_draw":"30 W","power_limit":)"
           R"("60 W"},"utilization":{"gpu_util":"1 %","memory_util":"2 %","decoder_util":"0 %","encoder_util":"0 %"},)"
           R"("clock":{"sw_thermal_slowdown":"no","hw_thermal_slowdown":"no","graphics_clock":"1","max_graphics_clock":)"
           R"("2","mem_clock":"3","max_mem_clock":"4","sm_clock":"5","max_sm_clock":"6","video_clock":"7",)"
           R"("max_video_clock":"8"},"pci":{"current_link_gen":"4","max_link_gen":"4","current_link_width":"16x",)"
           R"("max_link_width":"16x"}},"supported":["A16-2Q","A16-4Q"],"vgpu":[)" +
           types + "]}";
}

inline std::string vtype_json(const std::string& name, int instances, int max)
{
    return R"({"typeid":"1","name":")" + name +
           R"(","class":"Quadro","deviceid":"0x25b6","subsystemid":"0x14a9","fbmemory":"2048M","frl":"60",)"
           R"("license":"GRID","mdev_type":"nvidia-1","maxinstances":)" +
           std::to_string(max) + R"(,"displayheads":4,"resolutionx":5120,"resolutiony":2880,"instances":)" +
           std::to_string(instances) + "}";
}

// One physical function of an "mxgpu_update" document.
inline std::string pf_json(const std::string& bdf, const std::string& temperature, int instances, int max)
{
    return R"({"model":"S7150","bdf":")" + bdf + R"(","pid":"692f","maxinstances":)" + std::to_string(max) +
           R"(,"instances":)" + std::to_string(instances) + R"(,"temperature":)" + temperature +
           R"(,"memoryusage":"1%","gfxusage":"2%","powercap":"150","powerusage":"40","gfxmaxclock":"1243",)"
           R"("gfxengineclock":"300","dpmcap":7,"currentdpmlevel":0,"pcielinkspeed":"8","pcielinkwidth":"16",)"
           R"("supported":["2","4"],"vf":[{"status":1,"fb":4096,"model":"S7150","bdf":"0000:03:02.0","pid":"692f"}]})";
}

// A report frame's body: the request and its JSON under "data".
inline std::string json_report(const std::string& cmd, const std::string& json)
{
    return "mavo_cmd: " + cmd + "\ndata: " + json + "\n";
}

}  // namespace cm_test

// Graphics devices for desktops whose gold image was prepared for one: the gold's descriptor,
// the product's three control scripts that reserve a device, and the allocation step of the
// server command line.
#pragma once

#include <string>

namespace Runtime {

enum class Gpu_kind {
    none,
    mxgpu,            // AMD MxGPU
    amd_passthrough,  // AMD, whole card
    vgpu,             // NVIDIA vGPU
    nvidia_passthrough,
    vendor_1ec8,
    jm_gpu,
};

// What the allocation step hands to the command line.
struct Gpu_choice {
    bool server_gpu_image = false;
    Gpu_kind kind = Gpu_kind::none;
    bool vgpu_desktop = false;
    bool mxgpu_desktop = false;
    std::string usage_mode;  // possibly lowered to "disable"
    bool allocated = false;
    std::string address;     // bus:device.function of a GPU or an MxGPU virtual function
    std::string mdev_path;   // the vGPU's mediated device

    bool passthrough_image() const { return server_gpu_image && !vgpu_desktop && !mxgpu_desktop; }
    // Kinds whose processor model hides the hypervisor.
    bool gpu_model_case() const
    {
        return server_gpu_image && (kind == Gpu_kind::vgpu || kind == Gpu_kind::nvidia_passthrough ||
                                    kind == Gpu_kind::amd_passthrough || kind == Gpu_kind::vendor_1ec8 ||
                                    kind == Gpu_kind::jm_gpu);
    }
};

extern Gpu_choice gpu;

void get_mavo_gold_gpu(bool& is_rud, bool& is_gpu, std::string& vid, std::string& pid, std::string& model);
bool is_gpu_needed();
bool allocate_one_gpu(std::string& address, std::string& vid, std::string& pid);
bool allocate_one_vgpu(std::string& mdev_path, const std::string& profile);
bool allocate_one_vf(std::string& address, const std::string& profile);
// Fills `gpu`; ends the process with status 100 when the desktop cannot get its device.
void allocate_server_gpu();

}  // namespace Runtime

#include "pci_passthrough.h"

#include <unistd.h>

#include <vector>

#include "configuration.h"
#include "configuration_phases.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/sys.h"
#include "runtime_core.h"
#include "usb_redirection.h"

namespace Runtime {

namespace {

// The scripts get their words as arguments, never through a shell: an id or address from the
// settings cannot become a command.
void run_and_wait(std::vector<std::string> words, bool search_path = false)
{
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const int fds[3] = {0, 1, 2};
    const pid_t pid =
        pelor_sys_execvx(search_path ? PELOR_EXEC_WITH_PATH : PELOR_EXEC_DEFAULT, argv[0], argv.data(), fds, 3, nullptr);
    if (pid > 0)
        MAVO::Sys::waitpid(pid);
}

void run_gpu_script(const char* word)
{
    const std::string script = std::string(BINPATH) + "/mavo-vdegpu-ctl.py";
    if (!MAVO::file_exists(script))
        return;
    run_and_wait({script, "-c", word});
}

bool usb_controllers_passed() { return is_tevo_mode() && is_usb_standalone() && m_arch_type != 1; }

}  // namespace

void prepre_for_intel_igd_passthrough() { run_gpu_script("prepare_intel"); }
void prepare_for_nvidia_passthrough() { run_gpu_script("prepare_nvidia"); }
void prepare_for_jmgpu_passthrough() {}
void restore_to_host() { run_gpu_script("restore_intel"); }
void restore_to_host_for_nvidia_passthrough() { run_gpu_script("restore_nvidia"); }

void prepare_pci_passthrough(std::string pci_class, std::string vendor, std::string devices)
{
    process_pci_passthrough("prepare", pci_class, vendor, devices);
}

void restore_pci_passthrough(std::string pci_class, std::string vendor, std::string devices)
{
    process_pci_passthrough("restore", pci_class, vendor, devices);
}

void process_pci_passthrough(const std::string& command, const std::string& pci_class, const std::string& vendor,
                             const std::string& devices)
{
    const std::string script = std::string(BINPATH) + "/mavo-vdevfio-ctl.py";
    std::vector<std::string> words = {"/usr/bin/env", "python", script, "--command", command, "--type", pci_class};
    if (!vendor.empty())
        words.insert(words.end(), {"--vendor", vendor});
    if (!devices.empty())
        words.insert(words.end(), {"--devices", devices});
    if (!MAVO::file_exists(script))
        return;
    MAVO::log.printf(PELOR_LOG_DBG, "pci process %s", Launcher::logged(words).c_str());
    run_and_wait(words);
}

bool vgt_enable_check()
{
    return MAVO::file_exists("/sys/kernel/vgt/control/foreground_vm") ||
           MAVO::file_exists("/sys/bus/pci/devices/0000:00:02.0/mdev_supported_types");
}

bool split_vga_ids(std::string& vendor, std::string& device)
{
    const std::string& ids = cfg.pci_pt_vga_ids.str();
    if (!cfg.pci_pt_vga_ids || ids.size() <= 8)
        return false;
    vendor = ids.substr(0, 4);
    device = ids.substr(5, 4);
    return true;
}

void prepare_graphics_passthrough()
{
    if (cfg.flag(Cfg_flag2::intel_gvt_d)) {
        prepre_for_intel_igd_passthrough();
        return;
    }
    if (!cfg.flag(Cfg_flag2::graphics_passthrough))
        return;
    std::string vendor, device;
    if (!split_vga_ids(vendor, device))
        MAVO::log.fatal("void set_kvm_args_for_rud(Launcher&)",
                        "Error! Graphics will passthrough but the vga ids is invalid !");
    if (vendor == "10de") {
        MAVO::log.printf(PELOR_LOG_INFO, "graphices passthrough prepare for nvidia");
        prepare_for_nvidia_passthrough();
    } else if (vendor == "0731") {
        MAVO::log.printf(PELOR_LOG_INFO, "graphices passthrough prepare for jmgpu");
        prepare_for_jmgpu_passthrough();
    } else {
        MAVO::log.printf(PELOR_LOG_INFO, "graphices passthrough  prepare vga [%s:%s]", vendor.c_str(), device.c_str());
        prepare_pci_passthrough("0300", vendor, device);
    }
}

void prepare_usb_controller_passthrough()
{
    if (!usb_controllers_passed())
        return;
    MAVO::log.printf(PELOR_LOG_NOTE, "usb set standlone ,prepare for usb controller passthrough");
    prepare_pci_passthrough("0c03", "", "");
}

void restore_host_devices()
{
    if (!is_tevo_mode())
        return;
    if (usb_controllers_passed()) {
        MAVO::log.printf(PELOR_LOG_INFO, "restore to host for usbctl");
        restore_pci_passthrough("0c03", "", "");
    }
    std::string vendor, device;
    if (cfg.flag(Cfg_flag2::intel_gvt_d)) {
        MAVO::log.printf(PELOR_LOG_INFO, "restore to host for intel gvt-d");
        restore_to_host();
    } else if (cfg.flag(Cfg_flag2::graphics_passthrough) && split_vga_ids(vendor, device)) {
        if (vendor == "10de") {
            MAVO::log.printf(PELOR_LOG_INFO, "restore to host for nvidia passthrough");
            restore_to_host_for_nvidia_passthrough();
        } else if (vendor == "0731") {
            MAVO::log.printf(PELOR_LOG_INFO, "restore to host for JMGPU passthrough");
            run_and_wait({"init", "5"}, true);
        } else {
            MAVO::log.printf(PELOR_LOG_INFO, "graphices passthrough  restore vga [%s:%s]", vendor.c_str(),
                             device.c_str());
            restore_pci_passthrough("0300", vendor, device);
        }
    }
    kill_usb_monitor();
}

}  // namespace Runtime

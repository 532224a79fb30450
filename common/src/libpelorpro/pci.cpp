#include "mavo/pci.h"

#include "mavo/debug.h"

static MAVO::Log_func flog("", "");

pci_device::pci_device(const std::string& slotid_, const std::string& vid_, const std::string& pid_,
                       const std::string& model_, const std::string& host_uuid_, const std::string& vm_uuid_)
    : slotid(slotid_), vid(vid_), pid(pid_), model(model_), host_uuid(host_uuid_), vm_uuid(vm_uuid_) {}

void pci_device::dump() const {
    if (!MAVO::log.level_dbg()) return;
    flog.ss << "slotid:" << slotid << ",vid:" << vid << ",pid:" << pid << ",model:" << model
            << ",host_uuid:" << host_uuid << ",vm_uuid:" << vm_uuid;
    flog.log(PELOR_LOG_DBG);
}

Sriov_Iface_Info::Sriov_Iface_Info(const std::string& busid, const std::string& name, const std::string& physfn)
    : sriov_busid(busid), sriov_name(name), sriov_physfn(physfn) {}

void Sriov_Iface_Info::dump() const {
    if (!MAVO::log.level_dbg()) return;
    flog.ss << "sriov_busid:" << sriov_busid << ",sriov_physfn:" << sriov_physfn << ",sriov_name:" << sriov_name
            << ",vm_uuid:" << vm_uuid;
    flog.log(PELOR_LOG_DBG);
}

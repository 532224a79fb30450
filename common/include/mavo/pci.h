// PCI passthrough devices and SR-IOV network functions as the node service reports them and
// the cluster master hands them to desktops.
#pragma once

#include <string>

struct pci_device {
    std::string slotid;  // PCI address
    std::string vid;
    std::string pid;
    std::string model;
    std::string host_uuid;
    std::string vm_uuid;  // the desktop that holds it; empty when free

    pci_device() = default;
    pci_device(const std::string& slotid, const std::string& vid, const std::string& pid, const std::string& model,
               const std::string& host_uuid, const std::string& vm_uuid);

    // One DBG line with every field.
    void dump() const;
};

struct Sriov_Iface_Info {
    std::string sriov_busid;   // the virtual function's bus id
    std::string sriov_name;    // its network interface
    std::string sriov_physfn;  // the interface of its physical function
    std::string vm_uuid;       // the desktop that holds it; empty when free

    Sriov_Iface_Info() = default;
    Sriov_Iface_Info(const std::string& busid, const std::string& name, const std::string& physfn);

    // One DBG line with every field.
    void dump() const;
};

// Operations that the loop, the timers and the request server call at their fixed places but
// whose work belongs to features not part of this build yet (desktops, networking, devices,
// high availability, event forwarding).
// Until those arrive they do nothing; the few whose callers would otherwise wait answer with
// an error.
#include "mavo/debug.h"
#include "mavo/err.h"
#include "svc.h"

static MAVO::Log_func flog("", "");

void detect_gpu_resources() {}
void Svc::cm_addr_change_ha() {}

void Svc::update_sriov_iface() {}
void Svc::update_all_gpu_resources() {}
int Svc::update_session_pci_device(int, const MAVO::Util::Map&) { return 0; }
void Svc::update_pci_devices() {}
void Svc::reload_resource_tags() {}
void Svc::send_usb_info(bool) {}
void Svc::reload_ha_conf() {}
void Svc::save_ha_vm_list() {}
int Svc::ha_conf_refresh_interval() { return 60; }

// Operations that the loop and the timers call at their fixed places but whose work belongs to
// high availability, which is not part of this build yet. Until it arrives they do nothing.
#include "svc.h"

void Svc::cm_addr_change_ha() {}

void Svc::reload_ha_conf() {}
void Svc::save_ha_vm_list() {}
int Svc::ha_conf_refresh_interval() { return 60; }

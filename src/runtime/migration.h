// The runtime's side of live migration and the crash handling (the handlers of the migration
// requests are declared with the other service-link handlers).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace Runtime {

void check_migrate_status(time_t previous_now, time_t now);
void check_src_migrate_status();
void check_dst_migrate_status(time_t now);
// 0 completed, 1 set up, active or not started yet, -1 failed; the byte counts are filled
// while active when all three are given and QEMU printed them.
int query_migrate_progress(uint64_t* total, uint64_t* processed, uint64_t* remaining);
int sent_migrate_result(const std::string& result, int percentage);
int send_dst_migrate_progress();
int send_start_migrate();
int send_vm_ha_cmd();
bool wait_qemu_dst_migrate_ready(int tries);
void proc_vm_crash();
// The guest's name, address, protocols and state, left by the source in the desktop's
// directory before it reports the move completed, and taken over by the destination of the
// task when the move is finished (the file is removed either way).
void hand_over_guest_report();
void take_over_guest_report(const std::string& taskid);
// The same with the desktop's directory given.
void hand_over_guest_report(const std::string& dir);
void take_over_guest_report(const std::string& dir, const std::string& taskid);
// The 7-second timer, the source's elapsed time and the destination's deadline start over.
void reset_migration_timers();
// The source's migration time in seconds, counted in steps of 7.
extern unsigned migrate_elapsed;
// The waits of the migration steps (seconds); tests replace it.
extern void (*migration_sleep)(unsigned seconds);
// The host's lsof; when it is missing, "lsof" is looked up in PATH.
extern const char* lsof_path;

}  // namespace Runtime

// Installing a gold image: the deferred run (-D) that lays out a new desktop and its blank
// system disk, and the installing run with its backups, its final settings and, at exit, the
// report and the setting aside of a failed attempt.
#pragma once

#include <string>

namespace Runtime {

// Deferred installation; ends the process with 85 on failure.
void create_installation_baseline();
// Start of an installing run: 0, or a negative code whose negation is the exit status.
int setup_install();
// Makes the backup directories; true when the image directory lies apart.
bool backup_installation();
// Writes "settings.local" (truncating it); ends the process with 35 when it cannot.
void create_settings_local();
// After the last QEMU of an installing run exited with status 0.
void finalize_installation();
void save_failed_installation();
// Exit handler of an installing run.
void inst_clean();
// The Windows XP master boot record into block 0 of a RAZ3 image: 0 or -1.
int pelor_mbr_write_raz3(const char* path);

// The text of "settings.local" as create_settings_local writes it.
std::string settings_local_text();

}  // namespace Runtime

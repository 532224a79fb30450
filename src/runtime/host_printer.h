// Guest print jobs for the host printer arrive in one spool file of the runtime directory; a
// complete job is copied aside and handed to the printing program, and the spool starts empty.
#pragma once

#include <string>

namespace Runtime {

// "%%EOF" in the last 4096 bytes of the spool file.
bool host_printer_file_is_ready();
// Copies the job to a name of its own, starts the printing program with it and empties the
// spool; a job whose copy fails stays in the spool for the next pass.
void print_host_printer_file();
// The copy name of the next job.
std::string print_copy_name();
// Empties the spool file, or makes it, 0644; with `set_dir_mode` its directory becomes 0755
// first. Neither is taken through a link at its name. False when the spool cannot be opened.
bool empty_host_printer_file(bool set_dir_mode);

}  // namespace Runtime

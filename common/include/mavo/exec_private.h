// Child processes whose files are their account's alone.
#pragma once

#include <sys/types.h>

// pelor_sys_execvx (mavo/sys.h) for a child that makes disks and golds: whatever the caller's
// umask, the files the child creates are readable by its account only (umask 077).
pid_t pelor_sys_execvx_private(int mode, const char* filename, char* const argv[], const int* fds, int nfds);

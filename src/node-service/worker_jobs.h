// Background jobs of the worker that run in a fresh image of the program. The worker's report
// threads may hold the log's or the allocator's lock at any fork; a child that went on with
// ordinary code after fork() would wait for that lock for ever. So the forked child only execs
// the program's own binary with the job named on its command line, and the job runs there,
// single-threaded, under the same process id, account and settings.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace Worker_job {

// The first argument that selects a job instead of the service.
inline constexpr const char* flag = "--worker-job";
// The cache clean-up: the worker's log level and multi-tenant separation come along.
inline constexpr const char* cached_gold_cleanup = "cached-gold-cleanup";

// Forks and execs `program` with flag, `job` and `args`; the child's pid, negative when the
// fork failed. Between fork and exec the child only closes descriptors and execs; a failed exec
// is written to standard error (the log) as a line made before the fork, and the child ends
// with status 79.
pid_t start(const std::string& program, const char* job, const std::vector<std::string>& args);

// True when the command line asks for a job.
bool requested(int argc, char** argv);

// Runs the job the command line names; the exit status (20 for an unknown job or arguments).
int run(int argc, char** argv);

}  // namespace Worker_job

// pelor-print: see guest_print.h.
#include "guest_print.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/sys.h"

namespace {

MAVO::Log_func flog("", "");
constexpr const char* main_signature = "int main(int, char**)";
constexpr unsigned slot_poll_seconds = 5;

// The job copy the runtime made for this process: it never outlives the process.
std::string g_input;

// Registered with atexit by guest_print_main. After a successful rename into the slot the old name
// is gone, so the existence test ends the call; after a copy to another filesystem the original is
// still there and is deleted here.
void remove_input()
{
    if (g_input.empty() || !MAVO::file_exists(g_input))
        return;
    if (MAVO::log.level_info()) {
        flog.ss << "deleting " << g_input;
        flog.log(PELOR_LOG_INFO);
    }
    ::unlink(g_input.c_str());
}

// Runs the printing command on the job with the tool's own standard descriptors: its exit
// status, or PELOR_ERR_EXEC when it could not be started.
int run_printer(const char* program)
{
    // The vector must end in a null pointer, as for any exec call. The casts only satisfy the
    // char* element type.
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(g_input.c_str()), nullptr};
    const int fds[] = {0, 1, 2};
    const pid_t pid = pelor_sys_execvx(PELOR_EXEC_WITH_PATH, program, argv, fds, 3, nullptr);
    if (pid < 0)
        return PELOR_ERR_EXEC;
    return MAVO::Sys::waitpid(pid);
}

int print_on_host()
{
    int status = run_printer("lpr");
    // 127 is the usual shell status for a command that was not found, so it counts like a failed
    // start. Any other lpr failure is final: with status 1, lp is not tried and the result is
    // PELOR_ERR_SYSTEM.
    if (status == PELOR_ERR_EXEC || status == 127) {
        if (MAVO::log.level_info()) {
            flog.ss << "lpr not found, trying lp";
            flog.log(PELOR_LOG_INFO);
        }
        status = run_printer("lp");
    }
    return status == 0 ? 0 : PELOR_ERR_SYSTEM;
}

// Waits until the previous job has been fetched; false (with the exit status in `status`)
// when the tool is to end instead.
bool wait_for_free_slot(const std::string& slot, pid_t runtime, int& status)
{
    // The runtime is looked at only while the slot is taken; a free slot returns true at once,
    // even if the runtime has ended.
    while (MAVO::file_exists(slot)) {
        // Signal 0 delivers nothing and only tests whether the process can be signalled. ESRCH
        // means it no longer exists; any other error, such as EPERM, ends the tool with
        // PELOR_ERR_SYSTEM.
        if (::kill(runtime, 0) != 0) {
            if (errno == ESRCH) {
                if (MAVO::log.level_info()) {
                    flog.ss << "controlling process " << runtime << " has terminated before we printed";
                    flog.log(PELOR_LOG_INFO);
                }
                // A runtime that is gone counts as a normal end: the job is dropped unprinted and
                // remove_input deletes it at exit.
                status = 0;
            } else {
                flog.ss << "kill " << runtime << " failed: " << strerror(errno);
                flog.log(PELOR_LOG_ERR);
                status = PELOR_ERR_SYSTEM;
            }
            return false;
        }
        if (MAVO::log.level_dbg()) {
            flog.ss << "waiting for " << slot << " to go away";
            flog.log(PELOR_LOG_DBG);
        }
        sleep(slot_poll_seconds);
    }
    return true;
}

// The slot is filled only by a rename, so mavo-print-get never sees a partial job.
int place_in_slot(const std::string& dir)
{
    const std::string slot = dir + "/zerivod.ps";
    if (::rename(g_input.c_str(), slot.c_str()) == 0) {
        if (MAVO::log.level_info()) {
            flog.ss << "renamed " << g_input << " to " << slot;
            flog.log(PELOR_LOG_INFO);
        }
        return 0;
    }
    // EXDEV means that the job and the slot lie on different filesystems, which rename cannot
    // cross. Only then is the copy below tried.
    if (errno != EXDEV) {
        flog.ss << "failed to rename " << g_input << " to " << slot << ": " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return PELOR_ERR_SYSTEM;
    }
    // The scratch file lies in the slot's own directory, so the second rename stays within one
    // filesystem and the slot name appears only once the copy is complete.
    const std::string scratch = dir + "/zerivod.ps.tmp";
    if (MAVO::Sys::copy_file(g_input, scratch, nullptr) != 0) {
        flog.ss << "failed to copy " << g_input << " to " << scratch;
        flog.log(PELOR_LOG_ERR);
        return PELOR_ERR_SYSTEM;
    }
    if (::rename(scratch.c_str(), slot.c_str()) != 0) {
        flog.ss << "failed to rename " << scratch << " to " << slot << ": " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        ::unlink(scratch.c_str());
        return PELOR_ERR_SYSTEM;
    }
    if (MAVO::log.level_info()) {
        flog.ss << "copied " << g_input << " to " << slot;
        flog.log(PELOR_LOG_INFO);
    }
    return 0;
}

}  // namespace

int guest_print_main(int argc, char** argv)
{
    MAVO::log.start(argv[0], "pelor-print", PELOR_BUILD_STAMP, false);
    pelor_set_paths();
    if (argc != 4) {
        flog.ss << "usage: <input-file> <output-dir> <pelor-runtime pid>";
        flog.log(PELOR_LOG_ERR);
        return PELOR_ERR_USAGE;
    }
    // Set and registered before the other arguments are checked, so a later return still deletes
    // the job. A usage error returns earlier and deletes nothing.
    g_input = argv[1];
    atexit(remove_input);
    const std::string dir = argv[2];
    if (!MAVO::is_directory(dir))
        MAVO::log.fatal(main_signature, dir + " is not a directory");
    // atoi gives 0 for text that does not start with a number. Zero and negative values must be
    // rejected because kill would take them as process groups.
    const pid_t runtime = static_cast<pid_t>(atoi(argv[3]));
    if (runtime <= 0)
        MAVO::log.fatal(main_signature, "pelor-runtime pid is zero?!");
    if (MAVO::log.level_info()) {
        flog.ss << "input=" << g_input << ", output_dir=" << dir << ", r_pid=" << runtime;
        flog.log(PELOR_LOG_INFO);
    }
    if (MAVO::Env::is_tevo())
        return print_on_host();
    int status = 0;
    // This path must stay the same as the one place_in_slot builds, or the wait would watch a
    // different file from the one being filled.
    if (!wait_for_free_slot(dir + "/zerivod.ps", runtime, status))
        return status;
    return place_in_slot(dir);
}

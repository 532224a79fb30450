/*
 * Turns numeric error and state codes into fixed texts, and reports a caught signal before letting
 * it take its default effect. Both lookups walk a constant table from the top and return the first
 * match; error codes are expected negated, state codes as stored. The signal handler works apart
 * from the tables: it writes a line to stderr, has a child process dump the stack, may pause for a
 * debugger, and then raises the signal again. That order matters, because the last step normally
 * ends the process and nothing after it would run.
 */
#include "mavo/err.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>

#include "mavo/debug.h"
#include "mavo/sys.h"

static MAVO::Log_func flog("", "");

namespace MAVO {

// Codes stand here in positive form, while callers pass them negated to pelor_err_to_str, which
// flips the sign before comparing. The search is linear and the first match wins, so row order
// matters only if two rows share a code. A code without a row is not an error for the lookup; it
// just reads "<unknown>", so a new code needs a row here to get a useful text.
const Err_row err_messages[] = {
    {PELOR_ERR_FIRST, "<success>"},
    {PELOR_ERR_NOT_MODIFIED, "not modified"},
    {PELOR_ERR_NOT_FOUND, "not found"},
    {PELOR_ERR_NO_PRINT_JOB, "no print job available"},
    {PELOR_ERR_DO_NOT_RESTART, "<do-not-restart>"},
    {PELOR_ERR_USAGE, "usage"},
    {PELOR_ERR_INVALID_USER, "invalid user"},
    {PELOR_ERR_BAD_VALUE, "bad value"},
    {PELOR_ERR_USER_UNAUTHORIZED, "user is not authorized"},
    {PELOR_ERR_PASSWORD_EXPIRED, "password expired"},
    {PELOR_ERR_NEW_AUTH_REQUIRED, "new auth required"},
    {PELOR_ERR_ACCOUNT_DISABLED, "account is disabled"},
    {PELOR_ERR_ACCOUNT_EXPIRED, "account has expired"},
    {PELOR_ERR_ACCOUNT_LOCKED, "account is locked"},
    {PELOR_ERR_UKEY_INCORRECT, "ukey is incorrect"},
    {PELOR_ERR_USER_UNBOUND, "user is unbound"},
    {PELOR_ERR_AUTH_TYPE_UNKNOWN, "unknown auth type"},
    {PELOR_ERR_MC, "error from MC"},
    {PELOR_ERR_DEPLOY, "failed to deploy"},
    {PELOR_ERR_UNDEPLOY, "failed to undeploy"},
    {PELOR_ERR_OPEN, "failed to open"},
    {PELOR_ERR_SESS_CREATE, "failed to create desktop"},
    {PELOR_ERR_SESS_READ, "failed to get desktop info"},
    {PELOR_ERR_SESS_WRITE, "failed to write desktop info"},
    {PELOR_ERR_SESS_RUNNING, "cannot operate on a running desktop"},
    {PELOR_ERR_NOT_INSTALLED, "cannot operate on a desktop that has not completed installation"},
    {PELOR_ERR_SESS_NOT_STATIC, "not a gold desktop"},
    {PELOR_ERR_SESS_NOT_PROVISIONED, "desktop is not provisioned"},
    {PELOR_ERR_SESS_PUBLISHED, "desktop is published"},
    {PELOR_ERR_SESS_EXISTS, "desktop already exists"},
    {PELOR_ERR_SESS_FILE_MISSING, "desktop file missing"},
    {PELOR_ERR_SESS_OWNER_ROOT, "desktop owner must not be root"},
    {PELOR_ERR_SESS_SAME, "source and destination sessions cannot be the same"},
    {PELOR_ERR_SESS_UNLINK, "failed to unlink desktop"},
    {PELOR_ERR_SESS_UPDATE, "failed to update desktop"},
    {PELOR_ERR_SIGNATURE, "bad signature/signature mismatch"},
    {PELOR_ERR_SESS_VER, "desktop version is not right"},
    {PELOR_ERR_SESS_START, "desktop failed to start"},
    {PELOR_ERR_SESS_LAUNCH_EXPIRED, "desktop launch expired"},
    {PELOR_ERR_CDROM_NOT_FOUND, "cdrom not found"},
    {PELOR_ERR_TICKET_EXPIRED, "ticket expired"},
    {PELOR_ERR_TICKET_NOT_MATCH, "ticket not match"},
    {PELOR_ERR_SERVER_SHUTDOWN, "server is shutting down"},
    {PELOR_ERR_TERMINATED, "abrupt termination"},
    {PELOR_ERR_DIFFERENT_FILE_SYSTEMS, "source and destination not in same file system"},
    {PELOR_ERR_CREATE, "failed to create"},
    {PELOR_ERR_OUT_OF_SPACE, "out of space"},
    {PELOR_ERR_COPY, "file copy failed"},
    {PELOR_ERR_SET_PERMS, "failed to set permissions"},
    {PELOR_ERR_PRIVILAGES, "failed to set privilages"},
    {PELOR_ERR_EXEC, "failed to execute"},
    {PELOR_ERR_WAIT, "failed to wait"},
    {PELOR_ERR_NOT_SUPPORTED, "operation not supported"},
    {PELOR_ERR_SYSTEM, "internal error"},
    {PELOR_ERR_INCOMPATIBLE, "incompatible"},
    {PELOR_ERR_DELETE, "failed to delete"},
    {PELOR_ERR_LOCK, "failed to lock"},
    {PELOR_ERR_MPC_CONNECT, "failed to connect to MPC"},
    {PELOR_ERR_UNLOCK, "failed to unlock"},
    {PELOR_ERR_UNREACHABLE, "server unreachable"},
    {PELOR_ERR_BUSY, "busy"},
    {PELOR_ERR_UNRESOLVED, "address cannot be resolved"},
    {PELOR_ERR_NO_NETWORK, "network not available"},
    {PELOR_ERR_REFUSED, "refused"},
    {PELOR_ERR_TIMEOUT, "timeout"},
    {PELOR_ERR_SERVER, "server error"},
    {PELOR_ERR_RESOURCE_REQUIREMENTS, "resource requirements cannot be met"},
    {PELOR_ERR_AT_RESOURCE_CAPACITY, "cluster is at resource capacity"},
    {PELOR_ERR_OFFLINE, "server is offline"},
    {PELOR_ERR_NO_SESS_FOR_USER, "no sessions found for user"},
    {PELOR_ERR_NO_MATCHING_SERVER, "desktop not cached by any server"},
    {PELOR_ERR_LAUNCH_SUSPENDED, "launching of new sessions is suspended"},
    {PELOR_ERR_ORG_SESSION_LIMIT, "organisation session limit reached"},
    {PELOR_ERR_NOT_CONNECTED, "not connected"},
    {PELOR_ERR_CLIENT_DISCONNECTED, "client has disconnected"},
    {PELOR_ERR_SYSTEM_CONFIG, "system configuration error"},
    {PELOR_ERR_INSTALL_FAILED, "installation failed or aborted"},
    {PELOR_ERR_CANCELED, "operation canceled"},
    {PELOR_ERR_MERGING, "gold merging"},
    {PELOR_ERR_DOMAIN_JOIN, "failed to join the domain"},
    {PELOR_ERR_DHCP, "DHCP failed to serve an address"},
    {PELOR_ERR_DOC_CONV_FAILED, "document conversion failed"},
    {PELOR_ERR_VNC_PERM_EMPTY, "username or desktopName in vnc permission is empty"},
    {PELOR_ERR_INVALID_LDAP_SERVER, "invalid ldap server"},
    {PELOR_ERR_INVALID_PSWD, "invalid password"},
    {PELOR_ERR_USER_LOCKED, "user is locked"},
    {PELOR_ERR_IMAGE_DOWNLOADING, "Image is downloading"},
    {PELOR_ERR_IMAGE_USING_BY_VDI, "Image is using by VDI"},
    {PELOR_ERR_RUD_DOING, "image can not operate by VDI when it is doing by RUD"},
    {PELOR_ERR_CONNECTION_FAILED, "an error occured in http(s) connection"},
    {PELOR_ERR_LDAP_LOGIN_DISALLOWED, "ldap server disallows login by now"},
    {PELOR_ERR_UNRESOLVED_LDAP_PAM_RESULT, "ladp/pam auth return value has not been resolved"},
    {PELOR_ERR_UNRESOLVED_MC_AUTH_RETURN_VALUE, "unresolved mc auth return value"},
    {PELOR_ERR_GPU_RESOURCE_NOT_MATCH, "gpu resource not match"},
    {PELOR_ERR_SERVER_VER_HIGHER_THAN_LOCAL, "server version is newer than local"},
    {PELOR_ERR_IMAGE_UPLOADING, "Image is uploading"},
    {PELOR_ERR_NEED_WEAK_PSWD, "The password must be between 8 and 20 digits in length"},
    {PELOR_ERR_NEED_MIDDLE_PSWD, "The password must be between 8 and 20 digits in length.It must contain numbers and letters"},
    {PELOR_ERR_NEED_STRONG_PSWD, "The password must be between 8 and 20 digits in length.It must contain numbers(not continuous) and letters(not continuous)"},
    {PELOR_ERR_UKEY_USER, "The user is ukey-user, must login by ukey)"},
    {PELOR_ERR_RESOURCE_REQUIREMENTS_GPU, "resource requirements of gpu cannot be met"},
    {PELOR_ERR_RESOURCE_REQUIREMENTS_ARCH, "resource requirements of arch cannot be met"},
    {PELOR_ERR_RESOURCE_REQUIREMENTS_OTHER, "resource requirements other cannot be met"},
    {PELOR_ERR_ALL_SERVER_NOREADY, "all server is no ready"},
    {PELOR_ERR_ALL_SERVER_OFFLINE, "all server is offline"},
    {PELOR_ERR_AT_RESOURCE_CAPACITY_MEM, "cluster is at resource capacity about mem"},
    {PELOR_ERR_AT_RESOURCE_CAPACITY_SESS, "cluster is at resource capacity about session"},
    {PELOR_ERR_EXPIRE_PSWD, "password is expire"},
    {PELOR_ERR_ABOUT_TO_EXPIRE_PSWD, "password is about to expire"},
    {PELOR_ERR_INTERVAL_TOO_SHORT_PSWD, "the interval of changing password is too short"},
    {PELOR_ERR_USED_PSWD, "password is used before"},
    {PELOR_ERR_FIRST_LOGIN, "first login"},
    {PELOR_ERR_NO_STORAGE_LOCATION, "all servers have no storage"},
    {PELOR_ERR_NO_FORBID_LOGIN, "the client is forbidden to login"},
    {PELOR_ERR_USER_SYNC_DATA, "the user is sync data"},
    {PELOR_ERR_OLD_CLIENT, "the client is too old"},
    {PELOR_ERR_POLL_DESKTOP_NOT_READY, "no available desktop in pool"},
    {PELOR_ERR_RESOURCE_REQUIREMENTS_ORG, "resource requirements org cannot be met"},
    {PELOR_ERR_RESOURCE_REQUIREMENTS_NETWORK, "resource requirements network cannot be met"},
    {PELOR_ERR_NOT_YET_APPLIED, "The terminal is not bound yet"},
    {PELOR_ERR_TERMINAL_BIND_SUBMITTED, "Terminal binding request has been submitted"},
    {PELOR_ERR_TERMINAL_BIND_ANOTHER, "Bound by another terminal"},
    {PELOR_ERR_INVALID_PARAMETER, "Invalid parameter"},
    {PELOR_ERR_MC_EXCEPTION, "Mc exception"},
    {PELOR_ERR_IMAGE_TORRENT_NOREADY, "Image torrent is no ready, Please Wait..."},
    {PELOR_ERR_AFFINEGROUP_NO_SERVER, "affinegroup limit"},
};
// Searched by mavo_state_to_str with the code exactly as passed; unlike the error table there is
// no sign change.
const Err_row state_messages[] = {
    {MAVO_STATE_SERVICE_STARTED, "Service has entered the Running State"},
    {MAVO_STATE_SERVICE_STOPPED, "Service has entered the Stopped State"},
    {MAVO_STATE_GUEST_RESTARTING, "guest is restarting"},
    {MAVO_STATE_GUEST_INITIATED_SHUTDOWN, "guest is shutting down"},
    {MAVO_STATE_GUEST_HIBERNATE, "guest is hibernating"},
    {MAVO_STATE_AD_JOIN_COMPLETED, "AD join completed"},
    {MAVO_STATE_AVAILABLE_P0, "Available (Phase 0, pre-custom post-start hook)"},
    {MAVO_STATE_AVAILABLE_XXX, "Available"},
};
// Both counts come from the array sizes, so a row can be added or removed without touching the
// loops. This works only where the full array definition is visible, not through a pointer.
const int err_messages_count = sizeof(err_messages) / sizeof(err_messages[0]);
const int state_messages_count = sizeof(state_messages) / sizeof(state_messages[0]);

const char* mavo_state_to_str(int code)
{
    for (int i = 0; i < state_messages_count; i++) {
        if (state_messages[i].code == code)
            return state_messages[i].message;
    }
    // A known state returns its table text, but an unknown one is formatted into this one static
    // buffer, so -7 without a row gives "<unknown> (-7)". The next unknown code overwrites it:
    // copy the text before asking again, and do not share the pointer between threads. The longest
    // int needs far fewer than 128 bytes.
    static char unknown[128];
    snprintf(unknown, sizeof(unknown), "<unknown> (%d)", code);
    return unknown;
}

namespace Sys {

// Ends the debugger wait in failure_handler once it is non-zero. Being volatile, it is read from
// memory on each pass, so a value set from outside, for example by an attached gdb, is noticed;
// otherwise the compiler could read it once and loop forever.
volatile int yrd = 0;

// Runs in a signal handler: only async-signal-safe calls where it matters (write, raise), the
// dump command is best effort and bounded by "timeout".
void failure_handler(int sig)
{
    char line[128];
    int n = snprintf(line, sizeof(line), ".................... W \33[40;33;01m%d caught signal %s (%d) \33[m\n",
                     (int)getpid(), strsignal(sig), sig);
    // snprintf returns the length the full text would have had, not what fitted. The clamp keeps
    // write inside the buffer: a text of 150 characters is cut to the 127 that were stored.
    if (n > 0)
        (void)!write(2, line, std::min<size_t>(n, sizeof(line) - 1));

    // Stack dump through the run-as tool, bounded to 10 seconds. The only value in the command
    // line is the process id, a number; the shell is needed for the redirection alone.
    {
        char command[4400];
        // Taken before the fork, so the dump names the signalled process and not the child that
        // runs the command.
        int pid = (int)getpid();
        // For process 4321 and signal 11 the dump goes to pstack_4321_11. The outer shell opens
        // that file, so the redirection happens with this process's own rights and not with those
        // of the run-as tool.
        n = snprintf(command, sizeof(command),
                     "timeout 10 %s/mavo-mc-runas root pstack %d > /var/log/mavo/1/pstack_%d_%d",
                     BINPATH ? BINPATH : "/usr/lib/mavo/bin", pid, pid, sig);
        // A command that did not fit is neither run nor printed, since a cut command line could
        // mean something else.
        if (n > 0 && (size_t)n < sizeof(command)) {
            pid_t child = fork();
            if (child == 0) {
                execl("/bin/sh", "sh", "-c", command, (char*)nullptr);
                // Reached only if execl fails. _exit skips the exit handlers and stdio buffers
                // copied from the parent, which plain exit would run and flush a second time.
                _exit(127);
            }
            if (child > 0) {
                int status;
                // A signal arriving during the wait makes waitpid fail with EINTR; without the
                // retry the handler could go on and end the process while the dump is still
                // reading it.
                while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
                }
            }
            // Replaces the terminating NUL, so n + 1 bytes form one full line. The size test above
            // guarantees that index n lies inside the buffer. The line is printed even when fork
            // failed, which leaves the command for running by hand.
            command[n] = '\n';
            (void)!write(2, command, n + 1);
        }
    }

    // Only these two signals can pause, and only while the marker file exists. The wait has no
    // time limit: the process stays alive with its stack intact until yrd is set.
    if (sig == SIGSEGV || sig == SIGABRT) {
        struct stat st;
        if (stat("/var/lib/mavo/.log-mavo-mc-runas", &st) == 0) {
            n = snprintf(line, sizeof(line), "waiting for sudo gdb -p %d\n", (int)getpid());
            if (n > 0)
                (void)!write(2, line, n);
            while (!yrd)
                sleep(1);
        }
    }

    // The default action must be back before raise, or the handler would be entered again. Raising
    // the same signal lets the parent see the real cause of death, with a core dump where the
    // system allows one. If the signal is blocked while its handler runs, as is usual, it is
    // delivered when the handler returns.
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace Sys
}  // namespace MAVO

const char* pelor_err_to_str(int code)
{
    // Callers are expected to pass the negated code. A positive one is still translated, but it is
    // logged with a stack trace so that the caller can be found: 5 is reported, becomes -5 and
    // then matches the row holding 5, just as a direct -5 would without the warning.
    if (code > 0) {
        flog.ss << "got a positive error code: " << code;
        flog.log(PELOR_LOG_WARN);
        MAVO::log.stack_trace();
        code = -code;
    }
    for (int i = 0; i < MAVO::err_messages_count; i++) {
        if (MAVO::err_messages[i].code == -code)
            return MAVO::err_messages[i].message;
    }
    // A constant text without the number, so unlike mavo_state_to_str the result never changes
    // under the caller.
    return "<unknown>";
}

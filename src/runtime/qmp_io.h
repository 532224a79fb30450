// The runtime's QMP client on "qmp.socket": it relays the console's backup and block-job
// commands to QEMU, reports answers and block-job events to the cluster master
// ("save_qmpcmd_result"), and once every job of a drive backup has completed copies the
// backup files from the node's local backup directory to the backup server's directory in
// a detached thread, which the process's exit waits for a while.
#pragma once

#include <sys/types.h>

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channels.h"

namespace Runtime {

class Qmp_io : public Connection {
public:
    explicit Qmp_io(const std::string& path);
    ~Qmp_io() override = default;

    int handle_io() override;
    // Every turn of the select loop: the reports the copy thread left go out from here, so
    // that the node-service client is only ever used by the main thread.
    int select_proc(fd_set& set) override;
    void activate() override {}
    void deactivate() override {}

    int connect_qmp();
    int reconnect_qmp();
    void close_qmp();
    bool is_valid_fd() const { return m_fd != -1; }
    // Drains the socket into `out`: the byte count, or -1 at end of file or on error.
    int recv_qmp(std::string& out);
    void separate_qmpcmd_resp(const std::string& in, std::string& response, std::string& events);
    void make_qmp_json(const Json::Value& answer, std::string& out);
    void send_qmpcmd(std::string command, const std::string& user, const std::string& desktop);
    void send_qmp_result(const std::string& name, const std::string& result);
    int get_local_backup_path(std::string& out);
    int replace_backup_path(Json::Value& command);
    int set_complete_event();

    // The copy thread's own state and everything both threads touch, kept apart from the
    // channel so that a copy outliving the channel (process exit) touches nothing freed.
    struct Shared {
        std::mutex lock;
        // Signalled when the copy finishes and when the exiting process abandons it.
        std::condition_variable changed;
        std::string complete_events;
        int completed = 0;
        bool copy_finished = false;
        bool copy_running = false;
        // The process is ending: the copy stops and renames nothing more.
        bool abandoned = false;
        // The scratch file /bin/cp writes while it runs, "" otherwise.
        std::string scratch;
        // Its name in the backup server's directory, and that directory's descriptor (open
        // while the name is set).
        std::string scratch_base;
        int scratch_dir = -1;
        std::string user, desktop;
        // "job_event" texts queued by the copy thread for the main thread to send.
        std::deque<std::string> outbox;
    };
    struct Copy_job {
        std::shared_ptr<Shared> shared;
        std::string local_dir, nas_dir;
        std::vector<std::string> names;
        unsigned retry_delay = 30;
    };
    static void copy_to_nas(Copy_job job);
    // Starts copy_to_nas on a detached thread that the process waits for when it exits (see
    // wait_for_copy_at_exit); throws std::system_error when no thread can be started.
    static void start_copy(Copy_job job);
    // The exit handler: waits up to the exit wait for the copy in flight to finish, then
    // stops it and removes its scratch file, so that no backup is left half written.
    static void wait_for_copy_at_exit();
    // Each file is copied under this name beside its final one and renamed when complete.
    static std::string scratch_name(const std::string& dir, const std::string& name);

    // The completion events with the copy's failure in the first one's "data"; "" when that
    // event is not a JSON object.
    static std::string with_copy_error(const std::string& events);
    // The file the local backup directory comes from.
    static std::string vm_backup_file();
    // The child /bin/cp of the copy thread while one runs (0 otherwise), and whether a copy
    // child may be about to appear: the main loop leaves those children to the thread.
    static bool owns_child(pid_t pid);

    // For tests: seconds between copy attempts, and the current backup's state.
    void set_retry_delay(unsigned seconds) { m_retry_delay = seconds; }
    static void set_exit_wait(unsigned seconds);
    bool copy_running() const;
    bool copy_finished() const;
    const std::string& last_command() const { return m_last_command; }
    std::string complete_events() const;
    const std::string& local_backup_dir() const { return m_local_dir; }
    const std::string& backup_server_dir() const { return m_nas_dir; }
    const std::vector<std::string>& file_names() const { return m_file_names; }

private:
    // The "save_qmpcmd_result" request; 0 when sent.
    static int send_request(const std::string& name, const std::string& user, const std::string& desktop,
                            const std::string& result);
    void flush_outbox();

    std::string m_path;
    std::string m_last_command;
    std::string m_mgmt_addr;
    std::string m_local_dir;
    std::string m_nas_dir;
    std::vector<std::string> m_file_names;
    int m_targets = 0;
    bool m_thread_started = false;
    unsigned m_retry_delay = 30;
    // The unfinished last line of a read, joined to the next one.
    std::string m_partial;
    std::shared_ptr<Shared> m_shared;
};

}  // namespace Runtime

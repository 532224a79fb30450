// User-data synchronisation: one user's documents directory on a client device (or branch)
// kept in step with the same user's documents directory on the image server, file by file.
//
// Both ends share the file record, the local side of a run (`Endpoint`: its three lists, the
// walk over the documents directory, backup generations, replacing a file by a received one)
// and the detailed sync log (`Log`, one text file per run). `Client` is the device's side of a
// run over a logged-in session; the server's side lives in mavosmartd.
//
// Every path of a run is relative to the process's current directory, which is the documents
// directory for the whole run. Backup generations ("../Sync.1/" ...) and conflict copies
// ("../Sync.conflict/") lie beside it, so the walk never sees them.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "mavo/download_observer.h"
#include "mavo/smart_udsync_filter.h"

namespace MAVO {
class User;
namespace Smart {
class Socket;
class Msg;
class Client;
namespace User_data {

class Endpoint;

class State {
public:
    enum state_t {
        NONE = 0,
        MODIFIED_BY_CLIENT = 1,
        MODIFIED_BY_SERVER = 2,
        MODIFIED_BY_BOTH = 3,
        DELETED_BY_CLIENT = 4,
        DELETED_BY_SERVER = 5,
    };
    State(int v = NONE) : m_state(v) {}
    operator int() const { return m_state; }
    operator char const*() const;

private:
    int m_state;
};

class Error {
public:
    enum error_t {
        NONE = 0,
        CLIENT_READ = 1,
        SERVER_READ = 2,
        CLIENT_WRITE = 3,
        SERVER_WRITE = 4,
        CLIENT_PATH_CREATE = 5,
        SERVER_PATH_CREATE = 6,
        CONNECTION = 7,
        BAD_NAME = 8,  // what from_str gives for a text that is no name
    };
    Error(int v = NONE) : m_error(v) {}
    operator int() const { return m_error; }
    const char* to_str() const;
    const char* description() const;
    static int from_str(const std::string& name);

private:
    int m_error;
};

class File {
public:
    File() = default;
    File(const std::string& path, int64_t mtime, uint64_t size) : m_path(path), m_mtime(mtime), m_size(size) {}
    File(File&&) = default;
    File& operator=(File&&) = default;

    const char* path() const { return m_path.c_str(); }
    int64_t get_mtime() const { return m_mtime; }
    uint64_t get_size() const { return m_size; }
    State get_state() const { return m_state; }
    void set_state(State s) { m_state = s; }
    Error get_error() const { return m_error; }
    void set_error(Error e) { m_error = e; }
    bool is_conflict() const { return m_conflict; }
    bool is_server_newer() const { return m_server_newer; }

    // The bytes a transfer of this entry moves: its size for uploads and downloads, else 0.
    uint64_t get_sync_size() const;
    // t: the client copy's change time on the server's clock; equal times favour the client.
    void set_modified_by_both(int64_t t);
    void resolve_conflicts(Endpoint& endpoint);
    void report_errors() const;
    void show(FILE* fp) const;
    // The same line ("%15ld %15ld %-40s %s\n") appended to `out`.
    void show(std::string& out) const;

    // The client's transfers of one entry; -1 ends the run as connection lost.
    int handle_modified(size_t& transferred, bool& to_delete_list, Endpoint& endpoint);
    int send_file_to_server(Socket& socket);
    int get_file_from_server(Socket& socket, Endpoint& endpoint);

private:
    friend class Transfer;
    std::string m_path;
    int64_t m_mtime = 0;
    uint64_t m_size = 0;
    State m_state;
    Error m_error;
    bool m_server_newer = false;
    bool m_conflict = false;
};

typedef std::map<std::string, File> Files;
// Adds a record unless the path is already present; the present one is returned.
File& add_file(Files& files, const std::string& path, int64_t mtime, uint64_t size);

// A path named by the other end: relative, and no "." or ".." lead-in or ".." component.
bool is_safe_sync_path(const std::string& path);
// Whether one of the path's directories (not its last component) is a symbolic link; checked
// component by component without following, so nothing is read or written through a link.
// `parents_are_directories`, when given, tells whether every one of them was found a directory
// (then none has to be made before the document is stored).
bool has_linked_directory(const std::string& path, bool* parents_are_directories = nullptr);

class Log {
public:
    Log() = default;
    virtual ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Rotates the earlier logs (at most `copies` kept) and opens a fresh one (mode 0640); the
    // process log's NOTE and more severe lines are copied into it until log_close. copies 0
    // disables the detailed log. 0 or -1.
    int log_init(const std::string& user, const std::string& directory, const std::string& path, int copies);
    void log_close();
    void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void append_to_log(const char* title, const char* file);
    void dump_files(const char* title, const Files& files);
    void print_entry(const std::string& path, struct stat& st);
    FILE* get_fp() const { return m_fp; }
    const std::string& log_path() const { return m_path; }

private:
    FILE* m_fp = nullptr;
    std::string m_path;
    // The local-time texts print_entry wrote last: a tree's documents mostly share a few
    // seconds, met in the walk's order, not in the order they were written.
    static constexpr size_t shown_times = 8;
    const std::string& time_text(time_t t);
    time_t m_shown_time[shown_times] = {};
    std::string m_shown_text[shown_times];
    size_t m_shown_count = 0;
    size_t m_shown_next = 0;
    // The line print_entry composes, kept for its room.
    std::string m_line;
};

// What one walk over "." finds, without judging or logging anything: the regular files in
// the walk's order with what lstat and stat said of them, every path lstat found, and the
// directory that could not be read (which ends the walk there). The client takes it while the
// server works out its analysis, and judges it afterwards.
struct Tree_scan {
    struct Entry {
        std::string path;  // relative, as the walk names it ("a/b.doc")
        std::string directory;  // what the rules see ("./", "a/")
        std::string name;
        struct stat lst;   // lstat
        struct stat st;    // stat: of a regular file (no link) the lstat itself
        int stat_errno;    // 0 when stat succeeded or was not asked for
    };
    std::vector<Entry> files;
    std::unordered_set<std::string> present;
    bool cut = false;
    std::string cut_dir;
    std::string cut_reason;

    // `with_stat`: each regular file is also stat'ed (the walk's caller classifies by it).
    void scan(bool with_stat = true);
    // lstat(path) == 0 as at the walk: from the walk where it went, else asked now.
    bool exists(const std::string& path) const;
};

class Endpoint : public Log {
public:
    explicit Endpoint(Socket& socket) : m_sock(socket) {}
    Socket& get_sock() { return m_sock; }
    bool is_branch_mode() const { return m_branch; }

    // Walks "." (links neither listed nor followed) and appends the included files' paths.
    int enumerate_user_files(const char* who, std::vector<std::string>& paths, Filter& rules);
    // The same judged on a walk taken before: the same lines in the same order; `picked` gets
    // the included entries.
    int enumerate_scanned(const char* who, const Tree_scan& scan, std::vector<const Tree_scan::Entry*>& picked,
                          Filter& rules);
    int backup(const std::string& path);
    int push_back_file(const std::string& path, char generation);
    // Puts a complete scratch file in place of path (the old copy to the conflict directory or
    // into the backup generations) and gives it mtime (0: left as placed). 0 or -1.
    int replace(const std::string& received, const std::string& path, bool conflict, time_t mtime);

    Files modified;
    Files unmodified;
    Files client_synced_after_ts;
    int64_t m_client_ts = 0;
    int64_t m_offset = 0;
    int m_backup_copies = 0;

protected:
    Socket& m_sock;
    bool m_branch = false;
};

// The client's exchange of one entry of `modified`, split so that several entries can be on the
// one connection at once: `send` puts the request out (an upload's request carries the
// document) and neither logs nor decides anything; `finish` reads the answer and does what the
// one-at-a-time exchange did after it, logging as it did, and tells a failure met by `send`.
// Entries without an exchange (branch skips, deletions) do all their work in `finish`. The
// answers come in the order of the requests, so the `finish`es run in the order of the `send`s.
class Transfer {
public:
    enum class Kind { upload, download, local, skipped, unexpected };
    Transfer(File& file, Endpoint& endpoint) : Transfer(file, endpoint, kind_of(file, endpoint)) {}
    Transfer(File& file, Endpoint& endpoint, Kind kind);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // 0, or -1 when nothing may be sent after this entry (its finish gives -1).
    int send();
    // What File::handle_modified gives: 0 or -1.
    int finish(size_t& transferred, bool& to_delete_list);

    Kind kind() const { return m_kind; }
    File& file() { return m_file; }
    // The bytes the request puts on the wire, about (its text and an upload's document).
    size_t request_bytes() const;
    // The document's bytes either way (a download's as the analysis gave them).
    uint64_t document_bytes() const;
    static Kind kind_of(const File& file, const Endpoint& endpoint);

private:
    enum class Sent { nothing, request, unreadable, refused, no_scratch, no_scratch_stream, broken };
    int send_upload();
    int send_download();
    int finish_upload();
    int finish_download();

    File& m_file;
    Endpoint& m_endpoint;
    Kind m_kind;
    Sent m_sent = Sent::nothing;
    std::unique_ptr<Msg> m_request;
    FILE* m_fp = nullptr;
    std::string m_scratch;  // a download's landing place until it becomes the document
    int m_errno = 0;
};

// The user-data sync status a client device shows.
class Sync {
public:
    enum Sync_state_t { IDLE = 0, IN_PROGRESS = 1, CONNECTION_LOST = 2 };
    Sync() = default;
    void set_state(Sync_state_t s) { m_state = s; }
    Sync_state_t get_state() const { return (Sync_state_t)m_state; }
    // The progress record of the run, which the owner's observer updates.
    Download_monitor& get_monitor() { return m_monitor; }
    void show(std::ostream& out, bool with_progress) const;

private:
    volatile int m_state = IDLE;
    Download_monitor m_monitor;
};

class Client : public Endpoint {
public:
    Client(Socket& socket, Smart::Client& session, Download_observer& observer, Sync& status,
           std::string& documents_dir, const std::string& rules, User& user, int backup_copies, int detailed_logs);
    virtual ~Client();

    void set_branch_mode(bool on) { m_branch = on; }
    // Changes to the user's documents directory (legacy: "Documents", else "Shares"). 0 or -1.
    static int chdir_docdir(User& user, std::string& documents_dir, bool legacy, std::string* home);
    // One run; the outcome is in the status and the logs.
    void run();

    int prepare_sync();
    int load_server_analysis(const Msg& reply, const Tree_scan* scan = nullptr);
    int handle_entry(const std::string& path, struct stat& st);
    uint64_t get_sync_size() const;
    int sync_loop();
    int sync_done();
    int notify_observer();

    const Files& delete_list() const { return m_delete_list; }
    bool failed() const { return m_failed; }
    bool cancelled() const { return m_cancelled; }

private:
    Files m_delete_list;
    Smart::Client& m_session;
    Download_observer& m_observer;
    Sync& m_status;
    std::string& m_documents_dir;
    std::string m_rules;
    User& m_user;
    uint64_t m_progress = 0;
    uint64_t m_last_reported = 0;
    uint64_t m_total = 0;
    bool m_failed = false;
    bool m_cancelled = false;
    std::string m_log_path;
    int m_detailed_logs;
    int m_pause;
};

}  // namespace User_data
}  // namespace Smart
}  // namespace MAVO

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/host.h"
#include "mavo/org.h"
#include "mavo/smart.h"
#include "mavo/smart_client.h"
#include "mavo/smart_udsync.h"
#include "mavo/vuser.h"

static MAVO::Log_func flog("", "");

namespace MAVO {
namespace Smart {
namespace User_data {

namespace {

std::string reason() { return strerror(errno); }

int64_t change_time(const struct stat& st) { return std::max<int64_t>(st.st_mtime, st.st_ctime); }

// At most this many entries are between their request and their finish, with at most this many
// bytes of documents among them: enough to keep a link of some tens of milliseconds busy with
// small documents, little enough that a cancel, which lets them finish, stops soon.
constexpr size_t window_documents = 512;
constexpr uint64_t window_document_bytes = 8 << 20;
// While a download is among them, the requests the server may not have read yet stay below
// this many bytes: they fit the two sockets' buffers, so this end never blocks sending while
// the server blocks sending an answer this end has not read. Uploads alone have answers of a
// few bytes and need no such bound.
constexpr size_t window_request_bytes = 32 * 1024;

// The entries between their request and their finish, in the order of their requests.
class Window {
public:
    bool empty() const { return m_entries.empty(); }
    // Whether `next` may go out now; one entry always may.
    bool admits(const Transfer& next, bool one_at_a_time) const
    {
        if (m_entries.empty())
            return true;
        if (one_at_a_time || m_entries.size() >= window_documents)
            return false;
        if (m_document_bytes + next.document_bytes() > window_document_bytes)
            return false;
        bool downloads = m_downloads != 0 || next.kind() == Transfer::Kind::download;
        return !downloads || m_request_bytes + next.request_bytes() <= window_request_bytes;
    }
    void push(std::unique_ptr<Transfer> t)
    {
        m_request_bytes += t->request_bytes();
        m_document_bytes += t->document_bytes();
        m_downloads += t->kind() == Transfer::Kind::download;
        m_entries.push_back(std::move(t));
    }
    std::unique_ptr<Transfer> pop()
    {
        std::unique_ptr<Transfer> t = std::move(m_entries.front());
        m_entries.pop_front();
        m_request_bytes -= t->request_bytes();
        m_document_bytes -= t->document_bytes();
        m_downloads -= t->kind() == Transfer::Kind::download;
        return t;
    }

private:
    std::deque<std::unique_ptr<Transfer>> m_entries;
    size_t m_request_bytes = 0;
    uint64_t m_document_bytes = 0;
    size_t m_downloads = 0;
};

}  // namespace

Client::Client(Socket& socket, Smart::Client& session, Download_observer& observer, Sync& status,
               std::string& documents_dir, const std::string& rules, User& user, int /*backup_copies*/,
               int detailed_logs)
    : Endpoint(socket),
      m_session(session),
      m_observer(observer),
      m_status(status),
      m_documents_dir(documents_dir),
      m_rules(rules),
      m_user(user),
      m_log_path(user.home() + "/mavosmart-logs/mavo-udsync.txt"),
      m_detailed_logs(detailed_logs),
      m_pause(MAVO::env->get_int("PELOR_DBG_UDSYNC_PAUSE", 0))
{
    // The device's backup copies are not applied: a downloaded document replaces the local one
    // without a generation, as the server keeps the history.
}

Client::~Client()
{
    log_close();
    m_observer.post_download_progress(DL_FINISHED, 0);
}

int Client::chdir_docdir(User& user, std::string& documents_dir, bool legacy, std::string* home)
{
    if (::chdir(user.home().c_str()) != 0) {
        flog.ss << "chdir " << user.home() << " failed: " << reason();
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (home)
        *home = user.home();
    if (user.get_shares_path(documents_dir, legacy, true) != 0)
        return -1;
    if (::chdir(documents_dir.c_str()) != 0) {
        flog.ss << "chdir " << documents_dir << " failed: " << reason();
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    return 0;
}

void Client::run()
{
    MAVO::mkdir_p_helper(m_log_path, true, nullptr);
    if (log_init(*m_user, m_documents_dir, m_log_path, m_detailed_logs) != 0)
        return;
    m_observer.post_download_progress(DL_DOWNLOAD_STARTED, 0);
    m_status.set_state(Sync::IN_PROGRESS);
    if (prepare_sync() != 0) {
        m_status.set_state(Sync::CONNECTION_LOST);
        return;
    }
    for (auto& f : modified)
        f.second.resolve_conflicts(*this);
    m_total = get_sync_size();
    m_progress = 0;
    m_observer.post_download_progress(DL_PROGRESS, (unsigned long)m_total);
    // A cancelled run closes nothing: the server keeps the last completed run's time stamps and
    // this run's records, so the next run picks up every change that was left over.
    if (sync_loop() == 0)
        sync_done();
    for (auto& f : modified)
        f.second.report_errors();
    m_status.set_state(m_failed ? Sync::CONNECTION_LOST : Sync::IDLE);
    flog.ss << "user data sync done";
    flog.log(PELOR_LOG_NOTE);
    if (m_detailed_logs == 0)
        return;
    log_close();
    FILE* fp = fopen(m_log_path.c_str(), "r");
    if (!fp) {
        flog.ss << "fopen " << m_log_path << " failed: " << reason();
        flog.log(PELOR_LOG_ERR);
        return;
    }
    Msg request;
    request << "mavo_cmd: user_data_sync_log\n";
    Payload_out_file payload(fp, 0, nullptr);
    request.send_recv(m_sock, &payload);
    fclose(fp);
}

int Client::prepare_sync()
{
    int64_t ts = (int64_t)MAVO::get_fs_time("..");
    Msg request;
    request << "mavo_cmd: user_data_sync\nts: " << (long)ts << "\n";
    // The server walks its tree before it answers: the local walk's system calls go in that
    // wait, while everything it writes or decides comes after the analysis, as it always did.
    Tree_scan scan;
    int rv = request.send(m_sock);
    if (rv == 0) {
        scan.scan();
        rv = request.recv(m_sock);
    }
    if (rv != 0) {
        flog.ss << "send/recv user_data_sync failed";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    load_server_analysis(request, &scan);
    Filter rules(m_rules, get_fp());
    rules.show();
    std::vector<const Tree_scan::Entry*> picked;
    enumerate_scanned("Client", scan, picked, rules);
    for (const Tree_scan::Entry* e : picked) {
        if (e->stat_errno != 0) {
            flog.ss << "stat " << e->path << " failed: " << strerror(e->stat_errno);
            flog.log(PELOR_LOG_ERR);
            continue;
        }
        struct stat st = e->st;
        handle_entry(e->path, st);
    }
    print("\n------------------- CLIENT CONTEXT ------------------------");
    dump_files("Unmodified by server", unmodified);
    dump_files("Client synced after last sync", client_synced_after_ts);
    dump_files("Modified", modified);
    print("%s\n", std::string(60, '-').c_str());
    return 0;
}

int Client::load_server_analysis(const Msg& reply, const Tree_scan* scan)
{
    auto exists = [scan](const std::string& path) {
        struct stat st;
        return scan ? scan->exists(path) : lstat(path.c_str(), &st) == 0;
    };
    m_client_ts = reply.as_long("client_ts");
    m_offset = reply.as_long("server_ts") - m_client_ts;
    print("Client loading server's analysis:");
    for (auto& rec : reply.inner()) {
        const std::string& path = rec["path"];
        const std::string& mode = rec["mode"];
        if (path.empty()) {
            flog.ss << "got empty path in load_server_analysis";
            flog.log(PELOR_LOG_WARN);
        }
        if (mode == "modified") {
            add_file(modified, path, rec.as_long("mtime"), rec.as_ulong_long("size")).set_state(State::MODIFIED_BY_SERVER);
            print("* adding server-modified to modified: %s", path.c_str());
        } else if (mode == "unmodified") {
            add_file(unmodified, path, 0, 0);
            print("* adding server-unmodified to unmodified: %s", path.c_str());
            if (!exists(path)) {
                add_file(modified, path, 0, 0).set_state(State::DELETED_BY_CLIENT);
                print("* adding server-unmodified to modified due to deletion %s", path.c_str());
            }
        } else if (mode == "client_synced_after_ts") {
            if (exists(path)) {
                add_file(client_synced_after_ts, path, rec.as_long("mtime"), 0);
                print("* adding synced-after-ts to client_synced_after_ts: %s", path.c_str());
            }
        } else {
            flog.ss << "mode not set for " << path << "? " << mode;
            flog.log(PELOR_LOG_WARN);
        }
    }
    return 0;
}

int Client::handle_entry(const std::string& path, struct stat& st)
{
    print_entry(path, st);
    int64_t t = change_time(st);
    // The last run's stamp is the whole second in which it began: a change later in that
    // second is not older than it, so only the second before it counts as synced. What that
    // run wrote itself in the second comes with a synced-after time.
    int64_t ref = m_client_ts - 1;
    auto synced = client_synced_after_ts.find(path);
    if (synced != client_synced_after_ts.end()) {
        ref = synced->second.get_mtime();
        print("  taking mtime from client_synced_after_ts: %ld", (long)ref);
    }
    auto found = modified.find(path);
    if (t > ref) {
        if (found != modified.end()) {
            found->second.set_modified_by_both(t + m_offset);
            print("  found in modified, modified by both");
        } else {
            add_file(modified, path, t, (uint64_t)st.st_size).set_state(State::MODIFIED_BY_CLIENT);
            print("  adding to modified: %ld > %ld", (long)t, (long)ref);
        }
        return 0;
    }
    print("  client did not modify");
    if (unmodified.count(path))
        return 0;
    if (found != modified.end()) {
        print("  file was found in server modified");
        return 0;
    }
    add_file(modified, path, t, 0).set_state(State::DELETED_BY_SERVER);
    print("  adding to modified, deleted by server");
    return 0;
}

uint64_t Client::get_sync_size() const
{
    uint64_t total = 0;
    for (auto& f : modified)
        total += f.second.get_sync_size();
    return total;
}

int Client::sync_loop()
{
    print("\nClient/server file exchanges:");
    m_progress = 0;
    notify_observer();
    // Entries go out in path order while the window admits them and come back in that order;
    // each one's logging, local changes and progress report happen in its finish, so the logs
    // and the server's records are those of one exchange after the other. After a cancel or an
    // entry that may not be followed, nothing more is sent; what was sent is finished.
    Window window;
    auto next = modified.begin();
    bool sending = true;
    for (;;) {
        while (sending && next != modified.end()) {
            auto t = std::make_unique<Transfer>(next->second, *this);
            // A debugging pause is for watching one document at a time.
            if (!window.admits(*t, m_pause != 0))
                break;
            if (t->send() != 0)
                sending = false;
            window.push(std::move(t));
            ++next;
        }
        if (window.empty())
            break;
        std::unique_ptr<Transfer> t = window.pop();
        File& file = t->file();
        size_t transferred = 0;
        bool to_delete = false;
        if (t->finish(transferred, to_delete) != 0) {
            m_failed = true;
            return -1;
        }
        if (to_delete) {
            add_file(m_delete_list, file.path(), 0, 0);
        } else if (transferred != 0) {
            m_progress += transferred;
            if (!m_cancelled && notify_observer() != 0) {
                m_cancelled = true;
                sending = false;
            }
        }
        if (m_pause != 0 && !m_cancelled) {
            flog.ss << "DBG Pause for " << m_pause << " seconds";
            flog.log(PELOR_LOG_WARN);
            sleep((unsigned)m_pause);
        }
    }
    return m_cancelled ? -1 : 0;
}

int Client::sync_done()
{
    Msg request;
    request << "mavo_cmd: user_data_sync_done\n__DATA__\n";
    for (auto& f : m_delete_list) {
        request << "__SPLIT__0\npath: " << f.first << "\naction: delete\n";
        print("* appending to delete list: %s", f.first.c_str());
    }
    if (request.send_recv(m_sock) != 0) {
        flog.ss << "send/recv user_data_sync failed";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    return 0;
}

int Client::notify_observer()
{
    if (MAVO::log.level_verbose()) {
        flog.ss << "udsync progress: " << m_progress << "/" << m_total;
        flog.log(PELOR_LOG_VERBOSE);
    }
    bool go_on = m_observer.post_download_progress(DL_PROGRESS, (unsigned long)(m_progress - m_last_reported));
    m_last_reported = m_progress;
    if (!go_on) {
        flog.ss << "ud download canceled";
        flog.log(PELOR_LOG_NOTE);
        return -1;
    }
    return 0;
}

}  // namespace User_data
}  // namespace Smart
}  // namespace MAVO

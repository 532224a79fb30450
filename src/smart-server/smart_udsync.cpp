// The five requests of user-data synchronisation and the manifest they keep.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/host.h"
#include "mavo/org.h"
#include "smart_server.h"
#include "ud_server.h"

static MAVO::Log_func flog("", "");

using MAVO::Smart::Msg;
using MAVO::Smart::User_data::Error;
using MAVO::Smart::User_data::File;
using MAVO::Smart::User_data::Filter;

namespace {

std::string reason() { return strerror(errno); }

int64_t change_time(const struct stat& st) { return std::max<int64_t>(st.st_mtime, st.st_ctime); }

constexpr time_t keep_alive_interval = 15;

// A record line's kind letter and two decimal figures, and in `used` where its path begins
// behind the white space after them: what sscanf's "%c %ld %ld %n" reads, without its cost on
// each of ten thousand lines. False when a figure is missing.
bool read_record(const char* line, char& kind, long& a, long& b, size_t& used)
{
    const char* p = line;
    if (*p == 0)
        return false;
    kind = *p++;
    auto skip_space = [&] {
        while (isspace((unsigned char)*p))
            ++p;
    };
    auto figure = [&](long& v) {
        skip_space();
        char* end = nullptr;
        v = strtol(p, &end, 10);
        if (end == p)
            return false;
        p = end;
        return true;
    };
    if (!figure(a) || !figure(b))
        return false;
    skip_space();
    used = size_t(p - line);
    return true;
}

}  // namespace

Ud_server::~Ud_server()
{
    if (m_manifest)
        fclose(m_manifest);
}

void Ud_server::set_user_context(const std::string& manifest, const std::string& documents_dir, bool branch)
{
    m_manifest_path = manifest;
    m_documents_dir = documents_dir;
    m_branch = branch;
    int copies = MAVO::env->get_int("PELOR_TEVO_BACKUP_COPIES", 2);
    if (copies < 0) {
        flog.ss << "Bad PELOR_TEVO_BACKUP_COPIES";
        flog.log(PELOR_LOG_ERR);
        copies = 2;
    }
    flog.ss << "Backup copies: " << copies;
    flog.log(PELOR_LOG_NOTE);
    m_endpoint.m_backup_copies = copies;
}

int64_t Ud_server::fs_time()
{
    if (m_fs_marker.empty())
        m_fs_marker = MAVO::fs_time_marker("..");
    return (int64_t)MAVO::get_fs_time_at(m_fs_marker);
}

int Ud_server::init_manifest()
{
    std::string backup = m_manifest_path + ".bak";
    struct stat st;
    if (::stat(backup.c_str(), &st) == 0) {
        if (::stat(m_manifest_path.c_str(), &st) == 0) {
            if (::unlink(backup.c_str()) != 0) {
                flog.ss << "unlink " << backup << " failed: " << reason();
                flog.log(PELOR_LOG_ERR);
                return -1;
            }
        } else if (::rename(backup.c_str(), m_manifest_path.c_str()) != 0) {
            flog.ss << "rename " << backup << " " << m_manifest_path << " failed: " << reason();
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
    }
    bool existed = ::stat(m_manifest_path.c_str(), &st) == 0;
    if (existed) {
        m_endpoint.append_to_log("Initial manifest file:", m_manifest_path.c_str());
        FILE* in = fopen(m_manifest_path.c_str(), "r");
        if (!in) {
            flog.ss << "fopen read " << m_manifest_path << " failed: " << reason();
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        if (load_manifest(in) != 0) {
            flog.ss << "failed to load manifest entries";
            flog.log(PELOR_LOG_ERR);
            fclose(in);
            return -1;
        }
        m_run_start = ftell(in);
        fclose(in);
    }
    m_manifest = fopen(m_manifest_path.c_str(), "a");
    if (!m_manifest) {
        flog.ss << "failed to open " << m_manifest_path << " for append";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (!existed) {
        fprintf(m_manifest, "client_ts=%ld server_ts=%ld\n", 0L, 0L);
        fflush(m_manifest);
        m_run_start = ftell(m_manifest);
    }
    return 0;
}

int Ud_server::load_manifest(FILE* fp)
{
    long client_ts = 0, server_ts = 0;
    if (fscanf(fp, "client_ts=%ld server_ts=%ld\n", &client_ts, &server_ts) != 2) {
        flog.ss << "failed to read previous timestamps";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    m_endpoint.m_client_ts = client_ts;
    m_prev_server_ts = server_ts;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t len;
    int rv = 0;
    while ((len = getline(&line, &cap, fp)) >= 0) {
        if (len > 0 && line[len - 1] == '\n')
            line[--len] = 0;
        char kind = 0;
        long a = 0, b = 0;
        size_t used = 0;
        if (!read_record(line, kind, a, b, used) || line[used] == 0 || strlen(line + used) > max_path) {
            rv = -1;
            break;
        }
        if (kind != CLIENT && kind != SERVER)
            continue;
        std::string path(line + used);
        m_loaded_kind.emplace(path, kind);
        MAVO::Smart::User_data::add_file(m_endpoint.client_synced_after_ts, path, a, 0);
        MAVO::Smart::User_data::add_file(m_server_synced_after, path, b, 0);
    }
    free(line);
    return rv;
}

int Ud_server::user_data_sync(Msg& reply)
{
    if (init_manifest() != 0)
        return -1;
    Filter rules(MAVO::env->get_str("PELOR_TEVO_SYNC_FILTER"), m_endpoint.get_fp());
    rules.show();
    m_last_keep_alive = time(nullptr);
    // The walk's look at each regular file is its stat: a file is looked at once.
    MAVO::Smart::User_data::Tree_scan scan;
    scan.scan(true);
    std::vector<const MAVO::Smart::User_data::Tree_scan::Entry*> picked;
    m_endpoint.enumerate_scanned("Server", scan, picked, rules);
    for (const MAVO::Smart::User_data::Tree_scan::Entry* e : picked) {
        struct stat st = e->st;
        handle_entry(e->path, st);
    }
    m_endpoint.print("\n------------------- SERVER CONTEXT ------------------------");
    m_endpoint.dump_files("Synced by client after ts", m_endpoint.client_synced_after_ts);
    m_endpoint.dump_files("Synced by server after ts", m_server_synced_after);
    m_endpoint.dump_files("Modified by server", m_endpoint.modified);
    m_endpoint.dump_files("Unmodified by server", m_endpoint.unmodified);
    m_endpoint.print("%s\n", std::string(60, '-').c_str());
    send_analysis_to_client(reply);
    m_endpoint.print("Server/client file exchanges:");
    return 0;
}

int Ud_server::handle_entry(const std::string& path, struct stat& st)
{
    m_endpoint.print_entry(path, st);
    int64_t t = change_time(st);
    // A time stamp is the whole second in which its run began, so a change later in that
    // second is not older than the stamp: only the second before it is surely seen. What the
    // run itself wrote in that second is told apart by its synced-after record.
    int64_t ref = m_prev_server_ts - 1;
    auto synced = m_server_synced_after.find(path);
    if (synced != m_server_synced_after.end()) {
        ref = synced->second.get_mtime();
        m_endpoint.print("  taking mtime from server sync after list");
        // A copy stored from the client was given the client's modification time in whole
        // seconds; one with a sub-second part was written after that, though maybe within the
        // second of the record, which then equals its change time. A record of a document that
        // was not stored (client time 0) leaves the copy it found, whatever its times.
        if (st.st_mtim.tv_nsec != 0 && stored_from_client(path))
            ref = std::min(ref, t - 1);
    }
    if (t > ref) {
        MAVO::Smart::User_data::add_file(m_endpoint.modified, path, t, (uint64_t)st.st_size);
        m_endpoint.print("  adding to modified: %ld > %ld", (long)t, (long)ref);
    } else {
        MAVO::Smart::User_data::add_file(m_endpoint.unmodified, path, 0, 0);
        m_endpoint.print("  adding to unmodified: %ld <= %ld", (long)t, (long)ref);
    }
    time_t now = time(nullptr);
    if (now - m_last_keep_alive > keep_alive_interval) {
        m_last_keep_alive = now;
        Msg keep_alive("keep_alive\n");
        keep_alive.send(m_endpoint.get_sock());
    }
    return 0;
}

bool Ud_server::stored_from_client(const std::string& path) const
{
    auto kind = m_loaded_kind.find(path);
    if (kind == m_loaded_kind.end() || kind->second != CLIENT)
        return false;
    auto client = m_endpoint.client_synced_after_ts.find(path);
    return client != m_endpoint.client_synced_after_ts.end() && client->second.get_mtime() != 0;
}

int Ud_server::send_analysis_to_client(Msg& reply)
{
    reply << "server_ts: " << (long)m_prev_server_ts << "\n"
          << "client_ts: " << (long)m_endpoint.m_client_ts << "\n"
          << "__DATA__\n";
    for (auto& f : m_endpoint.modified)
        reply << "__SPLIT__0\npath: " << f.first << "\nsize: " << f.second.get_size()
              << "\nmtime: " << (long)f.second.get_mtime() << "\nmode: " << (m_branch ? "unmodified" : "modified")
              << "\n";
    for (auto& f : m_endpoint.unmodified)
        reply << "__SPLIT__0\npath: " << f.first << "\nmode: unmodified\n";
    for (auto& f : m_endpoint.client_synced_after_ts)
        reply << "__SPLIT__0\npath: " << f.first << "\nmode: client_synced_after_ts\nmtime: "
              << (long)f.second.get_mtime() << "\n";
    return 0;
}

void Ud_server::audit(int64_t a, int64_t b, Audit_t kind, const std::string& path)
{
    if (!m_manifest)
        return;
    fprintf(m_manifest, "%c %ld %ld %s\n", (char)kind, (long)a, (long)b, path.c_str());
    m_recorded.insert(path);
    if (FILE* log = m_endpoint.get_fp())
        fprintf(log, "* adding %c %ld %ld %s\n", (char)kind, (long)a, (long)b, path.c_str());
    fflush(m_manifest);
}

int Ud_server::user_data_sync_done(const Msg&)
{
    fclose(m_manifest);
    m_manifest = nullptr;
    std::string backup = m_manifest_path + ".bak";
    if (::unlink(backup.c_str()) != 0 && errno != ENOENT) {
        flog.ss << "unlink " << backup << " failed: " << reason();
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (::rename(m_manifest_path.c_str(), backup.c_str()) != 0) {
        flog.ss << "rename " << m_manifest_path << " failed: " << reason();
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    FILE* out = fopen(m_manifest_path.c_str(), "w");
    if (!out) {
        flog.ss << "fopen " << m_manifest_path << " failed: " << reason();
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    m_endpoint.print("Finalizing user data sync:");
    fprintf(out, "client_ts=%ld server_ts=%ld\n", (long)m_client_ts, (long)m_server_ts);
    if (FILE* in = fopen(backup.c_str(), "r")) {
        if (fseek(in, m_run_start, SEEK_SET) == 0) {
            char buf[512];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, in)) > 0)
                fwrite(buf, 1, n, out);
        }
        fclose(in);
    } else {
        flog.ss << "fopen " << backup << " failed: " << reason();
        flog.log(PELOR_LOG_ERR);
    }
    // An earlier record this run did not renew, of a document synced no earlier than this run's
    // stamps: without it the next run would take the document for changed after the stamp (its
    // change time is not older) on both sides, a conflict of two equal copies.
    for (auto& [path, kind] : m_loaded_kind) {
        auto client = m_endpoint.client_synced_after_ts.find(path);
        auto server = m_server_synced_after.find(path);
        if (m_recorded.count(path) || client == m_endpoint.client_synced_after_ts.end() ||
            server == m_server_synced_after.end())
            continue;
        int64_t a = client->second.get_mtime(), b = server->second.get_mtime();
        if (a >= m_client_ts || b >= m_server_ts)
            fprintf(out, "%c %ld %ld %s\n", kind, (long)a, (long)b, path.c_str());
    }
    fclose(out);
    if (::unlink(backup.c_str()) != 0) {
        flog.ss << "unlink " << backup << " failed: " << reason();
        flog.log(PELOR_LOG_ERR);
    }
    m_endpoint.print("user data sync done");
    return 0;
}

// The failure reply of a request that needs a run this connection has not opened (or opens a
// second one): nothing of another run is touched.
int Smart_server::ud_refuse(const char* why)
{
    flog.ss << m_request["mavo_cmd"] << ": " << why;
    flog.log(PELOR_LOG_ERR);
    return failed(-PELOR_ERR_SYSTEM, "", "");
}

int Smart_server::user_data_sync()
{
    MAVO::log.set_prefix("[%-8d]", (int)getpid());
    if (m_ud)
        return ud_refuse("a user data sync was already opened on this connection");
    int64_t ts = m_request.as_long("ts");
    flog.ss << "Starting user data sync, client ts = " << MAVO::Sys::time_to_str_full((time_t)ts);
    flog.log(PELOR_LOG_INFO);
    m_ud = std::make_unique<Ud_server>(m_socket);
    const std::string home = m_user->home();
    if (::chdir(home.c_str()) != 0) {
        flog.ss << "chdir(" << home << ") failed";
        flog.log(PELOR_LOG_ERR);
        m_socket.close();
        return -1;
    }
    MAVO::mkdir_p_helper(home + "/mavosmart-logs", false, nullptr);
    if (MAVO::mkdir("mavosmart-manifest", 0755) != 0) {
        flog.ss << "mkdir mavosmart-manifest failed: " << reason();
        flog.log(PELOR_LOG_ERR);
        m_socket.close();
        return -1;
    }
    std::string docdir;
    m_user->get_shares_path(docdir, m_legacy_doc_location, false);
    if (::chdir(docdir.c_str()) != 0) {
        flog.ss << "chdir " << docdir << " failed: " << reason();
        flog.log(PELOR_LOG_ERR);
        m_socket.close();
        return -1;
    }
    flog.ss << "User-data sync in " << docdir;
    flog.log(PELOR_LOG_NOTE);
    m_ud->set_user_context("../mavosmart-manifest/manifest." + m_peer_uuid, docdir,
                           m_mode.is_branch_user_data_sync());
    if (m_ud->endpoint().log_init(**m_user, docdir, home + "/mavosmart-logs/mavo-udsync." + m_peer_uuid + ".txt",
                                  m_detailed_logs) != 0) {
        m_socket.close();
        return -1;
    }
    m_ud->set_timestamps(ts, m_ud->fs_time());
    Msg reply;
    if (m_ud->user_data_sync(reply) != 0) {
        m_socket.close();
        return -1;
    }
    return reply.send(m_socket);
}

int Smart_server::user_file_from_client()
{
    if (!m_ud || !m_ud->is_open())
        return ud_refuse("no user data sync is open on this connection");
    const std::string path = m_request["path"];
    time_t mtime = (time_t)m_request.as_long("mtime");
    int64_t ts = m_request.as_long("ts");
    bool conflict = m_request.as_bool("conflict");
    if (!MAVO::Smart::User_data::is_safe_sync_path(path)) {
        flog.ss << "refusing unsafe path " << MAVO::Log::printable(path);
        flog.log(PELOR_LOG_ERR);
        m_socket.close();
        return -1;
    }
    Error error;
    std::string scratch;
    bool parents_exist = false;
    // A path the manifest could not give back, or one that leads through a link, is refused
    // before anything is written.
    if (path.size() > Ud_server::max_path) {
        flog.ss << "path of " << path.size() << " characters is too long";
        flog.log(PELOR_LOG_ERR);
        error = Error::SERVER_WRITE;
    } else if (MAVO::Smart::User_data::has_linked_directory(path, &parents_exist)) {
        flog.ss << "refusing to write " << MAVO::Log::printable(path) << " through a symbolic link";
        flog.log(PELOR_LOG_ERR);
        error = Error::SERVER_PATH_CREATE;
    } else {
        if (m_payload.size() == 0) {
            flog.ss << "Receiving empty file " << path;
            flog.log(PELOR_LOG_INFO);
        }
        int fd = -1;
        if (MAVO::Sys::mkstemp_fd("../upl.XXXXXX", scratch, fd) != 0) {
            m_socket.close();
            return -1;
        }
        // The document is in memory whole: it goes out in one write, not through a stream that
        // would look at the file and cut the bytes into its buffer's blocks.
        if (!MAVO::Sys::write_all(fd, m_payload.data(), m_payload.size())) {
            flog.ss << "fwrite " << scratch << " failed: " << reason();
            flog.log(PELOR_LOG_ERR);
            error = Error::SERVER_WRITE;
        }
        if (::close(fd) != 0 && error == Error::NONE) {
            flog.ss << "fwrite " << scratch << " failed: " << reason();
            flog.log(PELOR_LOG_ERR);
            error = Error::SERVER_WRITE;
        }
        // The link check has looked at every parent already: directories are made only when
        // one is missing.
        if (error == Error::NONE && !parents_exist && MAVO::mkdir_p_helper(path, true, nullptr) != 0)
            error = Error::SERVER_PATH_CREATE;
        if (error == Error::NONE) {
            if (m_ud->endpoint().replace(scratch, path, conflict, mtime) != 0)
                error = Error::SERVER_WRITE;
            flog.ss << "Got from client: " << path << ", " << MAVO::Sys::time_to_str_full(mtime);
            flog.log(PELOR_LOG_NOTE);
        }
    }
    Msg reply;
    if (error != Error::NONE)
        reply << "sync_error: " << error.to_str() << "\n";
    int rv = reply.send(m_socket);
    if (error != Error::NONE && !scratch.empty())
        ::unlink(scratch.c_str());
    // A document that was not stored is recorded with client time 0, so that the client's next
    // run sends it again.
    if (path.size() <= Ud_server::max_path)
        m_ud->audit(error == Error::NONE ? ts : 0, m_ud->fs_time(), Ud_server::CLIENT, path);
    return rv;
}

int Smart_server::user_file_to_client()
{
    if (!m_ud || !m_ud->is_open())
        return ud_refuse("no user data sync is open on this connection");
    if (m_ud->is_branch()) {
        flog.ss << "will not serve user files to branch";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    const std::string path = m_request["path"];
    if (!MAVO::Smart::User_data::is_safe_sync_path(path)) {
        flog.ss << "refusing unsafe path " << MAVO::Log::printable(path);
        flog.log(PELOR_LOG_ERR);
        m_socket.close();
        return -1;
    }
    struct stat st;
    FILE* fp = nullptr;
    Msg reply;
    errno = 0;
    if (path.size() > Ud_server::max_path || MAVO::Smart::User_data::has_linked_directory(path) ||
        lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        flog.ss << "stat " << path << " failed: " << (errno ? reason() : std::string("not a regular file"));
        flog.log(PELOR_LOG_ERR);
        reply << "sync_error: SERVER_READ\n";
        return reply.send(m_socket);
    }
    if (!(fp = fopen(path.c_str(), "r"))) {
        flog.ss << "fopen " << path << " failed: " << reason();
        flog.log(PELOR_LOG_ERR);
        reply << "sync_error: SERVER_READ\n";
        return reply.send(m_socket);
    }
    reply << "mtime: " << (long)st.st_mtime << "\n";
    MAVO::Smart::Payload_out_file payload(fp, (size_t)st.st_size, nullptr);
    int rv = reply.send(m_socket, &payload);
    fclose(fp);
    if (rv != 0)
        return -1;
    flog.ss << "Sent to client: " << path;
    flog.log(PELOR_LOG_NOTE);
    m_ud->audit(m_ud->client_time(m_ud->fs_time()), change_time(st), Ud_server::SERVER, path);
    return 0;
}

int Smart_server::user_data_sync_done()
{
    if (!m_ud || !m_ud->is_open())
        return ud_refuse("no user data sync is open on this connection");
    flog.ss << "Finalizing user data sync";
    flog.log(PELOR_LOG_INFO);
    for (auto& rec : m_request.inner()) {
        const std::string& path = rec["path"];
        if (path.empty()) {
            flog.ss << "got empty path in user_data_sync_done";
            flog.log(PELOR_LOG_WARN);
        }
        if (rec["action"] == "delete") {
            flog.ss << "Not deleting " << path;
            flog.log(PELOR_LOG_NOTE);
        }
    }
    if (m_ud->user_data_sync_done(m_request) != 0)
        return failed(-PELOR_ERR_SYSTEM, "", "");
    std::string user, org;
    MAVO::Util::separate_org(**m_user, user, org);
    m_reporter.put("User Data Sync", "info", "user=" + user + "|user_org=" + org + "|peer_uuid=" + m_peer_uuid);
    return send_success();
}

int Smart_server::user_data_sync_log()
{
    if (!m_ud)
        return ud_refuse("no user data sync was opened on this connection");
    if (m_payload.size() == 0) {
        flog.ss << "Received an empty log file";
        flog.log(PELOR_LOG_WARN);
        return 0;
    }
    auto& log = m_ud->endpoint();
    if (FILE* fp = log.get_fp()) {
        log.print("\n%s\n%*sCLIENT LOG\n", std::string(70, '=').c_str(), 23, "");
        if (fwrite(m_payload.data(), 1, m_payload.size(), fp) != m_payload.size()) {
            flog.ss << "fwrite of client log failed: " << reason();
            flog.log(PELOR_LOG_ERR);
        }
    }
    return send_success();
}

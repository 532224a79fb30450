// The server's side of a user-data sync run, one per connection. A per-user, per-device
// manifest ("../mavosmart-manifest/manifest.<uuid>" from the documents directory) holds
//
//   client_ts=<t> server_ts=<t>        the last completed run's time stamps
//   <C|S> <client time> <server time> <path>   one record per transfer since then
//
// 'C' records a document received from the client, 'S' one sent to it. A completed run
// rewrites the manifest with its own time stamps and records only; a broken one leaves its
// records appended, and the next run loads them all (the first record of a path counts). A
// record of an earlier run that is not older than the completed run's time stamps is kept with
// its records: it still tells a document the sync wrote in the stamps' own second from one
// changed after it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <string>

#include "mavo/smart.h"
#include "mavo/smart_udsync.h"

class Ud_server {
public:
    enum Audit_t { CLIENT = 'C', SERVER = 'S' };
    // Paths longer than this cannot be read back from a manifest.
    static constexpr size_t max_path = 4095;

    explicit Ud_server(MAVO::Smart::Socket& socket) : m_endpoint(socket) {}
    ~Ud_server();

    void set_user_context(const std::string& manifest, const std::string& documents_dir, bool branch);
    void set_timestamps(int64_t client_ts, int64_t server_ts)
    {
        m_client_ts = client_ts;
        m_server_ts = server_ts;
    }
    int64_t client_time(int64_t t) const { return t + m_client_ts - m_server_ts; }
    // The file system's time beside the documents directory (".." of the run's working
    // directory), taken once per document: the marker's name is made once per connection.
    int64_t fs_time();
    // Loads the manifest, walks and classifies the documents and composes the analysis.
    int user_data_sync(MAVO::Smart::Msg& reply);
    int init_manifest();
    int load_manifest(FILE* fp);
    int handle_entry(const std::string& path, struct stat& st);
    // Whether the path's loaded record is of a document this server stored from the client.
    bool stored_from_client(const std::string& path) const;
    int send_analysis_to_client(MAVO::Smart::Msg& reply);
    void audit(int64_t client_time, int64_t server_time, Audit_t kind, const std::string& path);
    int user_data_sync_done(const MAVO::Smart::Msg& request);

    bool is_open() const { return m_manifest != nullptr; }
    bool is_branch() const { return m_branch; }
    MAVO::Smart::User_data::Endpoint& endpoint() { return m_endpoint; }

private:
    MAVO::Smart::User_data::Endpoint m_endpoint;
    bool m_branch = false;
    FILE* m_manifest = nullptr;
    std::string m_manifest_path;
    std::string m_documents_dir;
    std::string m_fs_marker;
    long m_run_start = 0;
    int64_t m_client_ts = 0;
    int64_t m_server_ts = 0;
    time_t m_last_keep_alive = 0;
    int64_t m_prev_server_ts = 0;
    MAVO::Smart::User_data::Files m_server_synced_after;
    // The kind of each path's loaded record, and the paths this run has recorded.
    std::map<std::string, char> m_loaded_kind;
    std::set<std::string> m_recorded;
};

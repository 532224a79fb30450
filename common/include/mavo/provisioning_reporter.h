// What a data centre hands to the sites that mirror it (branches, client devices, cache
// servers): the accepted files of the service account's ".mavo", the alert texts below it and
// one record per gold image that the provisioning rules name, as one nested record text. The
// same reporter packs one image directory's metadata files and one torrent file.
//
// The reporter only reads. It changes the process's working directory while it walks and
// returns to the one it found when each public operation ends.
//
// Every file record carries "size:" with the exact byte count, so a receiver can drop the line
// end added after data that does not end in one. A file whose text would be read as a record
// marker ("__DATA__", "__SPLIT__<digit>") is left out with an error line.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>

#include "mavo/pool.h"
#include "mavo/smart_mode.h"

namespace MAVO {
namespace Smart {

class Provisioning_reporter {
public:
    typedef bool (*Filter)(const std::string& name);
    typedef int (Provisioning_reporter::*Member)(const std::string& name);

    // Empty basedir: the service account's home. goldbasedir may stay empty.
    Provisioning_reporter(const std::string& basedir, const std::string& goldbasedir);

    std::string data() const { return m_out.str(); }
    void set_basedir(std::string dir) { m_basedir = std::move(dir); }
    void set_goldbasedir(std::string dir) { m_goldbasedir = std::move(dir); }
    // Client-device reports carry only this user's rows of "netcfg.csv" (compared without
    // case); other users' desktop administrator passwords stay on the server.
    void set_session_user(std::string user) { m_session_user = std::move(user); }

    int report_all(const std::string& branch_id, long since, Mode mode);
    int report_gold_versions(const std::string& branch_id);
    int report_one_gold(const std::string& gold, Mode mode);
    int report_torrent_file(const std::string& gold);

    int get_n_files() const { return m_n_files; }
    bool provisioning_changed() const { return m_changed; }
    int changed_golds() const { return m_changed_golds; }

    // Entry filters; each takes an entry name, never a path.
    static bool branch_settings_filter(const std::string& name);
    static bool cacheio_settings_filter(const std::string& name);
    static bool device_settings_filter(const std::string& name);
    static bool gold_metadata_filter(const std::string& name);
    static bool gold_change_filter(const std::string& name);
    static bool alert_file_filter(const std::string& name);

private:
    int change_dir(const std::string& dir, bool gold);
    int foreach_dirent(const std::string& dir, Member member, bool gold);
    int check_mtime(const std::string& name);
    int check_torrent_mtime(const std::string& path);
    int do_rule(const std::string& line, std::string& previous_location);
    int report_alert_dir(const std::string& name);
    int report_file(const std::string& name);
    int report_torrent_file(const std::string& dir, const std::string& file);
    int report_golds(bool write);
    int report_changes();
    // The record of one file already read: head, data, closing line end. -1 when its data
    // would break the record text.
    int write_file_record(const std::string& name, const std::string& shown, const std::string& content, bool torrent);
    bool node_is_rud(std::string& settings_dir, int& rv);

    std::string m_provtab;
    std::string m_pooltab;
    std::string m_current_dir = ".";
    std::string m_basedir;
    std::string m_goldbasedir;
    const char* m_path_prefix = nullptr;
    bool m_changed = false;
    Mode m_mode{Mode::UNKNOWN};
    bool m_gold_records = true;
    bool m_settings = false;
    bool m_full_records = false;
    bool m_alerts = false;
    int32_t m_changed_golds = 0;
    int32_t m_n_files = 0;
    int64_t m_since = 0;
    std::map<std::string, int> m_accounted;
    MAVO::Provision::pool_map_t m_pools;
    std::ostringstream m_out;
    std::string m_split_level = "1";
    Filter m_filter = nullptr;
    Filter m_mode_filter = nullptr;
    std::string m_prefix_text;
    std::string m_session_user;
};

}  // namespace Smart
}  // namespace MAVO

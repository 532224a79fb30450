#include "mavo/provisioning_reporter.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/org.h"
#include "mavo/provision.h"
#include "mavo/vuser.h"

static MAVO::Log_func flog("", "");

namespace MAVO {
namespace Smart {

namespace {

bool begins(const std::string& name, const char* prefix)
{
    return name.compare(0, strlen(prefix), prefix) == 0;
}

bool netcfg_wanted()
{
    return MAVO::env->get_yn("MAVO_BRANCH_SYNC_NETCFG", false) && access("netcfg.csv", R_OK) == 0;
}

std::string service_home()
{
    return MAVO::mc_user.home();
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Whether a comma-separated settings value holds `tag` as one of its (trimmed) items.
bool has_tag(const std::string& list, const std::string& tag)
{
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t b = item.find_first_not_of(" \t");
        size_t e = item.find_last_not_of(" \t");
        if (b != std::string::npos && item.substr(b, e - b + 1) == tag)
            return true;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return false;
}

// The receiver cuts record texts at these markers wherever they stand.
bool breaks_records(const std::string& text)
{
    if (text.find("__DATA__\n") != std::string::npos)
        return true;
    for (size_t at = text.find("__SPLIT__"); at != std::string::npos; at = text.find("__SPLIT__", at + 1)) {
        size_t d = at + 9;
        if (d + 1 < text.size() && text[d] >= '0' && text[d] <= '9' && text[d + 1] == '\n')
            return true;
    }
    return false;
}

// The rows of a netcfg table that belong to `user` (first field, blanks and one pair of
// quotes removed, compared without case); comments and blank lines stay.
std::string netcfg_rows_of(const std::string& text, const std::string& user)
{
    std::string wanted = MAVO::Util::trimmed_org0(user);
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
        start = end == std::string::npos ? text.size() : end + 1;
        std::string field = line.substr(0, line.find(','));
        size_t b = field.find_first_not_of(" \t");
        size_t e = field.find_last_not_of(" \t\r\n");
        field = b == std::string::npos ? "" : field.substr(b, e - b + 1);
        if (field.size() >= 2 && field.front() == '"' && field.back() == '"')
            field = field.substr(1, field.size() - 2);
        bool keep = field.empty() || field[0] == '#' || line.find(',') == std::string::npos;
        if (!keep && !wanted.empty()) {
            std::string name = MAVO::Util::trimmed_org0(field);
            keep = strcasecmp(name.c_str(), wanted.c_str()) == 0;
        }
        if (keep)
            out += line;
    }
    return out;
}

}  // namespace

bool Provisioning_reporter::branch_settings_filter(const std::string& name)
{
    if (name == "pooltab" || name == "tevo-provtab" || name == "timezones.txt" || name == "locationtab" ||
        name == "trafficServer.settings")
        return true;
    if (begins(name, "imagetab") || begins(name, "usbSettings.") || begins(name, "provtab") ||
        begins(name, "settings."))
        return true;
    return name == "netcfg.csv" && netcfg_wanted();
}

bool Provisioning_reporter::cacheio_settings_filter(const std::string& name)
{
    if (name == "pooltab" || name == "tevo-provtab" || name == "timezones.txt")
        return true;
    if (begins(name, "provtab") || begins(name, "usbSettings.") || begins(name, "settings."))
        return true;
    return name == "netcfg.csv" && netcfg_wanted();
}

bool Provisioning_reporter::device_settings_filter(const std::string& name)
{
    if (begins(name, "settings."))
        return name != "settings.users";
    return name == "timezones.txt" || name == "netcfg.csv" || begins(name, "usbSettings.") || begins(name, "disks.");
}

bool Provisioning_reporter::gold_metadata_filter(const std::string& name)
{
    return name == ".session-info" || name == "mavo-gen-smbconf.sh" || name == "hints-text.txt" ||
           name == "hints-text-close.txt" || name == "mavo.gold" || name == "OVMF_VARS-pure-efi.fd" ||
           name == "mavo.gold.gpu" || name.find(".torrent") != std::string::npos || begins(name, "settings.");
}

bool Provisioning_reporter::gold_change_filter(const std::string& name)
{
    return name == "GUEST.IMG" || gold_metadata_filter(name);
}

bool Provisioning_reporter::alert_file_filter(const std::string& name)
{
    return name.size() >= 4 && name.compare(name.size() - 4, 4, ".txt") == 0;
}

Provisioning_reporter::Provisioning_reporter(const std::string& basedir, const std::string& goldbasedir)
    : m_basedir(basedir.empty() ? service_home() : basedir), m_goldbasedir(goldbasedir)
{
}

int Provisioning_reporter::change_dir(const std::string& dir, bool gold)
{
    const std::string& base = gold ? m_goldbasedir : m_basedir;
    std::string path = dir.empty() ? base : base + "/" + dir;
    if (::chdir(path.c_str()) != 0) {
        flog.ss << "chdir " << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    m_current_dir = dir.empty() ? "." : dir;
    flog.ss << "change dir to " << path;
    flog.log(PELOR_LOG_DBG);
    return 0;
}

int Provisioning_reporter::foreach_dirent(const std::string& dir, Member member, bool gold)
{
    MAVO::Sys::Save_current_directory keep;
    if (change_dir(dir, gold) < 0)
        return -1;
    DIR* d = opendir(".");
    if (!d) {
        flog.ss << "opendir " << dir << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    // The names first: a callback may change the working directory.
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    closedir(d);
    int rv = 0;
    for (const std::string& name : names) {
        rv = (this->*member)(name);
        if (rv < 1)
            break;
    }
    return rv;
}

int Provisioning_reporter::check_mtime(const std::string& name)
{
    std::string entry = name;
    std::string shown;
    if (!name.empty() && name[0] == '/') {
        entry = name.substr(name.rfind('/') + 1);
        shown = name;
    } else {
        shown = m_current_dir + "/" + name;
    }
    if (m_filter && !m_filter(entry)) {
        flog.ss << "skipping " << entry;
        flog.log(PELOR_LOG_VERBOSE);
        return 1;
    }
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0) {
        flog.ss << "lstat " << name << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return 1;
    }
    if (static_cast<int64_t>(st.st_mtime) > m_since) {
        flog.ss << shown << " is newer than " << m_since
                << (m_settings ? ", an update is needed" : ", an update checking");
        flog.log(PELOR_LOG_INFO);
        m_changed = true;
        return 0;
    }
    flog.ss << shown << " is not newer than " << m_since;
    flog.log(PELOR_LOG_VERBOSE);
    return 1;
}

int Provisioning_reporter::check_torrent_mtime(const std::string& path)
{
    MAVO::Sys::Save_current_directory keep;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || static_cast<int64_t>(st.st_mtime) <= m_since)
        return 1;
    flog.ss << path << " is newer than " << m_since;
    flog.log(PELOR_LOG_INFO);
    m_changed = true;
    return 0;
}

int Provisioning_reporter::write_file_record(const std::string& name, const std::string& shown,
                                             const std::string& content, bool torrent)
{
    if (breaks_records(content)) {
        flog.ss << shown << " holds a record marker line, not reported";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    ++m_n_files;
    m_out << "__SPLIT__" << (torrent ? "0" : m_split_level) << "\n";
    m_out << "path: ";
    if (m_path_prefix && !torrent)
        m_out << m_path_prefix << "/";
    m_out << name << "\n";
    if (!torrent && name == "mavo-gen-smbconf.sh")
        m_out << "mode: 493\n";
    m_out << "size: " << content.size() << "\n";
    m_out << "__DATA__\n" << content;
    if (content.empty() || content.back() != '\n')
        m_out << "\n";
    return 0;
}

namespace {

// The whole file, up to at least `size` bytes; false when it cannot be opened.
bool read_whole(const std::string& path, off_t size, std::string& out)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    out.clear();
    char buf[4096];
    while (static_cast<off_t>(out.size()) < size) {
        size_t n = fread(buf, 1, sizeof(buf), f);
        if (n == 0)
            break;
        out.append(buf, n);
    }
    fclose(f);
    return true;
}

}  // namespace

int Provisioning_reporter::report_file(const std::string& name)
{
    std::string shown = m_current_dir + "/" + name;
    struct stat st;
    bool is_dir = ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if ((m_filter && !m_filter(name)) || is_dir) {
        flog.ss << "Skipping " << shown;
        flog.log(PELOR_LOG_INFO);
        return 1;
    }
    if (::stat(name.c_str(), &st) != 0) {
        flog.ss << "stat(" << shown << ") failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    std::string content;
    if (!read_whole(name, st.st_size, content)) {
        flog.ss << "fopen(" << shown << ") failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (name == "netcfg.csv" && m_mode.is_tevo())
        content = netcfg_rows_of(content, m_session_user);
    if (write_file_record(name, shown, content, false) < 0)
        return 1;
    flog.ss << "Reporting " << name;
    flog.log(PELOR_LOG_DBG);
    return 1;
}

int Provisioning_reporter::report_torrent_file(const std::string& dir, const std::string& file)
{
    std::string path = dir + "/" + file;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return 0;
        flog.ss << "stat(" << path << ") failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    flog.ss << "Report torrent file: " << path;
    flog.log(PELOR_LOG_INFO);
    if (S_ISDIR(st.st_mode)) {
        flog.ss << "Skipping " << path;
        flog.log(PELOR_LOG_INFO);
        return 0;
    }
    std::string content;
    if (!read_whole(path, st.st_size, content)) {
        flog.ss << "fopen(" << path << ") failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    write_file_record(file, path, content, true);
    return 0;
}

int Provisioning_reporter::report_alert_dir(const std::string& name)
{
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0) {
        flog.ss << "lstat " << name << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (!S_ISDIR(st.st_mode))
        return 1;
    std::string dir = (".mavo/alerts/" + name).substr(0, 1023);
    m_prefix_text = dir.substr(strlen(".mavo/"));
    m_path_prefix = m_prefix_text.c_str();
    Filter saved = m_filter;
    m_filter = alert_file_filter;
    std::string current = m_current_dir;
    int rv = foreach_dirent(dir, &Provisioning_reporter::report_file, false);
    m_current_dir = current;
    m_filter = saved;
    m_path_prefix = nullptr;
    return rv >= 0 ? 1 : 0;
}

bool Provisioning_reporter::node_is_rud(std::string& settings_dir, int& rv)
{
    settings_dir = service_home() + "/.mavo";
    std::string path = settings_dir + "/settings.server." + MAVO::env->get_str("MAVO_SERVER_UUID");
    if (!exists(path)) {
        flog.ss << "file " << path << " does not exists, can not know whether the server is rud";
        flog.log(PELOR_LOG_NOTE);
        rv = -PELOR_ERR_SYSTEM;
        return false;
    }
    rv = 0;
    MAVO::Env::File server(path);
    std::string tags = server.get_str("MAVO_RESOURCE_TAGS");
    bool rud = has_tag(tags, "HARDWARE:RUD");
    flog.ss << "node_resource_tags: " << tags;
    flog.log(PELOR_LOG_DBG);
    flog.ss << "node : " << path << (rud ? " is a RUD node. " : " is not a RUD node. ");
    flog.log(PELOR_LOG_DBG);
    return rud;
}

int Provisioning_reporter::do_rule(const std::string& line, std::string& previous_location)
{
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            break;
        start = tab + 1;
    }
    if (fields.size() < 2) {
        flog.ss << m_provtab << ": missing required fields: " << line;
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    std::string gold = fields[1];
    // A rule of two fields names no policy.
    std::string policy = fields.size() > 2 ? fields[2] : std::string();
    if (gold.empty()) {
        flog.ss << "dt name empty in: " << line;
        flog.log(PELOR_LOG_ERR);
        return 0;
    }
    if (gold == "-")
        return 0;
    std::string settings_dir;
    int rv = 0;
    bool rud = node_is_rud(settings_dir, rv);
    if (rv < 0)
        return rv;
    if (rud) {
        std::string path = settings_dir + "/settings." + policy;
        MAVO::Env::File settings(path);
        if (!has_tag(settings.get_str("MAVO_RESOURCE_TAGS"), "HARDWARE:RUD")) {
            flog.ss << "desktop policy: " << path << " do not have HARDWARE:RUD tag. ";
            flog.log(PELOR_LOG_DBG);
            return 0;
        }
    }
    MAVO::Util::trim_org0(gold);
    auto pool = m_pools.find(gold);
    if (pool != m_pools.end()) {
        flog.ss << "pool " << gold << " is based on " << pool->second.gold;
        flog.log(PELOR_LOG_VERBOSE);
        gold = pool->second.gold;
        MAVO::Util::trim_org0(gold);
    }
    if (m_accounted.count(gold)) {
        flog.ss << "Already accounted for: " << gold;
        flog.log(PELOR_LOG_VERBOSE);
        return 0;
    }
    m_accounted[gold] = 1;
    m_filter = gold_change_filter;
    m_changed = false;
    std::string table_dir;
    std::string location = MAVO::Util::gold_storage_location(gold, table_dir);
    m_goldbasedir = location;
    if (location.empty()) {
        flog.ss << "Storage location of " << gold << " is empty";
        flog.log(PELOR_LOG_ERR);
        return 0;
    }
    bool separation = MAVO::Env::multi_tenant_separation();
    std::string name = gold;
    std::string org;
    if (separation)
        MAVO::Util::separate_org(gold, name, org);
    struct stat st;
    if (::stat(location.c_str(), &st) != 0) {
        flog.ss << "stat(" << location << ") failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return 0;
    }
    if (location != previous_location) {
        flog.ss << "Current gold storage location is " << location
                << ", It is different from previous gold storage location " << previous_location;
        flog.log(PELOR_LOG_DBG);
        if (change_dir("", true) < 0)
            return 0;
        previous_location = location;
    }
    std::string imgdir;
    std::string torrent;
    if (separation) {
        imgdir = "mavo-orgs/" + org + "/gold/" + name;
        torrent = service_home() + "/torrent/" + name + ".torrent";
    } else {
        imgdir = gold;
        torrent = location + "/" + gold + ".torrent";
    }
    std::string full = location + "/" + imgdir;
    flog.ss << "gold dir is " << full;
    flog.log(PELOR_LOG_DBG);
    if (::stat(full.c_str(), &st) != 0) {
        flog.ss << "stat(" << full << ") failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return 0;
    }
    if (foreach_dirent(imgdir, &Provisioning_reporter::check_mtime, true) < 0)
        return 0;
    if (exists(torrent))
        check_torrent_mtime(torrent);
    if (!m_changed)
        return 0;
    ++m_changed_golds;
    if (!m_gold_records)
        return 0;
    if (m_full_records) {
        MAVO::Disk_image image(full, full);
        if (!image.valid()) {
            flog.ss << "Failed to load info from " << full;
            flog.log(PELOR_LOG_ERR);
            return 0;
        }
        m_out << "__SPLIT__1\n"
              << "name: " << gold << "\n"
              << "version: " << image.gold_version().str() << "\n"
              << "details: " << image.details() << "\n"
              << "type: " << image.type() << "\n"
              << "mtime: " << image.mtime() << "\n";
    } else {
        m_out << "__SPLIT__1\nname: " << gold << "\n";
    }
    return 0;
}

int Provisioning_reporter::report_golds(bool write)
{
    if (m_provtab.empty())
        return 0;
    MAVO::Sys::Save_current_directory keep;
    m_pools.clear();
    int rv = MAVO::Provision::get_pools(m_pools, m_provtab, m_pooltab);
    if (rv < 0)
        return rv;
    m_accounted.clear();
    m_changed_golds = 0;
    m_out << "__SPLIT__0\n";
    m_filter = gold_change_filter;
    m_gold_records = write;
    std::vector<std::string> lines;
    if ((rv = MAVO::Provision::get(m_provtab, lines)) < 0)
        return rv;
    std::string previous;
    for (const std::string& line : lines) {
        rv = do_rule(line, previous);
        if (rv < 0)
            return rv;
    }
    if (write)
        m_changed = true;
    return 0;
}

int Provisioning_reporter::report_changes()
{
    m_filter = m_mode_filter;
    int rv;
    if (m_settings && (rv = foreach_dirent(".mavo", &Provisioning_reporter::report_file, false)) < 0)
        return rv;
    m_filter = m_mode_filter;
    struct stat st;
    std::string alerts = service_home() + "/.mavo/alerts";
    if (m_alerts && ::stat(alerts.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        (rv = foreach_dirent(".mavo/alerts", &Provisioning_reporter::report_alert_dir, false)) < 0)
        return rv;
    return report_golds(true);
}

int Provisioning_reporter::report_all(const std::string& branch_id, long since, Mode mode)
{
    MAVO::Sys::Save_current_directory keep;
    m_since = since;
    m_mode = mode;
    bool branch = mode.is_branch();
    m_mode_filter = branch ? branch_settings_filter : mode.is_cacheio() ? cacheio_settings_filter : device_settings_filter;
    m_settings = m_alerts = !mode.is_cacheio();
    m_full_records = true;
    m_split_level = "1";
    m_provtab.clear();
    const std::string home = service_home();
    m_pooltab = home + "/.mavo/pooltab";
    if (branch) {
        std::string path = home + "/.mavo/provtab." + branch_id;
        if (exists(path)) {
            m_provtab = path;
            flog.ss << "Using branch provtab " << path;
            flog.log(PELOR_LOG_INFO);
        } else {
            flog.ss << path << " does not exist, will not report gold images";
            flog.log(PELOR_LOG_WARN);
        }
    } else {
        std::string path = home + "/.mavo/provtab";
        if (!exists(path)) {
            flog.ss << "No provtab (yet), please check storage or file right when is the central cluster";
            flog.log(PELOR_LOG_NOTE);
            return -1;
        }
        m_provtab = path;
    }
    if (mode.is_tevo()) {
        m_since = 0;
        flog.ss << "reporting all settings for TEVO";
        flog.log(PELOR_LOG_INFO);
        return report_changes();
    }
    int rv;
    if ((branch || mode.is_cacheio()) && !m_provtab.empty()) {
        m_pools.clear();
        if ((rv = MAVO::Provision::get_pools(m_pools, m_provtab, m_pooltab)) < 0)
            return rv;
    }
    m_filter = m_mode_filter;
    if (!m_provtab.empty()) {
        check_mtime(m_provtab);
        if (m_changed) {
            m_since = 0;
            flog.ss << "reporting all gold due to a " << m_provtab << " change";
            flog.log(PELOR_LOG_INFO);
            return report_changes();
        }
    }
    if (m_settings) {
        if ((rv = foreach_dirent(".mavo", &Provisioning_reporter::check_mtime, false)) < 0)
            return rv;
        if (m_changed)
            return report_changes();
    }
    if ((rv = report_golds(false)) < 0)
        return rv;
    if (m_changed_golds > 0) {
        m_changed = true;
        return report_changes();
    }
    m_changed = false;
    if (m_provtab.empty())
        return report_changes();
    return 0;
}

int Provisioning_reporter::report_gold_versions(const std::string& branch_id)
{
    MAVO::Sys::Save_current_directory keep;
    m_full_records = true;
    m_split_level = "1";
    const std::string home = service_home();
    std::string path = home + "/.mavo/provtab." + branch_id;
    if (!exists(path)) {
        flog.ss << path << " does not exist, will not report gold images";
        flog.log(PELOR_LOG_WARN);
        return 0;
    }
    m_provtab = path;
    m_pooltab = home + "/.mavo/pooltab";
    flog.ss << "Using branch provtab " << path;
    flog.log(PELOR_LOG_INFO);
    m_pools.clear();
    int rv = MAVO::Provision::get_pools(m_pools, m_provtab, m_pooltab);
    if (rv < 0)
        return rv;
    return report_golds(true);
}

int Provisioning_reporter::report_one_gold(const std::string& gold, Mode mode)
{
    MAVO::Sys::Save_current_directory keep;
    flog.ss << "Getting gold info for " << gold;
    flog.log(PELOR_LOG_INFO);
    bool own_base = mode == Mode::TEVO || mode == Mode::TEVO_NI || mode == Mode::BRANCH || mode == Mode::BRANCH_CTL;
    if (!own_base) {
        std::string table_dir;
        m_goldbasedir = MAVO::Util::gold_storage_location(gold, table_dir);
    }
    m_filter = gold_metadata_filter;
    m_split_level = "0";
    std::string dir;
    std::string torrent_dir;
    std::string torrent_file;
    if (MAVO::Env::multi_tenant_separation() && !own_base) {
        std::string name;
        std::string org;
        MAVO::Util::separate_org(gold, name, org);
        dir = "mavo-orgs/" + org + "/gold/" + name;
        torrent_dir = service_home() + "/torrent";
        torrent_file = name + ".torrent";
    } else {
        // Without the service's torrent directory the torrent lies beside the image directory.
        dir = gold;
        torrent_dir = m_goldbasedir;
        torrent_file = gold + ".torrent";
    }
    int rv = foreach_dirent(dir, &Provisioning_reporter::report_file, true);
    report_torrent_file(torrent_dir, torrent_file);
    return rv < 0 ? rv : 0;
}

int Provisioning_reporter::report_torrent_file(const std::string& gold)
{
    MAVO::Sys::Save_current_directory keep;
    flog.ss << "Getting torrent file for " << gold;
    flog.log(PELOR_LOG_INFO);
    std::string name;
    std::string org;
    MAVO::Util::separate_org(gold, name, org);
    int rv = report_torrent_file(service_home() + "/torrent", name + ".torrent");
    return rv < 0 ? rv : 0;
}

}  // namespace Smart
}  // namespace MAVO

// Settings providers and the lookup chain.
#include "mavo/env.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/sys.h"

static MAVO::Log_func flog("", "");

namespace {

const char* const node_settings_path = "/var/lib/mavo/settings.node";

std::string trim_blanks(const std::string& s)
{
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

// One line of the grammar; `line` holds no newline.
void parse_line(const std::string& line, MAVO::settings_map_t& cache)
{
    if (line.empty() || line[0] == '#' || line[0] == ':')
        return;
    size_t eq = line.find('=');
    if (eq == std::string::npos)
        return;
    std::string key = trim_blanks(line.substr(0, eq));
    if (cache.contains(key))
        return;  // the first occurrence of a key wins
    std::string value = trim_blanks(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    cache.emplace(std::move(key), std::move(value));
}

// The key of a settings line as the grammar reads it, or false for a line that sets nothing.
bool key_of_line(const std::string& line, std::string& key)
{
    if (line.empty() || line[0] == '#' || line[0] == ':')
        return false;
    size_t eq = line.find('=');
    if (eq == std::string::npos)
        return false;
    key = trim_blanks(line.substr(0, eq));
    return true;
}

const size_t line_buffer = 4096;  // at most 4095 characters of a line

void load_key_value_pairs(FILE* f, MAVO::settings_map_t& cache)
{
    char buf[line_buffer];
    while (fgets(buf, sizeof(buf), f)) {
        size_t len = strlen(buf);
        bool newline = len > 0 && buf[len - 1] == '\n';
        if (newline)
            buf[--len] = '\0';
        bool overlong = false;
        if (!newline && len == line_buffer - 1) {
            int c = fgetc(f);
            if (c != '\n' && c != EOF)
                overlong = true;
        }
        parse_line(std::string(buf, len), cache);
        if (overlong)
            break;  // nothing after an over-long line is read
    }
}

void load_key_value_pairs(const std::string& text, MAVO::settings_map_t& cache)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl;
        size_t len = end - pos;
        if (len > line_buffer - 1) {
            parse_line(text.substr(pos, line_buffer - 1), cache);
            break;
        }
        parse_line(text.substr(pos, len), cache);
        if (nl == std::string::npos)
            break;
        pos = nl + 1;
    }
}

const char* bin_path()
{
    return BINPATH ? BINPATH : "/usr/lib/mavo/bin";
}

class Node final : public MAVO::Env::Provider {
public:
    Node() : Provider("node", true, node_settings_path) {}
    // The status of the node file that the chain's lookup has just taken, under the settings
    // lock: the next load() uses it in place of looking at the file again.
    void seen(const struct stat& st) { m_seen = st, m_have_seen = true; }
    int load() override
    {
        struct stat st;
        if (m_have_seen)
            st = m_seen, m_have_seen = false;
        else if (::stat(m_path.c_str(), &st) != 0)
            return 0;  // a node file that disappears keeps its last values
        if (reload_needed(&st, 0))
            load_internal();
        return 0;
    }

private:
    struct stat m_seen {};
    bool m_have_seen = false;
};

// The cluster-wide files live in the service account's home; their path is resolved on the
// first lookup, and only on hosts where the product is installed.
class Service_home_file : public MAVO::Env::Provider {
public:
    Service_home_file(const char* name, const char* relative) : Provider(name, true), m_relative(relative) {}
    int load() override
    {
        if (m_path.empty()) {
            if (!MAVO::is_directory(bin_path())) {
                m_unused = true;
                return 0;
            }
            std::string home = MAVO::Env::service_home();
            if (home.empty()) {
                m_unused = true;
                return 0;
            }
            m_path = home + m_relative;
            m_unused = false;
        }
        struct stat st;
        const bool have = m_stat.stat(m_path, st);
        const int stat_errno = have ? 0 : errno;
        before_reload(have);
        if (reload_needed(have ? &st : nullptr, stat_errno))
            load_internal();
        return 0;
    }

protected:
    // `exists`: whether the file was there at this lookup.
    virtual void before_reload(bool) {}
    const char* m_relative;
};

class Cluster final : public Service_home_file {
public:
    Cluster() : Service_home_file("cluster", "/.mavo-local/settings.cluster") {}

protected:
    void before_reload(bool exists) override
    {
        // The file is optional (a fresh cluster has none) and lookups fall through to the next
        // source: its absence is worth one note while it lasts, not an error at every lookup.
        if (MAVO::Env::is_tevo() || exists) {
            m_absence_noted = false;
            return;
        }
        if (!m_absence_noted)
            MAVO::log.printf(PELOR_LOG_NOTE, "%s does not exist", m_path.c_str());
        m_absence_noted = true;
    }

private:
    bool m_absence_noted = false;
};

class Mc final : public Service_home_file {
public:
    Mc() : Service_home_file("global.mc", "/.mavo/settings.global.mc") {}
};

struct Chain {
    Node node;
    Cluster cluster;
    Mc mc;
};

// Created on first use and never destroyed, so lookups work from static initialisers of other
// units and from exit handlers alike.
Chain& chain()
{
    static Chain* c = new Chain();
    return *c;
}

class Global final : public MAVO::Environment {
public:
    constexpr Global() = default;

    const char* get(const char* key) override
    {
        if (!key)
            return nullptr;
        if (const char* v = getenv(key))
            return v;
        return files(key);
    }

    // The chain's settings files alone, for a caller that has asked the environment already.
    const char* files(const char* key)
    {
        // One look at the node file serves the whole lookup: whether it exists and whether it
        // changed.
        std::lock_guard<std::recursive_mutex> g(MAVO::Env::settings_lock());
        struct stat st;
        // Never freed, like the chain: lookups are allowed at exit.
        static MAVO::Env::Stat_memo* node_stat = new MAVO::Env::Stat_memo();
        if (!node_stat->stat(node_settings_path, st))
            return nullptr;  // without the node file only the environment counts
        Chain& c = chain();
        c.node.seen(st);
        if (const char* v = c.node.get(key))
            return v;
        if (MAVO::Env::is_tevo())
            return nullptr;
        if (const char* v = c.cluster.get(key))
            return v;
        return c.mc.get(key);
    }

    void show(std::ostream& out) override
    {
        Chain& c = chain();
        std::set<std::string> shown;
        c.node.show(out, &shown);
        if (!MAVO::Env::is_tevo()) {
            c.cluster.show(out, &shown);
            c.mc.show(out, &shown);
        }
    }

    time_t last_loaded() override
    {
        Chain& c = chain();
        std::lock_guard<std::recursive_mutex> g(MAVO::Env::settings_lock());
        time_t t = c.node.last_loaded();
        if (!MAVO::Env::is_tevo())
            t = std::max({t, c.cluster.last_loaded(), c.mc.last_loaded()});
        return t;
    }
};

constinit Global g_global;

std::atomic<bool> g_multi_tenant_separation{true};

std::string quoted_line(const std::string& key, const std::string& value)
{
    return key + "=\"" + value + "\"\n";
}

bool has_line_end_or_nul(const std::string& s)
{
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

}  // namespace

namespace MAVO {

Environment* env = &g_global;

const char* Env::settings_files_get(const char* key)
{
    return key ? g_global.files(key) : nullptr;
}

const char* Environment::get_empty(const char* key)
{
    const char* v = get(key);
    return v && *v ? v : nullptr;
}

const char* Environment::get_def(const char* key, const char* def)
{
    const char* v = get_empty(key);
    return v ? v : def;
}

int Environment::get_int(const char* key, int def)
{
    const char* v = get_empty(key);
    return v ? atoi(v) : def;
}

std::string Environment::get_str(const char* key)
{
    const char* v = get(key);
    return v ? v : "";
}

int Environment::get_3state(const char* key, const char* first, const char* second)
{
    const char* v = get(key);
    if (!v)
        return -1;
    if (first && strcmp(v, first) == 0)
        return 1;
    if (second && strcmp(v, second) == 0)
        return 0;
    return -1;
}

bool Environment::get_bool(const char* key, const char* true_word, const char* false_word, bool def)
{
    int s = get_3state(key, true_word, false_word);
    return s < 0 ? def : s == 1;
}

bool Environment::get_yn(const char* key, bool def)
{
    return get_bool(key, "yes", "no", def);
}

bool Environment::get_oo(const char* key, bool def)
{
    return get_bool(key, "on", "off", def);
}

bool Environment::get_tf(const char* key, bool def)
{
    return get_bool(key, "true", "false", def);
}

unsigned long Environment::get_hex(const char* key, unsigned long def)
{
    const char* v = get(key);
    return v ? strtoul(v, nullptr, 16) : def;
}

std::string Environment::operator[](const std::string& key)
{
    return get_str(key.c_str());
}

namespace Env {

std::recursive_mutex& settings_lock()
{
    static std::recursive_mutex* m = new std::recursive_mutex();
    return *m;
}

namespace {

std::atomic<uint64_t> g_next_batch{1};
thread_local uint64_t t_batch = 0;

}  // namespace

Lookup_batch::Lookup_batch() : m_outermost(t_batch == 0)
{
    if (m_outermost)
        t_batch = g_next_batch.fetch_add(1, std::memory_order_relaxed);
}

Lookup_batch::~Lookup_batch()
{
    if (m_outermost)
        t_batch = 0;
}

uint64_t Lookup_batch::current() { return t_batch; }

bool Stat_memo::stat(const std::string& file, struct stat& out)
{
    const uint64_t now = t_batch;
    if (now == 0 || batch != now || path != file) {
        have = ::stat(file.c_str(), &status) == 0;
        error = have ? 0 : errno;
        batch = now;
        path = file;
    }
    if (!have) {
        errno = error;
        return false;
    }
    out = status;
    return true;
}

const char* intern(const std::string& value)
{
    // Node-based: an element never moves, and nothing is ever erased.
    static std::mutex* lock = new std::mutex();
    static std::unordered_set<std::string>* pool = new std::unordered_set<std::string>();
    std::lock_guard<std::mutex> g(*lock);
    return pool->insert(value).first->c_str();
}

namespace {

// One reading of a settings file, shared by the providers of that file.
struct Shared_reading {
    File_stamp stamp;
    time_t read_at = 0;
    settings_map_t values;
};

// Under the settings lock. Bounded, so that a long-lived process that meets ever new desktops
// does not keep the readings of all of them.
std::unordered_map<std::string, Shared_reading>& shared_readings()
{
    static auto* readings = new std::unordered_map<std::string, Shared_reading>();
    return *readings;
}
constexpr size_t max_shared_readings = 4096;

const Shared_reading* shared_reading(const std::string& path, const File_stamp& stamp)
{
    auto& readings = shared_readings();
    auto it = readings.find(path);
    if (it == readings.end() || !(it->second.stamp == stamp) || !stamp.settled_at(it->second.read_at))
        return nullptr;
    return &it->second;
}

void keep_shared_reading(const std::string& path, const File_stamp& stamp, time_t read_at, settings_map_t values)
{
    auto& readings = shared_readings();
    if (readings.size() >= max_shared_readings && !readings.count(path))
        readings.clear();
    Shared_reading& r = readings[path];
    r.stamp = stamp;
    r.read_at = read_at;
    r.values = std::move(values);
}

}  // namespace

Provider::Provider(const char* name, bool must_exist, const std::string& path)
    : m_name(name), m_must_exist(must_exist), m_path(path)
{
}

Provider::~Provider() = default;

const char* Provider::get(const char* key)
{
    if (!key)
        return nullptr;
    std::lock_guard<std::recursive_mutex> g(settings_lock());
    if (m_unused && !m_must_exist)
        return nullptr;
    // Within a batch a load() finds what the batch's first one found: every file it looks at
    // was looked at once for the batch. Batches are numbered across threads, so a load by
    // another thread in the meantime means loading again.
    const uint64_t batch = Lookup_batch::current();
    if (batch == 0 || batch != m_loaded_batch || m_load_logged) {
        m_load_logged = false;
        m_load_result = load();
        m_loaded_batch = batch;
    }
    if (m_load_result < 0)
        return nullptr;
    // A desktop's chain asks every provider for each of dozens of keys, most of them longer
    // than a short string holds: one buffer per thread spares an allocation per question.
    thread_local std::string wanted;
    wanted.assign(key);
    auto it = m_cache.find(wanted);
    if (it == m_cache.end())
        return nullptr;
    return intern(it->second);
}

void Provider::show(std::ostream& out)
{
    show(out, nullptr);
}

bool Provider::reload_needed()
{
    std::lock_guard<std::recursive_mutex> g(settings_lock());
    if (m_path.empty())
        MAVO::log.fatal("bool MAVO::Env::Provider::reload_needed()", "path has not been set");
    struct stat st;
    const bool have = ::stat(m_path.c_str(), &st) == 0;
    return reload_needed(have ? &st : nullptr, have ? 0 : errno);
}

bool Provider::reload_needed(const struct stat* st, int stat_errno)
{
    std::lock_guard<std::recursive_mutex> g(settings_lock());
    if (m_path.empty())
        MAVO::log.fatal("bool MAVO::Env::Provider::reload_needed()", "path has not been set");
    if (!m_initialized)
        return true;
    if (!st) {
        // An absent file is the ordinary case of the optional files and falls through to the
        // next source; any other failure is logged once while it lasts, not at every lookup.
        if (stat_errno != ENOENT && !m_stat_failure_logged) {
            time_t ignored;
            MAVO::Sys::get_file_mtime(m_path, ignored);  // logs why
            m_stat_failure_logged = true;
        }
        return true;  // missing: the cache stays as it was
    }
    m_stat_failure_logged = false;
    if (st->st_mtim.tv_sec == m_mtime_at_loading && st->st_mtim.tv_nsec == m_mtime_nsec_at_loading)
        return false;
    if (MAVO::log.level_info()) {
        flog.ss << "Reloading " << m_path;
        flog.log(PELOR_LOG_INFO);
    }
    m_cache.clear();
    m_read_stamp = {};
    return true;
}

int Provider::load_internal()
{
    std::lock_guard<std::recursive_mutex> g(settings_lock());
    m_initialized = true;
    if (m_path.empty()) {
        m_unused = true;
        return 0;
    }
    struct stat st;
    bool have = m_stat.stat(m_path, st);
    m_mtime_at_loading = have ? st.st_mtim.tv_sec : 0;
    m_mtime_nsec_at_loading = have ? st.st_mtim.tv_nsec : 0;
    // The desktop chains come here on every lookup, and a desktop listing makes dozens of
    // lookups per desktop: reading the same unchanged file again would only find the keys the
    // cache already holds.
    const File_stamp stamp = have ? File_stamp::of(st) : File_stamp{};
    // Within one lookup batch a file read once is not read again, settled or not.
    const uint64_t batch = Lookup_batch::current();
    if (stamp == m_read_stamp && m_path == m_read_path &&
        (m_read_stamp.settled_at(m_read_at) || (batch != 0 && batch == m_read_batch)))
        return 0;
    m_read_stamp = {};
    m_read_batch = 0;
    // Many providers read one file (every desktop of a gold reads the gold's settings.local):
    // what one of them read serves the others as long as the stamp proves the file unchanged.
    if (const Shared_reading* r = shared_reading(m_path, stamp)) {
        for (const auto& [k, v] : r->values)
            m_cache.emplace(k, v);
        m_read_stamp = stamp;
        m_read_path = m_path;
        m_read_at = r->read_at;
        m_read_batch = batch;
        return 0;
    }
    const time_t now = ::time(nullptr);
    if (FILE* f = ::fopen(m_path.c_str(), "r")) {
        settings_map_t values;
        load_key_value_pairs(f, values);
        fclose(f);
        for (const auto& [k, v] : values)
            m_cache.emplace(k, v);
        m_read_stamp = stamp;
        m_read_path = m_path;
        m_read_at = now;
        m_read_batch = batch;
        if (stamp.valid)
            keep_shared_reading(m_path, stamp, now, std::move(values));
    }
    return 0;
}

void Provider::show(std::ostream& out, std::set<std::string>* already_shown)
{
    std::lock_guard<std::recursive_mutex> g(settings_lock());
    if (m_unused && !m_must_exist)
        return;
    if (load() < 0 || m_unused)
        return;
    if (!m_path.empty()) {
        if (already_shown && already_shown->count(m_path)) {
            out << "\n# " << m_name << " cache: " << m_path << " already included\n";
            return;
        }
        if (already_shown)
            already_shown->insert(m_path);
    }
    if (m_cache.empty() || m_path.empty()) {
        out << "\n# " << m_name << " cache: empty\n";
        return;
    }
    out << "\n# " << m_name << " cache: " << m_path << "\n";
    for (const auto& [k, v] : m_cache)
        out << quoted_line(k, v);
}

File::File(const std::string& path) : m_path(path)
{
    if (path.empty())
        MAVO::log.fatal("MAVO::Env::File::File(const std::string&)",
                        "empty path in MAVO::Env::File::File(const std::string&)");
    // Read whole, with the status of what was read (no more system calls than a stdio read),
    // then parsed through a stdio stream, so that the text is read exactly as from the file.
    // The open tells whether the file is there: on a volume each look at a path is a round
    // trip per component, and a look before the open doubled the cost of every reading.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A file there that cannot be opened still counts as there (and gives no values).
        m_exists = errno != ENOENT && errno != ENOTDIR && MAVO::file_exists(path);
        return;
    }
    m_exists = true;
    const time_t read_at = ::time(nullptr);
    struct stat st;
    const bool have = ::fstat(fd, &st) == 0;
    std::string text(have && st.st_size > 0 ? size_t(st.st_size) + 1 : 4096, '\0');
    size_t got = 0;
    bool failed = false;
    for (;;) {
        if (got == text.size())
            text.resize(text.size() * 2);
        const ssize_t n = ::read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            failed = true;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    ::close(fd);
    text.resize(got);
    if (!text.empty()) {
        if (FILE* f = ::fmemopen(text.data(), text.size(), "r")) {
            load_key_value_pairs(f, m_cache);
            fclose(f);
        }
    }
    if (have && !failed) {
        m_stamp = File_stamp::of(st);
        m_read_at = read_at;
    }
}

bool File::unchanged() const
{
    if (!m_stamp.valid)
        return false;
    struct stat st;
    return ::stat(m_path.c_str(), &st) == 0 && File_stamp::of(st) == m_stamp && m_stamp.settled_at(m_read_at);
}

const char* File::get(const char* key)
{
    if (!key)
        return nullptr;
    if (!m_exists) {
        flog.ss << "cannot look up " << key << ", " << m_path << " does not exist";
        flog.log(PELOR_LOG_ERR);
        return nullptr;
    }
    auto it = m_cache.find(key);
    return it == m_cache.end() ? nullptr : it->second.c_str();
}

String::String(const char* text)
{
    if (text)
        load_key_value_pairs(std::string(text), m_cache);
}

const char* String::get(const char* key)
{
    if (!key)
        return nullptr;
    auto it = m_cache.find(key);
    return it == m_cache.end() ? nullptr : it->second.c_str();
}

void String::show(std::ostream& out)
{
    if (!MAVO::log.level_info())
        return;
    for (const auto& [k, v] : m_cache)
        out << quoted_line(k, v);
}

void parse_settings(const std::string& text, settings_map_t& cache)
{
    load_key_value_pairs(text, cache);
}

namespace {

// "settings.local", "settings.local.policy", "settings.node" ...
bool settings_file_name(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return path.compare(slash == std::string::npos ? 0 : slash + 1, 9, "settings.") == 0;
}

}  // namespace

int replace_in_file(const std::string& path, const std::string& key, const std::string& value)
{
    // A line end in the value would add settings of the caller's choosing; a key with '=',
    // blanks or line ends could never be read back as that key, and one that begins with '#'
    // or ':' would make its line one that the readers skip (the setting would be lost).
    if (key.empty() || key.find_first_of(std::string("= \t\r\n\0", 6)) != std::string::npos ||
        key[0] == '#' || key[0] == ':' || has_line_end_or_nul(value)) {
        flog.ss << "refusing to set a settings line in " << path << ": bad key or value for key '"
                << key.substr(0, key.find_first_of(std::string("\r\n\0", 3))) << "'";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_BAD_VALUE;
    }
    // The desktop's files lie in directories the service account can write while root edits
    // them: a link planted at the name is refused, never read through (its target's lines and
    // mode would become the new file).
    const int in_fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    FILE* in = in_fd >= 0 ? ::fdopen(in_fd, "r") : nullptr;
    if (!in) {
        flog.ss << "fopen " << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        if (in_fd >= 0)
            ::close(in_fd);
        return -PELOR_ERR_SESS_READ;
    }
    struct stat st;
    bool have_mode = fstat(fileno(in), &st) == 0;
    std::string scratch;
    FILE* out = nullptr;
    int rc = MAVO::Sys::mkstemp(path + ".img.XXXXXX", scratch, &out);
    if (rc < 0) {
        fclose(in);
        return rc;
    }
    // A settings file may hold passwords and keys (a user disk's pass phrase, the domain
    // administrator's): the owner's alone, a wider one found here is tightened. The mode and the
    // owner are set before a byte is written, so that the scratch never shows them wider.
    if (have_mode && settings_file_name(path))
        st.st_mode &= ~mode_t(077);
    // The owner first: a change of owner may clear mode bits.
    if (have_mode && ((geteuid() == 0 && fchown(fileno(out), st.st_uid, st.st_gid) != 0) ||
                      fchmod(fileno(out), st.st_mode & 07777) != 0))
        rc = -PELOR_ERR_SYSTEM;
    bool replaced = false;
    char buf[line_buffer];
    while (rc == 0 && fgets(buf, sizeof(buf), in)) {
        std::string line(buf);
        if (line.empty() || line.back() != '\n') {
            rc = -PELOR_ERR_BAD_VALUE;  // an over-long line, or a last line without its newline
            break;
        }
        std::string line_key;
        // The line the readers would take for the key: the first one whose key, as the grammar
        // reads it, is this key (also "KEY = value").
        if (!replaced && key_of_line(line.substr(0, line.size() - 1), line_key) && line_key == key) {
            line = quoted_line(key, value);
            replaced = true;
        }
        if (fputs(line.c_str(), out) == EOF)
            rc = -PELOR_ERR_SYSTEM;
    }
    if (rc == 0 && ferror(in))
        rc = -PELOR_ERR_SESS_READ;
    if (rc == 0 && !replaced && fputs(quoted_line(key, value).c_str(), out) == EOF)
        rc = -PELOR_ERR_SYSTEM;
    fclose(in);
    if (fclose(out) != 0 && rc == 0)
        rc = -PELOR_ERR_SYSTEM;
    if (rc < 0) {
        ::unlink(scratch.c_str());
        return rc;
    }
    if (::rename(scratch.c_str(), path.c_str()) != 0) {
        flog.ss << "rename " << scratch << ", " << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        ::unlink(scratch.c_str());
        return -PELOR_ERR_SYSTEM;
    }
    return 0;
}

int global_settings_for_gateway(std::ostream& out)
{
    Chain& c = chain();
    out << "__SPLIT__0\n" << "path: .mavo/settings.global.mc\n" << "__DATA__\n";
    c.mc.show(out, nullptr);
    out << "__SPLIT__0\n" << "path: .mavo-local/settings.cluster\n" << "__DATA__\n";
    c.cluster.show(out, nullptr);
    return 0;
}

const char* get_mc_user_name()
{
    static std::atomic<const char*> cached{nullptr};
    if (const char* v = cached.load())
        return v;
    const char* v = chain().node.get("PELOR_MC_USER");
    // The node file is the service account's alone: a caller that cannot read it is neither
    // root nor that account, and every program that needs the account is an administrator's.
    // It is refused in one line, not with the stack of a broken installation.
    if ((!v || !*v) && ::access(node_settings_path, R_OK) != 0 && errno == EACCES) {
        fprintf(stderr, "%s: permission denied: only root or the service account may run this program\n",
                program_invocation_short_name);
        fflush(nullptr);
        _exit(PELOR_ERR_USER_UNAUTHORIZED);
    }
    if (!v || !*v)
        MAVO::log.fatal("const char* MAVO::Env::get_mc_user_name()", "PELOR_MC_USER must be defined");
    cached.store(v);
    return v;
}

const char* get_data_home_name()
{
    static const char* value = [] {
        const char* v = chain().node.get("PELOR_USER_DATA_HOME");
        bool on = v && *v;
        flog.ss << (on ? "storage separation mode is on" : "storage separation mode is off");
        flog.log(PELOR_LOG_NOTE);
        return on ? v : "noconfig";
    }();
    return value;
}

const char* local_domain()
{
    static std::atomic<const char*> cached{nullptr};
    if (const char* v = cached.load())
        return v;
    const char* v = chain().node.get("MAVO_LOCAL_DOMAIN_NAME");
    if (!v || !*v)
        v = "0local";
    cached.store(v);
    return v;
}

bool use_pam()
{
    return MAVO::env->get_yn("MAVO_USE_PAM", true);
}

bool is_tevo()
{
    static const bool value = MAVO::file_exists("/etc/yum.repos.d/tevo.repo.baseurl");
    return value;
}

bool is_voi_client()
{
    static const bool value = MAVO::file_exists("/etc/yum.repos.d/voi.repo.baseurl");
    return value;
}

void set_multi_tenant_separation(bool on)
{
    g_multi_tenant_separation = on;
}

bool multi_tenant_separation()
{
    return g_multi_tenant_separation;
}

std::string service_home()
{
    static std::string* cached = nullptr;
    std::lock_guard<std::recursive_mutex> g(settings_lock());
    if (cached)
        return *cached;
    const char* name = get_mc_user_name();
    struct passwd pw, *result = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(name, &pw, buf.data(), buf.size(), &result) != 0 || !result) {
        flog.ss << "Failed to initialize User for " << name;
        flog.log(PELOR_LOG_ERR);
        return "";
    }
    cached = new std::string(result->pw_dir);
    return *cached;
}

}  // namespace Env

FILE* fopen(const std::string& path, const char* mode)
{
    return ::fopen(path.c_str(), mode);
}

bool file_exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

bool file_missing(const std::string& path)
{
    return access(path.c_str(), F_OK) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace MAVO

int pelor_assign_policy(const std::string& desktop_dir, const std::string& policy)
{
    // The policy names a file below the service home and is written into a settings line.
    if (policy.find('/') != std::string::npos || policy.find("..") != std::string::npos ||
        policy.find_first_of(std::string("\"'\r\n\0", 5)) != std::string::npos) {
        flog.ss << "refusing policy name for " << desktop_dir << ": it holds '/', '..', a quote or a line end";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_BAD_VALUE;
    }
    std::string file = desktop_dir + "/settings.local.policy";
    if (policy.empty()) {
        if (MAVO::file_exists(file) && ::unlink(file.c_str()) != 0) {
            flog.ss << "unlink " << file << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_SESS_UNLINK;
        }
        return 0;
    }
    std::string name = "<unknown>";
    std::string policy_file = MAVO::Env::service_home() + "/.mavo/settings." + policy;
    if (MAVO::file_exists(policy_file)) {
        MAVO::Env::File f(policy_file);
        const char* v = f.get("PELOR_SETTINGS_NAME");
        name = v ? v : "";
    }
    // Desktops starting meanwhile read the binding: it appears whole or not at all.
    const std::string scratch_template = file + ".XXXXXX";
    std::vector<char> scratch(scratch_template.begin(), scratch_template.end());
    scratch.push_back(0);
    const int fd = ::mkstemp(scratch.data());
    FILE* out = fd < 0 ? nullptr : ::fdopen(fd, "w");
    if (!out) {
        flog.ss << "fopen " << file << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(scratch.data());
        }
        return -PELOR_ERR_CREATE;
    }
    fprintf(out, "# policy name: %s\n", name.c_str());
    fputs(quoted_line("PELOR_POLICY", policy).c_str(), out);
    const bool written = ::fchmod(fd, 0644) == 0 && fflush(out) == 0 && ::fsync(fd) == 0;
    const bool closed = fclose(out) == 0;
    if (!written || !closed || ::rename(scratch.data(), file.c_str()) != 0) {
        flog.ss << "writing " << file << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        ::unlink(scratch.data());
        return -PELOR_ERR_CREATE;
    }
    return 0;
}

int pelor_env_version(const char* text)
{
    double v = text ? strtod(text, nullptr) : 0.0;
    if (!(v > 0))
        v = 4.5;
    // 4.62 * 100 is 461.99999...; the tiny offset keeps the decimal meaning. A text beyond
    // what an int holds ("4E62", "inf") counts as the largest version, not as undefined.
    const double scaled = v * 100.0 + 1e-6;
    return scaled >= (double)INT_MAX ? INT_MAX : (int)scaled;
}

// Settings lookup: the abstract source MAVO::Environment with its typed getters, the
// process-wide chain MAVO::env (process environment, node file, cluster file, console-global
// file), one-shot readers of a settings file or text, and the cached host facts derived from
// the settings.
//
// Settings files are key=value text: the first occurrence of a key wins, blanks (' ' only)
// around key and value are removed, one pair of surrounding double quotes is removed, and
// lines that are empty, begin with '#' or ':' or hold no '=' are skipped.
//
// Every `const char*` that a lookup hands out stays valid for the life of the process: the
// values are interned, so a reload of a file by another thread never frees a value that a
// caller still holds.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <ostream>
#include <set>
#include <string>

#include "mavo/containers.h"

namespace MAVO {

typedef MAVO::map<std::string, std::string> settings_map_t;

class Environment {
public:
    constexpr Environment() = default;

    // The value of `key`, or null when the source does not set it.
    virtual const char* get(const char* key) = 0;
    // Writes what the source holds (settings-file syntax, so the output can be read back).
    virtual void show(std::ostream& out) = 0;
    // Modification time of the newest file behind the source; 0 when there is none.
    virtual time_t last_loaded() { return 0; }
    virtual ~Environment() = default;

    // null when unset or empty
    const char* get_empty(const char* key);
    // get_empty(key), or def
    const char* get_def(const char* key, const char* def);
    // atoi of get_def(key, decimal text of def)
    int get_int(const char* key, int def);
    // the value, "" when unset
    std::string get_str(const char* key);
    // 1 when the value is `first`, 0 when it is `second`, -1 otherwise (case-sensitive)
    int get_3state(const char* key, const char* first, const char* second);
    bool get_bool(const char* key, const char* true_word, const char* false_word, bool def);
    bool get_yn(const char* key, bool def);  // "yes" / "no"
    bool get_oo(const char* key, bool def);  // "on" / "off"
    bool get_tf(const char* key, bool def);  // "true" / "false"
    // strtoul base 16 of the value, def when unset
    unsigned long get_hex(const char* key, unsigned long def);
    // the value as a string, empty when unset
    std::string operator[](const std::string& key);
};

// The process-wide chain; never null, usable from static initialisers and at exit.
extern Environment* env;

namespace Env {

// What the process-wide chain answers from its settings files, the process environment left
// out: for a chain of its own that has asked the environment first.
const char* settings_files_get(const char* key);

// The one settings lock: serialises the reload checks and cache reads of all file-backed
// providers. Recursive, because a provider resolving its own path may look up other keys.
std::recursive_mutex& settings_lock();

// Interns a value: the returned pointer stays valid for the life of the process.
const char* intern(const std::string& value);

// What tells one state of a file from another without reading it: device, inode, size and
// modification time to the nanosecond. `valid` is false for a file that was not there.
// File systems stamp times from a coarse clock, so two writes of a file a few milliseconds
// apart can leave one stamp: a stamp proves a file unchanged only when the file was already
// older than a second or two when it was read (`settled_at`).
struct File_stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    time_t sec = 0;
    long nsec = 0;
    bool valid = false;

    static File_stamp of(const struct stat& st)
    {
        return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, true};
    }
    bool operator==(const File_stamp&) const = default;
    // True when a file with this stamp, read at `read_at`, cannot have changed since unless
    // its stamp changed too.
    bool settled_at(time_t read_at) const { return valid && sec + 1 < read_at; }
};

// Lookups made on one thread while a batch lives there take one look at each settings file:
// the first lookup of a file in the batch takes its status (and reads it when it changed), the
// later ones in the batch use what that look found. For a burst of lookups that together
// describe one thing, such as the settings a desktop listing prints for one desktop: they cost
// one look per file instead of one per key, and all of them see one state of the files.
// Outside a batch every lookup looks at the files again. Batches nest; the outermost counts.
class Lookup_batch {
public:
    Lookup_batch();
    ~Lookup_batch();
    Lookup_batch(const Lookup_batch&) = delete;
    Lookup_batch& operator=(const Lookup_batch&) = delete;
    // The batch living on this thread; 0 outside one.
    static uint64_t current();

private:
    bool m_outermost;
};

// stat() of a settings file, remembered for the rest of the lookup batch it was taken in.
struct Stat_memo {
    uint64_t batch = 0;
    std::string path;
    bool have = false;
    int error = 0;
    struct stat status {};
    // True with `out` filled when the file is there; false with errno set otherwise.
    bool stat(const std::string& file, struct stat& out);
};

// A settings source backed by one file, cached in memory. Subclasses decide in load() where
// the file is and when to (re)read it; load_internal() does the reading. A provider with
// m_unused set (and m_must_exist clear) is skipped without touching the disk.
//
// The per-desktop providers derive from this class as well; everything they need is
// protected here.
class Provider : public Environment {
public:
    Provider(const char* name, bool must_exist, const std::string& path = std::string());

    // load(), then the cached value (interned) or null; takes the settings lock.
    const char* get(const char* key) override;
    // show(out, nullptr)
    void show(std::ostream& out) override;
    time_t last_loaded() override { return m_mtime_at_loading; }
    ~Provider() override;
    // Brings the cache up to date; negative when the provider cannot answer.
    virtual int load() = 0;

    // Under the settings lock: true when the file must be (re)read. A provider without a path
    // is fatal. A changed modification time logs "Reloading " + path at INFO and clears the
    // cache; a missing file keeps the cache and answers true.
    bool reload_needed();
    // The same with the file's status as the caller has just taken it (null: the look failed
    // with `stat_errno`).
    bool reload_needed(const struct stat* st, int stat_errno);
    // Marks the provider initialised and reads m_path (an empty path marks it unused);
    // keys already cached keep their values, so a file unchanged since it was last read into
    // the cache is not read again. Returns 0.
    int load_internal();
    // The show format; paths in `already_shown` are printed as "already included" and new
    // ones are added to it.
    void show(std::ostream& out, std::set<std::string>* already_shown);

    const std::string& path() const { return m_path; }
    const char* label() const { return m_name; }

protected:
    const char* m_name;
    bool m_initialized = false;
    bool m_unused = false;
    bool m_must_exist = false;
    settings_map_t m_cache;
    std::string m_path;
    time_t m_mtime_at_loading = 0;
    long m_mtime_nsec_at_loading = 0;  // a rewrite within the same second is a change too
    bool m_stat_failure_logged = false;
    // m_path as it was when last read into m_cache.
    std::string m_read_path;
    File_stamp m_read_stamp;
    time_t m_read_at = 0;
    // The lookup batch in which the cache was last brought up to date, and the look it took.
    uint64_t m_read_batch = 0;
    Stat_memo m_stat;
    // A load() that wrote a log line sets this, so that every lookup writes its line again;
    // otherwise the later lookups of a batch take the answer of its first load().
    bool m_load_logged = false;

private:
    uint64_t m_loaded_batch = 0;
    int m_load_result = 0;
};

// One settings file read once at construction (an empty path is fatal). Not reloaded.
class File : public Environment {
public:
    explicit File(const std::string& path);
    const char* get(const char* key) override;
    void show(std::ostream&) override {}
    bool exists() const { return m_exists; }
    const std::string& path() const { return m_path; }
    // The state of the file that was read (not valid when nothing was read), and when.
    const File_stamp& stamp() const { return m_stamp; }
    time_t read_at() const { return m_read_at; }
    // True when the file, looked at now, is provably the one that was read.
    bool unchanged() const;

private:
    std::string m_path;
    bool m_exists = false;
    settings_map_t m_cache;
    File_stamp m_stamp;
    time_t m_read_at = 0;
};

// A settings text parsed once.
class String : public Environment {
public:
    explicit String(const char* text);
    const char* get(const char* key) override;
    // The key lines, only when the log level is INFO or more verbose.
    void show(std::ostream& out) override;

private:
    settings_map_t m_cache;
};

// Reads settings-file text into `cache` (the shared grammar; existing keys keep their values).
void parse_settings(const std::string& text, settings_map_t& cache);

// Sets `key` in the settings file `path` to "value" (quoted), keeping every other line, the
// file's owner (when run as root) and its permission bits; a file named "settings.*" ends
// readable by its owner alone. 0, or -41 (unreadable, or a symbolic link), -22 (bad key, bad
// value, or a line without its newline), the scratch-file error, -85 (rename failed). On error
// the file is unchanged.
int replace_in_file(const std::string& path, const std::string& key, const std::string& value);

// The console-global and cluster files as two nested records (path relative to the service
// home, content as payload). Returns 0.
int global_settings_for_gateway(std::ostream& out);

// PELOR_MC_USER of the node file (fatal when unset), cached.
const char* get_mc_user_name();
// PELOR_USER_DATA_HOME of the node file, or "noconfig"; computed once.
const char* get_data_home_name();
// MAVO_LOCAL_DOMAIN_NAME of the node file, default "0local"; cached.
const char* local_domain();
bool use_pam();
// Host kind, tested once per process.
bool is_tevo();
bool is_voi_client();
void set_multi_tenant_separation(bool on);
bool multi_tenant_separation();

// The service account's home directory (empty when it cannot be resolved); cached after the
// first success.
std::string service_home();

}  // namespace Env

FILE* fopen(const std::string& path, const char* mode);
bool file_exists(const std::string& path);
// Whether the path is known not to be there (no such file or directory); false when it is there
// or cannot be examined (an unreachable volume answers ENOTCONN or EIO, which proves nothing).
bool file_missing(const std::string& path);
bool starts_with(const std::string& text, const std::string& prefix);

}  // namespace MAVO

// Writes dir + "/settings.local.policy" naming `policy` (empty: removes it).
// 0, -54 (removal failed), -73 (cannot write), -22 (policy name or value refused).
int pelor_assign_policy(const std::string& desktop_dir, const std::string& policy);

// A version text times 100; null or a value that is not positive counts as 4.5.
int pelor_env_version(const char* text);

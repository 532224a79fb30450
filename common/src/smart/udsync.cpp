#include "mavo/smart_udsync.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/file.h"
#include "mavo/host.h"

static MAVO::Log_func flog("", "");

namespace MAVO {
namespace Smart {
namespace User_data {

namespace {

const char* const state_names[] = {"NONE", "MODIFIED_BY_CLIENT", "MODIFIED_BY_SERVER", "MODIFIED_BY_BOTH",
                                   "DELETED_BY_CLIENT", "DELETED_BY_SERVER"};
const char* const error_names[] = {"NONE", "CLIENT_READ", "SERVER_READ", "CLIENT_WRITE",
                                   "SERVER_WRITE", "CLIENT_PATH_CREATE", "SERVER_PATH_CREATE", "CONNECTION"};
const char* const error_texts[] = {"none",
                                   "Failed to read client file",
                                   "Failed to read server file",
                                   "Failed to write client file",
                                   "Failed to write server file",
                                   "Failed to create path for client file",
                                   "Failed to create path for server file",
                                   "communication error"};

std::string reason() { return strerror(errno); }

// The detailed log is unbuffered so that it is whole up to the last line when a run breaks off;
// a writer that composes a long text in memory hands it over in one write, not one per line.
void write_whole(FILE* fp, const char* text, size_t len)
{
    fflush(fp);
    (void)MAVO::Sys::write_all(fileno(fp), text, len);  // a detailed log never fails a run
}

// The longest line print writes: what its buffer holds before the newline.
constexpr size_t max_print_line = 8191;

// One line of the detailed log, cut as print cuts it, in one write with its newline.
void write_line(FILE* fp, std::string& line)
{
    if (line.size() > max_print_line)
        line.resize(max_print_line);
    line += '\n';
    fwrite(line.data(), 1, line.size(), fp);
}

// `v` right-aligned in `width` characters, as "%<width>ld" writes it.
void append_number(std::string& out, long v, size_t width)
{
    char digits[24];
    const size_t n = size_t(std::to_chars(digits, digits + sizeof digits, v).ptr - digits);
    if (n < width)
        out.append(width - n, ' ');
    out.append(digits, n);
}

// The parent directories of path, created with mode 0755; 0 or -1.
int make_parents(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return 0;
    return MAVO::mkdir_p_helper(path.substr(0, slash), false, nullptr) == 0 ? 0 : -1;
}

// The one-character generation suffix: '0' + n, continuing past '9' as the character set does.
std::string generation(int n) { return std::string(1, (char)('0' + n)); }

}  // namespace

State::operator char const*() const
{
    if (m_state < 0 || m_state > DELETED_BY_SERVER)
        return "unknown";
    return state_names[m_state];
}

const char* Error::to_str() const
{
    if (m_error < 0 || m_error > CONNECTION)
        return "unknown";
    return error_names[m_error];
}

const char* Error::description() const
{
    if (m_error < 0 || m_error > CONNECTION)
        return "unknown";
    return error_texts[m_error];
}

int Error::from_str(const std::string& name)
{
    for (int i = 0; i <= CONNECTION; i++)
        if (name == error_names[i])
            return i;
    return BAD_NAME;
}

uint64_t File::get_sync_size() const
{
    return (m_state == State::MODIFIED_BY_CLIENT || m_state == State::MODIFIED_BY_SERVER) ? m_size : 0;
}

void File::set_modified_by_both(int64_t t)
{
    m_state = State::MODIFIED_BY_BOTH;
    m_server_newer = t < m_mtime;
}

void File::resolve_conflicts(Endpoint& endpoint)
{
    if (m_state != State::MODIFIED_BY_BOTH)
        return;
    m_state = m_server_newer ? State::MODIFIED_BY_SERVER : State::MODIFIED_BY_CLIENT;
    m_conflict = true;
    endpoint.print("* conflict %s resolved based on timestamps in favor of %s", path(),
                   m_server_newer ? "server" : "client");
}

void File::report_errors() const
{
    if (m_error == Error::NONE)
        return;
    flog.ss << m_path << ": " << m_error.description();
    flog.log(PELOR_LOG_WARN);
}

void File::show(FILE* fp) const
{
    std::string line;
    show(line);
    fwrite(line.data(), 1, line.size(), fp);
}

// Lists of thousands of documents are composed of these lines: without printf's parsing of the
// format for each.
void File::show(std::string& out) const
{
    append_number(out, (long)m_mtime, 15);
    out += ' ';
    append_number(out, (long)m_size, 15);
    out += ' ';
    const size_t start = out.size();
    out.append(path());  // up to a NUL, as %s reads it
    const size_t n = out.size() - start;
    if (n < 40)
        out.append(40 - n, ' ');
    out += ' ';
    out.append((const char*)m_state);
    out += '\n';
}

File& add_file(Files& files, const std::string& path, int64_t mtime, uint64_t size)
{
    // Lists mostly arrive in path order (a manifest, an analysis, a walk): the end is the first
    // place looked at.
    return files.try_emplace(files.end(), path, path, mtime, size)->second;
}

bool is_safe_sync_path(const std::string& path)
{
    if (path.empty() || path[0] == '/' || path.compare(0, 2, "./") == 0 || path.compare(0, 3, "../") == 0)
        return false;
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        if (path.compare(start, slash == std::string::npos ? std::string::npos : slash - start, "..") == 0)
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

bool has_linked_directory(const std::string& path, bool* parents_are_directories)
{
    bool directories = true;
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        struct stat st;
        const bool found = lstat(path.substr(0, slash).c_str(), &st) == 0;
        if (found && S_ISLNK(st.st_mode)) {
            if (parents_are_directories)
                *parents_are_directories = false;
            return true;
        }
        directories = directories && found && S_ISDIR(st.st_mode);
    }
    if (parents_are_directories)
        *parents_are_directories = directories;
    return false;
}

Log::~Log() { log_close(); }

int Log::log_init(const std::string& user, const std::string& directory, const std::string& path, int copies)
{
    if (copies <= 0) {
        flog.ss << "detailed logs are disabled";
        flog.log(PELOR_LOG_NOTE);
        return 0;
    }
    log_close();
    m_path = path;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        ::unlink((path + "." + generation(copies)).c_str());
        for (int k = copies - 1; k >= 1; k--)
            ::rename((path + "." + generation(k)).c_str(), (path + "." + generation(k + 1)).c_str());
        ::rename(path.c_str(), (path + ".1").c_str());
    }
    // The log names the user's files: readable by the service's group, not by everyone.
    FILE* fp = fopen(path.c_str(), "w");
    if (!fp) {
        flog.ss << "fopen " << path << " failed: " << reason();
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    setvbuf(fp, nullptr, _IONBF, 0);
    if (fchmod(fileno(fp), 0640) != 0) {
        flog.ss << "chmod " << path << " failed: " << reason();
        flog.log(PELOR_LOG_ERR);
        fclose(fp);
        return -1;
    }
    m_fp = fp;
    flog.ss << "Logging user data sync at " << path;
    flog.log(PELOR_LOG_NOTE);
    fprintf(m_fp, "******* User data sync for %s started at %s in %s *******\n\n", user.c_str(),
            MAVO::Sys::time_to_str_full(time(nullptr)).c_str(), directory.c_str());
    MAVO::log.tee_on(m_fp, PELOR_LOG_NOTE);
    return 0;
}

void Log::log_close()
{
    if (!m_fp)
        return;
    MAVO::log.tee_off();
    fclose(m_fp);
    m_fp = nullptr;
}

void Log::print(const char* format, ...)
{
    if (!m_fp)
        return;
    char buf[max_print_line + 1];
    // Most lines are fixed texts: copied, not formatted.
    if (!strchr(format, '%')) {
        const size_t len = std::min(strlen(format), max_print_line);
        memcpy(buf, format, len);
        buf[len] = '\n';
        fwrite(buf, 1, len + 1, m_fp);
        return;
    }
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) {
        fprintf(m_fp, "%s\n", buf);
        return;
    }
    // The text and its newline go out as one write, without formatting them a second time.
    const size_t len = std::min<size_t>((size_t)n, max_print_line);
    buf[len] = '\n';
    fwrite(buf, 1, len + 1, m_fp);
}

void Log::append_to_log(const char* title, const char* file)
{
    if (!m_fp)
        return;
    // A copied manifest holds a line per document: composed whole, it is one write.
    std::string text(title);
    text += '\n';
    if (FILE* in = fopen(file, "r")) {
        char line[256];
        while (fgets(line, sizeof line, in)) {
            size_t len = strlen(line);
            bool whole = len > 0 && line[len - 1] == '\n';
            if (whole)
                line[len - 1] = 0;
            text.append(line);  // up to a NUL in the line, as %s copied it
            text += '\n';
            if (!whole && !feof(in))
                break;  // a longer line ends the copy after its first 255 characters
        }
        // A file ending in a newline shows one empty line after its last one.
        if (feof(in)) {
            long end = ftell(in);
            if (end > 0 && fseek(in, -1, SEEK_END) == 0 && fgetc(in) == '\n')
                text += '\n';
        }
        fclose(in);
    }
    write_whole(m_fp, text.data(), text.size());
}

void Log::dump_files(const char* title, const Files& files)
{
    if (!m_fp || files.empty())
        return;
    // A list of ten thousand documents is one write, not one per line.
    std::string text;
    text.reserve(files.size() * 90 + 64);
    text.append(title);
    text += ":\n";
    for (auto& f : files)
        f.second.show(text);
    write_whole(m_fp, text.data(), text.size());
}

const std::string& Log::time_text(time_t t)
{
    for (size_t i = 0; i < m_shown_count; i++)
        if (m_shown_time[i] == t)
            return m_shown_text[i];
    const size_t i = m_shown_count < shown_times ? m_shown_count++ : m_shown_next++ % shown_times;
    m_shown_time[i] = t;
    m_shown_text[i] = MAVO::Sys::time_to_str_full(t);
    return m_shown_text[i];
}

void Log::print_entry(const std::string& path, struct stat& st)
{
    // Nothing is composed for a log that is not open. The documents of a tree mostly share a
    // few seconds: a second's text is made again only when it differs from the one before.
    if (!m_fp)
        return;
    // print's line, composed without a format: one per document on both ends.
    m_line.assign("* considering    mtime=");
    m_line.append(time_text(st.st_mtime).c_str());
    m_line += " (";
    append_number(m_line, (long)st.st_mtime, 0);
    m_line += ")   ctime=";
    m_line.append(time_text(st.st_ctime).c_str());
    m_line += " (";
    append_number(m_line, (long)st.st_ctime, 0);
    m_line += ")   ";
    m_line.append(path.c_str());
    write_line(m_fp, m_line);
}

void Tree_scan::scan(bool with_stat)
{
    // Depth first, each directory's entries in name order so that both ends and every run walk
    // alike; links are neither listed nor followed; a directory that cannot be read ends the
    // walk with what was gathered.
    std::vector<std::string> pending{"."};
    while (!pending.empty()) {
        std::string dir = pending.back();
        pending.pop_back();
        DIR* d = opendir(dir.c_str());
        if (!d) {
            cut = true;
            cut_dir = dir;
            cut_reason = reason();
            break;
        }
        std::vector<std::string> names;
        while (dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> subdirs;
        // Each entry is looked at from its open directory, not along its whole path again.
        const int dfd = dirfd(d);
        for (auto& name : names) {
            std::string full = dir + "/" + name;
            struct stat lst;
            if (fstatat(dfd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            present.insert(full.substr(2));
            if (S_ISDIR(lst.st_mode)) {
                subdirs.push_back(full);
                continue;
            }
            if (!S_ISREG(lst.st_mode))
                continue;
            Entry e;
            e.path = full.substr(2);
            size_t slash = e.path.rfind('/');
            e.directory = slash == std::string::npos ? "./" : e.path.substr(0, slash + 1);
            e.name = name;
            e.lst = lst;
            // A regular file is no link: its stat is the lstat just taken.
            if (with_stat)
                e.st = lst;
            e.stat_errno = 0;
            files.push_back(std::move(e));
        }
        closedir(d);
        for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it)
            pending.push_back(*it);
    }
}

bool Tree_scan::exists(const std::string& path) const
{
    struct stat st;
    return present.count(path) != 0 || lstat(path.c_str(), &st) == 0;
}

int Endpoint::enumerate_scanned(const char* who, const Tree_scan& scan, std::vector<const Tree_scan::Entry*>& picked,
                                Filter& rules)
{
    print("\n%s enumerates local files:", who);
    for (const Tree_scan::Entry& e : scan.files)
        if (rules.disposition(e.directory, e.name, (size_t)e.lst.st_size))
            picked.push_back(&e);
    // The walk stopped at the directory it could not read, after everything before it.
    if (scan.cut) {
        flog.ss << "caught: " << scan.cut_dir << ": " << scan.cut_reason;
        flog.log(PELOR_LOG_ERR);
    }
    print("%s", "");
    return 0;
}

int Endpoint::enumerate_user_files(const char* who, std::vector<std::string>& paths, Filter& rules)
{
    Tree_scan scan;
    scan.scan(false);
    std::vector<const Tree_scan::Entry*> picked;
    enumerate_scanned(who, scan, picked, rules);
    for (const Tree_scan::Entry* e : picked)
        paths.push_back(e->path);
    return 0;
}

int Endpoint::backup(const std::string& path)
{
    for (int g = m_backup_copies - 1; g >= 0; g--)
        if (push_back_file(path, (char)('0' + g)) != 0)
            return -1;
    return 0;
}

int Endpoint::push_back_file(const std::string& path, char gen)
{
    std::string source = gen == '0' ? path : "../Sync." + std::string(1, gen) + "/" + path;
    struct stat st;
    if (lstat(source.c_str(), &st) != 0)
        return 0;
    std::string target = "../Sync." + std::string(1, (char)(gen + 1)) + "/" + path;
    if (make_parents(target) != 0)
        return -1;
    if (::rename(source.c_str(), target.c_str()) != 0) {
        flog.ss << "rename " << source << ", " << target << " failed: " << reason();
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    return 0;
}

int Endpoint::replace(const std::string& received, const std::string& path, bool conflict, time_t mtime)
{
    if (conflict) {
        std::string target = "../Sync.conflict/" + path;
        if (make_parents(target) != 0)
            return -1;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && ::rename(path.c_str(), target.c_str()) != 0) {
            flog.ss << "rename(" << path << ", " << target << " failed: " << reason();
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
    } else if (backup(path) != 0) {
        return -1;
    }
    if (::rename(received.c_str(), path.c_str()) != 0) {
        flog.ss << "rename(" << received << ", " << path << " failed: " << reason();
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (mtime == 0) {
        flog.ss << "ts is 0 in "
                << "int MAVO::Smart::User_data::Endpoint::replace(const std::string&, const std::string&, bool, time_t)";
        flog.log(PELOR_LOG_ERR);
        return 0;
    }
    struct utimbuf times = {mtime, mtime};
    if (utime(path.c_str(), &times) != 0) {
        flog.ss << "utime " << path << " failed: " << reason();
        flog.log(PELOR_LOG_WARN);
    }
    return 0;
}

void Sync::show(std::ostream& out, bool with_progress) const
{
    static const char* const names[] = {"idle", "in progress", "connection lost"};
    int s = m_state;
    out << "user data sync state : " << (s >= 0 && s <= 2 ? names[s] : "<unknown>") << "\n";
    if (with_progress)
        out << m_monitor;
    out << "user data sync issues: n/a\n";
}

}  // namespace User_data
}  // namespace Smart
}  // namespace MAVO

#include "disk_usage.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <vector>

#include "markers.h"
#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/pelorprod.h"
#include "mavo/session.h"
#include "mavo/session_list.h"
#include "mavo/vuser.h"
#include "mavo_img.h"
#include "removal.h"

static MAVO::Log_func flog("", "");

uint64_t image_files_size(const std::string& dir)
{
    const std::string prefix = !dir.empty() && dir.back() == '/' ? dir : dir + "/";
    struct dirent** names = nullptr;
    const int n = scandir(dir.c_str(), &names, image_entry_filter, alphasort);
    if (n < 0)
        return 0;
    uint64_t sum = 0;
    bool failed = false;
    for (int i = 0; i < n; ++i) {
        const struct dirent* e = names[i];
        if (!failed && strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            const std::string path = prefix + e->d_name;
            const bool image = strstr(e->d_name, ".IMG") != nullptr;
            struct stat st;
            bool is_dir = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN || (image && e->d_type != DT_DIR)) {
                if (MAVO::stat(path, &st) != 0) {
                    flog.ss << "stat(" << path << ") failed: " << strerror(errno);
                    flog.log(PELOR_LOG_ERR);
                    failed = true;
                } else {
                    is_dir = S_ISDIR(st.st_mode);
                }
            }
            if (!failed) {
                if (is_dir)
                    sum += image_files_size(path);
                else if (image)
                    sum += static_cast<uint64_t>(st.st_size);
            }
        }
        free(names[i]);
    }
    free(names);
    // What this level summed is not trusted once one of its files could not be examined.
    return failed ? 0 : sum;
}

uint64_t desktop_image_bytes(MAVO::Session& desktop)
{
    uint64_t sum = image_files_size(desktop.dir());
    if (desktop.stor_is_sep())
        sum += image_files_size(desktop.imgdir());
    return sum;
}

namespace {

// The list files come from the console's scratch area; every text field is bounded like the
// scanner's fields of old and every name must be one the tool accepts on its command line.
constexpr size_t MAX_FIELD = 255;

std::vector<std::string> fields_of(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; in >> f;)
        out.push_back(f);
    return out;
}

bool all_digits(const std::string& s, bool may_be_negative)
{
    size_t i = may_be_negative && !s.empty() && s[0] == '-' ? 1 : 0;
    if (i == s.size())
        return false;
    for (; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// How many of the fields a scanner of the pattern would match: -1 for a line of only blanks,
// and the count stops at the first field of the wrong kind.
int matched_fields(const std::vector<std::string>& f, const std::vector<bool>& numeric, bool signed_numbers)
{
    if (f.empty())
        return -1;
    int n = 0;
    for (size_t i = 0; i < numeric.size() && i < f.size(); ++i, ++n)
        if (numeric[i] && !all_digits(f[i], signed_numbers))
            break;
    return n;
}

void format_error(int count, const std::string& line)
{
    flog.ss << "line match cnt " << count << " format error: " << line;
    flog.log(PELOR_LOG_ERR);
}

bool bounded_names(const std::string& line, const std::vector<std::string>& texts, const std::string& user,
                   const std::string& desktop)
{
    for (const auto& t : texts)
        if (t.size() > MAX_FIELD) {
            flog.ss << "format error, a field is longer than " << MAX_FIELD << " characters: "
                    << MAVO::Log::printable(line.substr(0, 300));
            flog.log(PELOR_LOG_ERR);
            return false;
        }
    if (MAVO::Session::check_name(user, "user") != 0 || user.find('#') != std::string::npos ||
        MAVO::Session::check_name(desktop) != 0) {
        flog.ss << "format error, invalid name: " << MAVO::Log::printable(line);
        flog.log(PELOR_LOG_ERR);
        return false;
    }
    return true;
}

}  // namespace

void Mavo_img::set_line_desktop(const std::string& user, const std::string& desktop)
{
    m_username = user;
    m_desktop = desktop;
    m_user = MAVO::User::create(m_username, false);
    m_owns_user = true;
    m_session = new MAVO::Session_rt(*m_user, m_desktop, false, m_instance);
}

void Mavo_img::free_line_desktop()
{
    delete m_session;
    m_session = nullptr;
    if (m_owns_user)
        delete m_user;
    m_user = nullptr;
    m_owns_user = false;
}

int Mavo_img::disk_usage()
{
    printf("%" PRIu64 "\n", desktop_image_bytes(*m_plain_session));
    return 0;
}

int Mavo_img::disk_usage_many()
{
    std::ifstream in(m_file);
    if (!in) {
        flog.ss << "failed to open " << m_file;
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SESS_READ;
    }
    const std::string result = m_file + ".result";
    FILE* out = ::fopen(result.c_str(), "w");
    if (!out) {
        flog.ss << "failed to open " << result;
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SESS_READ;
    }
    MAVO::Svc::client.connect("mavo-img", 0);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '#')
            continue;
        const auto f = fields_of(line);
        const int count = matched_fields(f, {true, false, false}, false);
        if (count < 3) {
            format_error(count, line);
            continue;
        }
        if (!bounded_names(line, {f[1], f[2]}, f[1], f[2]))
            continue;
        try {
            set_line_desktop(f[1], f[2]);
            const uint64_t bytes = m_session->exists() ? desktop_image_bytes(*m_session) : 0;
            fprintf(out, "%s,%s,%s,%" PRIu64 ",%s\n", std::to_string(strtoul(f[0].c_str(), nullptr, 10)).c_str(),
                    f[1].c_str(), f[2].c_str(), bytes, m_session->storlocprefix().c_str());
            fflush(out);
        } catch (const std::exception& e) {
            flog.ss << "exception throw when disk-usage-many -> " << line << "\n" << e.what();
            flog.log(PELOR_LOG_ERR);
        }
        free_line_desktop();
    }
    in.close();
    const bool written = fclose(out) == 0;
    const int renamed = written ? MAVO::rename(result, m_file) : -1;
    ::unlink(result.c_str());
    if (renamed != 0) {
        flog.ss << "rename " << result << " failed";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    return 0;
}

int Mavo_img::recycle_bin()
{
    std::ifstream in(m_file);
    if (!in) {
        flog.ss << "failed to open " << m_file;
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SESS_READ;
    }
    MAVO::Svc::client.connect("mavo-img", 0);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '#')
            continue;
        const auto f = fields_of(line);
        const int count = matched_fields(f, {false, false, true, false}, true);
        if (count < 4) {
            format_error(count, line);
            continue;
        }
        if (!bounded_names(line, {f[0], f[1], f[3]}, f[0], f[1]))
            continue;
        if (!img_clean_absolute_path(f[3])) {
            flog.ss << "format error, invalid storage location: " << MAVO::Log::printable(line);
            flog.log(PELOR_LOG_ERR);
            continue;
        }
        const long value = strtol(f[2].c_str(), nullptr, 10);
        try {
            set_line_desktop(f[0], f[1]);
            m_storage_location = f[3];
            if (value == 3) {
                m_session->exists();  // loads the desktop's flags and running state
                m_session->update_storage_location(m_storage_location);
                delete_desktop();
                unlink_if_exists(m_session->last_boot_path());
            } else if (value < 0 || value > 3) {
                flog.ss << "param --value must be in range of 0-3 -> " << line;
                flog.log(PELOR_LOG_ERR);
            }
        } catch (const std::exception& e) {
            flog.ss << "exception throw when recycle-bin -> " << line << "\n" << e.what();
            flog.log(PELOR_LOG_ERR);
        }
        free_line_desktop();
    }
    in.close();
    unlink_if_exists(m_file);
    return 0;
}

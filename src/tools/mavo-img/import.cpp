#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/session.h"
#include "mavo_img.h"

static MAVO::Log_func flog("", "");

namespace {

// 0 when `dir` and every entry in it belong to the account that runs the tool.
int check_owner(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (!d) {
        flog.ss << "opendir " << dir << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    int r = 0;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, "..") == 0)
            continue;
        const std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            flog.ss << "stat " << path << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            r = -PELOR_ERR_SYSTEM;
            break;
        }
        if (st.st_uid != getuid()) {
            flog.ss << path << " is owned by " << st.st_uid << ", not by " << getuid();
            flog.log(PELOR_LOG_ERR);
            r = -PELOR_ERR_INCOMPATIBLE;
            break;
        }
    }
    closedir(d);
    return r;
}

std::string key_of(const char* line)
{
    const char* eq = strchr(line, '=');
    return eq ? std::string(line, eq - line) : std::string();
}

// Reads `f` line by line; -22 at a line without its line end (logged), else 0.
template <class Fn>
int each_line(FILE* f, Fn fn)
{
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        if (line[strlen(line) - 1] != '\n') {
            flog.ss << "line too long: " << line;
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_BAD_VALUE;
        }
        fn(line);
    }
    return 0;
}

// The old settings stay reachable under `saved` while `settings` itself is never absent.
int keep_old_settings(const std::string& settings, const std::string& saved)
{
    const std::string staged = saved + ".new";
    ::unlink(staged.c_str());
    if (::link(settings.c_str(), staged.c_str()) != 0 && MAVO::Sys::copy_file_2(settings, staged) != 0)
        return -1;
    if (::rename(staged.c_str(), saved.c_str()) != 0) {
        ::unlink(staged.c_str());
        return -1;
    }
    return 0;
}

}  // namespace



int Mavo_img::import()
{
    MAVO::Session& s = *m_plain_session;
    int r = check_owner(s.dir());
    if (r == 0 && s.stor_is_sep())
        r = check_owner(s.imgdir());
    if (r < 0)
        return r;

    const std::string settings = s.settings_local();
    {
        MAVO::Env::File old(settings);
        if (pelor_env_version(old.get("PELOR_INST_VERSION")) <= 629) {
            flog.ss << "pre-MAVO 3.0 session cannot be imported";
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_INCOMPATIBLE;
        }
    }
    FILE* in = MAVO::fopen(settings, "r");
    if (!in) {
        flog.ss << "fopen " << settings << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SESS_READ;
    }
    std::string scratch;
    FILE* out = nullptr;
    r = MAVO::Sys::mkstemp(s.dir() + "/img.XXXXXX", scratch, &out);
    if (r < 0) {
        fclose(in);
        return r;
    }
    std::string report;
    int bad = each_line(in, [&](const char* line) {
        if (line[0] == '#' || line[0] == ':') {
            fputs(line, out);
        } else if (strchr(line, '=') && img_property_keys.count(key_of(line))) {
            fputs(line, out);
            report += line;
        }
    });
    fclose(in);
    if (bad == 0) {
        if (FILE* gold = MAVO::fopen(s.dir() + "/mavo.gold.gpu", "r")) {
            bad = each_line(gold, [&](const char* line) {
                if (strchr(line, '=') && img_gold_keys.count(key_of(line)))
                    report += line;
            });
            fclose(gold);
        }
    }
    auto drop_scratch = [&]() {
        if (out)
            fclose(out);
        out = nullptr;
        ::unlink(scratch.c_str());
    };
    if (bad == 0) {
        r = img_size_lines(s, report);
        if (r < 0) {
            drop_scratch();
            return r;
        }
    }
    if (!m_value.empty())
        fprintf(out, "MAVO_SESSION_UUID=\"%s\"\n", m_value.c_str());
    const bool written = fclose(out) == 0;
    out = nullptr;
    if (bad < 0 || !written) {
        drop_scratch();
        return bad < 0 ? bad : -PELOR_ERR_SYSTEM;
    }
    if (keep_old_settings(settings, settings + ".pre_import") != 0) {
        flog.ss << "saving " << settings << " as " << settings << ".pre_import failed, removing " << scratch;
        flog.log(PELOR_LOG_ERR);
        drop_scratch();
        return -PELOR_ERR_SYSTEM;
    }
    if (MAVO::rename(scratch, settings) != 0) {
        flog.ss << "rename " << scratch << " failed";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    if (s.is_published() && s.clear_published() != 0) {
        flog.ss << "failed to unpublish";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SESS_WRITE;
    }
    if (!m_policy.empty()) {
        r = s.assign_policy(m_policy);
        if (r < 0)
            return r;
    }
    fputs(report.c_str(), stdout);
    return 0;
}

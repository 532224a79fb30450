// Desktop tickets. Runtime and broker may run on different nodes that share the desktop
// directory, so "now" is always the file server's time, reads are retried, a mismatch is read
// again after a pause, and the age is compared against a window around the creation time.
#include "mavo/ticket.h"

#include <openssl/crypto.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "mavo/aes.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/host.h"
#include "mavo/org.h"
#include "mavo/safe_open.h"
#include "mavo/session.h"
#include "mavo/vuser.h"

static MAVO::Log_func flog("", "");

namespace MAVO {

namespace {

// A scratch "ticket.XXXXXX" made afresh (never through a link) in the directory `dfd`: its
// name there and a stream on it, or -1 with errno set.
int make_scratch_at(int dfd, std::string& name, FILE** fp) {
    static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char r[6];
        if (RAND_bytes(r, sizeof r) != 1) {
            errno = EIO;
            return -1;
        }
        name = "ticket.";
        for (unsigned char c : r)
            name += chars[c % 62];
        const int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return -1;
        if ((*fp = ::fdopen(fd, "w")) == nullptr) {
            const int err = errno;
            ::close(fd);
            ::unlinkat(dfd, name.c_str(), 0);
            errno = err;
            return -1;
        }
        return 0;
    }
    errno = EEXIST;
    return -1;
}

struct Dir_fds {
    int scratch = -1, ticket = -1;
    ~Dir_fds() {
        if (ticket >= 0 && ticket != scratch)
            ::close(ticket);
        if (scratch >= 0)
            ::close(scratch);
    }
};

}  // namespace

namespace Ticket {

std::string make_text() {
    unsigned char bytes[50];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        flog.ss << "RAND_bytes failed, no ticket made";
        flog.log(PELOR_LOG_ERR);
        return "";
    }
    std::string encoded;
    Util::Base64::encode(reinterpret_cast<const char*>(bytes), sizeof bytes, encoded);
    OPENSSL_cleanse(bytes, sizeof bytes);
    return encoded.substr(0, 50);
}

bool equal(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

int read_file(const std::string& path, std::string& ticket, time_t* created) {
    FILE* fp = fopen(path.c_str(), "r");
    if (!fp)
        return -PELOR_ERR_OPEN;
    char buf[4096];
    const bool got = fgets(buf, sizeof buf, fp) != nullptr;
    fclose(fp);
    unsigned long long ts = 0;
    int used = 0;
    bool ok = got && sscanf(buf, "%llu %n", &ts, &used) == 1 && used > 0;
    std::string text;
    if (ok) {
        text = buf + used;
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        else
            ok = false;  // a line longer than the buffer is bad contents, never a cut ticket
        ok = ok && !text.empty() &&
             text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
                 std::string::npos;
    }
    OPENSSL_cleanse(buf, sizeof buf);
    if (!ok) {
        flog.ss << "bad ticket contents in " << path;
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SESS_READ;
    }
    ticket = text;
    if (created)
        *created = static_cast<time_t>(ts);
    return 0;
}

}  // namespace Ticket

void Session::read_ticket_settings(int& expiration, int& wait_ms) {
    expiration = MAVO::env->get_int("PELOR_TICKET_EXPIRATION", 120);
    wait_ms = MAVO::env->get_int("PELOR_TICKET_MISMATCH_WAIT_TIME", 2000);
}

int Session::get_ticket(std::string& ticket, time_t* created) {
    if (!m_name_ok)
        return -PELOR_ERR_OPEN;
    return Ticket::read_file(m_ticket_path, ticket, created);
}

int Session::read_ticket_with_retries(std::string& ticket, time_t& created) {
    int rc = 0;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        rc = get_ticket(ticket, &created);
        if (rc == 0)
            return 0;
        flog.ss << "failed to read ticket for " << m_user_desktop << ", check time is " << attempt;
        flog.log(PELOR_LOG_WARN);
        sleep(2);
    }
    flog.ss << "failed to read ticket for " << m_user_desktop;
    flog.log(PELOR_LOG_ERR);
    return rc;
}

std::string Session::ticket_scratch_dir() {
    const std::string& home = m_user.home();
    if (!Env::multi_tenant_separation())
        return home + "/" + m_dt.base();
    std::string name, org;
    Util::separate_org(m_dt.base(), name, org);
    if (m_instance != 0)
        return home + "/" + org + "/" + name + "/" + std::to_string(m_instance);
    if (org == Util::org0)
        return home + "/" + name;
    return home + "/" + m_dt.base();
}

int Session::write_ticket(time_t now, const std::string& text) {
    const std::string dir = ticket_scratch_dir();
    if (!dir_exists(dir)) {
        flog.ss << "cannot set ticket, directory does not exist: " << dir;
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SESS_NOT_PROVISIONED;
    }
    // The desktop's directory is one the service account (or the user) can write: root makes
    // the scratch and renames it over the ticket relative to the directory walked to, so that
    // the directory swapped for a link meanwhile takes no root rename elsewhere.
    const auto [ticket_dir, ticket_name] = split_dir_name(m_ticket_path);
    Dir_fds fds;
    fds.scratch = open_dir_no_follow(dir);
    fds.ticket = fds.scratch < 0 || ticket_dir == dir ? fds.scratch : open_dir_no_follow(ticket_dir);
    std::string scratch_name;
    FILE* fp = nullptr;
    if (fds.ticket < 0 || make_scratch_at(fds.scratch, scratch_name, &fp) != 0) {
        flog.ss << "mkstemp " << dir << "/ticket.XXXXXX failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -85;
    }
    const std::string scratch = dir + "/" + scratch_name;
    // The scratch file is private before the ticket goes in.
    const bool private_ok = fchmod(fileno(fp), 0600) == 0;
    const bool written = private_ok && fprintf(fp, "%" PRIu64 " %s\n", static_cast<uint64_t>(now), text.c_str()) > 0;
    const bool closed = fclose(fp) == 0;
    if (!private_ok || !written || !closed) {
        flog.ss << "Ticket creation failed (write " << scratch << "): " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        ::unlinkat(fds.scratch, scratch_name.c_str(), 0);
        return -PELOR_ERR_SYSTEM;
    }
    if (geteuid() == 0 && m_user.will_own(scratch) != 0) {
        flog.ss << "Ticket creation failed (chown " << scratch << "): " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        ::unlinkat(fds.scratch, scratch_name.c_str(), 0);
        return -PELOR_ERR_SET_PERMS;
    }
    if (::renameat(fds.scratch, scratch_name.c_str(), fds.ticket, ticket_name.c_str()) != 0) {
        flog.ss << "rename " << scratch << ", " << m_ticket_path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        ::unlinkat(fds.scratch, scratch_name.c_str(), 0);
        return -PELOR_ERR_SYSTEM;
    }
    if (MAVO::log.level_info()) {
        flog.ss << "Ticket in " << m_ticket_path << ": ts set to " << Sys::time_to_str_full(now);
        flog.log(PELOR_LOG_INFO);
    }
    return 0;
}

int Session::set_ticket(std::string& ticket) {
    if (!m_name_ok)
        return -PELOR_ERR_USAGE;
    int expiration, wait_ms;
    read_ticket_settings(expiration, wait_ms);
    const time_t now = get_fs_time(m_user.home());
    std::string text;
    time_t created = 0;
    if (get_ticket(text, &created) == 0) {
        if (MAVO::log.level_info())
            MAVO::log.printf(PELOR_LOG_INFO, "Ticket age: now = %ld, created = %ld", static_cast<long>(now),
                             static_cast<long>(created));
        if (now < created + expiration) {
            if (MAVO::log.level_info()) {
                flog.ss << "Ticket is fresh, not updating it";
                flog.log(PELOR_LOG_INFO);
            }
        } else {
            text.clear();
        }
    }
    if (text.empty()) {
        text = Ticket::make_text();
        if (text.empty())
            return -PELOR_ERR_SYSTEM;
    }
    const int rc = write_ticket(now, text);
    if (rc == 0)
        ticket = text;
    return rc;
}

int Session::update_ticket() {
    if (!m_name_ok)
        return -PELOR_ERR_USAGE;
    const time_t now = get_fs_time(m_user.home());
    std::string text;
    time_t created = 0;
    if (int rc = read_ticket_with_retries(text, created); rc != 0)
        return rc;
    if (MAVO::log.level_info())
        MAVO::log.printf(PELOR_LOG_INFO, "Ticket age: now = %ld, created = %ld", static_cast<long>(now),
                         static_cast<long>(created));
    return write_ticket(now, text);
}

int Session::check_ticket(const std::string& ticket) {
    if (!m_name_ok)
        return -PELOR_ERR_USAGE;
    int expiration, wait_ms;
    read_ticket_settings(expiration, wait_ms);
    std::string stored;
    time_t created = 0;
    if (int rc = read_ticket_with_retries(stored, created); rc != 0)
        return rc;
    auto log_mismatch = [&] {
        if (MAVO::log.level_info()) {
            flog.ss << "presented ticket for " << m_user_desktop << " differs from the stored one";
            flog.log(PELOR_LOG_INFO);
            flog.ss << "ticket time should be " << created;
            flog.log(PELOR_LOG_INFO);
        }
    };
    if (!Ticket::equal(stored, ticket)) {
        log_mismatch();
        if (MAVO::log.level_info()) {
            flog.ss << "try sleep " << wait_ms << " ms";
            flog.log(PELOR_LOG_INFO);
        }
        if (wait_ms > 0)
            usleep(static_cast<useconds_t>(wait_ms) * 1000);
        if (int rc = read_ticket_with_retries(stored, created); rc != 0)
            return rc;
        if (!Ticket::equal(stored, ticket)) {
            log_mismatch();
            flog.ss << "ticket mismatch";
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
    }
    const time_t now = get_fs_time(m_user.home());
    if (created - expiration < now && now < created + expiration) {
        if (MAVO::log.level_info()) {
            flog.ss << "ticket matches";
            flog.log(PELOR_LOG_INFO);
        }
        return 0;
    }
    if (now >= created + expiration) {
        flog.ss << "ticket has expired " << (now - created) << " second(s) ago, ts is " << Sys::time_to_str_full(created)
                << " now is " << Sys::time_to_str_full(now);
    } else {
        flog.ss << "ticket is not valid yet?! ts is " << Sys::time_to_str_full(created) << " now is "
                << Sys::time_to_str_full(now);
    }
    flog.log(PELOR_LOG_ERR);
    return -PELOR_ERR_TICKET_EXPIRED;
}

time_t Session::get_ticket_file_ts() {
    struct stat st;
    if (::stat(m_ticket_path.c_str(), &st) != 0)
        return 0;
    return st.st_mtime;
}

int Session::delete_ticket() { return MAVO::unlink(m_ticket_path); }

int Session::copy_ticket(Session& other) {
    if (int rc = Sys::copy_file(other.ticket_path(), m_ticket_path, nullptr); rc < 0)
        return rc;
    if (m_user.will_own(m_ticket_path) != 0)
        return -PELOR_ERR_SET_PERMS;
    return 0;
}

}  // namespace MAVO

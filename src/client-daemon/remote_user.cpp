// The device's user and the cached-credential records in the users' homes.
#include "remote_user.h"

#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/org.h"
#include "mavo/safe_open.h"
#include "mavo/smart_client.h"

static thread_local MAVO::Log_func flog("", "");

namespace {

std::string crypt_sha256(const std::string& password, const std::string& salt)
{
    auto data = std::make_unique<crypt_data>();
    memset(data.get(), 0, sizeof(crypt_data));
    const char* h = crypt_r(password.c_str(), salt.c_str(), data.get());
    // A failing crypt answers "*0" or null; neither can equal a stored "$5$" hash.
    return h && h[0] == '$' ? std::string(h) : std::string();
}

std::string quoted_value(MAVO::Env::File& f, const char* key)
{
    const char* v = f.get(key);
    return v ? v : "";
}

bool skipped_entry(const char* name)
{
    return !strcmp(name, ".") || !strcmp(name, "..") || !strcmp(name, "mavo-custom") || !strcmp(name, "mavo-orgs") ||
           !strcmp(name, "network") || name[0] == ',';
}

Ruser_record read_record(const std::string& path)
{
    MAVO::Env::File f(path);
    Ruser_record r;
    r.host = quoted_value(f, "R_HOST");
    r.user = quoted_value(f, "R_USER");
    r.domain = quoted_value(f, "R_DOMAIN");
    r.hash = quoted_value(f, "R_PASSWD");
    r.multi_tenant = quoted_value(f, "multi_tenant_separation");
    r.org_id = quoted_value(f, "org_id");
    r.upn_suffix = quoted_value(f, "upn_suffix");
    r.nt4_domain_name = quoted_value(f, "nt4_domain_name");
    r.domain_list = quoted_value(f, "R_DOMAIN_LIST");
    r.pin = quoted_value(f, "pin");
    return r;
}

}  // namespace

const char* to_str(Remote_user_state_t state)
{
    switch (state) {
    case INITIAL: return "INITIAL";
    case LOGGED_IN: return "LOGGED_IN";
    case LOGGED_OUT: return "LOGGED_OUT";
    }
    return "unknown";
}

bool Ruser_record::write(const std::string& path, bool domain_list_always, bool pin_always) const
{
    // The record holds a password hash: readable by the service account only.
    int fd = MAVO::open_no_follow(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    std::string t = "#remote_user\n";
    auto line = [&](const char* key, const std::string& value) { t += std::string(key) + "=\"" + value + "\"\n"; };
    line("R_HOST", host);
    line("R_USER", user);
    line("R_DOMAIN", domain);
    line("R_PASSWD", hash);
    line("multi_tenant_separation", multi_tenant);
    line("org_id", org_id);
    line("upn_suffix", upn_suffix);
    line("nt4_domain_name", nt4_domain_name);
    if (domain_list_always || !domain_list.empty())
        line("R_DOMAIN_LIST", domain_list);
    if (pin_always || !pin.empty())
        line("pin", pin);
    bool ok = ::write(fd, t.data(), t.size()) == (ssize_t)t.size();
    return ::close(fd) == 0 && ok;
}

std::string Remote_user::new_salt()
{
    static const char alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0)
            got += size_t(n);
        else if (errno != EINTR)
            throw std::runtime_error(std::string("getrandom failed: ") + strerror(errno));
    }
    std::string salt = "$5$";
    for (unsigned char b : bytes)
        salt += alphabet[b & 63];  // 64 symbols: every byte maps evenly
    return salt;
}

bool Remote_user::same_hash(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

int Remote_user::load(bool& multi_tenant)
{
    const std::string path = record_path();
    if (!MAVO::file_exists(path)) {
        flog.ss << path << " does not exist";
        flog.log(PELOR_LOG_NOTE);
        return -1;
    }
    Ruser_record r = read_record(path);
    if (r.host.empty()) {
        flog.ss << "Missing host in " << path;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (r.user.empty()) {
        flog.ss << "Missing user name in " << path;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    std::string user = r.domain.empty() ? r.user : r.user + "@" + r.domain;
    if (r.hash.empty()) {
        flog.ss << "Missing password in " << path;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    m_host = r.host;
    m_password_hash = r.hash;
    m_domain_list = r.domain_list;
    multi_tenant = r.multi_tenant == "true";
    m_org_id = r.org_id.empty() && multi_tenant ? "org-0" : r.org_id;
    m_upn_suffix = r.upn_suffix;
    m_nt4_domain_name = r.nt4_domain_name;
    m_key_id = r.pin;
    reset(user, m_host, m_org_id);
    return 0;
}

int Remote_user::reset(const std::string& name, const std::string& host, const std::string& org)
{
    int rc = MAVO::Composite_user::reset(name, true);
    if (!org.empty() && org != "org-0")
        m_name += "#" + org;
    size_t slash = host.find('/');
    m_webname = slash == std::string::npos ? std::string() : host.substr(slash + 1);
    return rc;
}

void Remote_user::set_org_id(const std::string& org)
{
    m_org_id = org;
    std::string plain, old_org;
    MAVO::Util::separate_org(m_name, plain, old_org);
    m_name = org.empty() || org == "org-0" ? plain : plain + "#" + org;
}

bool Remote_user::operator==(const Remote_user& other) const
{
    if (m_webname != other.m_webname) {
        flog.ss << "webnames don't match: " << m_webname << " " << other.m_webname;
        flog.log(PELOR_LOG_INFO);
        return false;
    }
    std::string a, b, org;
    MAVO::Util::separate_org(m_name, a, org);
    MAVO::Util::separate_org(other.m_name, b, org);
    return a == b;
}

int Remote_user::encrypt(const std::string& password)
{
    m_aes_passwd = MAVO::Smart::rc4_password(password);
    return 0;
}

int Remote_user::login(const std::string& host, Remote_user& new_user, const std::string& password,
                       const std::string& typed, const MAVO::Util::Map& reply, bool& changed,
                       const std::string& key_id)
{
    flog.ss << "Remote_user::login host:" << host;
    flog.log(PELOR_LOG_DBG);
    changed = true;
    bool mt = false;
    if (!logged_in() && is_valid() && MAVO::file_exists(record_path()) && load(mt) != 0)
        return -1;
    new_user.set_org_id(reply["org_id"]);
    if (new_user == *this && is_valid()) {
        flog.ss << "Remote user " << name() << " remains logged in";
        flog.log(PELOR_LOG_INFO);
        changed = false;
    } else if (!reply["nt4_domain_name"].empty() && reply["nt4_domain_name"] == domain() && simple_name() == typed) {
        flog.ss << "Remote user " << reply["nt4_domain_name"] << "\\" << simple_name() << " remains logged in";
        flog.log(PELOR_LOG_INFO);
        changed = false;
    }
    if (chdir("/") != 0) {
        flog.ss << "chdir / failed, logging out the user";
        flog.log(PELOR_LOG_ERR);
        m_state = LOGGED_OUT;
        return -1;
    }
    m_state = LOGGED_IN;
    m_password = password;
    encrypt(password);
    std::string record;
    if (changed) {
        if (MAVO::mkdir_p(new_user.home(), nullptr) != 0 || chdir(new_user.home().c_str()) != 0) {
            flog.ss << "chdir " << new_user.home() << " failed, logging out the user";
            flog.log(PELOR_LOG_ERR);
            m_state = LOGGED_OUT;
            return -1;
        }
        record = new_user.record_path();
    } else {
        MAVO::mkdir_p(home(), nullptr);
        record = record_path();
    }
    if (!is_valid()) {
        flog.ss << "Setting user to " << new_user.name() << " (" << host << ")";
        flog.log(PELOR_LOG_WARN);
    } else if (changed) {
        flog.ss << "Switching from " << name() << " (" << m_host << ") to " << new_user.name() << " (" << host << ")";
        flog.log(PELOR_LOG_WARN);
    }
    Remote_user& target = changed ? new_user : *this;
    m_salt = new_salt();
    Ruser_record r;
    r.host = host;
    r.user = target.simple_name();
    r.domain = target.domain();
    r.hash = crypt_sha256(password, m_salt);
    r.multi_tenant = reply.as_bool("multi_tenant_separation") ? "true" : "false";
    r.org_id = reply["org_id"];
    r.upn_suffix = reply["upn_suffix"];
    r.nt4_domain_name = reply["nt4_domain_name"];
    r.domain_list = reply["ad_domains"];
    r.pin = key_id;
    if (!r.write(record, false, false)) {
        flog.ss << "ofstream " << record << " failed";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (!key_id.empty())
        update_pin(target.simple_name(), host, key_id);
    std::string plain, org;
    MAVO::Util::separate_org(target.name(), plain, org);
    reset(plain, host, "");
    return load(mt);
}

int Remote_user::validate_cached_credentials(const MAVO::Smart::Client& attempt)
{
    m_state = LOGGED_OUT;
    if (m_host.empty() || simple_name().empty() || m_password_hash.empty()) {
        flog.ss << "No previous credentials to authenticate with";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    std::string text = attempt.host() + (attempt.webname().empty() ? "" : "/" + attempt.webname());
    if (text != m_host) {
        flog.ss << "mismatched host: " << m_host << ", " << text;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (!m_key_id.empty())
        return -204;
    std::string mine, theirs, org;
    MAVO::Util::separate_org(name(), mine, org);
    MAVO::Util::separate_org(attempt.name(), theirs, org);
    if (mine != theirs) {
        flog.ss << "mismatched username: " << mine << ", " << theirs;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (m_salt.empty()) {
        size_t d = m_password_hash.find('$', 3);
        m_salt = m_password_hash.substr(0, d);
    }
    if (same_hash(crypt_sha256(attempt.password(), m_salt), m_password_hash)) {
        m_state = LOGGED_IN;
        m_password = attempt.password();
        return 0;
    }
    flog.ss << "previous credentials do not match";
    flog.log(PELOR_LOG_ERR);
    return -1;
}

int Remote_user::walk_records(const char* who, bool warn_only, const std::function<bool(const std::string&)>& fn)
{
    const std::string base = MAVO::Mc_user::get().home();
    DIR* d = opendir(base.c_str());
    if (!d) {
        flog.ss << who << "opendir [" << base << "] failed: " << strerror(errno);
        flog.log(warn_only ? PELOR_LOG_WARN : PELOR_LOG_ERR);
        return -1;
    }
    while (struct dirent* e = readdir(d)) {
        if (skipped_entry(e->d_name))
            continue;
        std::string dir = base + "/" + e->d_name;
        struct stat st;
        if (::stat(dir.c_str(), &st) != 0) {
            flog.ss << "stat " << dir << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            continue;
        }
        if (!S_ISDIR(st.st_mode) || !MAVO::file_exists(dir + "/" + record_name))
            continue;
        if (!fn(dir))
            break;
    }
    closedir(d);
    return 0;
}

int Remote_user::update_pin(const std::string& user, const std::string& host, const std::string& key_id)
{
    int rc = 0;
    int walked = walk_records(("update_pin " + user).c_str(), false, [&](const std::string& dir) {
        const std::string path = dir + "/" + record_name;
        Ruser_record r = read_record(path);
        if (r.host != host || r.user == user || r.pin != key_id)
            return true;
        r.pin.clear();
        if (!r.write(path, true, true)) {
            flog.ss << "ofstream " << path << " failed";
            flog.log(PELOR_LOG_ERR);
            rc = -1;
            return false;
        }
        return true;
    });
    return walked != 0 ? walked : rc;
}

void Remote_user::logout(const std::string& name)
{
    flog.ss << "Remote_user::logout name:" << name;
    flog.log(PELOR_LOG_DBG);
    if (!name.empty())
        reset(name, "", "");
    m_state = LOGGED_OUT;
}

std::ostream& operator<<(std::ostream& out, const Remote_user& user)
{
    out << "remote user state:   " << to_str(user.state()) << "\n";
    if (user.is_valid()) {
        out << "remote user uid:     unused\n"
            << "remote user name:    " << user.simple_name() << "\n"
            << "remote host:         " << user.host() << "\n"
            << "remote domain:       " << user.domain() << "\n"
            << "remote domain list:  " << user.domain_list() << "\n";
    } else {
        out << "remote user uid:     unused\nremote user name:    unknown\nremote host:         unknown\n"
               "remote domain:       unknown\nremote domain list:  unknown\n";
    }
    return out;
}

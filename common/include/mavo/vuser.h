// Users of the system: who a user is (full name, simple name, domain, organisation), where the
// user's files live (home and data home), how a path is handed to the user and how a process
// becomes the user.
//
// A user name is a simple name, optionally "@" and a domain, optionally "#" and an
// organisation. The local domain is never written out; "org-0" is the default organisation.
// Desktop owners ("organisation users") have no system account: the service account
// (PELOR_MC_USER) owns their files.
//
// Names arrive from viewers, logins and requests. A name whose parts would change a path (an
// empty, "." or ".." part, or one holding "/", NUL or a control character) or whose "#" comes
// before its "@" leaves the object invalid: the resolving calls give -21
// (PELOR_ERR_INVALID_USER) and callers check is_valid() before using the home.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "mavo/containers.h"

struct passwd;

namespace MAVO {

typedef MAVO::map<std::string, int> Group_map_t;

class User {
public:
    User() = default;
    User(const User&) = default;
    User& operator=(const User&) = default;
    virtual ~User();

    // Hands `path` to the user; 0 or -1. A symbolic link at the name is refused, never
    // followed.
    virtual int will_own(const std::string& path) = 0;
    // Makes the process the user; 0 or negative.
    virtual int runas() = 0;
    virtual bool is_current_user() = 0;
    virtual int ensure_home_exists() = 0;
    // Appends the names of the user's personal settings files ("/settings.user.<...>").
    virtual void personalized_settings_extensions(std::vector<std::string>& ext) = 0;
    virtual bool owns_masterless_desktops() { return m_is_tevo; }

    // A new object owned by the caller: a Unix_user for "root" and the service account, else
    // a Composite_user (whose home is created when the process does not run as root and the
    // name is valid). Check is_valid() on the result.
    static User* create(const std::string& username, bool is_tevo);

    // Parses a user name into the fields; 0, or -21 (object left invalid) for a bad name.
    int set_name(const std::string& name);
    void init() { m_valid = false; }
    bool is_valid() const { return m_valid; }

    bool operator==(const User& other) const { return m_name == other.m_name; }
    bool operator!=(const User& other) const { return m_name != other.m_name; }
    // True for the full name, and for the simple name of a user in the local domain.
    bool operator==(const std::string& name) const;
    bool is_root() const { return m_simple_name == "root"; }
    bool is_branch_upload_user() const { return m_is_branch_upload_user; }

    const char* operator*() const { return m_name.c_str(); }
    const char* operator~() const { return m_home.c_str(); }
    const std::string& name() const { return m_name; }
    const std::string& simple_name() const { return m_simple_name; }
    const std::string& home() const { return m_home; }
    const std::string& data_home() const { return m_data_home; }
    const std::string& org() const { return m_org; }
    // Empty for the local domain.
    std::string domain() const;
    // The name up to its first "#".
    std::string orgless_name() const;

    int set_groups(std::vector<std::string> groups);
    bool is_in_group(const std::string& group) const;
    // One NOTE line describing the user.
    void show(const std::string& title) const;

    // will_own on a directory tree; symbolic links are changed themselves, never followed.
    // Returns 0.
    int will_own_r(const std::string& path);
    // home + "/Documents" (legacy) or "/Shares", created (0755) when missing; 0777 for remote
    // user data. 0, -1 (cannot create), -21 (invalid user).
    int get_shares_path(std::string& shares, bool is_legacy, bool is_rud);
    // Writes home + "/mavo.default.win" (empty `dt` removes it). 0, -21, -22 (CR/LF/NUL in
    // `dt`), -40 (cannot write), -77 (cannot hand it to the user).
    int set_default_windows_desktop(const std::string& dt);
    // 0 and `dt`, or -7 (not set), -21 (invalid user), -85 (the runner failed).
    int get_default_windows_desktop(std::string& dt);

    // The default-desktop file of this user.
    std::string default_windows_desktop_path() const { return m_home + "/mavo.default.win"; }

protected:
    // will_own_r's handling of one entry, found by lstat as `st`: `fd` is the entry opened
    // without following links when it is a directory, else -1 (then dirfd + name name it).
    // Implementations act on the descriptor or with *at(..., AT_SYMLINK_NOFOLLOW), so a link
    // planted in the tree is changed itself and its target is never touched.
    virtual void will_own_at(int dirfd, const char* name, int fd, const std::string& path, const struct stat& st);

    bool m_valid = false;
    bool m_is_tevo = false;
    bool m_is_branch_upload_user = false;
    std::string m_name;
    std::string m_simple_name;
    std::string m_domain;
    std::string m_home;
    std::string m_data_home;
    std::string m_org;
    Group_map_t m_groups;

private:
    void will_own_r_at(int fd, const std::string& path);
};

// An account of the system password database.
class Unix_user : public User {
public:
    Unix_user() = default;
    explicit Unix_user(const std::string& username) { init(username); }

    int will_own(const std::string& path) override;
    int runas() override;
    bool is_current_user() override;
    int ensure_home_exists() override;
    void personalized_settings_extensions(std::vector<std::string>& ext) override;

    using User::init;
    // 0, or -1 when the account does not exist.
    int init(const std::string& username);
    void set_from_pw(const struct passwd* pw, const std::string& username);
    void init_data_home();

    uid_t uid() const { return m_uid; }
    gid_t gid() const { return m_gid; }

protected:
    friend class Composite_user;
    void will_own_at(int dirfd, const char* name, int fd, const std::string& path, const struct stat& st) override;

    uid_t m_uid = static_cast<uid_t>(-1);
    gid_t m_gid = static_cast<gid_t>(-1);
};

// The account of the process's real user id.
class Current_user : public Unix_user {
public:
    Current_user();
};

// The service account; initialises itself on first use, which also decides the process's
// organisation-separation mode (on exactly when its home holds "mavo-orgs").
class Mc_user : public Unix_user {
public:
    Mc_user() = default;

    int will_own(const std::string& path) override;
    int runas() override;
    bool is_current_user() override;
    int ensure_home_exists() override;
    virtual void initialize();

    static Mc_user& get();
    Mc_user& get_this() {
        initialize();
        return *this;
    }
    // Switches only the effective ids, so runas_root() can switch back. 0 or -1.
    int runas_temporarily();
    int runas_root();

    using User::data_home;
    using User::home;
    using User::name;
    const std::string& name() {
        initialize();
        return m_name;
    }
    const std::string& home() {
        initialize();
        return m_home;
    }
    const std::string& data_home() {
        initialize();
        return m_data_home;
    }
    uid_t uid() {
        initialize();
        return m_uid;
    }
    gid_t gid() {
        initialize();
        return m_gid;
    }

    bool is_same_as(const std::string& u2);
    bool is_same_as(const User& u);

protected:
    bool m_init = false;
    bool m_use_mt_separation = false;
};

// The pseudo-user "pool-mgr" that owns pooled desktops (service home + "/.mavo-pools").
class Pool_mgr : public Mc_user {
public:
    Pool_mgr() = default;
    void initialize() override;
    static Pool_mgr& get();
    Pool_mgr& get_this() {
        initialize();
        return *this;
    }
    // A copy of the process-wide instance that initialises itself on first use.
    Pool_mgr* clone();
};

// The pseudo-user that owns desktops uploaded by a branch or a client device (".mavo-branches/"
// + uuid, relative to the working directory). A uuid that is not one path component of letters,
// digits, ".", "_" and "-" leaves it invalid.
class Branch_upload_user : public Mc_user {
public:
    explicit Branch_upload_user(const std::string& branch_uuid);
    bool owns_masterless_desktops() override { return true; }
    const std::string& branch_uuid() const { return m_branch_uuid; }

protected:
    std::string m_branch_uuid;
};

// An organisation user: a desktop owner without a system account.
class Composite_user : public User {
public:
    Composite_user() = default;
    Composite_user(const std::string& username, bool is_tevo) { reset(username, is_tevo); }
    Composite_user(const Composite_user&) = delete;
    Composite_user& operator=(const Composite_user&) = delete;

    int will_own(const std::string& path) override;
    int runas() override;
    bool is_current_user() override;
    int ensure_home_exists() override;
    void personalized_settings_extensions(std::vector<std::string>& ext) override;

    // 0, or -21 for a bad name (the object stays invalid).
    int reset(const std::string& username, bool is_tevo);

protected:
    void will_own_at(int dirfd, const char* name, int fd, const std::string& path, const struct stat& st) override;
};

extern Mc_user mc_user;
extern Pool_mgr pool_mgr;

// mkdir_p_helper(path, false, user)
int mkdir_p(const std::string& path, User* user);
int lstat(const std::string& path, struct stat* st);

}  // namespace MAVO

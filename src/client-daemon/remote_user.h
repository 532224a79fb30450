// The user logged in on a client device, and the record "settings.ruser" in that user's home
// that lets the user log in again while the server cannot be reached. The record keeps the
// password only as a SHA-256 crypt hash with a random salt.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "mavo/map.h"
#include "mavo/vuser.h"

namespace MAVO::Smart {
class Client;
}

enum Remote_user_state_t { INITIAL = 0, LOGGED_IN = 1, LOGGED_OUT = 2 };
const char* to_str(Remote_user_state_t state);

class Remote_user : public MAVO::Composite_user {
public:
    static constexpr const char* record_name = "settings.ruser";

    Remote_user() = default;

    // Reads the record of the user's home; 0, or -1 when it is missing or lacks host, user or hash.
    int load(bool& multi_tenant);
    int reset(const std::string& name, const std::string& host, const std::string& org);
    void set_org_id(const std::string& org);
    // Records a login the server accepted; `changed` tells whether another user took over.
    int login(const std::string& host, Remote_user& new_user, const std::string& password,
              const std::string& typed, const MAVO::Util::Map& reply, bool& changed, const std::string& key_id);
    // The offline password check of the attempt against the loaded record: 0, -1, or -204.
    int validate_cached_credentials(const MAVO::Smart::Client& attempt);
    // Empties key id `key_id` in the records of other users of server `host`. 0 or -1.
    static int update_pin(const std::string& user, const std::string& host, const std::string& key_id);
    void logout(const std::string& name);
    // The VOI password form: the image-transfer library's RC4 form of the password.
    int encrypt(const std::string& password);

    bool operator==(const Remote_user& other) const;
    bool operator!=(const Remote_user& other) const { return !(*this == other); }

    bool logged_in() const { return m_state == LOGGED_IN; }
    void login() { m_state = LOGGED_IN; }
    Remote_user_state_t state() const { return m_state; }
    void set_user_state(Remote_user_state_t s) { m_state = s; }
    const std::string& password() const { return m_password; }
    void set_password(const std::string& p) { m_password = p; }
    const std::string& salt() const { return m_salt; }
    void set_salt(const std::string& s) { m_salt = s; }
    const std::string& password_hash() const { return m_password_hash; }
    const std::string& aes_passwd() const { return m_aes_passwd; }
    const std::string& host() const { return m_host; }
    const std::string& webname() const { return m_webname; }
    const std::string& domain_list() const { return m_domain_list; }
    const std::string& org_id() const { return m_org_id; }
    const std::string& upn_suffix() const { return m_upn_suffix; }
    const std::string& nt4_domain_name() const { return m_nt4_domain_name; }
    const std::string& key_id() const { return m_key_id; }
    bool is_mc_master_admin() const { return m_mc_master_admin; }
    void set_mc_master_admin(bool on) { m_mc_master_admin = on; }

    std::string record_path() const { return home() + "/" + record_name; }

    // "$5$" and 16 characters of the crypt alphabet from the system's random source.
    static std::string new_salt();
    // Constant-time comparison of two hashes.
    static bool same_hash(const std::string& a, const std::string& b);
    // Record names ("settings.ruser") in the service home whose walk `update_pin` and the offline
    // PIN login share: the callback sees each user directory; false stops the walk. 0 or -1.
    static int walk_records(const char* who, bool warn_only, const std::function<bool(const std::string&)>& fn);

private:
    Remote_user_state_t m_state = INITIAL;
    std::string m_host;
    std::string m_webname;
    std::string m_password;
    std::string m_salt;
    std::string m_password_hash;
    std::string m_aes_passwd;
    std::string m_domain_list;
    std::string m_org_id;
    std::string m_upn_suffix;
    std::string m_nt4_domain_name;
    std::string m_key_id;
    bool m_mc_master_admin = false;
};

std::ostream& operator<<(std::ostream& out, const Remote_user& user);

// The record's lines in their order; `pin_always` writes "pin" even when empty.
struct Ruser_record {
    std::string host, user, domain, hash, multi_tenant, org_id, upn_suffix, nt4_domain_name, domain_list, pin;
    bool write(const std::string& path, bool domain_list_always, bool pin_always) const;
};

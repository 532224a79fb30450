// The people side of the cluster: organisations with their authentication providers, loaded
// from one XML settings file each, and the passwords nodes hand over to one another.
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "mavo/containers.h"

struct Auth_provider {
    std::string upn_suffix;       // empty when the provider's name is its suffix
    std::string nt4_domain_name;  // upper case; empty when none
};

struct Organization {
    std::string webname;  // lower case
    std::string domains;  // provider names in file order, joined by ","
    int max_sessions = -1;
    MAVO::map<std::string, Auth_provider> providers;  // by lower-case provider name
};

// One organisation file as read off the main thread: parsed when its XML gave an organisation.
struct Org_file_read {
    std::string piece;  // its name in MAVO_ORG_SETTINGS_FILES
    time_t mtime = 0;
    int rc = 0;  // -35 when it could not be opened
    bool parsed = false;
    std::string mavo_id;
    Organization entry;
};
// Reads and parses one organisation file; 0, or -35 when it cannot be opened. Any thread.
int read_organization(const std::string& path, Org_file_read& out);
// The listed files whose modification time is not the one known (all with force). Any thread.
std::vector<Org_file_read> read_organization_files(const std::map<std::string, time_t>& known, bool force);

// A password a node deposited for another node to fetch. It is held exactly as sent (the
// nodes send it encrypted), in memory only, and never logged.
class User {
public:
    User() = default;
    explicit User(std::string name) : m_name(std::move(name)) {}
    void set_password(const std::string& password)
    {
        m_password = password;
        ++m_count;
    }
    // 0, or -1 when no password is held.
    int get_password(std::string& out)
    {
        if (m_password.empty())
            return -1;
        out = m_password;
        if (m_count > 0)
            --m_count;
        return 0;
    }
    int count() const { return m_count; }
    const std::string& name() const { return m_name; }

private:
    std::string m_name;
    std::string m_password;
    int m_count = 0;
};

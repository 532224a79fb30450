// The stand-in console's accounts: one line per user, "NAME:HASH", where HASH is a salted
// SHA-512 crypt(3) hash of the user's password (as a console keeps its accounts: never the
// password itself). The stand-in reads the file afresh at every login; the provisioning side
// replaces it whole (a new file renamed over the old one, under a lock beside it), so that a
// reader never sees half a file.
#pragma once

#include <crypt.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace console_accounts {

enum class Check { ok, unknown_user, wrong_password };

// A name the file can hold on one line of its own.
inline bool valid_name(const std::string& name)
{
    return !name.empty() && name.find_first_of(":\n\r") == std::string::npos;
}

inline std::map<std::string, std::string> read(const std::string& path)
{
    std::map<std::string, std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            continue;
        out[line.substr(0, colon)] = line.substr(colon + 1);
    }
    return out;
}

// A new salted hash of password; empty when the system cannot make one.
inline std::string hash(const std::string& password)
{
    // Few rounds: the stand-in checks many logins under the sanitizers; the salt still keeps
    // equal passwords from having equal hashes.
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$6$", 1000, nullptr, 0, salt, sizeof(salt)))
        return "";
    auto data = std::make_unique<crypt_data>();
    const char* h = crypt_r(password.c_str(), salt, data.get());
    if (!h || h[0] == '*')
        return "";
    return h;
}

inline bool matches(const std::string& stored, const std::string& password)
{
    if (stored.empty())
        return false;
    auto data = std::make_unique<crypt_data>();
    const char* h = crypt_r(password.c_str(), stored.c_str(), data.get());
    if (!h || h[0] == '*')
        return false;
    // Compared whole, without stopping at the first difference.
    size_t n = strlen(h);
    unsigned char diff = n == stored.size() ? 0 : 1;
    for (size_t i = 0; i < n && i < stored.size(); ++i)
        diff |= static_cast<unsigned char>(h[i] ^ stored[i]);
    return diff == 0;
}

inline Check check(const std::string& path, const std::string& name, const std::string& password)
{
    auto accounts = read(path);
    auto it = accounts.find(name);
    if (it == accounts.end())
        return Check::unknown_user;
    return matches(it->second, password) ? Check::ok : Check::wrong_password;
}

// Gives name the password (a new account, or a new password for an existing one). Returns an
// error text, empty on success.
inline std::string set_password(const std::string& path, const std::string& name, const std::string& password)
{
    if (!valid_name(name))
        return "bad user name";
    if (password.empty())
        return "empty password";
    std::string h = hash(password);
    if (h.empty())
        return "cannot hash the password";
    int lock = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        if (lock >= 0)
            close(lock);
        return "cannot lock " + path;
    }
    auto accounts = read(path);
    accounts[name] = h;
    std::ostringstream text;
    for (auto& [n, v] : accounts)
        text << n << ':' << v << '\n';
    std::string tmp = path + ".new";
    bool written = false;
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text.str();
        written = bool(out.flush()) && chmod(tmp.c_str(), 0600) == 0;
    }
    std::string error;
    if (!written || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        error = "cannot write " + path;
    }
    close(lock);
    return error;
}

}  // namespace console_accounts

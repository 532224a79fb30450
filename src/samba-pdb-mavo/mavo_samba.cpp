#include "mavo_samba.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "mavo/env.h"
#include "mavo/mc.h"

namespace mavo_samba {

void split_answer(const std::string& answer, std::string& o_uname, std::string& o_passwd,
                  int& o_switch)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t colon = answer.find(':', start);
        fields.push_back(
            answer.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    if (fields.size() < 3) {
        o_uname.clear();
        o_passwd.clear();
        o_switch = 0;
        return;
    }
    o_uname = fields[0].substr(0, max_field);
    o_passwd = fields[1].substr(0, max_field);
    o_switch = std::atoi(fields[2].c_str());
}

int select_samba_by_username(const char* username, std::string& o_uname, std::string& o_passwd,
                             int& o_switch)
{
    if (!username || std::strlen(username) < 4 || std::strncmp(username, "mavo", 4) != 0)
        return -1;
    std::string answer;
    int rc = MAVO::Mc::sambaauth(username, answer);
    if (rc != 0)
        return rc;
    split_answer(answer, o_uname, o_passwd, o_switch);
    return 0;
}

std::string unix_user()
{
    if (const char* v = MAVO::env->get_empty("MAVO_SAMBA_UNIX_USER"))
        return v;
    if (const char* v = MAVO::env->get_empty("PELOR_MC_USER"))
        return v;
    return "";
}

void mavo_ssl_init()
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

}  // namespace mavo_samba

// Arguments that several text commands read alike: a user's desktop as the nodes name it, and
// whole decimal words.
#pragma once

#include <charconv>
#include <cstring>
#include <string>

#include "mavo/mpc.h"
#include "mavo/org.h"

// The whole word as a decimal number of T, or false.
template <class T>
bool read_decimal(const char* word, T& value)
{
    const char* end = word + strlen(word);
    auto [at, ec] = std::from_chars(word, end, value);
    return ec == std::errc() && at == end && at != word;
}

// The user and desktop of argv[1] and argv[2] as the nodes know them.
struct User_dt {
    std::string user;
    mavo_dt_t dt;
    explicit User_dt(char** argv)
        : user(MAVO::Util::trimmed_org0_and_pool_mgr(argv[1])), dt(MAVO::Util::trimmed_org0(argv[2]))
    {
    }
    std::string key() const { return user + ":" + dt.str(); }
};

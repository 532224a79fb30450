// The broker's count of the connection children it holds per source address, so that one host
// cannot take every child the machine can fork while other viewers wait behind it.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

class Source_limit {
public:
    // At most `per_address` children for one address; 0 holds any number.
    explicit Source_limit(int per_address) : m_per_address(per_address) {}

    void set_bound(int per_address) { m_per_address = per_address; }
    int bound() const { return m_per_address; }
    // Whether one more connection from `address` may be served.
    bool admits(const std::string& address) const;
    void add(pid_t child, const std::string& address);
    // A child that ended; unknown children are ignored.
    void remove(pid_t child);
    int held(const std::string& address) const;

private:
    int m_per_address;
    std::map<pid_t, std::string> m_address_of;
    std::map<std::string, int> m_held;
};

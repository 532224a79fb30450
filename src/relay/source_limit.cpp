/*
 * Keeps two maps in step, child to address and address to count, so that a child's end, known by
 * its pid alone, lowers the right address's count.
 */
#include "source_limit.h"

bool Source_limit::admits(const std::string& address) const
{
    return m_per_address <= 0 || held(address) < m_per_address;
}

void Source_limit::add(pid_t child, const std::string& address)
{
    m_address_of[child] = address;
    ++m_held[address];
}

void Source_limit::remove(pid_t child)
{
    auto it = m_address_of.find(child);
    if (it == m_address_of.end())
        return;
    auto held = m_held.find(it->second);
    // Erasing at 0 keeps addresses without children out of the map.
    if (held != m_held.end() && --held->second <= 0)
        m_held.erase(held);
    m_address_of.erase(it);
}

int Source_limit::held(const std::string& address) const
{
    auto it = m_held.find(address);
    return it == m_held.end() ? 0 : it->second;
}

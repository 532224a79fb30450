// Small containers with a membership test, owning handles for C resources, and XML escaping.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

namespace MAVO {

template <typename K, typename V>
class map : public std::map<K, V> {
public:
    using std::map<K, V>::map;
    bool contains(const K& key) const { return this->find(key) != this->end(); }
};

template <typename T>
class set : public std::set<T> {
public:
    using std::set<T>::set;
    bool contains(const T& key) const { return this->count(key) != 0; }
};

template <typename K, typename V, typename C, typename A>
bool contains(const std::map<K, V, C, A>& m, const K& key)
{
    return m.find(key) != m.end();
}

template <typename V, typename C, typename A>
bool contains(const std::map<std::string, V, C, A>& m, const char* key)
{
    return m.find(std::string(key)) != m.end();
}

// Owns a pointer obtained from malloc.
template <typename T>
class Auto_ptr {
public:
    explicit Auto_ptr(T p) : m_p(p) {}
    virtual ~Auto_ptr()
    {
        if (m_p)
            free(m_p);
    }
    Auto_ptr(const Auto_ptr&) = delete;
    Auto_ptr& operator=(const Auto_ptr&) = delete;
    Auto_ptr(Auto_ptr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    operator T() const { return m_p; }

private:
    T m_p;
};

// Owns an open FILE.
class Auto_file {
public:
    explicit Auto_file(FILE* f) : m_f(f) {}
    virtual ~Auto_file()
    {
        if (m_f)
            fclose(m_f);
    }
    Auto_file(const Auto_file&) = delete;
    Auto_file& operator=(const Auto_file&) = delete;
    Auto_file(Auto_file&& other) noexcept : m_f(other.m_f) { other.m_f = nullptr; }
    operator FILE*() const { return m_f; }

private:
    FILE* m_f;
};

namespace Util {
// The five XML special characters replaced by their entities; everything else copied as is.
std::string xml_encode(const std::string& text);
}  // namespace Util

}  // namespace MAVO

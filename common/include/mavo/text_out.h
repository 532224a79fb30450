// Appends text to a string the way a default std::ostream writes it (integers in decimal, bool
// as 1 or 0, floating point as "%g"), without the stream's per-insertion cost. For records
// composed many times a second, such as the desktop reports of the node service.
//
// While it lives the string is longer than the text (room to write into); the destructor cuts
// it to the text. Use the string only after that, or through text_size() meanwhile.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace MAVO {

class Text_out {
public:
    explicit Text_out(std::string& text) : m_text(text), m_len(text.size()) {}
    ~Text_out() { m_text.resize(m_len); }
    Text_out(const Text_out&) = delete;
    Text_out& operator=(const Text_out&) = delete;

    // The length of the text written so far.
    size_t text_size() const { return m_len; }

    Text_out& operator<<(std::string_view v)
    {
        put(v.data(), v.size());
        return *this;
    }
    Text_out& operator<<(const std::string& v)
    {
        put(v.data(), v.size());
        return *this;
    }
    // Inlined, so that the length of a literal is known where it is written.
    __attribute__((always_inline)) Text_out& operator<<(const char* v)
    {
        put(v, __builtin_strlen(v));
        return *this;
    }
    Text_out& operator<<(char c)
    {
        put(&c, 1);
        return *this;
    }
    Text_out& operator<<(bool b) { return *this << (b ? '1' : '0'); }
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                 !std::is_same_v<T, signed char> && !std::is_same_v<T, unsigned char>)
    Text_out& operator<<(T v)
    {
        room(24);
        char* at = m_text.data() + m_len;
        m_len += size_t(std::to_chars(at, at + 24, v).ptr - at);
        return *this;
    }
    Text_out& operator<<(double v)
    {
        char buf[32];
        const int n = snprintf(buf, sizeof buf, "%g", v);
        put(buf, n > 0 ? size_t(n) : 0);
        return *this;
    }

private:
    void room(size_t n)
    {
        if (m_text.size() - m_len < n)
            grow(n);
    }
    __attribute__((always_inline)) void put(const char* p, size_t n)
    {
        room(n);
        memcpy(m_text.data() + m_len, p, n);
        m_len += n;
    }
    __attribute__((noinline)) void grow(size_t n) { m_text.resize(std::max(2 * m_text.size(), m_len + n + 1024)); }

    std::string& m_text;
    size_t m_len;
};

}  // namespace MAVO

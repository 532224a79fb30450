// Appends text to a string the way a default std::ostream writes it (integers in decimal, bool
// as 1 or 0, floating point as "%g"), without the stream's per-insertion cost. For records
// composed many times a second, such as the desktop reports of the node service.
//
// While it lives the string is longer than the text (room to write into); the destructor cuts
// it to the text. Use the string only after that, or through text_size() meanwhile.
//
// Composed again and again into the same string, the room written by resize is zero-filled each
// time anew. The second form keeps it: it writes from `len` into `block`, a string whose size is
// all room and only grows, and on destruction leaves the text's end in `len`.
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
    explicit Text_out(std::string& text) : m_text(text) { bind(text.size()); }
    Text_out(std::string& block, size_t& len) : m_text(block), m_end_out(&len)
    {
        bind(std::min(len, block.size()));
    }
    ~Text_out()
    {
        if (m_end_out)
            *m_end_out = text_size();
        else
            m_text.resize(text_size());
    }
    Text_out(const Text_out&) = delete;
    Text_out& operator=(const Text_out&) = delete;

    // The length of the text written so far.
    size_t text_size() const { return size_t(m_at - m_base); }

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
        room(1);
        *m_at++ = c;
        return *this;
    }
    Text_out& operator<<(bool b) { return *this << (b ? '1' : '0'); }
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
             !std::is_same_v<T, signed char> && !std::is_same_v<T, unsigned char>)
        __attribute__((always_inline)) Text_out&
        operator<<(T v)
    {
        // Most figures of a record are a single digit: written here, the rest by to_chars.
        if (v >= 0 && v < 10 && m_at != m_limit)
            *m_at++ = char('0' + int(v));
        else
            put_number(v);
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
    template <class T>
    __attribute__((noinline)) void put_number(T v)
    {
        room(24);
        m_at = std::to_chars(m_at, m_at + 24, v).ptr;
    }
    // The text is [m_base, m_at); the room ends at m_limit. Kept as pointers, not as the string's
    // size, so that a write checks one pointer and does not reload the string after each store.
    void bind(size_t len)
    {
        m_base = m_text.data();
        m_at = m_base + len;
        m_limit = m_base + m_text.size();
    }
    void room(size_t n)
    {
        if (size_t(m_limit - m_at) < n)
            grow(n);
    }
    __attribute__((always_inline)) void put(const char* p, size_t n)
    {
        room(n);
        memcpy(m_at, p, n);
        m_at += n;
    }
    __attribute__((noinline)) void grow(size_t n)
    {
        const size_t len = text_size();
        m_text.resize(std::max(2 * m_text.size(), len + n + 1024));
        bind(len);
    }

    std::string& m_text;
    size_t* m_end_out = nullptr;
    char* m_base = nullptr;
    char* m_at = nullptr;
    char* m_limit = nullptr;
};

}  // namespace MAVO

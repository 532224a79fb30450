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
#include <cstdint>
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
    // `c` and then the literal `lit`, as one write.
    template <size_t N>
    __attribute__((always_inline)) Text_out& put_after(char c, const char (&lit)[N])
    {
        room(N);
        m_at[0] = c;
        memcpy(m_at + 1, lit, N - 1);
        m_at += N;
        return *this;
    }

    // Writes `v` unless `flags` is nonzero for one of the 64-bit words it is read in; then writes
    // nothing and returns false. The text is copied and checked in the same pass, a word at a time
    // and without a call, for the many short values of a record that must each be checked. The
    // words overlap and hold the text's bytes in no fixed order, some twice, but no other byte.
    template <class Flags>
    __attribute__((always_inline)) bool put_unless(std::string_view v, Flags flags)
    {
        const char* p = v.data();
        const size_t n = v.size();
        room(n);
        char* o = m_at;
        uint64_t hit = 0;
        if (n >= 8) {
            size_t i = 0;
            for (; i + 8 <= n; i += 8)
                hit |= flags(copy_word<uint64_t>(o + i, p + i));
            if (i < n)
                hit |= flags(copy_word<uint64_t>(o + n - 8, p + n - 8));
        } else if (n >= 4) {
            const uint64_t low = copy_word<uint32_t>(o, p);
            hit = flags(low | uint64_t(copy_word<uint32_t>(o + n - 4, p + n - 4)) << 32);
        } else if (n > 0) {
            // Bytes 0, n/2 and n-1 cover every byte of 1 to 3; the first fills the rest of the
            // word.
            const unsigned char a = static_cast<unsigned char>(p[0]),
                                b = static_cast<unsigned char>(p[n / 2]),
                                c = static_cast<unsigned char>(p[n - 1]);
            o[0] = char(a);
            o[n / 2] = char(b);
            o[n - 1] = char(c);
            const uint64_t w =
                uint64_t(a) | uint64_t(b) << 8 | uint64_t(c) << 16 | uint64_t(a) << 24;
            hit = flags(w | w << 32);
        }
        if (hit)
            return false;
        m_at = o + n;
        return true;
    }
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
    template <class Word>
    static Word copy_word(char* to, const char* from)
    {
        Word w;
        memcpy(&w, from, sizeof w);
        memcpy(to, &w, sizeof w);
        return w;
    }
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

#include "mavo/text_out.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <sstream>

namespace {

// What a default std::ostream writes for v, and what Text_out appends.
template <class T>
void expect_as_ostream(const T& v)
{
    std::ostringstream want;
    want << "k: " << v << '\n';
    std::string got = "before|";
    {
        MAVO::Text_out out(got);
        out << "k: " << v << '\n';
    }
    EXPECT_EQ(got, "before|" + want.str());
}

}  // namespace

// The records carry every integer width the state record uses, flags, names and a few
// floating-point figures: each must read back exactly as the stream wrote it before.
TEST(TextOut, WritesEveryValueAsADefaultStream)
{
    for (int digit = 0; digit <= 10; ++digit)
        expect_as_ostream(digit);
    expect_as_ostream(7u);
    expect_as_ostream(int64_t(-7));
    expect_as_ostream(INT_MIN);
    expect_as_ostream(INT_MAX);
    expect_as_ostream(UINT32_MAX);
    expect_as_ostream(int64_t(INT64_MIN));
    expect_as_ostream(uint64_t(UINT64_MAX));
    expect_as_ostream(static_cast<unsigned short>(65535));
    expect_as_ostream(-1L);
    expect_as_ostream(true);
    expect_as_ostream(false);
    expect_as_ostream('x');
    expect_as_ostream(';');
    for (double d : {0.0, -0.0, 0.1, 1.5, 123456789.0, 1e20, -2.25e-7})
        expect_as_ostream(d);
    expect_as_ostream("literal");
    const char* pointer = "pointer";
    expect_as_ostream(pointer);
    char buffer[16] = "in a buffer";
    expect_as_ostream(buffer);
    expect_as_ostream(std::string("with\0zero", 9));
    expect_as_ostream(std::string());
    expect_as_ostream(std::string_view("view"));
}

// While it writes the string holds spare room; afterwards exactly the text, however often it
// had to grow, and the length written so far is known meanwhile.
TEST(TextOut, GrowsAsNeededAndLeavesExactlyTheText)
{
    std::string text = "head\n";
    std::string want = text;
    {
        MAVO::Text_out out(text);
        for (int i = 0; i < 20000; ++i) {
            out << "line " << i << '\n';
            want += "line " + std::to_string(i) + "\n";
            ASSERT_EQ(out.text_size(), want.size());
        }
    }
    EXPECT_EQ(text, want);
    text.clear();
    { MAVO::Text_out nothing(text); }
    EXPECT_EQ(text, "");
}

// The block form: each text is written from the given length and its end left there; the block
// keeps the room it grew to, and single figures written into the last byte of room still fit.
TEST(TextOut, BlockKeepsItsRoomAndLeavesTheTextsEnd)
{
    std::string block;
    size_t len = 0;
    std::string want;
    {
        MAVO::Text_out out(block, len);
        for (int i = 0; i < 30000; ++i) {
            out << i % 10;
            want += char('0' + i % 10);
        }
        out << "|" << 1234567 << '\n';
        want += "|1234567\n";
    }
    ASSERT_EQ(len, want.size());
    EXPECT_EQ(block.substr(0, len), want);
    const size_t room = block.size();
    EXPECT_GE(room, len);

    len = 0;
    {
        MAVO::Text_out(block, len) << "next";
    }
    len -= 1;  // the next text goes on from here
    {
        MAVO::Text_out(block, len) << "!" << 42;
    }
    EXPECT_EQ(block.substr(0, len), "nex!42");
    EXPECT_EQ(block.size(), room) << "the room is kept, not cut to the text";
}

// A checked text at every length a record's value may have, with the flagged byte at every
// position or nowhere: written whole when no word is flagged, not at all otherwise, and the
// words shown to the check hold only the text's own bytes (whatever its length, its neighbours
// in memory never reach the check).
TEST(TextOut, CheckedTextIsWrittenWholeOrNotAtAll)
{
    for (size_t n = 0; n <= 25; ++n) {
        for (size_t at = 0; at <= n; ++at) {  // at == n: no flagged byte
            std::string value(n, 'a');
            for (size_t i = 0; i < n; ++i)
                value[i] = char('a' + i % 26);
            if (at < n)
                value[at] = 'X';
            // Inside a longer buffer, so that bytes next to the value are there to be misread.
            const std::string around = "XX" + value + "XX";
            const std::string_view v(around.data() + 2, n);
            bool foreign = false;
            auto flags = [&](uint64_t w) -> uint64_t {
                uint64_t hit = 0;
                for (int b = 0; b < 8; ++b) {
                    const char c = char(w >> (8 * b));
                    if (value.find(c) == std::string::npos)
                        foreign = true;
                    hit |= c == 'X';
                }
                return hit;
            };
            std::string text = "k: ";
            bool written;
            {
                MAVO::Text_out out(text);
                written = out.put_unless(v, flags);
                out << '|';
            }
            EXPECT_EQ(written, at == n) << n << " " << at;
            EXPECT_EQ(text, written ? "k: " + value + "|" : std::string("k: |")) << n << " " << at;
            EXPECT_FALSE(foreign && n > 0) << n << " " << at;
        }
    }
}

// Base64, the settings-secret cipher and SHA-1, checked against the system's own tools
// (base64, sha1sum, openssl) rather than against values computed by the code under test.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mavo/aes.h"
#include "mavo/debug.h"
#include "mavo/err.h"
#include "log_capture.h"
#include "sandbox.h"

namespace {

using pelor_test::Log_capture;

// Output of a fixed command line on a test file (no outside value enters it).
std::string run(const std::string& command) {
    // The shell runs the command and only its standard output is collected. A failed start or a
    // nonzero exit status is written into the returned text, so a broken tool shows up as a
    // mismatch in the caller's comparison instead of passing as empty output.
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return "<popen failed>";
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    int status = pclose(p);
    if (status != 0) {
        out += "<exit " + std::to_string(status) + ">";
    }
    return out;
}

// Lower-case hex with two digits per byte, so 0x0a becomes "0a". The three-byte buffer holds both
// digits and the terminator that snprintf adds.
std::string hex(const unsigned char* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// The key rule, written out by hand: D1 = SHA1^5(pass), D2 = SHA1^5(D1 || pass), key = the
// first 32 bytes of D1 || D2.
std::string derive_key_hex(const std::string& pass) {
    // Five hashes in all: one over the whole input, then four over the 20-byte digest in place.
    // The loop therefore starts at 1, not 0.
    auto rounds = [](std::string data) {
        unsigned char md[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
        for (int i = 1; i < 5; ++i) {
            SHA1(md, sizeof md, md);
        }
        return std::string(reinterpret_cast<char*>(md), sizeof md);
    };
    std::string d1 = rounds(pass);
    std::string d2 = rounds(d1 + pass);
    // Two 20-byte digests make 40 bytes. The cut keeps all of D1 and the first 12 bytes of D2,
    // which is the 32 bytes that an AES-256 key needs.
    std::string key = (d1 + d2).substr(0, 32);
    return hex(reinterpret_cast<const unsigned char*>(key.data()), key.size());
}

// Thirty-two hex digits stand for 16 bytes, one AES block. It is kept as text because openssl
// takes its -iv argument in hex.
const std::string zero_iv(32, '0');

// The passphrase variable belongs to the whole process, so it is cleared both before and after
// each test. TearDown also runs when an ASSERT leaves a test early, so a phrase set there cannot
// change the key used by the next one.
class Aes_test : public ::testing::Test {
protected:
    void SetUp() override { unsetenv("MAVO_CIPHER_PASSPHRASE"); }
    void TearDown() override { unsetenv("MAVO_CIPHER_PASSPHRASE"); }
    pelor_test::Temp_dir tmp{"aes-test"};
};

TEST_F(Aes_test, Base64AgreesWithTheBase64ToolAndRoundTrips) {
    // Holds each byte value once, NUL and those above 127 included, so an encoder that stops at
    // NUL or mishandles signed chars is caught.
    std::string binary;
    for (int i = 0; i < 256; ++i) {
        binary.push_back(static_cast<char>(i));
    }
    // Lengths 1, 2 and 3 give two, one and no padding characters. Sixty bytes encode to 80
    // characters, more than the tool's default line width. The literal with a NUL inside needs its
    // length of 10 spelled out, or the string would end after "nul".
    const std::vector<std::string> inputs = {"a", "ab", "abc", "abcd", std::string(60, 'x'), binary,
                                             std::string("nul\0inside", 10)};
    for (const std::string& in : inputs) {
        SCOPED_TRACE("input of " + std::to_string(in.size()) + " bytes");
        pelor_test::write_file(tmp / "in", in);
        // The option -w0 turns off the tool's line wrapping, so its output can be compared with
        // the unbroken text from encode(). The / binds tighter than +, so the path is built before
        // it is appended.
        std::string expected = run("base64 -w0 " + tmp / "in");
        std::string out;
        MAVO::Util::Base64::encode(in.data(), static_cast<int>(in.size()), out);
        EXPECT_EQ(out, expected);
        EXPECT_EQ(out.find('\n'), std::string::npos);

        // decode() hands back an array that the caller must free. The unique_ptr takes it at once,
        // so a failing ASSERT on the length does not leak it.
        char* raw = nullptr;
        int len = 0;
        MAVO::Util::Base64::decode(out, raw, len);
        std::unique_ptr<char[]> decoded(raw);
        ASSERT_EQ(len, static_cast<int>(in.size()));
        EXPECT_EQ(std::string(decoded.get(), static_cast<size_t>(len)), in);
    }
    std::string sixty;
    MAVO::Util::Base64::encode(std::string(60, 'q').data(), 60, sixty);
    EXPECT_EQ(sixty.size(), 80u);
}

TEST_F(Aes_test, Base64ValidityCheck) {
    // A valid text has a length divisible by four, and at most two '=' signs, which stand at the
    // very end. "QQ==QUJD" has a good length of 8 but padding in the middle, and a blank or
    // newline is refused rather than skipped.
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"", true},          {"QQ==", true},     {"QUI=", true},      {"QUJD", true}, {"QUJDRA==", true},
        {"QQ=", false},      {"QQ", false},      {"Q===", false},     {"QQ==QUJD", false},
        {"QU\nJD", false},   {"QU JD", false},   {"QUJ*", false},     {"=QUJ", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MAVO::Util::Base64::is_valid(c.text), c.valid) << c.text;
    }
    // The length starts at 1 so that the check proves decode() has set it. Empty input must still
    // yield a non-null array, which the caller frees as usual.
    char* raw = nullptr;
    int len = 1;
    MAVO::Util::Base64::decode("", raw, len);
    std::unique_ptr<char[]> holder(raw);
    EXPECT_LE(len, 0);
    EXPECT_NE(raw, nullptr);
}

TEST_F(Aes_test, EncryptedTextDecryptsWithTheOpensslTool) {
    // The default phrase has to come first. The loop sets the variable for the other phrase and
    // does not unset it, so in the reverse order the default's turn would encrypt under the wrong
    // key.
    const std::vector<std::string> passes = {MAVO::Util::default_cipher_passphrase, "another phrase"};
    // Lengths 0, 15, 16 and 17 sit around the 16-byte block edge, where the padding changes. The
    // last text adds UTF-8 bytes and shell characters, which travel in a file and not on the
    // command line.
    const std::vector<std::string> plains = {"", "s", "secret", std::string(15, 'p'), std::string(16, 'p'),
                                             std::string(17, 'p'), "p\xc3\xa4ss w\xc3\xb6rd with blanks & ;"};
    for (const std::string& pass : passes) {
        if (pass != MAVO::Util::default_cipher_passphrase) {
            setenv("MAVO_CIPHER_PASSPHRASE", pass.c_str(), 1);
        }
        const std::string key = derive_key_hex(pass);
        for (const std::string& plain : plains) {
            SCOPED_TRACE("pass '" + pass + "', plain '" + plain + "'");
            std::string enc;
            ASSERT_EQ(MAVO::Util::encrypt(plain, enc), 0);
            // Padding adds 1 to 16 bytes, so 15 bytes fill one block and 16 bytes need two. Base64
            // then turns each started group of three bytes into four characters: 16 bytes give 18
            // / 3 * 4 = 24, and 32 give 34 / 3 * 4 = 44.
            size_t blocks = plain.size() / 16 + 1;
            EXPECT_EQ(enc.size(), (blocks * 16 + 2) / 3 * 4);

            pelor_test::write_file(tmp / "enc", enc);
            // With -K and -iv openssl uses the key and vector as given and derives nothing from a
            // phrase. The option -A makes it read the base64 text as one line, which matches the
            // unbroken output of encrypt().
            EXPECT_EQ(run("openssl enc -d -aes-256-cbc -base64 -A -K " + key + " -iv " + zero_iv + " -in " + tmp / "enc"),
                      plain);

            std::string dec;
            EXPECT_EQ(MAVO::Util::decrypt(enc, dec), 0);
            EXPECT_EQ(dec, plain);
            // decrypt() also takes the text with a "PASSWORD=" prefix in front and must give the
            // same plain text.
            EXPECT_EQ(MAVO::Util::decrypt("PASSWORD=" + enc, dec), 0);
            EXPECT_EQ(dec, plain);
        }
    }
}

TEST_F(Aes_test, OpensslEncryptedTextDecrypts) {
    // The text is exactly 16 bytes with no newline, so openssl has to add a whole block of
    // padding.
    pelor_test::write_file(tmp / "plain", "from the console");
    std::string enc = run("openssl enc -e -aes-256-cbc -base64 -A -K " +
                          derive_key_hex(MAVO::Util::default_cipher_passphrase) + " -iv " + zero_iv + " -in " +
                          tmp / "plain");
    std::string dec;
    ASSERT_EQ(MAVO::Util::decrypt(enc, dec), 0) << enc;
    EXPECT_EQ(dec, "from the console");
    EXPECT_EQ(enc.size(), 44u);  // 16 bytes + a full padding block
}

TEST_F(Aes_test, SixteenBytesMakeTwoBlocks) {
    MAVO::Util::Aes aes(MAVO::Util::default_cipher_passphrase, true);
    int len = 0;
    // encrypt() on the object returns raw bytes in an array that the caller frees and reports
    // their number in len. The free function used further down returns base64 text instead.
    std::unique_ptr<char[]> buf(aes.encrypt(std::string(16, 'k'), len));
    EXPECT_EQ(len, 32);
    // The same object serves several messages: each call starts from the same key and vector.
    std::unique_ptr<char[]> again(aes.encrypt(std::string(16, 'k'), len));
    EXPECT_EQ(memcmp(buf.get(), again.get(), 32), 0);
    std::string enc;
    MAVO::Util::encrypt(std::string(16, 'k'), enc);
    EXPECT_EQ(enc.size(), 44u);
}

TEST_F(Aes_test, DecryptRefusesDamagedText) {
    std::string good;
    ASSERT_EQ(MAVO::Util::encrypt("topsecret", good), 0);
    // This text is well formed but made under another phrase. The variable must be unset again
    // before the cases run, or decrypt() would use the matching key and succeed. Key, vector and
    // plain text are fixed, so the result is the same on every run.
    std::string other_key;
    setenv("MAVO_CIPHER_PASSPHRASE", "not the phrase", 1);
    ASSERT_EQ(MAVO::Util::encrypt("topsecret", other_key), 0);
    unsetenv("MAVO_CIPHER_PASSPHRASE");

    // 15 bytes: not a whole block.
    std::string short_block;
    // Fifteen bytes encode to 20 characters without padding, so the text passes as base64 and only
    // its length in blocks is wrong.
    MAVO::Util::Base64::encode("0123456789abcde", 15, short_block);

    struct Case {
        std::string name;
        std::string text;
    } cases[] = {
        {"not base64", "this is not base64!"},
        {"bad length", good.substr(0, good.size() - 1)},
        {"line break", good.substr(0, 8) + "\n" + good.substr(8)},
        {"data after padding", good + "QUJD"},
        {"short block", short_block},
        {"prefixed garbage", "PASSWORD=@@@@"},
        {"other key", other_key},
    };
    for (const Case& c : cases) {
        // The stale value proves that a refused text empties the output, so a caller who ignores
        // the error code does not go on with an older secret.
        std::string out = "stale";
        EXPECT_EQ(MAVO::Util::decrypt(c.text, out), -PELOR_ERR_BAD_VALUE) << c.name;
        EXPECT_EQ(out, "") << c.name;
    }
    // Empty text is not damaged text: with or without the prefix it succeeds and yields an empty
    // result.
    std::string out = "stale";
    EXPECT_EQ(MAVO::Util::decrypt("", out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(MAVO::Util::decrypt("PASSWORD=", out), 0);
    EXPECT_EQ(out, "");
}

TEST_F(Aes_test, PassphraseAndSecretsNeverReachTheLog) {
    const std::string pass = "phrase-that-must-stay-hidden";
    setenv("MAVO_CIPHER_PASSPHRASE", pass.c_str(), 1);
    // The verbose level lets detailed messages reach the capture too. The level is global, so it
    // is put back before the checks.
    MAVO::log.set_level(PELOR_LOG_VERBOSE);
    Log_capture cap;
    std::string enc;
    std::string dec;
    MAVO::Util::encrypt("the-secret", enc);
    MAVO::Util::decrypt(enc, dec);
    // The failing call matters as well, since an error message could quote what it was working on.
    MAVO::Util::decrypt("garbage!", dec);
    MAVO::log.set_level(PELOR_LOG_NOTE);
    for (const auto& l : cap.lines) {
        EXPECT_EQ(l.second.find(pass), std::string::npos) << l.second;
        EXPECT_EQ(l.second.find("the-secret"), std::string::npos) << l.second;
    }
}

TEST_F(Aes_test, Sha1AgreesWithSha1sum) {
    const std::vector<std::string> inputs = {"", "abc", std::string("a\0b\0", 4), std::string(100000, 'z')};
    for (const std::string& in : inputs) {
        pelor_test::write_file(tmp / "f", in);
        // sha1sum prints the digest and then the file name, so only the 40 hex digits are kept.
        std::string expected = run("sha1sum " + tmp / "f").substr(0, 40);
        std::string out;
        EXPECT_EQ(MAVO::Util::string_sha(in, in.size(), out), 0);
        EXPECT_EQ(out, expected);
        // The start value shows that the empty result for an empty file is really written and not
        // just left over.
        std::string from_file = "unchanged";
        EXPECT_EQ(MAVO::Util::file_sha(tmp / "f", from_file), 0);
        // An empty file gives the empty text, not the digest of no bytes.
        EXPECT_EQ(from_file, in.empty() ? "" : expected);
    }
    // Only the first n bytes count.
    std::string prefix;
    std::string whole;
    MAVO::Util::string_sha("abcdef", 3, prefix);
    MAVO::Util::string_sha("abc", 3, whole);
    EXPECT_EQ(prefix, whole);
    // A count of zero gives the SHA-1 of no bytes, whereas file_sha() gives an empty text for an
    // empty file. Callers cannot treat the two alike.
    MAVO::Util::string_sha("abcdef", 0, prefix);
    EXPECT_EQ(prefix, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST_F(Aes_test, FileShaOfAMissingFileFails) {
    Log_capture cap;
    std::string out = "unchanged";
    EXPECT_EQ(MAVO::Util::file_sha(tmp / "missing", out), -1);
    // On failure the output keeps its old value, unlike decrypt(), which clears it.
    EXPECT_EQ(out, "unchanged");
    EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "fopen " + tmp / "missing" + " failed: "));
}

}  // namespace

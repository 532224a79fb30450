// Small cryptographic helpers: Base64 without line breaks, an AES-256-CBC cipher keyed by a
// pass phrase, the settings-secret form (MAVO::Util::encrypt / decrypt) and SHA-1 digests as
// lower-case hexadecimal text.
//
// The settings-secret form is Base64 (standard alphabet, "=" padding, one line) of the
// AES-256-CBC ciphertext under the key that EVP_BytesToKey derives (SHA-1, no salt, 5 rounds)
// from the pass phrase MAVO_CIPHER_PASSPHRASE, with an all-zero IV and PKCS#7 padding. Every
// party that reads these values (console, node services, client devices) uses the same form.
#pragma once

#include <cstddef>
#include <string>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace MAVO {
namespace Util {

class Base64 {
public:
    // out = Base64 of `len` bytes, one line.
    static void encode(const char* buf, int len, std::string& out);
    // out = new[] buffer (caller deletes) of text.size() bytes (at least 1), zero-filled,
    // holding the decoded bytes; len = their count, 0 or negative when nothing decoded.
    static void decode(const std::string& text, char*& out, int& len);
    // True when `text` is canonical one-line Base64: a multiple of 4 characters of the
    // standard alphabet, with at most two "=" at the end only.
    static bool is_valid(const std::string& text);
};

class Aes {
public:
    // A cipher for one direction (encrypt true: encryption).
    Aes(const char* pass, bool encrypt);
    virtual ~Aes();
    Aes(const Aes&) = delete;
    Aes& operator=(const Aes&) = delete;

    // new[] buffer of plain.size() + 16 bytes holding the ciphertext; len = its length.
    // nullptr (len -1) when the cipher cannot run.
    char* encrypt(const std::string& plain, int& len);
    // new[] buffer of at least `len` + 1 bytes holding the plaintext and a NUL; len becomes
    // the plaintext length. When the final block's padding is wrong, the buffer holds what was
    // decrypted before it and *padding_ok (when given) is set false.
    char* decrypt(unsigned char* data, int& len, bool* padding_ok = nullptr);

private:
    EVP_CIPHER_CTX* m_ctx = nullptr;
    unsigned char m_key[32] = {};
    bool m_encrypt = true;
    bool m_ok = false;
};

// The built-in default of MAVO_CIPHER_PASSPHRASE.
extern const char* const default_cipher_passphrase;

// out = the settings-secret form of `plain` (up to its first NUL). 0, or -85 when the cipher
// cannot run.
int encrypt(const std::string& plain, std::string& out);
// Reverses encrypt (a leading "PASSWORD=" is skipped). 0; an empty text gives an empty `out`.
// -22 (PELOR_ERR_BAD_VALUE, `out` empty) for text that is not Base64 or whose padding check
// fails.
int decrypt(const std::string& text, std::string& out);

// out = SHA-1 of the first n bytes of text (n is clamped to the text's size), 40 hex digits.
int string_sha(const std::string& text, size_t n, std::string& out);
// out = SHA-1 of the file's content ("" for an empty file); -1 on open/read failure (out
// unchanged).
int file_sha(const std::string& path, std::string& out);

}  // namespace Util
}  // namespace MAVO

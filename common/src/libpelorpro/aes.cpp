// Base64, the pass-phrase cipher, the settings-secret form and SHA-1 digests over OpenSSL.
#include "mavo/aes.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"

static MAVO::Log_func flog("", "");

namespace MAVO {
namespace Util {

const char* const default_cipher_passphrase = "_ZN7Hobrelt19plumquestWarderLoftEPKhRmS0_9glidDvanqC2Ev";

namespace {

struct Bio_free {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
typedef std::unique_ptr<BIO, Bio_free> Bio_ptr;

const char* cipher_passphrase() {
    // The value is a secret: it is read here and never logged.
    return MAVO::env->get_def("MAVO_CIPHER_PASSPHRASE", default_cipher_passphrase);
}

bool is_b64_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

void Base64::encode(const char* buf, int len, std::string& out) {
    out.clear();
    if (len <= 0 || buf == nullptr) {
        return;
    }
    Bio_ptr b64(BIO_new(BIO_f_base64()));
    BIO* mem = BIO_new(BIO_s_mem());
    if (!b64 || mem == nullptr) {
        BIO_free(mem);
        return;
    }
    BIO_set_flags(b64.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO_push(b64.get(), mem);
    if (BIO_write(b64.get(), buf, len) != len || BIO_flush(b64.get()) != 1) {
        return;
    }
    char* data = nullptr;
    long n = BIO_get_mem_data(mem, &data);
    if (n > 0 && data != nullptr) {
        out.assign(data, static_cast<size_t>(n));
    }
}

void Base64::decode(const std::string& text, char*& out, int& len) {
    size_t size = text.size() > 0 ? text.size() : 1;
    out = new char[size];
    memset(out, 0, size);
    len = 0;
    if (text.empty()) {
        return;
    }
    Bio_ptr b64(BIO_new(BIO_f_base64()));
    BIO* mem = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!b64 || mem == nullptr) {
        BIO_free(mem);
        len = -1;
        return;
    }
    BIO_set_flags(b64.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO_push(b64.get(), mem);
    int total = 0;
    for (;;) {
        int room = static_cast<int>(size) - total;
        if (room <= 0) {
            break;
        }
        int n = BIO_read(b64.get(), out + total, room);
        if (n <= 0) {
            if (total == 0) {
                total = n;
            }
            break;
        }
        total += n;
    }
    len = total;
}

bool Base64::is_valid(const std::string& text) {
    if (text.size() % 4 != 0) {
        return false;
    }
    size_t pad = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            ++pad;
            continue;
        }
        if (pad > 0 || !is_b64_char(c)) {
            return false;  // data after padding, or a character outside the alphabet
        }
    }
    return pad <= 2;
}

Aes::Aes(const char* pass, bool encrypt) : m_encrypt(encrypt) {
    m_ctx = EVP_CIPHER_CTX_new();
    if (m_ctx == nullptr) {
        flog.ss << "EVP_CIPHER_CTX_new failed";
        flog.log(PELOR_LOG_ERR);
        return;
    }
    const char* phrase = pass ? pass : "";
    // The vector is all zeros by design: peers decrypt with the same fixed vector.
    unsigned char unused_iv[EVP_MAX_IV_LENGTH];
    int n = EVP_BytesToKey(EVP_aes_256_cbc(), EVP_sha1(), nullptr, reinterpret_cast<const unsigned char*>(phrase),
                           static_cast<int>(strlen(phrase)), 5, m_key, unused_iv);
    OPENSSL_cleanse(unused_iv, sizeof unused_iv);
    if (n != 32) {
        flog.ss << "EVP_BytesToKey failed";
        flog.log(PELOR_LOG_ERR);
        return;
    }
    static const unsigned char zero_iv[16] = {};
    m_ok = EVP_CipherInit_ex(m_ctx, EVP_aes_256_cbc(), nullptr, m_key, zero_iv, m_encrypt ? 1 : 0) == 1;
}

Aes::~Aes() {
    OPENSSL_cleanse(m_key, sizeof m_key);
    EVP_CIPHER_CTX_free(m_ctx);
}

char* Aes::encrypt(const std::string& plain, int& len) {
    len = -1;
    if (!m_ok || !m_encrypt) {
        return nullptr;
    }
    static const unsigned char zero_iv[16] = {};
    if (EVP_CipherInit_ex(m_ctx, EVP_aes_256_cbc(), nullptr, m_key, zero_iv, 1) != 1) {
        return nullptr;
    }
    char* out = new char[plain.size() + 16];
    int n1 = 0;
    int n2 = 0;
    if (EVP_EncryptUpdate(m_ctx, reinterpret_cast<unsigned char*>(out), &n1,
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(m_ctx, reinterpret_cast<unsigned char*>(out) + n1, &n2) != 1) {
        delete[] out;
        return nullptr;
    }
    len = n1 + n2;
    return out;
}

char* Aes::decrypt(unsigned char* data, int& len, bool* padding_ok) {
    int in_len = len > 0 ? len : 0;
    char* out = new char[static_cast<size_t>(in_len) + 16 + 1];
    memset(out, 0, static_cast<size_t>(in_len) + 16 + 1);
    len = 0;
    if (padding_ok) {
        *padding_ok = false;
    }
    static const unsigned char zero_iv[16] = {};
    if (!m_ok || m_encrypt || EVP_CipherInit_ex(m_ctx, EVP_aes_256_cbc(), nullptr, m_key, zero_iv, 0) != 1) {
        return out;
    }
    int n1 = 0;
    if (in_len > 0 && EVP_DecryptUpdate(m_ctx, reinterpret_cast<unsigned char*>(out), &n1, data, in_len) != 1) {
        return out;
    }
    int n2 = 0;
    bool ok = EVP_DecryptFinal_ex(m_ctx, reinterpret_cast<unsigned char*>(out) + n1, &n2) == 1;
    if (!ok) {
        n2 = 0;
    }
    len = n1 + n2;
    out[len] = '\0';
    if (padding_ok) {
        *padding_ok = ok;
    }
    return out;
}

int encrypt(const std::string& plain, std::string& out) {
    out.clear();
    Aes aes(cipher_passphrase(), true);
    int len = 0;
    std::unique_ptr<char[]> buf(aes.encrypt(std::string(plain.c_str()), len));
    if (!buf || len < 0) {
        flog.ss << "encryption failed";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    Base64::encode(buf.get(), len, out);
    OPENSSL_cleanse(buf.get(), static_cast<size_t>(len));
    return 0;
}

int decrypt(const std::string& text, std::string& out) {
    out.clear();
    std::string body = text.compare(0, 9, "PASSWORD=") == 0 ? text.substr(9) : text;
    if (body.empty()) {
        return 0;
    }
    // Text that is not Base64 would otherwise decode to some prefix of garbage.
    if (!Base64::is_valid(body)) {
        return -PELOR_ERR_BAD_VALUE;
    }
    char* raw = nullptr;
    int len = 0;
    Base64::decode(body, raw, len);
    std::unique_ptr<char[]> decoded(raw);
    if (len <= 0) {
        return 0;
    }
    if (len % 16 != 0) {
        return -PELOR_ERR_BAD_VALUE;  // not a whole number of cipher blocks
    }
    Aes aes(cipher_passphrase(), false);
    bool padding_ok = false;
    std::unique_ptr<char[]> plain(aes.decrypt(reinterpret_cast<unsigned char*>(decoded.get()), len, &padding_ok));
    if (!padding_ok) {
        OPENSSL_cleanse(plain.get(), static_cast<size_t>(len));
        return -PELOR_ERR_BAD_VALUE;
    }
    out.assign(plain.get());
    OPENSSL_cleanse(plain.get(), static_cast<size_t>(len));
    return 0;
}

int string_sha(const std::string& text, size_t n, std::string& out) {
    if (n > text.size()) {
        n = text.size();
    }
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), n, md);
    static const char hex[] = "0123456789abcdef";
    out.clear();
    out.reserve(2 * SHA_DIGEST_LENGTH);
    for (unsigned char c : md) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return 0;
}

int file_sha(const std::string& path, std::string& out) {
    FILE* fp = ::fopen(path.c_str(), "rb");
    if (fp == nullptr) {
        flog.ss << "fopen " << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> closer(fp, ::fclose);
    if (fseeko(fp, 0, SEEK_END) != 0) {
        flog.ss << "fseek " << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    off_t size = ftello(fp);
    if (size < 0) {
        flog.ss << "ftell " << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (size == 0) {
        out.clear();
        return 0;
    }
    rewind(fp);
    std::string content(static_cast<size_t>(size), '\0');
    size_t got = fread(content.data(), 1, content.size(), fp);
    if (got != content.size()) {
        flog.ss << "fread " << path << " returned " << got << ", expecting " << size;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    return string_sha(content, content.size(), out);
}

}  // namespace Util
}  // namespace MAVO

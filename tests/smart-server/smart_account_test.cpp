// The RC4 password form against OpenSSL's RC4, and the administrator list of the utility.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "mavo/aes.h"
#include "sandbox.h"
#include "smart_server.h"

namespace {

// Gives the reference bytes for the Rc4 test. When OpenSSL offers no RC4 the returned text cannot
// equal the expected cipher text, so the comparison fails with a readable reason instead of
// crashing on a null cipher.
std::string openssl_rc4(const std::string& key, const std::string& data)
{
    // OpenSSL 3 keeps RC4 in the legacy provider, which is not active by default. Loading a
    // provider explicitly also stops the default one from loading by itself, hence the second
    // load.
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    std::string out(data.size(), '\0');
    if (rc4) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // The cipher is set without a key first, so that the key length can be changed before any
        // key byte is read. RC4 defaults to 16 bytes, and both test keys have 8.
        EVP_EncryptInit_ex2(ctx, rc4, nullptr, nullptr, nullptr);
        EVP_CIPHER_CTX_set_key_length(ctx, key.size());
        EVP_EncryptInit_ex2(ctx, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr, nullptr);
        int n = 0;
        // A stream cipher gives one byte out for each byte in, so out needs no padding room and no
        // final call follows.
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                          reinterpret_cast<const unsigned char*>(data.data()), data.size());
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(rc4);
    } else {
        out = "<no RC4 in OpenSSL>";
    }
    if (legacy)
        OSSL_PROVIDER_unload(legacy);
    if (deflt)
        OSSL_PROVIDER_unload(deflt);
    return out;
}

TEST(Rc4, MatchesOpenSslAndReadsBothForms)
{
    // The first key is expected to work with the variable unset, so it has to stay first in the
    // loop: the second pass sets the variable.
    unsetenv("PELOR_RC4_PASSWORD_KEY");
    const std::string clear = "P@ssw0rd with a longer tail to run the stream past one block";
    for (const char* key : {"dravomel", "k3y-2xyz"}) {
        SCOPED_TRACE(key);
        if (std::string(key) != "dravomel")
            setenv("PELOR_RC4_PASSWORD_KEY", key, 1);
        std::string buf = clear;
        unsigned char state[256];
        // Works in place and takes no key argument; state is handed over uninitialised, so the
        // call has to fill it.
        rc4_crypt(reinterpret_cast<unsigned char*>(buf.data()), buf.size(), state);
        EXPECT_EQ(buf, openssl_rc4(key, clear));
        std::string b64;
        MAVO::Util::Base64::encode(buf.data(), buf.size(), b64);
        std::string plain, prefixed;
        EXPECT_EQ(decrypt_uefi_client(b64, plain), 0);
        EXPECT_EQ(decrypt_uefi_client("PASSWORD=" + b64, prefixed), 0);
        EXPECT_EQ(plain, clear);
        EXPECT_EQ(prefixed, clear);
        // A second pass with a fresh state gives the bytes back.
        rc4_crypt(reinterpret_cast<unsigned char*>(buf.data()), buf.size(), state);
        EXPECT_EQ(buf, clear);
    }
    unsetenv("PELOR_RC4_PASSWORD_KEY");
}

TEST(AdminList, ExactNamesBetweenBars)
{
    // Spaces around a name are dropped, case matters, and only a whole name matches. Empty pieces
    // are not counted: "a||b|" gives 2.
    struct Case {
        const char* line;
        const char* name;
        bool found;
        size_t count;
    } cases[] = {
        {" admin | root ", "admin", true, 2}, {" admin | root ", "Admin", false, 2}, {"root|admin", "admin", true, 2},
        {"", "admin", false, 0},             {"administrator", "admin", false, 1}, {"a||b|", "b", true, 2},
    };
    for (const auto& c : cases) {
        // No case expects 99, so a call that leaves the count unset fails, even for the empty
        // list.
        size_t n = 99;
        EXPECT_EQ(admin_list_has(c.line, c.name, &n), c.found) << c.line << " " << c.name;
        EXPECT_EQ(n, c.count) << c.line;
    }
}

TEST(LoginType, ProvisioningFlags)
{
    EXPECT_EQ(type_provisioning_flag(from_str("TYPE_TEVO_WS")), 8192u);
    EXPECT_EQ(type_provisioning_flag(from_str("TYPE_TEVO_DRIVE")), 16384u);
    EXPECT_EQ(type_provisioning_flag(from_str("")), 0u);
    EXPECT_EQ(type_provisioning_flag(from_str("TYPE_NONE")), 0u);
}

TEST(DesktopFiles, GeneratorScriptRecord)
{
    pelor_test::Temp_dir dir("gen-smbconf");
    MAVO::Smart::Socket unused;
    Smart_server s(unused, "10.0.0.2", false, "");
    MAVO::Smart::Msg without;
    EXPECT_EQ(s.load_gen_smbconf(dir.path(), without), 0);
    EXPECT_EQ(without.text(), "has_mavo_gen_smbconf: false\n");
    pelor_test::write_file(dir / "mavo-gen-smbconf.sh", "#!/bin/sh\necho [x]\n");
    MAVO::Smart::Msg with;
    EXPECT_EQ(s.load_gen_smbconf(dir.path(), with), 0);
    // The mode is printed in decimal: 493 is octal 0755. The record adds a newline after the
    // script's own last one, hence the two at the end.
    EXPECT_EQ(with.text(), "__SPLIT__0\npath: mavo-gen-smbconf.sh\nmode: 493\n__DATA__\n#!/bin/sh\necho [x]\n\n");
}

TEST(LoginReply, UpdateServerAddress)
{
    MAVO::Smart::Socket unused;
    unsetenv("PELOR_TEVO_UPDATES_BASEURL");
    EXPECT_EQ(Smart_server(unused, "10.0.0.2", false, "").get_tevo_iso_server(), "");
    EXPECT_EQ(Smart_server(unused, "10.0.0.2", false, "dc.example").get_tevo_iso_server(), "http://dc.example");
    setenv("PELOR_TEVO_UPDATES_BASEURL", "https://upd/x", 1);
    EXPECT_EQ(Smart_server(unused, "10.0.0.2", false, "dc.example").get_tevo_iso_server(), "https://upd/x");
    unsetenv("PELOR_TEVO_UPDATES_BASEURL");
}

}  // namespace

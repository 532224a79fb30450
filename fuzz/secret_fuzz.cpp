// Settings secrets and Base64 values come from the console and the client devices: decoding
// any text must stay inside its buffers, refuse what is not the secret form, and the encoders
// must round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_util.h"
#include "mavo/aes.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Cipher failures are logged: keep the fuzzer fast and quiet.
    pelor_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using MAVO::Util::Base64;
    const std::string text(reinterpret_cast<const char*>(data), size);

    // Any text: the decoded bytes fit the buffer, which is the size the header promises.
    char* raw = nullptr;
    int len = 0;
    Base64::decode(text, raw, len);
    std::unique_ptr<char[]> decoded(raw);
    if (!raw || len > static_cast<int>(text.size() > 0 ? text.size() : 1))
        abort();
    if (Base64::is_valid(text) && len > 0) {
        // Canonical text decodes to the bytes that encode back to it, up to unused low bits.
        std::string again;
        Base64::encode(raw, len, again);
        if (again.size() != text.size())
            abort();
    }

    // Any bytes: encoding gives canonical text that decodes back to them.
    std::string encoded;
    Base64::encode(text.data(), static_cast<int>(text.size()), encoded);
    if (!Base64::is_valid(encoded))
        abort();
    Base64::decode(encoded, raw, len);
    decoded.reset(raw);
    if (len != static_cast<int>(text.size()) || memcmp(raw, text.data(), text.size()) != 0)
        abort();

    // Any text as a secret: a clear refusal or some plain text, never a crash.
    std::string plain;
    int rc = MAVO::Util::decrypt(text, plain);
    if (rc != 0 && (rc != -22 || !plain.empty()))
        abort();

    // The secret form round-trips up to the first NUL.
    std::string secret, back;
    if (MAVO::Util::encrypt(text, secret) != 0 || MAVO::Util::decrypt(secret, back) != 0 ||
        back != std::string(text.c_str()) || MAVO::Util::decrypt("PASSWORD=" + secret, back) != 0 ||
        back != std::string(text.c_str()))
        abort();
    return 0;
}

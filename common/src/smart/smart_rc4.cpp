// The RC4 form of passwords that the image-transfer server and client devices share: the cipher
// only hides the password in settings files and messages of that old protocol, it does not
// protect it; the key is a setting so a site can change it on both ends.
#include <string>
#include <utility>

#include "mavo/aes.h"
#include "mavo/env.h"
#include "mavo/smart.h"

namespace MAVO {
namespace Smart {

void rc4_key_setup(unsigned char* state)
{
    std::string key = MAVO::env->get_def("PELOR_RC4_PASSWORD_KEY", "dravomel");
    if (key.empty())
        key = "dravomel";
    for (int i = 0; i < 256; ++i)
        state[i] = static_cast<unsigned char>(i);
    unsigned char j = 0;
    for (int i = 0; i < 256; ++i) {
        j = static_cast<unsigned char>(j + state[i] + static_cast<unsigned char>(key[i % key.size()]));
        std::swap(state[i], state[j]);
    }
}

void rc4_crypt(unsigned char* buf, int len, unsigned char* state)
{
    rc4_key_setup(state);
    unsigned char i = 0, j = 0;
    for (int n = 0; n < len; ++n) {
        i = static_cast<unsigned char>(i + 1);
        j = static_cast<unsigned char>(j + state[i]);
        std::swap(state[i], state[j]);
        buf[n] ^= state[static_cast<unsigned char>(state[i] + state[j])];
    }
}

std::string rc4_password(const std::string& clear)
{
    std::string buf = clear;
    unsigned char state[256];
    rc4_crypt(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(buf.size()), state);
    std::string out;
    MAVO::Util::Base64::encode(buf.data(), static_cast<int>(buf.size()), out);
    return out;
}

}  // namespace Smart
}  // namespace MAVO

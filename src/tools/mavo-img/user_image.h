// User images: the policy settings that govern them, the template they are made from, the
// LUKS secret that qemu-img reads, and the routine that makes an encrypted copy of an image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace MAVO {
class Session;
}

// What the desktop's policy says about its user image.
struct User_image_policy {
    int max_size = -1;      // largest size in MiB; negative: no size choice
    bool encrypt = false;   // the user image is LUKS-encrypted
    bool has_password = false;
    std::string key;        // the password in Base64 ("" without one)
};

// Reads the policy assigned to `desktop`; 0, or -1 (logged) when none is assigned.
int read_user_image_policy(MAVO::Session& desktop, User_image_policy& out);

// The template's file name for the policy's maximum size and the desktop's system family.
std::string user_image_template_name(int max_size, uint32_t ostype);

// The key handed to qemu-img, held in a file of a private scratch directory for as long as the
// object lives: a key on a command line would show in every process listing.
class Luks_secret {
public:
    Luks_secret() = default;
    ~Luks_secret();
    Luks_secret(const Luks_secret&) = delete;
    Luks_secret& operator=(const Luks_secret&) = delete;

    // Writes the Base64 key (mode 0600); 0 or -85 (logged).
    int create(const std::string& base64_key);
    // The "--object" argument naming the secret "sec0".
    std::string object() const;
    // Removes the file and its directory.
    void remove();

private:
    std::string m_dir;
    std::string m_file;
};

// qemu-img's options of an encrypted qcow2 file whose key is the secret "sec0".
std::string encrypted_image_opts(const std::string& file);
// A path as one value of qemu-img's option syntax (a comma doubled).
std::string qemu_opt_value(const std::string& value);

// Makes `target` an encrypted qcow2 copy of `source` of the same virtual size in bytes. 0, the
// size query's code, or -85.
int create_encrypted_image(const std::string& source, const std::string& target, const std::string& key);

/*
 * Reads a desktop's user image policy and builds its USER.IMG from a template, encrypted with LUKS
 * if the policy says so. prod_userimg drives the work: it picks a template by size, fills a
 * scratch file in the image directory and renames that over the target as the last step. For
 * encryption the policy's password travels as base64 text into a temporary key file owned by
 * Luks_secret, and qemu-img is given only the file's path. The id "sec0" ties that secret to the
 * image options, so the places that spell it must agree.
 */
#include "user_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mavo/aes.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/org.h"
#include "mavo/session.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"
#include "mavo_img.h"
#include "removal.h"

// The desktop's policy file only names the policy by UUID; the values come from the settings file
// of that UUID under the home directory. `out` is left unchanged when the UUID is missing.
int read_user_image_policy(MAVO::Session& desktop, User_image_policy& out)
{
    MAVO::Env::File binding(desktop.policy_path());
    const std::string uuid = binding.get_str("PELOR_POLICY");
    if (uuid.empty()) {
        img_say(PELOR_LOG_ERR, "Missing PELOR_POLICY in " + desktop.policy_path());
        return -1;
    }
    MAVO::Env::File policy(MAVO::mc_user.home() + "/.mavo/settings." + uuid);
    out.max_size = policy.get_int("PELOR_USERIMG_MAXSIZE", -1);
    out.encrypt = policy.get_yn("PELOR_ENCRYPT_USERIMG", false);
    const char* password = policy.get_empty("PELOR_USERIMG_PASSWD");
    // Tells whether the setting is present, which the key alone can't show, as it is empty when no
    // password is set.
    out.has_password = password != nullptr;
    out.key.clear();
    if (password)
        MAVO::Util::Base64::encode(password, static_cast<int>(strlen(password)), out.key);
    return 0;
}

std::string user_image_template_name(int max_size, uint32_t ostype)
{
    if (max_size < 0)
        return "USER.512";
    // The order must stay descending, since the first size that fits wins: 5000 gives 4096, and
    // anything from 0 to 1023 keeps the starting value 1024. With ostype 5 the result for 5000 is
    // "HOME.4096". A negative size, the default for an unset limit, is answered above without
    // regard to ostype.
    static const int sizes[] = {32768, 16384, 8192, 4096, 2048, 1024};
    int size = 1024;
    for (int s : sizes)
        if (max_size >= s) {
            size = s;
            break;
        }
    return std::string(ostype == 5 ? "HOME." : "USER.") + std::to_string(size);
}

Luks_secret::~Luks_secret() { remove(); }

int Luks_secret::create(const std::string& base64_key)
{
    // Drops the files of an earlier create(), whose names would otherwise be overwritten and the
    // files left on disk.
    remove();
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/mavo-img-key.XXXXXX";
    // mkdtemp replaces the X's in the string's own buffer and makes a directory that only the user
    // can enter, so `templ` holds the real name afterwards.
    if (!mkdtemp(templ.data())) {
        img_say(PELOR_LOG_ERR, "mkdtemp " + templ + " failed: " + strerror(errno));
        return -PELOR_ERR_SYSTEM;
    }
    m_dir = templ;
    m_file = m_dir + "/sec0";
    const int fd = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = fd >= 0;
    if (ok) {
        ok = ::write(fd, base64_key.data(), base64_key.size()) == static_cast<ssize_t>(base64_key.size());
        // close() stands first so that the descriptor is released even after a short write. Its
        // result counts too, because a write error may show up only there.
        ok = ::close(fd) == 0 && ok;
    }
    if (!ok) {
        img_say(PELOR_LOG_ERR, "cannot write the key file in " + m_dir + ": " + strerror(errno));
        remove();
        return -PELOR_ERR_SYSTEM;
    }
    return 0;
}

std::string Luks_secret::object() const
{
    // format=base64 has to match the encoding done in read_user_image_policy; qemu-img decodes the
    // file's text back to the password.
    return "secret,id=sec0,file=" + qemu_opt_value(m_file) + ",format=base64";
}

void Luks_secret::remove()
{
    // The file goes first, as rmdir takes only an empty directory. Clearing both names makes a
    // second call do nothing, so create() and the destructor can call this at any time.
    if (!m_file.empty())
        ::unlink(m_file.c_str());
    if (!m_dir.empty())
        ::rmdir(m_dir.c_str());
    m_file.clear();
    m_dir.clear();
}

std::string qemu_opt_value(const std::string& value)
{
    std::string out;
    for (char c : value) {
        // A comma separates options in qemu's syntax and is written double inside a value: "a,b"
        // becomes "a,,b". A path put into an option string without this would be cut at its comma.
        out += c;
        if (c == ',')
            out += ',';
    }
    return out;
}

std::string encrypted_image_opts(const std::string& file)
{
    return "driver=qcow2,file.driver=file,file.filename=" + qemu_opt_value(file) +
           ",encrypt.format=luks,encrypt.key-secret=sec0";
}

int create_encrypted_image(const std::string& source, const std::string& target, const std::string& key)
{
    // The exact byte count: a template of a fraction of a gigabyte must not shrink to nothing
    // or grow.
    int64_t bytes = 0;
    int r = MAVO::Disk_image::query_size_bytes(source, bytes);
    if (r != 0) {
        img_say(PELOR_LOG_ERR, "failed to look up size of " + source);
        return r;
    }
    Luks_secret secret;
    if (secret.create(key) != 0)
        return -PELOR_ERR_SYSTEM;
    img_say(PELOR_LOG_DBG, "qemu-img: " + MAVO::Disk_image::get_qemu_img_file());

    // Before it writes the header qemu-img times its key derivation by the CPU time of its thread;
    // on a busy host that figure can come out as zero, and the create fails ("Unable to get
    // accurate CPU usage") with nothing wrong in the request. Such a run is worth another try.
    int status = -1;
    // The starting status of -1 gets the loop going, and the first 0 ends it, so a good run
    // creates the image once.
    for (int attempt = 1; attempt <= 3 && status != 0; ++attempt) {
        status = MAVO::Disk_image::exec_qemu_img({"create", "--object", secret.object(), "-f", "qcow2", "-o",
                                                  "encrypt.format=luks,encrypt.key-secret=sec0", target,
                                                  std::to_string(bytes)});
        img_say(PELOR_LOG_INFO, "qemu-img create encrypt image " + target + " ret=" + std::to_string(status));
    }
    if (status != 0) {
        img_say(PELOR_LOG_ERR, "failed to create encrypt image " + target);
        return -PELOR_ERR_SYSTEM;
    }
    // -n makes convert write into the image created above instead of making a new one, which keeps
    // its LUKS header. Both paths sit inside option strings here and need qemu_opt_value, unlike
    // the plain `target` argument of the create command. A failure leaves the target behind for
    // the caller to delete.
    status = MAVO::Disk_image::exec_qemu_img(
        {"convert", "--object", secret.object(), "--image-opts", "driver=qcow2,file.filename=" + qemu_opt_value(source),
         "--target-image-opts", "driver=qcow2,encrypt.key-secret=sec0,file.filename=" + qemu_opt_value(target), "-n",
         "-p"});
    img_say(PELOR_LOG_INFO, "qemu-img convert encrypt image " + target + " ret=" + std::to_string(status));
    if (status != 0) {
        img_say(PELOR_LOG_ERR, "failed to convert encrypt image " + target);
        return -PELOR_ERR_SYSTEM;
    }
    return 0;
}

namespace {

// USER.IMG is made under this name and renamed over the old image only when it is whole, so a
// failed run never leaves the desktop without its user data.
class Scratch_image {
public:
    // The template lies in the target's own directory, so the rename in commit() stays within one
    // directory and replaces the old image in a single step.
    explicit Scratch_image(const std::string& dir) : m_templ(dir + "/USER.IMG.part-XXXXXX") {}
    ~Scratch_image() { discard(); }
    int create()
    {
        if (MAVO::Sys::mkstemp(m_templ, m_path, nullptr) != 0) {
            m_path.clear();
            return -PELOR_ERR_SYSTEM;
        }
        return 0;
    }
    const std::string& path() const { return m_path; }
    int commit(const std::string& target)
    {
        if (::rename(m_path.c_str(), target.c_str()) != 0) {
            img_say(PELOR_LOG_ERR, "rename " + m_path + " to " + target + " failed: " + strerror(errno));
            return -PELOR_ERR_SYSTEM;
        }
        // Once renamed, the file belongs to the target name; with the path cleared, the destructor
        // has nothing to delete.
        m_path.clear();
        return 0;
    }
    void discard()
    {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
        m_path.clear();
    }

private:
    std::string m_templ;
    std::string m_path;
};

[[noreturn]] void fatal_create(Scratch_image& scratch, bool encrypted, const std::string& target)
{
    // Must come before the fatal call, which does not return: a process that exits there would not
    // run the destructor of the caller's scratch image.
    scratch.discard();
    MAVO::log.fatal("int Mavo_img::prod_userimg()",
                    std::string(encrypted ? "failed to create enc " : "failed to create ") + target);
}

}  // namespace

int Mavo_img::prod_userimg()
{
    MAVO::Session& desktop = *m_plain_session;
    User_image_policy policy;
    if (read_user_image_policy(desktop, policy) != 0)
        return -1;
    img_say(PELOR_LOG_INFO, std::string("enc_userimg ") + (policy.encrypt ? "1" : "0"));
    if (policy.encrypt && !policy.has_password) {
        // An empty key would lock the user's data behind a key anybody knows.
        img_say(PELOR_LOG_ERR, "user image encryption requires PELOR_USERIMG_PASSWD in the desktop's policy");
        return -PELOR_ERR_BAD_VALUE;
    }

    const std::string name = user_image_template_name(policy.max_size, desktop.ostype());
    const std::string target = desktop.imgdir() + "/USER.IMG";
    Scratch_image scratch(desktop.imgdir());
    if (scratch.create() != 0)
        return -1;

    const std::string cached = MAVO::Util::cacheio_dir(0) + "/templates/" + name;
    // A template in the cache wins over the one in ETCPATH. The plain case copies it byte for
    // byte, the encrypted one has to rewrite it through qemu-img.
    if (MAVO::file_exists(cached)) {
        const int r = policy.encrypt ? create_encrypted_image(cached, scratch.path(), policy.key)
                                     : MAVO::Sys::copy_file(cached, scratch.path(), nullptr);
        if (r != 0 || scratch.commit(target) != 0)
            fatal_create(scratch, policy.encrypt, target);
        return 0;
    }

    std::string source = std::string(ETCPATH) + "/" + name;
    if (!MAVO::file_exists(source)) {
        img_say(PELOR_LOG_WARN, "failed to access " + source + ": " + strerror(errno));
        // Falls back to the smallest template when the one for the chosen size is not installed.
        source = std::string(ETCPATH) + "/USER.512";
        img_say(PELOR_LOG_WARN, "defaulting to " + source);
    }
    const std::string qemu_img = MAVO::Disk_image::get_qemu_img_file();
    img_say(PELOR_LOG_DBG, "qemu-img: " + qemu_img);
    if (policy.encrypt) {
        if (create_encrypted_image(source, scratch.path(), policy.key) != 0 || scratch.commit(target) != 0)
            fatal_create(scratch, true, target);
        return 0;
    }
    // This route reports failure by returning -1 rather than ending the program, so here the
    // scratch image's destructor deletes the partial file and the old USER.IMG stays.
    if (MAVO::Disk_image::exec_qemu_img({"convert", "-O", "qcow2", source, scratch.path()}) != 0) {
        img_say(PELOR_LOG_ERR, "exec " + qemu_img + " failed");
        return -1;
    }
    return scratch.commit(target) == 0 ? 0 : -1;
}

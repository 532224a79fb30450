#include "firmware.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "configuration.h"
#include "mavo/debug.h"
#include "mavo/file.h"
#include "mavo/org.h"
#include "mavo/safe_open.h"
#include "mavo/session_list.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"

namespace {

// The etc copy when its "bios.bin" is there, else the GPL copy unchecked.
std::string locate(const char* dir)
{
    const std::string etc = std::string(ETCPATH) + dir;
    if (access((etc + "/bios.bin").c_str(), F_OK) == 0)
        return etc;
    return std::string(PRODPATH) + "/GPL/etc" + dir;
}

// Replaces the file's content with `size` zero bytes. The desktop's directories are the service
// account's: a link at the name is refused, never truncated through.
void zero_fill(const std::string& path, off_t size)
{
    const int fd = MAVO::open_no_follow(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "cannot create %s", path.c_str());
        return;
    }
    if (ftruncate(fd, size) != 0)
        MAVO::log.printf(PELOR_LOG_WARN, "cannot size %s", path.c_str());
    ::close(fd);
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

const char* yn(bool b) { return b ? "1" : "0"; }

}  // namespace

namespace MAVO {
namespace Config {

std::string bios_path()
{
    static const std::string bios_path_s = locate("/pc-bios");
    return bios_path_s;
}
std::string bios_path_15()
{
    static const std::string bios_path_s = locate("/pc-bios-1.5");
    return bios_path_s;
}
std::string bios_path_21()
{
    static const std::string bios_path_s = locate("/pc-bios-2.1");
    return bios_path_s;
}
std::string bios_path_23()
{
    static const std::string bios_path_s = locate("/pc-bios-2.3");
    return bios_path_s;
}
std::string bios_path_26()
{
    static const std::string bios_path_s = locate("/pc-bios-2.6");
    return bios_path_s;
}
std::string bios_path_210() { return "/usr/share/qemu-kvm"; }
std::string bios_bin_path_23()
{
    static const std::string bios_bin_path_s = [] {
        const std::string etc = std::string(ETCPATH) + "/pc-bios-2.3/bios.bin";
        return exists(etc) ? etc : std::string(PRODPATH) + "/GPL/etc/pc-bios-2.3/bios.bin";
    }();
    return bios_bin_path_s;
}

}  // namespace Config
}  // namespace MAVO

namespace Runtime {

static const char arm_vars_name[] = "MARUN_ARM-pure-efi.fd";
static const off_t arm_vars_size = off_t(64) << 20;

// The old file lies in the desktop's directory, the service account's: a link planted at its
// name is no old file (root would copy whatever it points at into the image directory), and
// the file is read from the descriptor it was checked on.
bool move_old_uefi_vars(const std::string& new_path, const std::string& old_path)
{
    const int fd = ::open(old_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0 || errno == ELOOP)
            MAVO::log.printf(PELOR_LOG_WARN, "old marun fd file %s is not a file, not used", old_path.c_str());
        else
            MAVO::log.printf(PELOR_LOG_DBG, "not exist old marun fd file: %s", old_path.c_str());
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    MAVO::log.printf(PELOR_LOG_INFO, "use exist old marun fd file: %s", old_path.c_str());
    const int rc = MAVO::Sys::copy_fd_no_follow(fd, old_path, new_path);
    ::close(fd);
    // The old file goes only once its copy stands: a failed copy lost the variables.
    if (rc != 0)
        return false;
    MAVO::unlink(old_path);
    return true;
}

std::string prepare_arm_uefi_vars()
{
    MAVO::Session_rt& s = *cfg.session;
    const std::string sub = is_pool_instance() ? "/" + std::to_string(cfg.pool_instance) : std::string();
    std::string path = s.imgdir() + sub + "/" + arm_vars_name;
    const std::string old_path = s.dir() + sub + "/" + arm_vars_name;

    MAVO::log.printf(PELOR_LOG_DBG, "prepare arm ovmf fd, is_gold:%s, is_tevo:%s, is_pool_instance:%s, "
                     "runmode_installing:%s", yn(s.is_gold()), yn(is_tevo_mode()), yn(is_pool_instance()),
                     yn(is_installing()));
    if (s.is_gold()) {
        if (!exists(path) && is_tevo_mode()) {
            if (!move_old_uefi_vars(path, old_path))
                zero_fill(path, arm_vars_size);
        } else if (!exists(path) && !is_installing()) {
            // A gold without an image-table entry keeps its file under the service user's own
            // storage location rather than at the file-system root.
            std::string dir;
            std::string location = MAVO::Util::gold_storage_location_by_org(s.goldname(), cfg.user->org(), dir);
            if (location.empty())
                location = MAVO::Mc_user::get().home();
            path = location + "/mavo-orgs/" + cfg.user->org() + "/gold/" + s.goldname() + "/" + arm_vars_name;
            MAVO::log.printf(PELOR_LOG_DBG, "not runmode_installing, using gold path %s", path.c_str());
        }
    } else if (!exists(path) && !move_old_uefi_vars(path, old_path)) {
        MAVO::Sys::copy_file_no_follow(s.master_dir() + "/" + arm_vars_name, path);
    }
    MAVO::log.printf(PELOR_LOG_DBG, "prepare arm ovmf path is: %s", path.c_str());
    if (is_installing())
        zero_fill(path, arm_vars_size);
    return path;
}

std::string prepare_x86_uefi_vars()
{
    const std::string dir = cfg.session->is_gold() ? cfg.guest_img.str().substr(0, cfg.guest_img.str().rfind('/')) : cfg.session->master_dir();
    const std::string path = dir + "/OVMF_VARS-pure-efi.fd";
    if (is_installing() || !exists(path))
        zero_fill(path, 131072);
    return path;
}

}  // namespace Runtime

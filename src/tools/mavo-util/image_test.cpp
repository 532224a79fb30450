// Test commands of the image pipeline: fresh blocks in a RAZ3 image, a desktop made to look
// freshly installed (a gold image with installation settings, its operation reported done), and
// the removal of every desktop directory on one storage location.
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mavo/debug.h"
#include "mavo/desktop_walk.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/raz3.h"
#include "mavo/session.h"
#include "mavo/vuser.h"
#include "util_options.h"

static MAVO::Log_func flog("", "");

namespace {

std::string setting(const std::string& key, const std::string& value) { return key + "=\"" + value + "\"\n"; }

std::string read_setting(const std::string& path, const char* key)
{
    MAVO::Env::File file(path);
    return file.get_def(key, "");
}

// The whole file goes through a scratch name in the same directory, so a reader (or a crash)
// never sees a half-written settings file.
int replace_settings_file(const std::string& path, const std::string& content)
{
    return MAVO::Disk_image::write_metadata_file(path, content) == 0 ? 0 : -PELOR_ERR_OPEN;
}

}  // namespace

int Util_options::raz3_modify()
{
    if (path.empty())
        return print_error("operation requires --path");
    const std::string& file = path[0];
    MAVO::Raz3 image;
    image.open(file, MAVO::Raz3::MODE_READ_WRITE);
    if (!image.exists()) {
        flog.ss << "failed to open " << file;
        flog.log(PELOR_LOG_ERR);
        return -85;
    }
    if (blocks == 0) {
        ++*image.version_block(0);
        flog.ss << "Modified header info in " << file;
        flog.log(PELOR_LOG_NOTE);
    } else {
        std::vector<unsigned char> buffer(65536, 0xAA);
        int n = blocks;
        uint64_t slot = image.header()[2];
        bool failed = false;
        for (uint64_t b = 0; b < image.size() && n > 0; ++b) {
            if (image.write_block(b, buffer.data(), slot, *image.version_block(b) + 1) < 0) {
                failed = true;
                break;
            }
            ++slot;
            --n;
        }
        if (!failed) {
            flog.ss << "Modified " << blocks << " blocks in " << file;
            flog.log(PELOR_LOG_NOTE);
        }
    }
    image.close();
    return 0;
}

int Util_options::simulate_install()
{
    if (username.empty())
        return print_error("operation requires --username");
    if (desktop.empty())
        return print_error("operation requires --desktop");
    std::unique_ptr<MAVO::User> user(MAVO::User::create(username, false));
    if (!user || !user->is_valid()) {
        flog.ss << "invalid username " << username;
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_INVALID_USER;
    }
    MAVO::Session session(*user, desktop, false, 0);
    if (!session.exists()) {
        flog.ss << "desktop " << user->name() << ":" << desktop << " does not exist";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SESS_READ;
    }
    const std::string info = session.dir() + "/.session-info";
    op_id = read_setting(info, "OP_ID");
    if (op_id.empty()) {
        flog.ss << "no OP_ID in " << info;
        flog.log(PELOR_LOG_ERR);
        return -85;
    }
    const std::string header = ":\n# Created by mavo-util --simulate-install \n";
    int r = replace_settings_file(info, header + setting("PELOR_SI_TYPE", "0001") + "# Desktop flags:\n" +
                                            "#      gold image                    0x0001\n");
    if (r < 0)
        return r;
    r = raz3_modify();
    if (r < 0)
        return r;
    const std::string local = session.settings_local();
    const std::string title = read_setting(local, "PELOR_TITLE");
    const std::string uuid = read_setting(local, "MAVO_SESSION_UUID");
    r = replace_settings_file(local, header + setting("PELOR_INST_VERSION", "7") + setting("PELOR_TITLE", title) +
                                             setting("PELOR_LIMIT_TIME", "10") + setting("PELOR_RAM_SIZE", "512") +
                                             setting("PELOR_MACH_TYPE", "75") + setting("PELOR_GUEST_CPU_CORES", "1") +
                                             setting("PELOR_MAX_GUEST_CPU_CORES", "1") +
                                             setting("PELOR_GUEST_CPU_BITS", "32") +
                                             setting("MAVO_SESSION_UUID", uuid));
    if (r < 0)
        return r;
    result = "0";
    return send_op_status();
}

int Util_options::delete_session_baseon_storage()
{
    if (storageLocation.empty())
        return print_error("operation requires --storageLocation");
    MAVO::Dir_baseon_storage_list list(storageLocation);
    int r = list.enumerate();
    if (r < 0)
        return -r;
    flog.ss << "The directory data to be deleted is as follows:";
    flog.log(PELOR_LOG_DBG);
    for (const auto& dir : list)
        MAVO::Sys::rmdir(dir, false);
    return 0;
}

// The client's application-layer installer: which layers a home still needs, and fetching and
// installing one of them through an image-transfer session.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mavo/app_layer.h"
#include "mavo/checkin.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/map.h"
#include "mavo/smart_client.h"

static MAVO::Log_func flog("", "");

namespace {

int make_dir(const std::string& dir)
{
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        flog.ss << "mkdir " << dir << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    return 0;
}

int move_file(const std::string& from, const std::string& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0) {
        flog.ss << "rename(" << from << "," << to << ") failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    return 0;
}

}  // namespace

int AppLayer::build_needed_apps_list(const std::string& spec, const std::string& home,
                                     MAVO::map<std::string, AppLayer>& needed)
{
    if (spec.empty()) {
        flog.ss << "No app layer needed";
        flog.log(PELOR_LOG_INFO);
        return 0;
    }
    std::vector<std::string> entries;
    MAVO::Util::split(entries, spec, '|');
    for (const auto& e : entries)
        if (int rv = add_if_needed(e, home, "", needed); rv < 0)
            return rv;
    return 0;
}

int AppLayer::add_if_needed(const std::string& entry, const std::string& home, const std::string& for_text,
                            MAVO::map<std::string, AppLayer>& needed)
{
    AppLayer layer(entry);
    if (layer.uuid.empty()) {
        flog.ss << "missing app version separator in " << entry;
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    if (!layer.names_one_directory()) {
        flog.ss << "refusing app layer " << MAVO::Log::printable(entry) << ": uuid and version must be one path component each";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    const std::string marker = home + "/.mavo-apps/" + layer.uuid + "/" + layer.version + "/.settings.mavo";
    if (!MAVO::file_exists(marker)) {
        flog.ss << "will need to download: " << layer.uuid << "/" << layer.version << " for " << for_text;
        flog.log(PELOR_LOG_NOTE);
        needed[entry] = layer;
    } else {
        flog.ss << "No need to download:   " << layer.uuid << "/" << layer.version << " for " << for_text;
        flog.log(PELOR_LOG_INFO);
    }
    return 0;
}

int AppLayer::prepare_app_layer_dirs(std::string home)
{
    if (make_dir(home + "/.mavo-apps") != 0)
        return -1;
    return make_dir(home + "/.mavo-apps/pkgs");
}

int AppLayer::download_and_install(const std::string& staging, const std::string& apps_dir,
                                   MAVO::Smart::Client& client, MAVO::Download_observer& observer)
{
    FILE* zip = nullptr;
    FILE* meta = nullptr;
    if (int rv = MAVO::Sys::mkstemp(staging + "/app-zip.XXXXXX", package_file, &zip); rv < 0)
        return rv;
    if (int rv = MAVO::Sys::mkstemp(staging + "/app-settings.XXXXXX", meta_file, &meta); rv < 0) {
        fclose(zip);
        cleanup();
        return rv;
    }
    int rv = client.download_one_app(id, zip, meta, observer);
    fclose(zip);
    fclose(meta);
    if (rv != 0) {
        cleanup();
        return rv;
    }
    rv = complete_update(staging, apps_dir);
    if (rv != 0)
        cleanup();
    return rv;
}

int AppLayer::complete_update(const std::string& staging, const std::string& apps_dir)
{
    if (package_file.empty() || meta_file.empty()) {
        flog.ss << "settings and zip files must be set";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    std::string templ = staging + "/mavo-app.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        flog.ss << "mkdtemp(" << templ << ") failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    unpack_dir = buf.data();
    ::chmod(unpack_dir.c_str(), 0755);
    const std::string package = apps_dir + "/pkgs/" + uuid + "-" + version + ".zip";
    if (move_file(package_file, package) != 0)
        return -1;
    if (MAVO::log.level_dbg()) {
        flog.ss << "moved " << package_file << " to " << package;
        flog.log(PELOR_LOG_DBG);
    }
    package_file.clear();
    // A layer that did not unpack must not count as installed: its next run fetches it again.
    if (MAVO::Smart::run_program("/usr/bin/unzip", {"-q", "-d", unpack_dir, package}) != 0) {
        flog.ss << "unzip -d " << unpack_dir << " " << package << " failed";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (move_file(meta_file, unpack_dir + "/.settings.mavo") != 0)
        return -1;
    meta_file.clear();
    if (make_dir(apps_dir + "/" + uuid) != 0)
        return -1;
    const std::string target = apps_dir + "/" + uuid + "/" + version;
    if (MAVO::dir_rename(unpack_dir, target, 0) != 0)
        return -1;
    if (MAVO::log.level_dbg()) {
        flog.ss << "moved " << unpack_dir << " to " << target;
        flog.log(PELOR_LOG_DBG);
    }
    unpack_dir.clear();
    return 0;
}

int AppLayer::cleanup()
{
    if (!package_file.empty() && MAVO::file_exists(package_file))
        ::unlink(package_file.c_str());
    if (!meta_file.empty() && MAVO::file_exists(meta_file))
        ::unlink(meta_file.c_str());
    if (!unpack_dir.empty() && access(unpack_dir.c_str(), F_OK) == 0) {
        MAVO::Sys::rmdir(unpack_dir);
        return access(unpack_dir.c_str(), F_OK) == 0 ? -1 : 0;
    }
    return 0;
}

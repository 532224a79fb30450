// Gold images: the versions of every gold storage location for the console, the images of the
// local cache for the cluster master, the cache clean-up child and the user-disk templates.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "mavo/cm_msg.h"
#include "mavo/containers.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/pubaddr.h"
#include "mavo/file.h"
#include "mavo/gold_cleanup.h"
#include "mavo/org.h"
#include "mavo/safe_open.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"
#include "svc.h"
#include "worker_jobs.h"

static thread_local MAVO::Log_func flog("", "");

namespace {

const int template_sizes[] = {512, 1024, 2048, 4096, 8192, 16384, 32768};

}  // namespace

int Svc::report_gold_images(int, const MAVO::Util::Map& request)
{
    if (request["type"] == "cached")
        report_cached_gold();
    else
        report_gold();
    return 0;
}

namespace {

// The version report of every gold storage location; nothing when a walk failed.
std::optional<std::string> gold_report_text(const std::string& cluster_uuid)
{
    std::vector<std::string> locations;
    std::string dir;
    MAVO::Util::all_gold_storage_location(locations, dir);
    MAVO::Gold_list list;
    for (auto location : locations) {
        if (MAVO::Env::multi_tenant_separation())
            location += "/mavo-orgs";
        list.set_basedir(location);
        if (list.enumerate(true) < 0)
            return std::nullopt;
    }
    // Names come from directories and tags: they are escaped so the document stays XML.
    std::ostringstream out;
    out << "mavo_cmd: mc_request\n"
        << "url: /mc/mavo/updateImageVersions\n"
        << "method: post\n"
        << "content_type: text/xml\n"
        << "__DATA__\n"
        << "<civlist cluster_uuid=\"" << MAVO::Util::xml_encode(cluster_uuid) << "\" branch=\""
        << (MAVO::Config::is_branch() ? "true" : "false") << "\">\n";
    for (auto& entry : list.versions) {
        std::string name, org;
        MAVO::Util::separate_org(entry.first, name, org);
        out << " <civ>\n"
            << "   <name>" << MAVO::Util::xml_encode(name) << "</name>\n"
            << "   <org>" << MAVO::Util::xml_encode(org) << "</org>\n"
            << "   <image_uuid>" << MAVO::Util::xml_encode(list.uuid(entry.first)) << "</image_uuid>\n"
            << "   <version>" << entry.second << "</version>\n"
            << " </civ>\n";
    }
    out << "</civlist>\n";
    return out.str();
}

}  // namespace

void Svc::report_gold()
{
    // 1.
    if (cm_fd < 0)
        return;
    // 2.
    if (MAVO::Config::is_branch()) {
        flog.ss << "not reporting gold to MC, mavobranchd will do that";
        flog.log(PELOR_LOG_INFO);
        return;
    }
    if (is_isolated_gateway) {
        flog.ss << "not reporting gold to MC, gateway not need do that";
        flog.log(PELOR_LOG_INFO);
        return;
    }
    // 3.
    std::lock_guard<std::mutex> g(m_gold_walk->mutex);
    if (m_gold_walk->running) {
        m_gold_walk->again = true;
        return;
    }
    m_gold_walk->running = true;
    try {
        std::thread([walk = m_gold_walk, uuid = cluster_uuid] {
            std::optional<std::string> text = gold_report_text(uuid);
            std::lock_guard<std::mutex> g(walk->mutex);
            walk->running = false;
            if (text)
                walk->report = std::move(text);
        }).detach();
    } catch (const std::system_error& e) {
        m_gold_walk->running = false;
        flog.ss << "cannot start the gold walk: " << e.what();
        flog.log(PELOR_LOG_ERR);
    }
}

void Svc::deliver_gold_report()
{
    std::optional<std::string> text;
    bool again = false;
    {
        std::lock_guard<std::mutex> g(m_gold_walk->mutex);
        text.swap(m_gold_walk->report);
        if (m_gold_walk->again && !m_gold_walk->running) {
            m_gold_walk->again = false;
            again = true;
        }
    }
    // 4.
    if (text && cm_fd >= 0) {
        MAVO::Cm::Msg msg;
        msg << *text;
        if (msg.send(cm_fd) < 0) {
            flog.ss << "failed to report gold to CM";
            flog.log(PELOR_LOG_ERR);
        }
    }
    if (again)
        report_gold();
}

void Svc::report_cached_gold()
{
    // 1.
    if (cm_fd < 0)
        return;
    // 2.
    if (!MAVO::env->get_yn("MAVO_CACHEIO_ENABLE", false) || is_isolated_gateway) {
        flog.ss << "cacheio not active, not enumerating images";
        flog.log(PELOR_LOG_INFO);
        return;
    }
    // 3.
    std::string dir = MAVO::Util::cacheio_dir(test_instance);
    if (dir.empty()) {
        flog.ss << "cacheio dir not set";
        flog.log(PELOR_LOG_ERR);
        return;
    }
    // 4.
    gold_images_cached.set_basedir(dir);
    gold_images_cached.clearData();
    if (gold_images_cached.enumerate(false) < 0)
        return;
    // 5.
    int n = int(gold_images_cached.versions.size());
    if (n == 0 && last_cached_gold_count == 0) {
        flog.ss << "No gold images are cached";
        flog.log(PELOR_LOG_NOTE);
        return;
    }
    // 6.
    last_cached_gold_count = n;
    MAVO::Cm::Msg msg;
    std::ostringstream out;
    out << "mavo_cmd: cached_gold\n";
    gold_images_cached.serialize(out);
    msg << out.str();
    if (msg.send(cm_fd) < 0) {
        flog.ss << "Failed to send cached_gold to CM";
        flog.log(PELOR_LOG_ERR);
        return;
    }
    flog.ss << "reported " << n << " cached gold image(s)";
    flog.log(PELOR_LOG_NOTE);
}

void Svc::delete_unused_cached_gold()
{
    // Two clean-ups over the same cache would race for the same directories.
    if (cleanup_pid > 0) {
        if (MAVO::log.level_verbose()) {
            flog.ss << "cache clean-up " << cleanup_pid << " still running, not starting another";
            flog.log(PELOR_LOG_VERBOSE);
        }
        return;
    }
    // The report threads run by now: the clean-up is a fresh image of the program, which logs
    // its start line and walks the cache there (see worker_jobs.h).
    pid_t pid = Worker_job::start(job_program, Worker_job::cached_gold_cleanup,
                                  {std::to_string(int(MAVO::log.level())),
                                   MAVO::Env::multi_tenant_separation() ? "1" : "0"});
    if (pid > 0)
        cleanup_pid = pid;
}

void Svc::prepare_user_disk_templates()
{
    // 1.
    if (MAVO::env->get("MAVO_CACHEIO_DISABLE_USER_IMAGE_TEMPLATES") != nullptr) {
        flog.ss << "not caching user image templates";
        flog.log(PELOR_LOG_NOTE);
        return;
    }
    // 2.
    std::string dir = MAVO::Util::cacheio_dir(test_instance) + "/templates";
    if (MAVO::mkdir(dir, 0755) != 0) {
        flog.ss << "mkdir " << dir << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_WARN);
        return;
    }
    // 3.
    MAVO::mc_user.will_own(dir);
    // 4. Called from init(), before the report threads start: the child is the only thread
    // of its process and may go on with ordinary code.
    pid_t pid = fork();
    if (pid < 0) {
        flog.ss << "failed to fork, will not cache user image templates";
        flog.log(PELOR_LOG_WARN);
        return;
    }
    if (pid > 0)
        return;
    // 5.
    std::string etc = ETCPATH ? ETCPATH : "";
    for (int size : template_sizes) {
        std::string user = "USER." + std::to_string(size), home = "HOME." + std::to_string(size);
        if (create_if_needed(etc + "/" + user, dir + "/" + user) < 0 ||
            create_if_needed(etc + "/" + home, dir + "/" + home) < 0)
            break;
    }
    _exit(0);
}

int Svc::create_if_needed(const std::string& source, const std::string& target)
{
    // 1.
    std::string format;
    if (access(target.c_str(), F_OK) == 0 && MAVO::Disk_image::query(target, "format", format) == 0 &&
        format == "qcow2")
        return 0;
    // 2. Copied under a scratch name and renamed when complete: an interrupted copy never
    // stands at the target's name, where it would pass for a finished image.
    // The directory is the service account's: a link it planted at the scratch name is
    // neither written through nor handed over.
    std::string scratch = target + ".part";
    int rc = MAVO::Sys::copy_file_no_follow(source, scratch);
    if (rc < 0) {
        unlink(scratch.c_str());
        return rc;
    }
    MAVO::chmod_no_follow(scratch, 0644);
    MAVO::mc_user.will_own(scratch);
    if (rename(scratch.c_str(), target.c_str()) != 0) {
        flog.ss << "rename " << scratch << " to " << target << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        unlink(scratch.c_str());
        return -1;
    }
    return 0;
}

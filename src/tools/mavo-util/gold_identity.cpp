// Gold image identity: layer sizes, the qcow2 uuid chain of a gold image (read, compare with a
// client's, repair with fresh torrents for VOI images), and listings of every gold image with
// its session uuid or its chain. Other programs parse the standard output of these commands.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/gold_list.h"
#include "mavo/org.h"
#include "mavo/session.h"
#include "mavo/session_state.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"
#include "util_options.h"

static MAVO::Log_func flog("", "");

namespace {

std::string gold_dir_of(const std::string& desktop, std::string& name)
{
    MAVO::Mc_user::get();  // settles the organisation-separation mode
    std::string org;
    MAVO::Util::separate_org(desktop, name, org);
    std::string settings_dir;
    return MAVO::Util::gold_storage_location(desktop, settings_dir) + "/mavo-orgs/" + org + "/gold/" + name;
}

// The gold image of `desktop`, or false after the error line.
bool load_gold(const std::string& desktop, MAVO::Disk_image& image, std::string& name)
{
    const std::string dir = gold_dir_of(desktop, name);
    image.from_disk(dir, dir);
    if (!image.valid()) {
        flog.ss << "bad desktop directory " << dir;
        flog.log(PELOR_LOG_ERR);
        return false;
    }
    return true;
}

std::string join(const std::vector<std::string>& list, const char* sep)
{
    std::string out;
    for (size_t i = 0; i < list.size(); ++i)
        out += (i ? sep : "") + list[i];
    return out;
}

std::string torrent_file(const std::string& torrent_dir, int version, const std::string& first)
{
    return torrent_dir + "/" + std::to_string(version) + "_" + first.substr(0, first.find('-')) + ".torrent";
}

void print_gold_lines(MAVO::Gold_list& list, bool chains)
{
    for (auto& [key, gold] : list.versions) {
        const std::string& middle = chains ? list.chains[key] : list.session_uuids[key];
        char line[64];
        snprintf(line, sizeof line, "%-30s", key.c_str());
        std::cout << " " << line << " " << middle << " " << gold.str() << "\n";
    }
    std::cout.flush();
}

}  // namespace

int Util_options::obtain_virtual_size()
{
    if (desktop.empty())
        return print_error("operation requires --desktop");
    MAVO::Disk_image image;
    std::string name;
    if (!load_gold(desktop, image, name))
        return -85;
    for (int v = 1; v <= image.version(); ++v) {
        const std::string path = image.dir() + "/" + MAVO::Disk_image::layer_name(v);
        std::cout << path << "    " << MAVO::Disk_image::obtain_virtual_size(path) << "\n";
    }
    std::cout.flush();
    return 0;
}

int Util_options::obtain_torrent_name()
{
    if (desktop.empty())
        return print_error("operation requires --desktop");
    if (value < 1)
        return print_error("operation requires --value");
    MAVO::Disk_image image;
    std::string name;
    if (!load_gold(desktop, image, name))
        return -85;
    if (image.version() < value) {
        flog.ss << "argc value is except";
        flog.log(PELOR_LOG_ERR);
        return -85;
    }
    std::string first, second;
    if (MAVO::Session::obtain_one_qcow2_head(first, second, image.dir(), value) != 0)
        return -85;
    std::cout << value << "_" << first.substr(0, first.find('-')) << std::endl;
    return 0;
}

int Util_options::qcow2_head_uuid()
{
    if (desktop.empty())
        return print_error("operation requires --desktop");
    MAVO::Disk_image image;
    std::string name;
    if (!load_gold(desktop, image, name))
        return -85;
    if (value == 0) {
        std::vector<std::string> chain;
        if (MAVO::Session::obtain_all_qcow2_head(chain, image.dir(), image.version()) != 0)
            return -85;
        std::cout << join(chain, "_") << std::endl;
        return 0;
    }
    if (value < 1 || value > image.version()) {
        flog.ss << "argc value is except";
        flog.log(PELOR_LOG_ERR);
        return -85;
    }
    std::string first, second;
    if (MAVO::Session::obtain_one_qcow2_head(first, second, image.dir(), value) != 0)
        return -85;
    std::cout << first << "_" << second << std::endl;
    return 0;
}

int Util_options::analysis_qcow2_head_uuid()
{
    if (desktop.empty())
        return print_error("operation requires --desktop");
    if (data.empty())
        return print_error("operation requires --data");
    MAVO::Disk_image image;
    std::string name;
    if (!load_gold(desktop, image, name))
        return -85;
    std::ostringstream report;
    if (MAVO::Session::analysis_qcow2_head(report, data, image.dir(), image.version()) != 0) {
        flog.ss << "analysis image " << desktop << " failed";
        flog.log(PELOR_LOG_ERR);
        return -85;
    }
    std::cout << report.str();
    std::cout.flush();
    return 0;
}

int Util_options::fill_qcow2_head_uuid()
{
    if (desktop.empty())
        return print_error("operation requires --desktop");
    MAVO::Disk_image image;
    std::string name;
    if (!load_gold(desktop, image, name))
        return -85;
    std::vector<std::string> hosts;
    MAVO::Util::host_list(hosts);
    if (hosts.empty()) {
        flog.ss << "file /etc/hosts except, and tracker is null";
        flog.log(PELOR_LOG_ERR);
        return -85;
    }
    const std::string torrent_dir = MAVO::mc_user.home() + "/torrent/" + name;
    if (!MAVO::dir_exists(torrent_dir) && MAVO::mkdir_p(torrent_dir, nullptr) != 0) {
        flog.ss << "mkdir " << torrent_dir << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -85;
    }
    const bool voi = image.is_voi();
    std::string prev;
    for (int v = 1; v <= image.version(); ++v) {
        std::string first, second;
        bool write = false;
        if (MAVO::Session::obtain_one_qcow2_head(first, second, image.dir(), v) != 0) {
            first = prev.empty() ? MAVO::Util::uuid_generator() : prev;
            second = MAVO::Util::uuid_generator();
            write = true;
        } else if (!prev.empty() && first != prev) {
            first = prev;
            write = true;
        }
        if (write) {
            if (MAVO::Session::fill_qcow2_head(first, second, image.dir(), v) != 0) {
                flog.ss << "cmd fill_qcow2_head_uuid exec failed";
                flog.log(PELOR_LOG_ERR);
                return -85;
            }
            if (voi) {
                const std::string layer = image.dir() + "/" + MAVO::Disk_image::layer_name(v);
                const std::string torrent = torrent_file(torrent_dir, v, first);
                flog.ss << "will create torrent for ver " << v;
                flog.log(PELOR_LOG_DBG);
                flog.ss << "input file is " << layer << " where create torrent";
                flog.log(PELOR_LOG_DBG);
                MAVO::Sys::vague_unlink_by_str(torrent_dir, std::to_string(v) + "_");
                flog.ss << "output file is " << torrent << " where create torrent";
                flog.log(PELOR_LOG_DBG);
                if (MAVO::Disk_image::create_torrent(layer, torrent, join(hosts, ",")) < 0) {
                    flog.ss << "create torrent for ver " << v << " failed";
                    flog.log(PELOR_LOG_WARN);
                    return -85;
                }
                flog.ss << "create torrent for ver " << v << " success";
                flog.log(PELOR_LOG_INFO);
            }
        }
        prev = second;
    }
    return 0;
}

// A failed walk gives its code negated (a positive result): the exit status is then 256 less
// the code's magnitude, which the callers of these listings expect.
static int enumerate_golds(MAVO::Gold_list& list, bool want_uuid)
{
    MAVO::Mc_user::get();  // settles the organisation-separation mode
    std::vector<std::string> locations;
    std::string settings_dir;
    MAVO::Util::all_gold_storage_location(locations, settings_dir);
    for (const auto& location : locations) {
        list.set_basedir(MAVO::Env::multi_tenant_separation() ? location + "/mavo-orgs" : location);
        int r = list.enumerate(want_uuid);
        if (r < 0)
            return -r;
    }
    return 0;
}

int Util_options::enumerate_gold()
{
    MAVO::Gold_list list;
    int r = enumerate_golds(list, true);
    if (r != 0)
        return r;
    print_gold_lines(list, false);
    return 0;
}

int Util_options::enumerate_gold_uuid_chain()
{
    if (type.empty())
        return print_error("operation requires --type");
    if (type != "all" && type != "voi")
        return print_error("operation requires --type, and value must all or voi");
    MAVO::Gold_list list;
    list.chain_mode = type == "all" ? 1 : 2;
    int r = enumerate_golds(list, false);
    if (r != 0)
        return r;
    print_gold_lines(list, true);
    return 0;
}

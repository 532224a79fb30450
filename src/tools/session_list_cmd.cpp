// mavo-session-list: see session_list_cmd.h.
#include "session_list_cmd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/net.h"
#include "mavo/org.h"
#include "mavo/session.h"
#include "mavo/session_list.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"

namespace {

MAVO::Log_func flog("", "");

const char* const linux_restriction_vars[] = {"PELOR_PROTO_LINUX_MODEM", "PELOR_PROTO_LINUX_DSL",
                                              "PELOR_PROTO_LINUX_BROADBAND", "PELOR_PROTO_LINUX_LAN"};
const char* const windows_restriction_vars[] = {"PELOR_PROTO_WIN_MODEM", "PELOR_PROTO_WIN_DSL",
                                                "PELOR_PROTO_WIN_BROADBAND", "PELOR_PROTO_WIN_LAN"};
const char* const restriction_keys[] = {"modem:", "dsl:", "broadband:", "lan:"};

constexpr uint32_t linux_family = 5;
constexpr int utc8_offset = 8 * 3600;

// Machine types whose display client is the remote viewer.
bool uses_remote_viewer(int mach_type)
{
    for (int t : {4, 6, 8, 9, 11, 20, 50, 51, 53, 60, 61, 70, 71, 75, 76, 80, 81})
        if (t == mach_type)
            return true;
    return false;
}

// Split at `sep`, keeping empty fields, a trailing one included.
std::vector<std::string> fields(const std::string& text, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(sep, start);
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return out;
        start = at + 1;
    }
}

// The allow/deny scheme both filters share: item gives 1, 0 or negative (skipped).
template <typename Item>
bool filter_matches(const std::string& filter, Item item)
{
    if (filter.empty())
        return true;
    const bool deny = filter[0] == '!';
    for (const std::string& part : fields(filter, ',')) {
        if (part.empty())
            continue;
        const int m = item(part);
        if (m < 0)
            continue;
        if (!deny && m == 1)
            return true;
        if (deny && m == 0)
            return false;
    }
    return deny;
}

time_t local_time(const std::string& text)
{
    struct tm tm{};
    const char* end = strptime(text.c_str(), "%Y/%m/%d %H:%M:%S", &tm);
    if (end == nullptr || *end != '\0')
        return -1;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

std::string read_whole(const std::string& path, bool& found)
{
    FILE* f = fopen(path.c_str(), "rb");
    found = f != nullptr;
    std::string out;
    if (!f)
        return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        out.append(buf, n);
    fclose(f);
    return out;
}

const char* tf(bool b) { return b ? "true" : "false"; }

// Everything print_desktop needs, read in the order of the settings table.
struct Desktop_settings {
    int mach_type;
    bool printing, smb_disabled, clipboard;
    std::string keymap, usb_scheme;
    bool usb_degrade;
    std::string degrade_redirect, usb_list, redirect_marks, ping_session, direct_connection, linkage_switch,
        camera_switch;
    int camera_fps;
    std::string wm_switch, wm_account, wm_ip, wm_mac, wm_time;
    int wm_show_type, wm_customize_number;
    std::string wm_fullscreen, wm_content, wm_content_color, wm_border_color;
    int wm_content_size, wm_border_width, wm_transparency, wm_border_transparency, wm_gradient;
    int max_serial, max_parallel;
    std::string toolbar_show, toolbar_leave_fullscreen, lossless, frame_auto, qlex3d_enable;
    int qlex3d_fps, qlex3d_mbps;

    explicit Desktop_settings(MAVO::Environment& e)
    {
        mach_type = e.get_int("PELOR_MACH_TYPE", 0);
        printing = e.get_yn("PELOR_HOST_PRINTER_ENABLE", true);
        smb_disabled = e.get_yn("PELOR_DISABLE_CLIENTSMB", false);
        clipboard = e.get_yn("PELOR_SHARED_CLIPBOARD", true);
        keymap = e.get_def("MAVO_SPICE_KEYMAP", "");
        usb_scheme = e.get_def("MAVO_DEV_USB_SCHEME", "standlone");
        usb_degrade = e.get_yn("PELOR_USB_NATIVE_DEGRADE", false);
        degrade_redirect = e.get_def("USB_NATIVE_DEGRADE_FORMAT_REDIRECT", "");
        usb_list = e.get_def("PELOR_DEV_USB_LIST", "");
        redirect_marks = e.get_def("MC_DEV_USB_REDIRECT", "");
        ping_session = e.get_def("MAVO_USBSERVER_PING_SESSION", "");
        direct_connection = e.get_def("MAVO_CLIENT_DIRECT_CONNECTION", "");
        linkage_switch = e.get_def("MAVO_CLIENT_LINKAGE_SWITCH", "no");
        camera_switch = e.get_def("PELOR_CAMERA_REDIRECT_SWITCH", "no");
        camera_fps = e.get_int("PELOR_CAMERA_REDIRECT_FRAME_CONTROL", 100);
        wm_switch = e.get_def("PELOR_WATER_MARK_ST_SWITCH", "no");
        wm_account = e.get_def("PELOR_WATER_MARK_ST_ACCOUNT_FLAG", "no");
        wm_ip = e.get_def("PELOR_WATER_MARK_ST_IP_FLAG", "no");
        wm_mac = e.get_def("PELOR_WATER_MARK_ST_MAC_FLAG", "no");
        wm_time = e.get_def("PELOR_WATER_MARK_ST_TIME_FLAG", "no");
        wm_show_type = e.get_int("PELOR_WATER_MARK_ST_SHOW_TYPE", 0);
        wm_customize_number = e.get_int("PELOR_WATER_MARK_ST_CUSTOMIZE_NUMBER", 1);
        wm_fullscreen = e.get_def("PELOR_WATER_MARK_ST_FULLSCREEN_FLAG", "no");
        wm_content = e.get_def("PELOR_WATER_MARK_ST_CONTENT", "");
        wm_content_color = e.get_def("PELOR_WATER_MARK_ST_CONTENT_COLOR", "000000");
        wm_border_color = e.get_def("PELOR_WATER_MARK_ST_BORDER_COLOR", "000000");
        wm_content_size = e.get_int("PELOR_WATER_MARK_ST_CONTENT_SIZE", 6);
        wm_border_width = e.get_int("PELOR_WATER_MARK_ST_BORDER_WIDTH", 1);
        wm_transparency = e.get_int("PELOR_WATER_MARK_ST_TRANSPARENCY", 0);
        wm_border_transparency = e.get_int("PELOR_WATER_MARK_ST_BORDER_TRANSPARENCY", 0);
        wm_gradient = e.get_int("PELOR_WATER_MARK_ST_GRADIENT", 0);
        max_serial = e.get_int("PELOR_MAX_SERIAL_NUM", 0);
        max_parallel = e.get_int("PELOR_MAX_PARALLEL_NUM", 0);
        toolbar_show = e.get_def("PELOR_TOOLBAR_SHOW_FLAG", "yes");
        toolbar_leave_fullscreen = e.get_def("PELOR_TOOLBAR_LEAVE_FULLSCREEN", "yes");
        lossless = e.get_def("LOSSLESS_COMPRESSION", "no");
        frame_auto = e.get_def("PELOR_QLEX3D_FRAME_AUTO", "yes");
        qlex3d_enable = e.get_def("PELOR_MAX_QLEX3D_ENABLE", "no");
        qlex3d_fps = e.get_int("PELOR_MAX_QLEX3D_FPS", 0);
        qlex3d_mbps = e.get_int("PELOR_MAX_QLEX3D_MBPS", 0);
        if (qlex3d_enable == "no")
            qlex3d_fps = qlex3d_mbps = 0;
    }
};

struct Gold_traits {
    bool rud = false, gpu = false;
};

// "mavo.gold.gpu" of the desktop itself, or else of the gold image it came from.
Gold_traits gold_traits(MAVO::Session& d, MAVO::Env::File& info, const std::string& name)
{
    std::string path = d.dir() + "/mavo.gold.gpu";
    if (!MAVO::file_exists(path)) {
        if (!info.exists())
            return {};
        if (MAVO::Env::is_tevo()) {
            path = info.get_str("PELOR_SI_MASTER") + "/mavo.gold.gpu";
        } else {
            std::string table_dir;
            path = MAVO::Util::gold_storage_location(name, table_dir) + "/mavo-orgs/" + d.org() + "/gold/" + name +
                   "/mavo.gold.gpu";
        }
    }
    MAVO::Env::File gpu(path);
    if (!gpu.exists())
        return {};
    return {gpu.get_str("is_rud") == "yes", gpu.get_str("is_gpu") == "yes"};
}

std::string policy_uuid(MAVO::Session& d)
{
    std::string uuid = d.policy();
    if (uuid.empty()) {
        MAVO::Env::File file(d.policy_path());
        if (!file.exists()) {
            flog.ss << "session policy path: " << d.policy_path() << " not found!";
            flog.log(PELOR_LOG_ERR);
        }
        if (MAVO::log.level_info()) {
            flog.ss << "read policy uuid from settings.local.policy";
            flog.log(PELOR_LOG_INFO);
        }
        uuid = file.get_str("PELOR_POLICY");
    } else if (MAVO::log.level_info()) {
        flog.ss << "read policy directly";
        flog.log(PELOR_LOG_INFO);
    }
    if (MAVO::log.level_info()) {
        flog.ss << "policy uuid:" << uuid;
        flog.log(PELOR_LOG_INFO);
    }
    return uuid;
}

// What the client redirects: for the native scheme the policy's USB settings (their uuid
// alone for format 4), otherwise the configured device list.
std::string usb_filter_text(const Desktop_settings& s, const std::string& uuid, const std::string& version)
{
    if (s.usb_scheme != "native")
        return s.usb_list;
    if (version == "4")
        return uuid;
    if (uuid.empty()) {
        flog.ss << "policy uuid empty!";
        flog.log(PELOR_LOG_ERR);
        return "";
    }
    // The uuid comes from a settings file and becomes part of a path.
    if (MAVO::Session::check_name(uuid, "policy") != 0)
        return "";
    const std::string path = MAVO::Env::service_home() + "/.mavo/usbSettings." + uuid;
    bool found = false;
    std::string text = read_whole(path, found);
    if (!found) {
        flog.ss << "usb_filter_json_path: " << path << " not found!";
        flog.log(PELOR_LOG_ERR);
    }
    return text;
}

// "0X<vendor>:0X<product>" for each device whose redirect mark is set.
std::string device_pairs(const std::string& marks, const std::string& devices)
{
    const std::vector<std::string> m = fields(marks, ','), dev = fields(devices, ',');
    std::string out;
    for (size_t i = 0; i < m.size(); ++i) {
        if (m[i].empty())
            continue;
        std::vector<std::string> words;
        std::istringstream in(i < dev.size() ? dev[i] : "");
        for (std::string w; in >> w;)
            words.push_back(w);
        out += "0X" + (words.size() > 0 ? words[0] : "") + ":0X" + (words.size() > 1 ? words[1] : "");
        if (i + 1 != m.size())
            out += ",";
    }
    return out;
}

time_t last_updated(const MAVO::Session& d)
{
    struct stat st;
    return ::stat(d.guest_img().c_str(), &st) == 0 ? st.st_mtime : 0;
}

int usage_error(const char* text)
{
    fputs(text, stderr);
    return PELOR_ERR_USAGE;
}

}  // namespace

bool addr_filter_matches(const std::string& filter, const std::string& address)
{
    if (filter.empty() || address.empty())
        return true;
    return filter_matches(filter, [&](const std::string& item) {
        MAVO::Net::Subnet subnet;
        if (subnet.parse(item) != 0)
            return -1;
        return subnet.matches(address) ? 1 : 0;
    });
}

int date_matches(const std::string& range, time_t now)
{
    const size_t dash = range.find('-');
    if (dash == std::string::npos) {
        flog.ss << "no - in daterange spec " << range;
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    std::string start = range.substr(0, dash);
    const std::string end = range.substr(dash + 1);
    const bool invert = !start.empty() && start[0] == '!';
    if (invert)
        start.erase(0, 1);
    bool match;
    if (!start.empty() && start[0] == '@') {
        // Hours past what seconds can hold stay as late as they can be, not wrapped.
        auto seconds = [](const char* text) {
            const long hours = atol(text);
            return hours > LONG_MAX / 3600 ? LONG_MAX : hours < LONG_MIN / 3600 ? LONG_MIN : hours * 3600;
        };
        const long from = seconds(start.c_str() + 1), to = seconds(end.c_str());
        if (from < 0 || to < 0) {
            flog.ss << "bad daterange " << " in " << range;
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_SYSTEM;
        }
        const long day = (long(now) + utc8_offset) % 86400;
        match = from <= day && day <= to;
    } else {
        const time_t from = local_time(start), to = local_time(end);
        if (from < 0 || to < 0) {
            flog.ss << "bad daterange " << " in " << range;
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_SYSTEM;
        }
        match = from <= now && now <= to;
    }
    return match != invert ? 1 : 0;
}

bool date_filter_matches(const std::string& filter, time_t now)
{
    return filter_matches(filter, [now](const std::string& item) { return date_matches(item, now); });
}

std::string protocol_restrictions(MAVO::Environment& settings, MAVO::Session& desktop, const std::string& version)
{
    int level[4];
    if (desktop.is_installation_in_progress()) {
        for (int& l : level)
            l = 1;
    } else if (desktop.is_rds()) {
        for (int& l : level)
            l = 2;
    } else {
        const char* const* vars = desktop.ostype() == linux_family ? linux_restriction_vars : windows_restriction_vars;
        for (int i = 0; i < 4; ++i)
            level[i] = settings.get_int(vars[i], 3) | (desktop.is_gold() ? 1 : 0);
    }
    std::string out;
    for (int i = 0; i < 4; ++i) {
        if (i)
            out += "|";
        if (!version.empty())
            out += restriction_keys[i];
        out += std::to_string(level[i]);
    }
    return out;
}

void print_desktop(std::ostream& out, MAVO::Session& d, unsigned modes, const std::string& version)
{
    if (d.ostype() == 0)
        return;
    MAVO::Environment& env = d.get_env();
    const Desktop_settings s(env);
    const std::string name = d.get_dt().base();
    // Read by the desktop's load; looked at again, and read again only when it changed.
    const std::shared_ptr<MAVO::Env::File> reading = d.session_info();
    MAVO::Env::File& info = *reading;
    const Gold_traits gold = gold_traits(d, info, name);
    if (info.exists() && info.get_str("PELOR_SI_TYPE").empty())
        return;
    const bool first_startup = strtoul(info.get_str("PELOR_SI_TYPE").c_str(), nullptr, 16) & 0x40;
    const int os = d.ostype() == linux_family ? 1 : 0;
    const bool remote_viewer = uses_remote_viewer(s.mach_type);
    const std::string uuid = policy_uuid(d);
    const std::string usb_text = usb_filter_text(s, uuid, version);
    const bool installing = d.is_installation_in_progress();
    const bool gmtls = env.get_yn("PELOR_SUPPORT_GMTLS", false);
    std::ostringstream line;
    line << std::hex << modes << std::dec;
    const std::string modes_text = line.str();
    line.str("");

    if (version.empty()) {
        line << name << "|" << d.title() << "|" << os << "|" << modes_text << "|" << last_updated(d) << "|"
             << protocol_restrictions(env, d, version) << "|" << (installing ? "usb=disabled" : "usb=check") << "|"
             << s.printing << "|" << s.smb_disabled << "|" << s.clipboard << "|" << d.has_vdagent() << "|" << usb_text
             << "|" << s.keymap << "|" << remote_viewer << "|" << d.allow_num() << "|" << d.allow_apply() << "|\n";
        out << line.str();
        return;
    }

    std::vector<std::string> items;
    auto item = [&items](const std::string& key, const std::string& value) { items.push_back(key + value); };
    auto num = [&item](const std::string& key, long v) { item(key, std::to_string(v)); };
    item("name:", name);
    item("title:", d.title());
    num("os:", os);
    item("modes:", modes_text);
    num("updated:", long(last_updated(d)));
    items.push_back(protocol_restrictions(env, d, version));
    num("usb_degrade:", s.usb_degrade);
    if (installing)
        item("usb:", "disabled");
    else if (s.usb_scheme == "native")
        item("usb:", usb_text);
    else
        item("usb:", s.usb_list.empty() ? "NONE" : s.usb_list);
    item("distro:", d.distro());
    if (s.printing)
        items.push_back("printing_enable:true");
    if (s.smb_disabled)
        items.push_back("smb_disable:true");
    if (s.clipboard)
        items.push_back("clipboard:true");
    if (d.has_vdagent())
        items.push_back("has_vdagent:true");
    if (!s.keymap.empty())
        item("keymap:", s.keymap);
    if (remote_viewer)
        items.push_back("remoteviewer:1");
    if (!s.usb_scheme.empty())
        item("usb_scheme:", s.usb_scheme);
    item("rud:", tf(gold.rud));
    item("GPU:", tf(gold.gpu));
    item("first_startup:", tf(first_startup));
    if (!s.ping_session.empty())
        item("usbserver_ping_session:", s.ping_session);
    if (!s.direct_connection.empty())
        item("mavo_client_direct_connection:", s.direct_connection);
    if (s.usb_scheme == "standlone" && !s.redirect_marks.empty())
        item("mc_dev_usb_redirect:", device_pairs(s.redirect_marks, s.usb_list));
    else if (s.usb_scheme == "native" && s.usb_degrade && !s.degrade_redirect.empty())
        item("mc_dev_usb_redirect:", s.degrade_redirect);
    if (!s.linkage_switch.empty())
        item("mavo_client_linkage_switch:", s.linkage_switch);
    item("allow_num:", d.allow_num());
    item("allow_apply:", tf(d.allow_apply() == "1"));
    if (!s.camera_switch.empty()) {
        item("camera_redirect:", s.camera_switch);
        num("camera_fps_control:", s.camera_fps);
    }
    item("water_mark_st_switch:", tf(s.wm_switch == "yes"));
    item("water_mark_st_accountflag:", tf(s.wm_account == "yes"));
    item("water_mark_st_ipflag:", tf(s.wm_ip == "yes"));
    item("water_mark_st_macflag:", tf(s.wm_mac == "yes"));
    item("water_mark_st_timeflag:", tf(s.wm_time == "yes"));
    num("water_mark_st_show_type:", s.wm_show_type);
    num("water_mark_st_customize_number:", s.wm_customize_number);
    item("water_mark_st_fullscreenflag:", tf(s.wm_fullscreen == "yes"));
    item("water_mark_st_content:", s.wm_content);
    item("water_mark_st_contentcolor:", s.wm_content_color);
    item("water_mark_st_bordercolor:", s.wm_border_color);
    num("water_mark_st_contentsize:", s.wm_content_size);
    num("water_mark_st_borderwidth:", s.wm_border_width);
    num("water_mark_st_transparency:", s.wm_transparency);
    num("water_mark_st_bordertransparency:", s.wm_border_transparency);
    num("water_mark_st_gradient:", s.wm_gradient);
    num("max_serial_num:", s.max_serial);
    num("max_parallel_num:", s.max_parallel);
    item("toolbar_show_flag:", tf(s.toolbar_show == "yes"));
    item("toolbar_leave_fullscreen_flag:", s.toolbar_leave_fullscreen);
    item("max_qlex3d_enable:", tf(s.qlex3d_enable == "yes"));
    num("max_qlex3d_fps:", s.qlex3d_fps);
    num("max_qlex3d_mbps:", s.qlex3d_mbps);
    item("qlex3d_lossless_mode:", tf(s.lossless == "yes"));
    item("qlex3d_frame_auto:", tf(s.frame_auto == "yes"));
    item("policy_uuid:", uuid);
    num("use_gmtls:", gmtls);
    std::string text;
    for (size_t i = 0; i < items.size(); ++i)
        text += (i ? "|" : "") + items[i];
    out << text << "\n";
}

int session_list_main(int argc, char** argv)
{
    std::string version, address, username;
    bool voi = false;
    for (int i = 1; i < argc && username.empty(); ++i) {
        const std::string a = argv[i];
        if (a.empty() || a[0] != '-') {
            username = a;
        } else if (a == "-v" || a == "-X") {
            MAVO::log.start(argv[0], "mavo-session-list", PELOR_BUILD_STAMP, false);
        } else if (a == "-v3" || a == "-v4") {
            version = a.substr(2);
        } else if (a == "-a") {
            if (i + 1 >= argc)
                return usage_error("missing argument for -a\n");
            address = argv[++i];
        } else if (a == "-voi") {
            voi = true;
        } else {
            fprintf(stderr, "unrecognized argument '%s'\n", a.c_str());
            return PELOR_ERR_USAGE;
        }
    }
    if (username.empty())
        return usage_error("usage: mavo-session-list [-v3|-v4] <username>\n");
    pelor_set_paths();

    std::unique_ptr<MAVO::User> user(MAVO::User::create(username, false));
    if (!user->is_valid()) {
        flog.ss << "invalid user: " << MAVO::Log::printable(username);
        flog.log(PELOR_LOG_ERR);
        return PELOR_ERR_INVALID_USER;
    }
    in_addr parsed;
    if (!address.empty() && inet_aton(address.c_str(), &parsed) == 0) {
        flog.ss << "inet_aton " << MAVO::Log::printable(address) << " failed";
        flog.log(PELOR_LOG_ERR);
        return PELOR_ERR_SYSTEM;
    }
    MAVO::Session_list list(*user, false);
    if (list.load() < 0) {
        flog.ss << "failed to load sessions: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return PELOR_ERR_SESS_READ;
    }
    const time_t now = time(nullptr);
    bool header_done = false;
    for (MAVO::Session* d : list.items) {
        // A desktop's line is one reading of its settings: each settings file is looked at once
        // for it, not once for each of the fifty keys.
        const MAVO::Env::Lookup_batch batch;
        unsigned modes = PELOR_SFLG_PROVISIONED_FOR_VDI;
        if (d->is_provisioned()) {
            modes = d->flags() & PELOR_SFLG_ALL_DEPLOYMENT_MODES;
            const unsigned wanted = voi ? (PELOR_SFLG_PROVISIONED_LONG_VOI | PELOR_SFLG_PROVISIONED_VOI)
                                        : (PELOR_SFLG_PROVISIONED_FOR_VDI | PELOR_SFLG_VIRTUAL_APP);
            if ((modes & wanted) == 0)
                continue;
        }
        if (d->recycle_bin())
            continue;
        if (!addr_filter_matches(d->client_address_filter(), address)) {
            if (MAVO::log.level_info()) {
                flog.ss << d->title() << " does not match filter, skipping it";
                flog.log(PELOR_LOG_INFO);
            }
            continue;
        }
        if (!date_filter_matches(d->client_date_filter(), now)) {
            if (MAVO::log.level_info()) {
                flog.ss << d->title() << " does not match date_filter, skipping it";
                flog.log(PELOR_LOG_INFO);
            }
            continue;
        }
        if (!header_done && !version.empty())
            std::cout << "#version:" << version << "\n";
        header_done = true;
        if (d->is_server()) {
            if (MAVO::log.level_info()) {
                flog.ss << d->title() << " virtualtio server ";
                flog.log(PELOR_LOG_INFO);
            }
            continue;
        }
        print_desktop(std::cout, *d, modes, version);
    }
    std::cout.flush();
    return 0;
}

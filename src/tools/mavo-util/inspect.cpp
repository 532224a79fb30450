// Inspection: the node service's state dump, one desktop, the running desktops' log files, the
// persistent event queue, image directories, checksums, a subnet test and an organisation file.
#include <unistd.h>

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "mavo/aes.h"
#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/err.h"
#include "mavo/events.h"
#include "mavo/file.h"
#include "mavo/map.h"
#include "mavo/net.h"
#include "mavo/pelorprod.h"
#include "mavo/session.h"
#include "mavo/session_list.h"
#include "mavo/session_state.h"
#include "mavo/vuser.h"
#include "util_options.h"

static MAVO::Log_func flog("", "");

namespace {

const char* const default_event_file = "/var/log/mavo/sysevents1.dat";

int invalid_user(const std::string& name)
{
    flog.ss << "invalid username " << name;
    flog.log(PELOR_LOG_ERR);
    return -PELOR_ERR_INVALID_USER;
}

void missing_desktop(const std::string& user, const std::string& desktop)
{
    flog.ss << "desktop " << user << ":" << desktop << " does not exist";
    flog.log(PELOR_LOG_ERR);
}

}  // namespace

int Util_options::svc_dump()
{
    MAVO::Svc::client.connect("mavo-util", test_instance);
    MAVO::Svc::Request request;
    // The service answers only requests that ask for it.
    request << "mavo_cmd: show\n"
            << "rsvp: true\n";
    int r = request.send_recv();
    if (r < 0) {
        flog.ss << "Failed to get MAVO service dump";
        flog.log(PELOR_LOG_WARN);
        return r;
    }
    std::cout << request.data();
    return 0;
}

int Util_options::desktop_dump()
{
    if (username.empty())
        return print_error("operation requires --username");
    if (desktop.empty())
        return print_error("operation requires --desktop");
    std::unique_ptr<MAVO::User> user(MAVO::User::create(username, false));
    if (!user || !user->is_valid())
        return invalid_user(username);
    std::unique_ptr<MAVO::Session> session;
    if (runtime) {
        MAVO::Svc::client.connect("mavo-util", test_instance);
        session = std::make_unique<MAVO::Session_rt>(*user, desktop, false, 0);
    } else {
        session = std::make_unique<MAVO::Session>(*user, desktop, false, 0);
    }
    if (!session->exists()) {
        missing_desktop(user->name(), desktop);
        return -PELOR_ERR_SESS_READ;
    }
    session->show();
    return 0;
}

int Util_options::log_files()
{
    std::cout << "\n";
    MAVO::Svc::client.connect("mavo-util", test_instance);
    MAVO::Svc::Request request;
    request << "mavo_cmd: query_sessions\n"
            << "all: true\n"
            << "rsvp: true\n";
    request.send_recv();
    if (request.inner().empty()) {
        std::cout << "no sessions are running\n";
        return 0;
    }
    for (const auto& record : request.inner()) {
        MAVO::Session::State state(record);
        const std::string user_name = state.username();
        std::string name = state.desktop();
        if (!username.empty() && username != user_name)
            continue;
        if (!desktop.empty() && name.compare(0, desktop.size(), desktop) != 0)
            continue;
        unsigned instance = 0;
        const size_t slash = name.find('/');
        if (slash != std::string::npos) {
            instance = static_cast<unsigned>(strtoul(name.c_str() + slash + 1, nullptr, 10));
            name.resize(slash);
        }
        std::unique_ptr<MAVO::User> own_user;
        MAVO::User* owner = nullptr;
        if (instance != 0) {
            owner = &MAVO::Pool_mgr::get();
        } else {
            own_user.reset(MAVO::User::create(user_name, false));
            owner = own_user.get();
        }
        if (!owner || !owner->is_valid()) {
            invalid_user(user_name);
            continue;
        }
        MAVO::Session_rt session(*owner, name, false, instance);
        if (!session.exists()) {
            missing_desktop(user_name, name);
            continue;
        }
        const std::string log_path = session.instance_dir() + "/pelor.txt";
        if (access(log_path.c_str(), F_OK) == 0) {
            std::cout << log_path;
            if (instance >= 1 && owner->name() != user_name)
                std::cout << " assigned to " << user_name;
            std::cout << "\n";
        } else {
            flog.ss << log_path << " is missing";
            flog.log(PELOR_LOG_ERR);
        }
    }
    return 0;
}

int Util_options::events()
{
    if (op.empty())
        op = "show";
    std::string file = default_event_file;
    if (!path.empty()) {
        file = path.front();
    } else if (geteuid() != 0) {
        flog.ss << "must run as root";
        flog.log(PELOR_LOG_NOTE);
        return 0;
    }
    MAVO::Events::File queue(file);
    if (op == "show") {
        int r = queue.open();
        if (r < 0)
            return r;
        queue.show(std::cout);
        return 0;
    }
    int r = queue.open_write();
    if (r < 0)
        return r;
    if (op == "get") {
        std::string text;
        queue.get(text);
        flog.ss << "got: " << text;
        flog.log(PELOR_LOG_NOTE);
        return 0;
    }
    if (op == "ack") {
        if (result.empty())
            return print_error("operation requires --result");
        // A result that is no number throws, which the dispatcher reports.
        size_t used = 0;
        const unsigned long long id = std::stoull(result, &used, 10);
        if (used != result.size())
            throw std::invalid_argument("--result is not a decimal number: " + result);
        queue.ack(id);
        return 0;
    }
    if (op == "send") {
        std::uint64_t last = 0;
        const int n = queue.to_xml(std::cout, false, 0, last);
        if (n >= 1) {
            flog.ss << "events in this report: " << n << " highest: " << last;
            flog.log(PELOR_LOG_NOTE);
        }
        return 0;
    }
    const int count = std::max(value, 1);
    for (int i = 0; i < count; ++i) {
        const std::string text = "op_id=" + std::to_string(i) + "-" + std::to_string(getpid()) + "|" +
                                 "progress=0|" + "error_code=0|" + "dbg.from=mavo-util";
        r = queue.put("Image Op Status", "info", text);
        if (r < 0)
            return r;
    }
    return 0;
}

int Util_options::disk_info()
{
    if (path.empty())
        return print_error("operation requires --path");
    for (const auto& dir : path) {
        MAVO::Disk_image image(dir);
        if (!image.valid()) {
            flog.ss << dir << " is not a valid disk image directory";
            flog.log(PELOR_LOG_NOTE);
            return 0;
        }
        std::ostringstream out;
        out << "\n";
        out << "directory:          " << dir << "\n";
        out << "type:               " << image.type() << "\n";
        out << "version:            " << image.version() << "\n";
        out << "gold version:       " << image.gold_version().str() << "\n";
        out << "head:               " << image.head() << "\n";
        out << "details:            " << image.details() << "\n";
        if (image.is_checked_out()) {
            out << "is checked out:     true\n";
            out << "master details:     " << image.master_details() << "\n";
        }
        out << "\n";
        out << "verification:\n";
        image.verify(out);
        out << "\n";
        std::cout << out.str();
    }
    return 0;
}

int Util_options::checksum()
{
    if (path.empty())
        return print_error("operation requires --path");
    for (const auto& file : path) {
        std::string digest;
        int r = MAVO::Util::file_sha(file, digest);
        if (r < 0) {
            flog.ss << "failed to compute checksum on " << file;
            flog.log(PELOR_LOG_ERR);
            return r;
        }
        flog.ss << file << " checksum: " << digest;
        flog.log(PELOR_LOG_NOTE);
    }
    return 0;
}

int Util_options::subnet()
{
    fputs("enter subnet (address/prefix) and ipaddress\n", stderr);
    std::string spec, address;
    std::cin >> spec >> address;
    MAVO::Net::Subnet net;
    if (net.parse(spec) < 0)
        return -1;
    flog.ss << "Spec: " << spec << ", ipaddr: " << address
            << (net.matches(address) ? " - matches" : " - does not match");
    flog.log(PELOR_LOG_NOTE);
    return 0;
}

int Util_options::xml_parse()
{
    if (path.empty())
        return print_error("operation requires --path");
    const std::string& file = path.front();
    std::ifstream in(file);
    if (!in) {
        flog.ss << "failed to read from " << file;
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_OPEN;
    }
    std::stringstream content;
    content << in.rdbuf();
    namespace pt = boost::property_tree;
    try {
        pt::ptree tree;
        pt::read_xml(content, tree);
        const pt::ptree& org_tree = tree.get_child("organization");
        const std::string id = org_tree.get<std::string>("<xmlattr>.id");
        const std::string name = org_tree.get<std::string>("<xmlattr>.name");
        const std::string mavo_id = org_tree.get<std::string>("<xmlattr>.mavoId");
        const std::string web_name = org_tree.get<std::string>("<xmlattr>.webName");
        const int max_sessions = org_tree.get<int>("maxConcurrentSessions", -1);
        flog.ss << "Org:" << " id = " << id << ", name = " << name << ", mavo_id = " << mavo_id
                << ", webname = " << web_name << ", max_sessions = " << max_sessions;
        flog.log(PELOR_LOG_NOTE);
        const std::string auth = org_tree.get<std::string>("auth", "none");
        if (auth != "none") {
            for (const auto& [child_name, child] : org_tree.get_child("auth")) {
                if (child_name != "authProvider")
                    continue;
                flog.ss << child.get<std::string>("<xmlattr>.name") << " --> "
                        << child.get<std::string>("<xmlattr>.upnSuffix");
                flog.log(PELOR_LOG_NOTE);
                const std::string nt4 = child.get<std::string>("nt4DomainName", "none");
                if (nt4 != "none") {
                    flog.ss << "NT4 domain name: " << nt4;
                    flog.log(PELOR_LOG_NOTE);
                }
            }
        }
    } catch (const std::exception& e) {
        flog.ss << "caught when parsing " << file << ": " << e.what();
        flog.log(PELOR_LOG_ERR);
    }
    return 0;
}

int Util_options::func_test() { return 0; }

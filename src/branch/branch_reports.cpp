// Reports to the management console: through the data centre's cluster master as mc_request
// messages on the main connection, the deletion notice straight to the branch's own console,
// and the authentication event into the branch's own event ring.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "branchd.h"
#include "mavo/containers.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/gold_list.h"
#include "mavo/http_client.h"
#include "mavo/mc_notify.h"
#include "mavo/org.h"
#include "mavo/vuser.h"

namespace Branch {

static MAVO::Log_func flog("", "");

int last_auth_event_code = 0;

namespace {

std::string encoded(const std::string& value)
{
    std::string out;
    MAVO::Http::url_encode(value, out);
    return out;
}

bool send_report(MAVO::Smart::Client& conn, const std::string& text)
{
    MAVO::Smart::Msg m(text);
    return m.send(*conn.get_sock()) == 0;
}

}  // namespace

std::string thread_prefix()
{
    std::ostringstream os;
    os << "[thread " << std::this_thread::get_id() << "] ";
    return os.str();
}

std::string report_url(const std::string& path, const std::string& uuid, const std::string& storage_location)
{
    return path + "?cluster_uuid=" + encoded(uuid) + "&storage_location=" + encoded(storage_location);
}

std::string mc_request_text(const std::string& url, const std::string& content_type, const std::string& body)
{
    std::string text = "mavo_route: cm\nmavo_cmd: mc_request\nurl: " + url + "\nmethod: post\n";
    if (!content_type.empty())
        text += "content_type: " + content_type + "\n";
    return text + "__DATA__\n" + body;
}

std::string connection_report_body(bool available, const std::map<int, Operation>& operations)
{
    std::string body = "<branchConnect>\n  <available>" + std::string(available ? "1" : "0") + "</available>\n  <operations>\n";
    for (const auto& [pid, op] : operations)
        body += "  <operation id=\"" + MAVO::Util::xml_encode(op.op_id()) + "\"/>\n";
    return body + "  </operations>\n</branchConnect>\n";
}

std::string modify_report_body(bool available)
{
    return "<branchModify>\n  <available>" + std::string(available ? "1" : "0") + "</available>\n</branchModify>\n";
}

std::string civlist_body(const std::string& uuid, const std::vector<Civ>& golds)
{
    std::string body = "<civlist cluster_uuid=\"" + MAVO::Util::xml_encode(uuid) + "\">\n";
    for (const Civ& c : golds)
        body += " <civ>\n   <name>" + MAVO::Util::xml_encode(c.name) + "</name>\n   <org>" + MAVO::Util::xml_encode(c.org) +
                "</org>\n   <image_uuid>" + MAVO::Util::xml_encode(c.image_uuid) + "</image_uuid>\n   <version>" +
                MAVO::Util::xml_encode(c.version) + "</version>\n </civ>\n";
    return body + "</civlist>\n";
}

std::string del_img_body(const std::string& notice)
{
    size_t comma = notice.find(',');
    if (notice.empty() || comma == std::string::npos)
        return "";
    std::string users = notice.substr(0, comma);
    std::string image = encoded(notice.substr(comma + 1));
    std::string body = "img-" + image + "=" + image;
    size_t start = 0;
    while (start < users.size()) {
        size_t dash = users.find('-', start);
        std::string user = users.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
        if (!user.empty()) {
            std::string u = encoded(user);
            body += "&user-" + u + "=" + u;
        }
        if (dash == std::string::npos)
            break;
        start = dash + 1;
    }
    return body;
}

int report_in_dir(const std::string& dir, std::ostream& out)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return 0;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = dir + "/" + name;
        struct stat st {};
        // A link could lead the walk out of the home or round in a circle.
        if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
            continue;
        if (S_ISDIR(st.st_mode)) {
            report_in_dir(path, out);
            continue;
        }
        if (name.size() <= 4 || strcasecmp(name.c_str() + name.size() - 4, ".iso") != 0)
            continue;
        // The report is one "path|" line per file: such a name would forge lines.
        if (path.find_first_of("|\r\n") != std::string::npos) {
            flog.ss << "not reporting an ISO file whose name holds a line end or '|'";
            flog.log(PELOR_LOG_WARN);
            continue;
        }
        out << path << "|\n";
    }
    closedir(d);
    return 0;
}

int Branchd::on_connect()
{
    report_connection();
    report_installation_media();
    return report_gold(false);
}

int Branchd::report_connection()
{
    MAVO::Log_func tlog("", thread_prefix().c_str());
    if (!main_conn.is_connected())
        return 0;
    std::string url = report_url("/mc/mavo/notifyBranchConnect", uuid, storage_location);
    tlog.ss << "report_connection pid " << getpid();
    tlog.log(PELOR_LOG_DBG);
    tlog.ss << "Send request " << url << "&available=" << (available ? "1" : "0");
    tlog.log(PELOR_LOG_DBG);
    if (operations.empty()) {
        tlog.ss << "no op_id's to report";
    } else {
        tlog.ss << "active op_ids: ";
        for (const auto& [pid, op] : operations)
            tlog.ss << op.op_id() << ", ";
    }
    tlog.log(PELOR_LOG_NOTE);
    return send_report(main_conn, mc_request_text(url, "text/xml", connection_report_body(available, operations))) ? 0 : -1;
}

int Branchd::report_modify()
{
    MAVO::Log_func tlog("", thread_prefix().c_str());
    tlog.ss << "report_modify pid " << getpid();
    tlog.log(PELOR_LOG_DBG);
    tlog.ss << "servicing a 'report_modify' ";
    tlog.log(PELOR_LOG_NOTE);
    if (!main_conn.is_connected()) {
        tlog.ss << "Trying to report modify but disconnected";
        tlog.log(PELOR_LOG_ERR);
        return -1;
    }
    std::string url = report_url("/mc/mavo/notifyBranchModify", uuid, storage_location);
    tlog.ss << "Send request " << url << "&available=" << (available ? "1" : "0");
    tlog.log(PELOR_LOG_DBG);
    send_report(main_conn, mc_request_text(url, "text/xml", modify_report_body(available)));
    return 0;
}

int Branchd::report_installation_media()
{
    std::string iso = home + "/ISO";
    struct stat st {};
    if (stat(iso.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        flog.ss << iso << " does not exist, not reporting ISO files";
        flog.log(PELOR_LOG_NOTE);
        return 0;
    }
    char cwd[1024];
    if (!getcwd(cwd, sizeof(cwd))) {
        flog.ss << "not reporting ISOs, getcwd failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return 0;
    }
    std::ostringstream list;
    if (chdir(home.c_str()) == 0) {
        report_in_dir(".", list);
        if (chdir(cwd) != 0) {
            flog.ss << "chdir " << cwd << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
        }
    }
    if (list.str().empty()) {
        flog.ss << iso << " does not contain any ISO files";
        flog.log(PELOR_LOG_NOTE);
        return 0;
    }
    if (!main_conn.is_connected())
        return 0;
    std::string text = "mavo_route: cm\nmavo_cmd: mc_request\nurl: /mc/mavo/updateISOFiles?cluster_uuid=" +
                       encoded(uuid) + "\nmethod: post\n__DATA__\n" + list.str();
    return send_report(main_conn, text) ? 0 : -1;
}

int Branchd::report_gold(bool staged)
{
    std::string dir = staged ? update_dir : home + "/.mavo";
    std::vector<std::string> locations;
    MAVO::Util::all_gold_storage_location(locations, dir);
    std::vector<Civ> golds;
    for (const std::string& location : locations) {
        std::string base = MAVO::Env::multi_tenant_separation() ? location + "/mavo-orgs" : location;
        struct stat st {};
        if (stat(base.c_str(), &st) != 0) {
            int rc = MAVO::mkdir_p(base, nullptr);
            if (rc < 0)
                return rc;
        }
        MAVO::Gold_list list;
        list.set_basedir(base);
        int rc = list.enumerate(true);
        if (rc < 0)
            return rc;
        for (const auto& [name, version] : list.versions) {
            Civ c;
            MAVO::Util::separate_org(name, c.name, c.org);
            c.image_uuid = list.uuid(name);
            c.version = version.str();
            golds.push_back(c);
        }
    }
    flog.ss << "Report gold to center";
    flog.log(PELOR_LOG_DBG);
    if (!main_conn.is_connected())
        return 0;
    send_report(main_conn, mc_request_text("/mc/mavo/updateImageVersions", "text/xml", civlist_body(uuid, golds)));
    return 0;
}

int Branchd::report_del_img(const std::string& notice)
{
    std::string body = del_img_body(notice);
    if (body.empty())
        return 1;
    flog.ss << "send https to mc, body:" << body;
    flog.log(PELOR_LOG_INFO);
    MAVO::Mc::notify_del_img(body);
    return 0;
}

int Branchd::put_event(int code)
{
    int previous = last_auth_event_code;
    if (code == previous)
        return previous;
    flog.ss << "put event before: " << previous << " code: " << code;
    flog.log(PELOR_LOG_NOTE);
    last_auth_event_code = code;
    event_file.put("Branch Authenticate", "info", "code=" + std::to_string(code) + "|cluster_uuid=" + uuid);
    flog.ss << "put event after: " << previous << " code: " << code;
    flog.log(PELOR_LOG_NOTE);
    return previous;
}

}  // namespace Branch

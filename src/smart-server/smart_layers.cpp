// Layer transfer of the qcow2 desktop open on the connection: ranges of a layer file to the
// client, ranges from an uploading client appended to its staging layer (unanswered, so it
// streams them), layer facts for outside clients, and the image-state relay.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/org.h"
#include "mavo/pelorprod.h"
#include "mavo/session.h"
#include "mavo/vuser.h"
#include "smart_server.h"

static MAVO::Log_func flog("", "");

namespace {

struct File_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File_ptr = std::unique_ptr<FILE, File_closer>;

// Receives a continuation's payload into a file and remembers how many bytes it announced.
class Counted_file_in : public MAVO::Smart::Msg::Payload_in {
public:
    explicit Counted_file_in(FILE* file) : m_file(file, nullptr) {}
    int recv(MAVO::Smart::Socket& socket, MAVO::Smart::Msg& msg, size_t len2) override
    {
        m_len = len2;
        return m_file.recv(socket, msg, len2);
    }
    size_t len() const { return m_len; }

private:
    MAVO::Smart::Payload_in_file m_file;
    size_t m_len = 0;
};

}  // namespace

std::string Smart_server::gold_layer_path(const std::string& desktop, int layer) const
{
    // A login whose organisation answer names none belongs to the default one.
    const std::string org = m_org_id.empty() ? "org-0" : m_org_id;
    std::string table_dir;
    std::string location = MAVO::Util::gold_storage_location_by_org(desktop, org, table_dir);
    return location + "/mavo-orgs/" + org + "/gold/" + desktop + "/" + MAVO::Disk_image::layer_name(layer);
}

// Names and numbers that become paths or offsets are checked before anything is opened; the
// image library treats a layer number below 1 as a program error.
bool Smart_server::layer_request_ok(const std::string& cmd, int layer, const std::string& desktop)
{
    if (layer < 1) {
        flog.ss << "[" << cmd << "] layer " << layer << " is below 1";
        flog.log(PELOR_LOG_ERR);
        return false;
    }
    if (MAVO::Session::check_name(desktop) != 0) {
        flog.ss << "[" << cmd << "] refusing desktop '" << MAVO::Log::printable(desktop) << "'";
        flog.log(PELOR_LOG_ERR);
        return false;
    }
    return true;
}

int Smart_server::download_layer()
{
    if (m_image_type == "raz3") {
        flog.ss << "downloading layers is not for raz3";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    int layer = m_request.as_int("layer");
    unsigned long long begin = m_request.as_ulong_long("begin");
    unsigned long long end = m_request.as_ulong_long("end");
    bool is_rud = m_request.as_bool("is_rud");
    const std::string desktop = m_request["desktop"];
    if (begin >= end) {
        flog.ss << "begin >= end: " << begin << " >= " << end;
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "empty range", "");
    }
    if (!layer_request_ok("download_layer", layer, desktop))
        return failed(-PELOR_ERR_SYSTEM, "refused layer or desktop name", "");
    // The requester learns why in words of its own request: the server's paths stay here.
    const std::string what = "layer " + std::to_string(layer) + " of " + desktop;
    std::string path = m_disk.imgdir() + "/" + MAVO::Disk_image::layer_name(layer);
    File_ptr file(std::fopen(path.c_str(), "r"));
    if (!file && is_rud) {
        path = gold_layer_path(desktop, layer);
        file.reset(std::fopen(path.c_str(), "r"));
    }
    if (!file) {
        const std::string why = strerror(errno);
        flog.ss << "fopen r " << path << " failed: " << why;
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, what + " cannot be opened: " + why, "");
    }
    // The range is mapped: a range past the end of the file would kill this process.
    struct stat st;
    if (::fstat(fileno(file.get()), &st) != 0 || end > static_cast<unsigned long long>(st.st_size)) {
        flog.ss << "range " << begin << ":" << end << " lies beyond the end of " << path << " ("
                << static_cast<long long>(st.st_size) << " bytes)";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM,
                      "range " + std::to_string(begin) + ":" + std::to_string(end) + " lies beyond the end of " + what +
                          " (" + std::to_string(static_cast<long long>(st.st_size)) + " bytes)",
                      "");
    }
    if (::fseeko(file.get(), static_cast<off_t>(begin), SEEK_SET) != 0) {
        flog.ss << "fseek " << path << " to " << begin << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, what + " cannot be read at " + std::to_string(begin), "");
    }
    flog.ss << "will send " << path << " range " << begin << ":" << end;
    flog.log(PELOR_LOG_INFO);
    MAVO::Smart::Msg reply;
    MAVO::Smart::Payload_out_file payload(file.get(), static_cast<size_t>(end - begin), nullptr);
    int rv = reply.send(m_socket, &payload);
    file.reset();
    if (rv == 0) {
        flog.ss << "Sent " << path << " range " << begin << ":" << end;
        flog.log(PELOR_LOG_NOTE);
    }
    return rv;
}

int Smart_server::upload_layer()
{
    if (m_image_type == "raz3") {
        flog.ss << "uploading layers is not for raz3";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    int layer = m_request.as_int("layer");
    unsigned long long begin = m_request.as_ulong_long("begin");
    unsigned long long end = m_request.as_ulong_long("end");
    if (begin >= end) {
        flog.ss << "begin >= end: " << begin << " >= " << end;
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    if (layer < 1) {
        flog.ss << "[upload_layer] layer " << layer << " is below 1";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    m_layer_name = MAVO::Disk_image::layer_name(layer);
    std::string path = m_disk.dir() + "/" + m_layer_name;
    File_ptr file(std::fopen(path.c_str(), "a+"));
    if (!file) {
        flog.ss << "fopen w " << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    if (::fseeko(file.get(), static_cast<off_t>(begin), SEEK_SET) != 0) {
        flog.ss << "fseek " << path << " to " << begin << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    // The file is appended to: a range that does not start at its end would land elsewhere.
    struct stat st;
    if (::fstat(fileno(file.get()), &st) != 0 || static_cast<unsigned long long>(st.st_size) != begin) {
        flog.ss << "range " << begin << ":" << end << " does not continue " << path << " of "
                << static_cast<long long>(st.st_size) << " bytes";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    flog.ss << "will receive " << m_layer_name << " range " << begin << ":" << end;
    flog.log(PELOR_LOG_INFO);
    MAVO::Smart::Msg continuation;
    Counted_file_in in(file.get());
    int rv = continuation.recv_inner(m_socket, &in);
    bool whole = rv == 0 && in.len() == end - begin;
    if (std::fflush(file.get()) != 0)
        whole = false;
    if (!whole) {
        // A short or oversized range must not become part of the layer.
        if (::ftruncate(fileno(file.get()), static_cast<off_t>(begin)) != 0) {
            flog.ss << "ftruncate " << path << " to " << begin << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
        }
        flog.ss << "failed receiving " << path << " range " << begin << ":" << end << ", got " << in.len()
                << " bytes";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    file.reset();
    flog.ss << "received " << path << " range " << begin << ":" << end;
    flog.log(PELOR_LOG_INFO);
    return 0;
}

int Smart_server::obtain_virtual_size()
{
    static const std::string cmd = "obtain_virtual_size";
    int layer = m_request.as_int("layer");
    const std::string desktop = m_request["desktop"];
    if (!layer_request_ok(cmd, layer, desktop))
        return failed(-PELOR_ERR_SYSTEM, "", cmd);
    std::string path;
    struct stat st;
    if (!m_disk.imgdir().empty())
        path = m_disk.imgdir() + "/" + MAVO::Disk_image::layer_name(layer);
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        path = gold_layer_path(desktop, layer);
        if (::stat(path.c_str(), &st) != 0) {
            flog.ss << "[" << cmd << "] file is not exist";
            flog.log(PELOR_LOG_ERR);
            return failed(-PELOR_ERR_SYSTEM, "", cmd);
        }
    }
    uint64_t size = static_cast<uint64_t>(MAVO::Disk_image::obtain_virtual_size(path));
    success("virtual_size=\"" + std::to_string(size) + "\"", cmd);
    return 0;
}

int Smart_server::obtain_desktop_uuid_chain()
{
    static const std::string cmd = "obtain_desktop_uuid_chain";
    auto refuse = [&](const std::string& why) {
        flog.ss << "[" << cmd << "] " << why;
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", cmd);
    };
    if (m_zur.is_open())
        return refuse("cannot open desktop while a desktop is open");
    const std::string desktop = m_request["desktop"];
    if (MAVO::Session::check_name(desktop) != 0)
        return refuse("refusing desktop '" + MAVO::Log::printable(desktop) + "'");
    m_image_type = m_request["type"].empty() ? "raz3" : m_request["type"];
    if (m_image_type == "raz3")
        return refuse("desktop is zur2, so failed");
    // Another user's chain only for the service account's own sessions: the admin variants
    // below write uuid heads into gold layers.
    std::unique_ptr<MAVO::User> named;
    MAVO::User* user = m_user;
    const std::string& username = m_request["username"];
    if (!username.empty() && m_mode.is_bulk()) {
        named.reset(MAVO::User::create(username, false));
        user = named && named->is_valid() ? named.get() : nullptr;
    }
    if (!user)
        return refuse("user is NULL, so failed");
    MAVO::Session session(*user, desktop, false);
    std::string missing = "desktop " + user->name() + ":" + desktop + " does not exist";
    if (!session.exists())
        return refuse(missing);
    std::string imgdir = session.is_gold() ? session.imgdir() : session.master_dir();
    std::string dir = session.is_gold() ? session.dir() : session.master_dir();
    MAVO::Disk_image image(imgdir, dir);
    if (!image.valid())
        return refuse(missing);
    if (!session.is_gold())
        image.init_uuid_chain();
    else if (image.version() == 1)
        image.init_uuid_chain_admin_one_ver();
    else
        image.init_uuid_chain_admin();
    std::string chain = image.uuid_chain();
    flog.ss << "[" << cmd << "] desktop " << user->name() << ":" << desktop << " uuid chain is " << chain;
    flog.log(PELOR_LOG_DBG);
    success(chain, cmd);
    return 0;
}

int Smart_server::report_img_state()
{
    const std::string desktop = m_request["desktop"];
    int status = m_request.as_int("status");
    std::string tevo_uuid = m_request["tevouuid"];
    // A client device speaks only for itself.
    if (m_mode.is_tevo()) {
        if (!tevo_uuid.empty() && tevo_uuid != m_peer_uuid) {
            flog.ss << "dropping report_img_state of " << MAVO::Log::printable(desktop) << " for device '"
                    << MAVO::Log::printable(tevo_uuid) << "' from " << m_peer_uuid;
            flog.log(PELOR_LOG_WARN);
            return 0;
        }
        tevo_uuid = m_peer_uuid;
    }
    MAVO::Svc::Request request;
    request << "mavo_route: cm\nmavo_cmd: report_img_state\nrsvp: true\n"
            << "desktop:" << desktop << "\ntevouuid:" << tevo_uuid << "\nstatus:" << status << "\n";
    return request.send();
}

int Smart_server::is_upload_finished()
{
    const std::string client_uuid = m_request["client_uuid"];
    const std::string desktop = m_request["desktop"];
    if (MAVO::Session::check_name(desktop) != 0 || client_uuid.empty() || !is_safe_uuid(client_uuid)) {
        flog.ss << "refusing is_upload_finished of '" << MAVO::Log::printable(desktop) << "' for client '"
                << MAVO::Log::printable(client_uuid) << "'";
        flog.log(PELOR_LOG_ERR);
        return failed(-PELOR_ERR_SYSTEM, "", "");
    }
    // Staging owners are found relative to the service home.
    if (MAVO::chdir(MAVO::mc_user.home()) != 0)
        return failed(-PELOR_ERR_SYSTEM, "", "");
    MAVO::Branch_upload_user owner(client_uuid);
    bool finished = true;
    if (owner.is_valid()) {
        MAVO::Session staging(owner, desktop, false);
        finished = !staging.exists();
    }
    if (finished) {
        flog.ss << "desktop " << owner.User::name() << ":" << desktop << " has uploaded finished";
        flog.log(PELOR_LOG_INFO);
    }
    MAVO::Smart::Msg reply;
    reply << "client_uuid:" << client_uuid << "\ndesktop:" << desktop
          << "\nis_upload_finished: " << (finished ? "true" : "false") << "\n";
    return reply.send(m_socket);
}

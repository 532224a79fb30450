// The control channel from the data centre: the control thread that keeps one "branch_register"
// waiting there, the requests it hands to the main thread, and the operations they launch.
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <boost/program_options.hpp>

#include <cerrno>
#include <cstring>

#include "branchd.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/events.h"
#include "mavo/file.h"
#include "mavo/org.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"

namespace po = boost::program_options;

namespace Branch {

bool gold_name_is_safe(const std::string& name);

static MAVO::Log_func flog("", "");

namespace {

// The values of "arg0", "arg1", ... up to the first one missing or empty.
std::vector<std::string> request_args(const MAVO::Util::Map& request)
{
    std::vector<std::string> args;
    for (int i = 0;; ++i) {
        const std::string& v = request["arg" + std::to_string(i)];
        if (v.empty())
            break;
        args.push_back(v);
    }
    return args;
}

}  // namespace

// ---- operations

std::string Operation::event_text(int code) const
{
    return "op_id=" + m_op_id + "|progress=100|error_code=" + std::to_string(-code) + "|dbg.error='" +
           pelor_err_to_str(code) + "'|dbg.cmd='" + command + "'|dbg.from=mavobranchd";
}

bool Operation::gen_event(int code) const
{
    if (m_op_id.empty())
        return true;
    flog.ss << "operation " << m_op_id << " error_code " << code;
    flog.log(PELOR_LOG_DBG);
    // Queued without an answer: it never waits behind another thread's held request.
    MAVO::Events::Reporter reporter;
    reporter.put("Image Op Status", "info", event_text(code));
    return false;
}

int Operation::launch(int& pid)
{
    MAVO::Util::Map request;
    request.parse(m_request);
    const std::string program = program_path("mavo-mc-runas");
    std::vector<std::string> args = {program, request["username"]};
    command.clear();
    for (const std::string& a : request_args(request)) {
        args.push_back(a);
        command += a + " ";
    }
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its output goes to the daemon's log.
    const int fds[3] = {-1, 2, 2};
    pid_t child = pelor_sys_execvx(PELOR_EXEC_DEFAULT, program.c_str(), argv.data(), fds, 3, nullptr);
    if (child >= 1) {
        pid = child;
        return 0;
    }
    flog.ss << "due to fork failure skipped running " << command;
    flog.log(PELOR_LOG_ERR);
    gen_event(-PELOR_ERR_EXEC);
    return -1;
}

// ---- the control thread

Branch_controller::~Branch_controller() = default;

void Branch_controller::set(const std::string& cluster, const MAVO::Smart::Client& from)
{
    set_active_fd(-1);
    m_cluster = cluster;
    m_client = from;
}

void Branch_controller::set_active_fd(int fd)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_active_fd = fd;
}

bool Branch_controller::pause(int seconds)
{
    std::unique_lock<std::mutex> hold(m_mutex);
    return !m_wake.wait_for(hold, std::chrono::seconds(seconds), [this] { return m_stop.load(); });
}

void Branch_controller::stop()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_stop = true;
    if (m_active_fd >= 0)
        ::shutdown(m_active_fd, SHUT_RDWR);
    if (m_svc && m_svc->connected())
        ::shutdown(m_svc->fd(), SHUT_RDWR);
    m_wake.notify_all();
}

void Branch_controller::operator()()
{
    MAVO::Log_func tlog("", thread_prefix().c_str());
    {
        std::unique_ptr<MAVO::Svc::Thread_client> own;
        if (m_svc && m_svc->connected())
            own = std::make_unique<MAVO::Svc::Thread_client>(*m_svc);
        while (!stopping()) {
            tlog.ss << "controller will block if we are not the active CM";
            tlog.log(PELOR_LOG_INFO);
            // Only the active cluster master may register: another node's registration would
            // take the channel from it.
            int rc = MAVO::Svc::current_client().is_cm_enabled(true, false);
            if (stopping())
                break;
            if (rc != 0) {
                tlog.ss << "not the active CM (" << rc << "), will ask again in " << role_retry_seconds << " seconds";
                tlog.log(PELOR_LOG_WARN);
                pause(role_retry_seconds);
                continue;
            }
            tlog.ss << "controller continues, we are now the active CM";
            tlog.log(PELOR_LOG_INFO);
            set(m_cluster, m_owner.main_conn_credentials());
            rc = m_client.connect(MAVO::Smart::TYPE_NONE, MAVO::Smart::Mode(MAVO::Smart::Mode::BRANCH_CTL), m_cluster,
                                  nullptr, false, "", false, {});
            m_owner.post_login_result(rc);
            if (rc != 0) {
                tlog.ss << "Will retry control connection in " << login_retry_seconds << " seconds. reason: "
                        << (rc == -PELOR_ERR_USER_UNAUTHORIZED ? "PELOR_ERR_USER_UNAUTHORIZED" : "PELOR_ERR_UNREACHABLE");
                tlog.log(PELOR_LOG_WARN);
                pause(login_retry_seconds);
                continue;
            }
            int fd = m_client.get_sock() ? m_client.get_sock()->native() : -1;
            set_active_fd(fd);
            if (stopping())
                break;
            tlog.ss << "Control connection to " << m_client.host() << " established, fd " << fd;
            tlog.log(PELOR_LOG_NOTE);
            m_owner.post_on_connect();
            registration_loop();
            set_active_fd(-1);
            m_client.disconnect();
        }
        set_active_fd(-1);
    }
    if (m_svc)
        m_svc->disconnect(false);
}

void Branch_controller::registration_loop()
{
    const std::string server = MAVO::env->get_def("PELOR_MAVO_PUBADDR", "");
    bool first = true;
    while (!stopping()) {
        MAVO::Smart::Msg m;
        m << "mavo_cmd: branch_register\n"
          << "cluster: " << m_cluster << "\n"
          << "server: " << server << "\n";
        // The data centre logs the repeated registrations only at its most verbose level.
        if (!first)
            m << "dbg.log_level: dbg\n";
        first = false;
        if (m.send(*m_client.get_sock()) < 0)
            return;
        m_client.get_sock()->set_next_timeout(0);
        if (m.recv(*m_client.get_sock()) < 0)
            return;
        MAVO::log.dump_multi_line("Control thread got", m.str(), 0, PELOR_LOG_IO);
        m_owner.post_control_request(m.str());
    }
}

// ---- the daemon's side

const std::map<std::string, Branchd::control_handler_t> Branchd::g_cmds = {
    {"ping", &Branchd::ping},
    {"diagnose", &Branchd::diagnose},
    {"send_info", &Branchd::send_info},
    {"sync_now", &Branchd::sync_now},
    {"sync_torrent", &Branchd::sync_torrent},
    {"delete_app_layer", &Branchd::delete_app_layer},
    {"cancel_op", &Branchd::cancel_op},
    {"run_on_branch", &Branchd::run_on_branch},
};

int Branchd::start_controller()
{
    // The main thread may wait hours on is_cm_enabled: the control thread asks on a connection
    // of its own, made here because connecting arms the process's alarm.
    auto own = std::make_shared<MAVO::Svc::Client>();
    if (MAVO::Svc::client.connected()) {
        own->handles_service_disconnects();
        int rc = own->connect_instance(MAVO::Svc::client.progname(), MAVO::Svc::client.sockfile());
        if (rc < 0) {
            flog.ss << "no node-service connection for the control thread: " << rc;
            flog.log(PELOR_LOG_ERR);
            return rc;
        }
    }
    controller.set(uuid, main_conn_credentials());
    controller.use_service(own);
    controller_thread = std::make_unique<std::thread>([this] { controller(); });
    return 0;
}

void Branchd::stop_controller()
{
    if (!controller_thread)
        return;
    controller.stop();
    if (controller_thread->joinable())
        controller_thread->join();
    controller_thread.reset();
}

MAVO::Smart::Client Branchd::main_conn_credentials()
{
    std::lock_guard<std::mutex> hold(main_conn_mutex);
    return main_conn;
}

void Branchd::post_control_request(const std::string& text)
{
    boost::asio::post(io, [this, text] { control_request(text); });
}

void Branchd::post_login_result(int code)
{
    boost::asio::post(io, [this, code] { put_event(code); });
}

void Branchd::control_request(std::string text)
{
    MAVO::log.dump_multi_line("body", text, 0, PELOR_LOG_IO);
    MAVO::Util::Map request;
    request.parse(text);
    const std::string name = request["mavo_cmd"];
    if (name.empty()) {
        flog.ss << "missing mavo_cmd in cmd";
        flog.log(PELOR_LOG_ERR);
        return;
    }
    auto it = g_cmds.find(name);
    if (it == g_cmds.end()) {
        flog.ss << "unknown mavo_cmd request: " << MAVO::Log::printable(name);
        flog.log(PELOR_LOG_ERR);
        return;
    }
    (this->*(it->second))(request);
}

void Branchd::ping(MAVO::Util::Map&)
{
    flog.ss << "ping";
    flog.log(PELOR_LOG_VERBOSE);
}

void Branchd::diagnose(MAVO::Util::Map&)
{
    flog.ss << "diagnose";
    flog.log(PELOR_LOG_NOTE);
}

void Branchd::send_info(MAVO::Util::Map&) { on_connect(); }

void Branchd::sync_now(MAVO::Util::Map& request)
{
    const std::string desktop = request["desktop"];
    if (desktop.empty()) {
        flog.ss << "servicing a 'sync_now' request";
        flog.log(PELOR_LOG_NOTE);
    } else {
        const std::string type = request["type"];
        flog.ss << "servicing a 'sync_now' " << desktop << " " << type << " request";
        flog.log(PELOR_LOG_NOTE);
        // The name becomes a path of the gold store.
        if (!gold_name_is_safe(desktop))
            return;
        to_download[desktop] = type;
    }
    update_countdown.expire_on_next_decrement();
    last_update = 0;
}

void Branchd::sync_torrent(MAVO::Util::Map& request)
{
    const std::string name = request["desktop"];
    flog.ss << "servicing a 'sync_torrent' " << name;
    flog.log(PELOR_LOG_NOTE);
    if (!gold_name_is_safe(name))
        return;
    if (!main_conn.is_connected()) {
        flog.ss << "Trying to check branch updates while not connected";
        flog.log(PELOR_LOG_ERR);
        return;
    }
    MAVO::Smart::Msg m;
    m << "mavo_cmd: download_torrent\n"
      << "name:  " << name << "\n";
    if (m.send_recv(*main_conn.get_sock()) != 0) {
        flog.ss << "Failed to receive download_torrent message";
        flog.log(PELOR_LOG_ERR);
        return;
    }
    const std::string dir = staging_dir(name, false);
    if (MAVO::mkdir_p(dir, nullptr) < 0) {
        flog.ss << "Failed to create directory " << dir;
        flog.log(PELOR_LOG_ERR);
        return;
    }
    if (chdir(dir.c_str()) != 0) {
        flog.ss << "Failed to change dir to " << dir;
        flog.log(PELOR_LOG_ERR);
        return;
    }
    flog.ss << "will unpack torrent file into " << dir;
    flog.log(PELOR_LOG_INFO);
    int rc = MAVO::Smart::Client::unpack_files(m.inner());
    if (chdir(staging_location.c_str()) != 0) {
        flog.ss << "chdir " << staging_location << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
    }
    if (rc < 0) {
        flog.ss << "Failed to unpack torrent file";
        flog.log(PELOR_LOG_ERR);
        return;
    }
    std::string short_name = name, org;
    if (MAVO::Env::multi_tenant_separation())
        MAVO::Util::separate_org(name, short_name, org);
    const std::string file = short_name + ".torrent";
    const std::string from = dir + "/" + file, to = torrent_dir + "/" + file;
    unlink(to.c_str());
    if (access(from.c_str(), F_OK) != 0)
        return;
    if (MAVO::Sys::copy_file(from, to, nullptr) != 0) {
        flog.ss << "copy " << from << " to " << to << " failed";
        flog.log(PELOR_LOG_ERR);
    } else {
        flog.ss << "copied " << from << " to " << to;
        flog.log(PELOR_LOG_INFO);
    }
}

void Branchd::delete_app_layer(MAVO::Util::Map& request)
{
    const std::string layer = request["app_layer"], op_id = request["op_id"];
    if (layer.empty() || op_id.empty()) {
        flog.ss << "delete app layer parameter missing: " << layer << ", " << op_id;
        flog.log(PELOR_LOG_ERR);
        return;
    }
    Operation op(op_id, "");
    // The layer names the directory to remove: only a uuid and a version below ".mavo-apps".
    if (!AppLayer(layer).names_one_directory()) {
        flog.ss << "refusing to delete app layer " << MAVO::Log::printable(layer)
                << ": uuid and version must be one path component each";
        flog.log(PELOR_LOG_ERR);
        op.gen_event(-PELOR_ERR_USAGE);
        return;
    }
    const std::string dir = home + "/.mavo-apps/" + layer;
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        op.gen_event(-PELOR_ERR_NOT_FOUND);
        return;
    }
    flog.ss << "deleting app layer " << dir << " per data center request";
    flog.log(PELOR_LOG_NOTE);
    MAVO::Sys::rmdir(dir);
    op.gen_event(0);
}

void Branchd::cancel_op(MAVO::Util::Map& request)
{
    const std::string op_id = request["op_id"];
    if (!op_id.empty() && op_id == current_upload) {
        flog.ss << "Canceling upload operation " << op_id;
        flog.log(PELOR_LOG_NOTE);
        cancel_upload = true;
        return;
    }
    if (auto queued = to_upload.find(op_id); queued != to_upload.end()) {
        flog.ss << "Canceling pending upload operation " << op_id;
        flog.log(PELOR_LOG_NOTE);
        to_upload.erase(queued);
        Operation(op_id, "").gen_event(-PELOR_ERR_CANCELED);
        return;
    }
    for (auto it = operations.begin(); it != operations.end(); ++it) {
        if (it->second.op_id() != op_id)
            continue;
        kill(it->first, SIGTERM);
        flog.ss << "Canceling " << op_id << ", sent it SIGTERM";
        flog.log(PELOR_LOG_NOTE);
        it->second.gen_event(-PELOR_ERR_CANCELED);
        operations.erase(it);
        return;
    }
    flog.ss << "Operation " << op_id << " not found, cannot cancel it";
    flog.log(PELOR_LOG_NOTE);
    Operation(op_id, "arg0: unknown").gen_event(-PELOR_ERR_NOT_FOUND);
}

void Branchd::run_on_branch(MAVO::Util::Map& request)
{
    std::vector<std::string> args;
    if (special_handling(request, args) == -1)
        return;
    Operation op(request["op_id"], request.str());
    flog.ss << "Op is " << op.op_id();
    flog.log(PELOR_LOG_DBG);
    int pid = 0;
    // Op id "0" runs untracked: it cannot be cancelled.
    if (op.launch(pid) != 0)
        return;
    background_children.insert(pid);
    if (op.op_id() != "0")
        operations.emplace(pid, op);
}

int Branchd::special_handling(MAVO::Util::Map& request, std::vector<std::string>& args)
{
    for (const std::string& a : request_args(request))
        args.push_back(a);
    po::options_description options("Supported options", po::options_description::m_default_line_length,
                                    po::options_description::m_default_line_length / 2);
    options.add_options()
        ("desktop,d", po::value<std::string>(), "the desktop")
        ("user,u", po::value<std::string>(), "the user owning the desktop")
        ("new-desktop,D", po::value<std::string>(), "the destination desktop")
        ("new-user,U", po::value<std::string>(), "the destination user")
        ("operation,o", po::value<std::string>(), "required, operation to perform")
        ("op-id", po::value<std::string>(), "operation id")
        ("output", po::value<std::string>(), "output file")
        ("policy", po::value<std::string>(), "the policy UUID")
        ("property", po::value<std::string>(), "")
        ("value", po::value<std::string>(), "the new value");
    po::variables_map vm;
    if (args.size() > 1) {
        try {
            std::vector<std::string> rest(args.begin() + 1, args.end());
            po::store(po::command_line_parser(rest).options(options).run(), vm);
        } catch (const std::exception&) {
            // Not a command of this option set: it is run unchanged.
            return 0;
        }
    }
    auto value = [&](const char* name) { return vm.count(name) ? vm[name].as<std::string>() : std::string(); };
    if (value("operation") != "checkin")
        return 0;
    const std::string desktop = value("desktop"), op_id = value("op-id"), renamed = value("new-desktop");
    if (!renamed.empty() && renamed != desktop) {
        flog.ss << "branch checkin ignoring new name " << renamed << ", will use " << desktop << " instead";
        flog.log(PELOR_LOG_WARN);
    }
    // The branch never checks in itself: it uploads the desktop and the data centre checks it in.
    to_upload[op_id] = "operation: checkin\nusername: " + value("user") + "\ndesktop: " + desktop + "\nop_id: " + op_id +
                       "\n";
    update_countdown.expire_on_next_decrement();
    return -1;
}

}  // namespace Branch

// QMP client and the copy of finished drive backups to the backup server.
#include "qmp_io.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "configuration.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/safe_dir.h"
#include "mavo/sys.h"
#include "mavo/unix.h"
#include "mavo/vuser.h"
#include "runtime_core.h"

extern char** environ;

namespace Runtime {

namespace {

std::atomic<pid_t> s_cp_child{0};
std::atomic<bool> s_cp_spawning{false};

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

bool parse_json(const std::string& text, Json::Value& out)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // Nesting past the reader's depth limit throws rather than failing.
    try {
        return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
    } catch (const Json::Exception&) {
        return false;
    }
}

std::string compact(const Json::Value& value)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
}

std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(sep, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            return parts;
        from = at + 1;
    }
}

std::string join(const std::vector<std::string>& parts, const char* sep)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i)
        out += (i ? sep : "") + parts[i];
    return out;
}

// A backup target names the file QEMU writes and later the copy's destination: an absolute
// path whose last component is a plain file name.
bool plain_target(const std::string& target, std::string& dir, std::string& name)
{
    const size_t slash = target.rfind('/');
    if (target.empty() || target[0] != '/' || slash == std::string::npos)
        return false;
    name = target.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return false;
    dir = target.substr(0, slash + 1);
    return true;
}

// QEMU greets and answers "qmp_capabilities" at once; this long is a QEMU that is stuck.
constexpr int qmp_answer_timeout_ms = 5000;

// One read of what arrives within timeout_ms: the byte count, 0 at end of file or when
// nothing came in time, -1 on error.
ssize_t read_within(int fd, char* buf, size_t size, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p = {fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, left.count() > 0 ? int(left.count()) : 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return ready;
        const ssize_t n = ::read(fd, buf, size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        return n;
    }
}

void sleep_seconds(unsigned seconds)
{
    timespec left = {static_cast<time_t>(seconds), 0};
    while (::nanosleep(&left, &left) < 0 && errno == EINTR) {
    }
}

// Starts /bin/cp source destination, the destination a name in the directory `to_dir` (a
// descriptor): its pid, or 0 when it cannot be started. The backup server's directory may be
// one another account can write while the runtime is root: cp works in the directory the
// runtime opened, so that no link above the name takes it elsewhere, and removes whatever
// stands at the name before making the file, so that it never writes through a link there.
pid_t spawn_cp(const std::string& from, int to_dir, const std::string& to_name)
{
    const char* argv[] = {"/bin/cp", "--remove-destination", "--", from.c_str(), to_name.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0)
        return 0;
    pid_t pid = 0;
    int rc = ::posix_spawn_file_actions_addfchdir_np(&actions, to_dir);
    s_cp_spawning = true;
    if (rc == 0)
        rc = ::posix_spawn(&pid, "/bin/cp", &actions, nullptr, const_cast<char* const*>(argv), environ);
    if (rc == 0)
        s_cp_child = pid;
    s_cp_spawning = false;
    ::posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : 0;
}

// Waits for the cp child to end without collecting it: until reap_cp, its pid stays its own
// and cannot name another process when an exit stops the copy.
void wait_cp_end(pid_t pid)
{
    siginfo_t info{};
    while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
}

// Collects the ended cp child: true when it exited 0.
bool reap_cp(pid_t pid)
{
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    s_cp_child = 0;
    return got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The copy that the process waits for at exit, and the process that started it: a forked
// child that exits has no copy thread to wait for.
std::shared_ptr<Qmp_io::Shared> s_copy_in_flight;
pid_t s_copy_owner = 0;
// A disk backup is large; past this the exit goes on and the copy is given up.
unsigned s_exit_wait = 60;
// How long an abandoned copy takes to notice: its cp child is killed, so this is short.
constexpr unsigned abandon_grace = 10;

}  // namespace

Qmp_io::Qmp_io(const std::string& path) : Connection(false), m_path(path), m_shared(std::make_shared<Shared>()) {}

std::string Qmp_io::vm_backup_file() { return MAVO::Mc_user::get().home() + "/.mavo-local/vm-backup"; }

bool Qmp_io::owns_child(pid_t pid) { return s_cp_spawning || (pid != 0 && pid == s_cp_child); }

bool Qmp_io::copy_running() const
{
    std::lock_guard<std::mutex> hold(m_shared->lock);
    return m_shared->copy_running;
}

bool Qmp_io::copy_finished() const
{
    std::lock_guard<std::mutex> hold(m_shared->lock);
    return m_shared->copy_finished;
}

std::string Qmp_io::complete_events() const
{
    std::lock_guard<std::mutex> hold(m_shared->lock);
    return m_shared->complete_events;
}

int Qmp_io::connect_qmp()
{
    m_partial.clear();
    m_fd = pelor_unix_connect(m_path, false);
    if (m_fd < 0) {
        m_fd = -1;
        MAVO::log.printf(PELOR_LOG_ERR, "qmp connect failed%s", m_path.c_str());
        return -1;
    }
    char buf[1025];
    // The main loop waits here: a QEMU that accepts and never speaks must not stop it.
    ssize_t n = read_within(m_fd, buf, 1024, qmp_answer_timeout_ms);
    if (n <= 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "no qmp greeting within %d ms on %s", qmp_answer_timeout_ms,
                         m_path.c_str());
        MAVO::log.printf(PELOR_LOG_WARN, "consult qmp failed!");
        close_qmp();
        return -1;
    }
    buf[n] = 0;
    MAVO::log.printf(PELOR_LOG_INFO, "conect qmp successful: %s", buf);
    static const char capabilities[] = "{ \"execute\": \"qmp_capabilities\" }";
    MAVO::log.printf(PELOR_LOG_INFO, "qmp consult : %s", capabilities);
    if (pelor_unix_send(m_fd, capabilities, sizeof capabilities - 1) != ssize_t(sizeof capabilities - 1) ||
        (n = read_within(m_fd, buf, 1024, qmp_answer_timeout_ms)) <= 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "consult qmp failed!");
        close_qmp();
        return -1;
    }
    buf[n] = 0;
    MAVO::log.printf(PELOR_LOG_INFO, "qmp_capabilities recv:%s", buf);
    return 0;
}

int Qmp_io::reconnect_qmp()
{
    close_qmp();
    return connect_qmp();
}

void Qmp_io::close_qmp()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_partial.clear();
}

int Qmp_io::recv_qmp(std::string& out)
{
    out.clear();
    if (m_fd < 0)
        return -1;
    char chunk[4096];
    int count = 0;
    for (;;) {
        pollfd p = {m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 0);
        if (ready == 0)
            return count;
        if (ready < 0 && errno == EINTR)
            continue;
        const ssize_t n = ready < 0 ? -1 : ::read(m_fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return -1;
        out.append(chunk, static_cast<size_t>(n));
        count += static_cast<int>(n);
    }
}

void Qmp_io::separate_qmpcmd_resp(const std::string& in, std::string& response, std::string& events)
{
    // QEMU may write one event in two pieces: the unfinished piece waits for the next read.
    std::string text = m_partial + in;
    const size_t last_lf = text.rfind('\n');
    if (last_lf == std::string::npos) {
        m_partial = text;
        return;
    }
    m_partial = text.substr(last_lf + 1);
    text.resize(last_lf);

    std::vector<std::string> completed;
    std::string pending;
    bool created = false;
    bool answered = false;
    for (const std::string& line : split(text, '\n')) {
        MAVO::log.printf(PELOR_LOG_DBG, "separate qmpstr : %s", line.c_str());
        if (!has(line, "event")) {
            response = line;
            answered = true;
        } else if (has(line, "BLOCK_JOB_COMPLETED")) {
            std::string event = line;
            if (!event.empty() && event.back() == '\r')
                event.pop_back();
            completed.push_back(event);
        } else if (has(line, "JOB_STATUS_CHANGE")) {
            if (has(line, "pending"))
                pending = line;
            else if (has(line, "created"))
                created = true;
        }
    }
    if (!answered && created) {
        Json::Value created_answer(Json::objectValue);
        created_answer["return"] = Json::Value(Json::nullValue);
        response = compact(created_answer);
        MAVO::log.printf(PELOR_LOG_INFO, "qmp job created : %s", response.c_str());
    }
    if (!completed.empty()) {
        events = join(completed, "#");
        std::lock_guard<std::mutex> hold(m_shared->lock);
        Shared& s = *m_shared;
        s.complete_events = s.complete_events.empty() ? events : s.complete_events + "#" + events;
        s.completed += static_cast<int>(completed.size());
        MAVO::log.printf(PELOR_LOG_INFO, "total device: %d backup over: %d complete_event:%s", m_targets, s.completed,
                         s.complete_events.c_str());
    } else if (!pending.empty()) {
        events = pending;
    }
}

void Qmp_io::make_qmp_json(const Json::Value& answer, std::string& out)
{
    Json::Value result(Json::objectValue);
    const Json::Value& ret = answer.isObject() ? answer["return"] : Json::Value::nullSingleton();
    if (m_last_command == "drive-backup") {
        result["cmd"] = "drive-backup";
        const bool ok = answer.isObject() && answer.isMember("return") &&
                        (ret.isNull() || ((ret.isObject() || ret.isArray()) && ret.empty()));
        result["status"] = ok ? "success" : "failed";
    } else {
        result["cmd"] = "query-block-jobs";
        if (!ret.isArray()) {
            result["status"] = "failed";
        } else if (!ret.empty()) {
            result["status"] = "running";
            Json::Value devs(Json::arrayValue);
            for (const Json::Value& job : ret) {
                Json::Value dev(Json::objectValue);
                // Only what has the type QEMU gives it: the JSON library throws on the rest.
                if (job.isObject()) {
                    if (job["len"].isUInt64())
                        dev["len"] = Json::UInt64(job["len"].asUInt64());
                    if (job["offset"].isUInt64())
                        dev["offset"] = Json::UInt64(job["offset"].asUInt64());
                    if (job["device"].isString())
                        dev["device"] = job["device"].asString();
                }
                devs.append(dev);
            }
            result["dev"] = devs;
        } else {
            bool finished, failed;
            {
                std::lock_guard<std::mutex> hold(m_shared->lock);
                finished = m_shared->copy_finished;
                failed = has(m_shared->complete_events, "error");
            }
            // A backup whose jobs failed is no success, whatever the copy did.
            if (failed || finished) {
                result["status"] = failed ? "failed" : "success";
                close_qmp();
            } else {
                result["status"] = "copying";
            }
        }
    }
    Json::Value root(Json::objectValue);
    root["return"] = result;
    out = compact(root) + "\n";
}

void Qmp_io::send_qmpcmd(std::string command, const std::string& user, const std::string& desktop)
{
    {
        std::lock_guard<std::mutex> hold(m_shared->lock);
        m_shared->user = user;
        m_shared->desktop = desktop;
    }
    for (char& c : command) {
        if (c == '@')
            c = '"';
        else if (c == '#')
            c = ',';
    }
    Json::Value json;
    if (!parse_json(command, json) || !json.isObject()) {
        MAVO::log.printf(PELOR_LOG_ERR, "qmpcmd is wrong json format");
        return;
    }
    if (json.isMember("execute")) {
        m_last_command = json["execute"].isString() ? json["execute"].asString() : std::string();
        if (has(command, "drive-backup")) {
            m_last_command = "drive-backup";
            std::lock_guard<std::mutex> hold(m_shared->lock);
            m_shared->complete_events.clear();
            m_shared->completed = 0;
        }
    }
    if (m_last_command == "cancel-copying") {
        std::lock_guard<std::mutex> hold(m_shared->lock);
        if (m_shared->copy_running && !m_shared->copy_finished)
            MAVO::log.printf(PELOR_LOG_INFO, "cancel copy img for backup server is offline");
        return;
    }
    if (m_last_command == "drive-backup") {
        {
            std::lock_guard<std::mutex> hold(m_shared->lock);
            if (m_shared->copy_running && !m_shared->copy_finished) {
                MAVO::log.printf(PELOR_LOG_WARN, "backup task is going and maybe backup server is offline");
                return;
            }
            m_shared->copy_running = m_shared->copy_finished = false;
        }
        m_thread_started = false;
        if (replace_backup_path(json) < 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "replace backup path failed");
            return;
        }
    }
    const std::string text = compact(json);
    MAVO::log.printf(PELOR_LOG_INFO, "send qmpcmd request, cmd: %s", text.c_str());
    const std::string line = text + "\n";
    const ssize_t sent = pelor_unix_send(m_fd, line.data(), line.size());
    if (sent > 0)
        MAVO::log.printf(PELOR_LOG_INFO, "%ld/%ld bytes to qmp: %s", long(sent), long(line.size()), text.c_str());
    if (sent != ssize_t(line.size())) {
        MAVO::log.printf(PELOR_LOG_WARN, "send qmpcmd failed: %s", text.c_str());
        reconnect_qmp();
        return;
    }
    sleep_seconds(1);
    std::string in;
    if (recv_qmp(in) < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "recv qmpcmd response failed");
        reconnect_qmp();
        return;
    }
    if (in.empty()) {
        MAVO::log.printf(PELOR_LOG_WARN, "qmp has not response");
        return;
    }
    std::string response, events;
    separate_qmpcmd_resp(in, response, events);
    MAVO::log.printf(PELOR_LOG_INFO, "recv qmpcmd response: %s", response.c_str());
    Json::Value answer;
    if (!parse_json(response, answer)) {
        MAVO::log.printf(PELOR_LOG_ERR, "qmp response is wrong json format");
        return;
    }
    if (m_last_command != "drive-backup" && m_last_command != "query-block-jobs")
        return;
    std::string result;
    make_qmp_json(answer, result);
    MAVO::log.printf(PELOR_LOG_INFO, "qmpcmd return to mc: %s", result.c_str());
    if (has(command, "drive-backup"))
        send_qmp_result("drive-backup", result);
    if (!events.empty())
        send_qmp_result("job_event", events);
    if (has(command, "query-block-jobs"))
        send_qmp_result("query-block-jobs", result);
}

int Qmp_io::handle_io()
{
    std::string in;
    const int n = recv_qmp(in);
    std::string response, events;
    separate_qmpcmd_resp(in, response, events);
    if (!events.empty())
        send_qmp_result("job_event", events);
    if (!response.empty() && m_last_command == "drive-backup") {
        Json::Value answer;
        if (parse_json(response, answer)) {
            std::string result;
            make_qmp_json(answer, result);
            send_qmp_result("drive-backup", result);
        } else {
            MAVO::log.printf(PELOR_LOG_ERR, "qmp response is wrong json");
        }
    }
    // QEMU went away (or restarted): the socket stays readable at end of file, so keep it
    // open and select would return at once on every turn.
    if (n < 0)
        close_qmp();
    return 0;
}

int Qmp_io::select_proc(fd_set& set)
{
    flush_outbox();
    return Connection::select_proc(set);
}

void Qmp_io::flush_outbox()
{
    std::deque<std::string> texts;
    std::string user, desktop;
    {
        std::lock_guard<std::mutex> hold(m_shared->lock);
        texts.swap(m_shared->outbox);
        user = m_shared->user;
        desktop = m_shared->desktop;
    }
    for (const std::string& text : texts)
        if (send_request("job_event", user, desktop, text) < 0)
            MAVO::log.printf(PELOR_LOG_ERR, "send new complete event failed: %s", text.c_str());
}

void Qmp_io::send_qmp_result(const std::string& name, const std::string& result)
{
    std::string text = result;
    std::string user, desktop;
    bool copy_now = false;
    {
        std::lock_guard<std::mutex> hold(m_shared->lock);
        Shared& s = *m_shared;
        user = s.user;
        desktop = s.desktop;
        if (has(result, "BLOCK_JOB_COMPLETED")) {
            text = s.complete_events;
            MAVO::log.printf(PELOR_LOG_INFO, "report complete_event: %s", text.c_str());
        }
        if (m_targets >= 1 && s.completed == m_targets) {
            s.completed = 0;
            if (!has(s.complete_events, "error")) {
                MAVO::log.printf(PELOR_LOG_INFO, "wait for copy file from local to backup server");
                copy_now = true;
                // Running from now on, so that no second backup slips in before the thread
                // has started.
                s.copy_running = true;
            }
        }
    }
    if (copy_now) {
        try {
            start_copy(Copy_job{m_shared, m_local_dir, m_nas_dir, m_file_names, m_retry_delay});
            m_thread_started = true;
        } catch (const std::system_error&) {
            set_complete_event();
            std::lock_guard<std::mutex> hold(m_shared->lock);
            m_shared->copy_finished = true;
            MAVO::log.printf(PELOR_LOG_ERR, "create copy file thread failed!");
        }
    }
    if (send_request(name, user, desktop, text) < 0)
        MAVO::log.printf(PELOR_LOG_ERR, "send qmpcmd result failed: %s", name.c_str());
}

int Qmp_io::send_request(const std::string& name, const std::string& user, const std::string& desktop,
                         const std::string& result)
{
    // One "key: value" line each: the result's own line end would leave an empty line.
    std::string value = result;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.pop_back();
    MAVO::Svc::Request request;
    request << "mavo_route: cm\n"
            << "mavo_cmd: save_qmpcmd_result\n"
            << "qmpcmd: " << name << "\n"
            << "username: " << user << "\n"
            << "desktop: " << desktop << "\n"
            << "result: " << value << "\n";
    const int rc = request.send();
    if (rc == -PELOR_ERR_NOT_CONNECTED)
        handle_service_disconnect();
    return rc;
}

int Qmp_io::get_local_backup_path(std::string& out)
{
    const std::string file = vm_backup_file();
    if (!MAVO::file_exists(file)) {
        MAVO::log.printf(PELOR_LOG_WARN, "file is not exists: %s", file.c_str());
        return -1;
    }
    if (m_mgmt_addr.empty() && (MAVO::Config::management_ipaddr(0, m_mgmt_addr) < 0 || m_mgmt_addr.empty())) {
        MAVO::log.printf(PELOR_LOG_WARN, "load our public addr failed");
        m_mgmt_addr.clear();
        return -1;
    }
    MAVO::Env::File settings(file);
    const char* value = settings.get("BACK_UP");
    if (!value || !*value)
        value = settings.get(m_mgmt_addr.c_str());
    std::string dir = value && *value ? value : "/home/backup/";
    if (dir.back() != '/')
        dir += '/';
    std::string user, desktop;
    {
        std::lock_guard<std::mutex> hold(m_shared->lock);
        user = m_shared->user;
        desktop = m_shared->desktop;
    }
    dir += user + "/" + desktop + "/";
    MAVO::log.printf(PELOR_LOG_INFO, "local backup path: %s", dir.c_str());
    // The directory may lie below one the service account can write (its settings name it):
    // the root runtime makes it without following a link there.
    if (MAVO::mkdir_p_no_follow(dir, 0755) < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "mkdir local path %s failed", dir.c_str());
        return -1;
    }
    out = dir;
    return 0;
}

int Qmp_io::replace_backup_path(Json::Value& command)
{
    m_file_names.clear();
    m_targets = 0;
    if (get_local_backup_path(m_local_dir) < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "get local path failed");
        return -1;
    }
    // Every target is checked before any is rewritten: a refused command is not sent at all.
    std::vector<Json::Value*> targets;
    Json::Value& arguments = command["arguments"];
    if (!arguments.isObject()) {
        MAVO::log.printf(PELOR_LOG_WARN, "backup command without arguments");
        return -1;
    }
    if (command["execute"] == "drive-backup") {
        targets.push_back(&arguments["target"]);
    } else {
        Json::Value& actions = arguments["actions"];
        if (actions.isArray())
            for (Json::Value& action : actions) {
                if (!action.isObject() || !(action["data"].isObject() || action["data"].isNull())) {
                    MAVO::log.printf(PELOR_LOG_WARN, "transaction action is not an object");
                    return -1;
                }
                targets.push_back(&action["data"]["target"]);
            }
        if (targets.empty()) {
            MAVO::log.printf(PELOR_LOG_WARN, "actions size is 0");
            return -1;
        }
    }
    std::vector<std::string> names;
    std::string nas_dir;
    for (Json::Value* target : targets) {
        std::string dir, name;
        if (!target->isString() || !plain_target(target->asString(), dir, name)) {
            MAVO::log.printf(PELOR_LOG_WARN, "backup target is not an absolute file path: %s",
                             target->isString() ? target->asString().c_str() : "");
            return -1;
        }
        names.push_back(name);
        nas_dir = dir;
    }
    for (size_t i = 0; i < targets.size(); ++i) {
        *targets[i] = m_local_dir + names[i];
        MAVO::log.printf(PELOR_LOG_INFO, "local backup file: %s", targets[i]->asString().c_str());
    }
    m_file_names = names;
    m_nas_dir = nas_dir;
    m_targets = static_cast<int>(names.size());
    return 0;
}

std::string Qmp_io::with_copy_error(const std::string& events)
{
    std::vector<std::string> parts = split(events, '#');
    Json::Value first;
    if (!parse_json(parts[0], first) || !first.isObject()) {
        MAVO::log.printf(PELOR_LOG_WARN, "complete_event is wrong json format");
        return "";
    }
    if (!first["data"].isObject() && !first["data"].isNull()) {
        MAVO::log.printf(PELOR_LOG_WARN, "complete_event is wrong json format");
        return "";
    }
    first["data"]["error"] = "copy to backup server failed";
    parts[0] = compact(first);
    return join(parts, "#");
}

int Qmp_io::set_complete_event()
{
    std::string text;
    {
        std::lock_guard<std::mutex> hold(m_shared->lock);
        text = with_copy_error(m_shared->complete_events);
        if (text.empty())
            return -1;
        m_shared->complete_events = text;
        m_shared->outbox.push_back(text);
    }
    MAVO::log.printf(PELOR_LOG_INFO, "set new complete event:%s", text.c_str());
    flush_outbox();
    return 0;
}

std::string Qmp_io::scratch_name(const std::string& dir, const std::string& name)
{
    return dir + "." + name + ".part";
}

void Qmp_io::set_exit_wait(unsigned seconds) { s_exit_wait = seconds; }

void Qmp_io::start_copy(Copy_job job)
{
    static std::once_flag registered;
    std::call_once(registered, [] { atexit(wait_for_copy_at_exit); });
    s_copy_owner = getpid();
    s_copy_in_flight = job.shared;
    {
        // Running from now on: an exit right after this waits for it.
        std::lock_guard<std::mutex> hold(job.shared->lock);
        job.shared->copy_running = true;
        job.shared->copy_finished = job.shared->abandoned = false;
    }
    std::thread(copy_to_nas, std::move(job)).detach();
}

void Qmp_io::wait_for_copy_at_exit()
{
    if (getpid() != s_copy_owner || !s_copy_in_flight)
        return;
    Shared& s = *s_copy_in_flight;
    std::unique_lock<std::mutex> hold(s.lock);
    if (!s.copy_running || s.copy_finished)
        return;
    MAVO::log.printf(PELOR_LOG_NOTE, "waiting up to %u s for the copy to the backup server", s_exit_wait);
    if (s.changed.wait_for(hold, std::chrono::seconds(s_exit_wait), [&] { return s.copy_finished; }))
        return;
    s.abandoned = true;
    const pid_t cp = s_cp_child;
    if (cp > 0)
        ::kill(cp, SIGKILL);
    // By its name in the directory the copy opened: the path may lead elsewhere by now.
    if (!s.scratch.empty())
        ::unlinkat(s.scratch_dir, s.scratch_base.c_str(), 0);
    MAVO::log.printf(PELOR_LOG_WARN, "copy to the backup server unfinished after %u s, given up%s%s", s_exit_wait,
                     s.scratch.empty() ? "" : ": removed ", s.scratch.c_str());
    s.changed.notify_all();
    // The thread uses the process's objects: they must outlive it.
    s.changed.wait_for(hold, std::chrono::seconds(abandon_grace), [&] { return s.copy_finished; });
}

void Qmp_io::copy_to_nas(Copy_job job)
{
    // The process's signals are the main thread's business.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    Shared& s = *job.shared;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        s.copy_running = true;
    }
    bool failed = false, abandoned = false;
    // The directory is made and walked to without a link, and the scratch and final names are
    // taken relative to it.
    const int nas_fd = MAVO::make_dirs_no_follow(job.nas_dir, 0755);
    if (nas_fd < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "mkdir %s failed: %s", job.nas_dir.c_str(), strerror(errno));
        failed = true;
    } else {
        MAVO::log.printf(PELOR_LOG_INFO, "begin copy img to backup server");
    }
    if (!failed) {
        for (const std::string& name : job.names) {
            // The final name only ever holds a whole file: cp writes a scratch file beside it,
            // which is renamed when cp has finished. A copy cut off by a crash leaves the
            // scratch file, which the next copy of the same file replaces.
            const std::string from = job.local_dir + name, to = job.nas_dir + name,
                              scratch = scratch_name(job.nas_dir, name), scratch_base = scratch_name("", name);
            bool copied = false;
            for (int attempt = 1; attempt <= 3 && !copied && !abandoned; ++attempt) {
                pid_t cp = 0;
                {
                    // Started under the lock, so that an exit that gives the copy up either
                    // comes first (and no cp starts) or finds the cp to stop.
                    std::lock_guard<std::mutex> hold(s.lock);
                    if (s.abandoned) {
                        abandoned = true;
                        break;
                    }
                    ::unlinkat(nas_fd, scratch_base.c_str(), 0);
                    s.scratch = scratch;
                    s.scratch_base = scratch_base;
                    s.scratch_dir = nas_fd;
                    cp = spawn_cp(from, nas_fd, scratch_base);
                }
                if (cp > 0)
                    wait_cp_end(cp);
                {
                    std::lock_guard<std::mutex> hold(s.lock);
                    const bool done = cp > 0 && reap_cp(cp);
                    abandoned = s.abandoned;
                    if (done && !abandoned) {
                        copied = ::renameat(nas_fd, scratch_base.c_str(), nas_fd, name.c_str()) == 0;
                        if (!copied)
                            MAVO::log.printf(PELOR_LOG_ERR, "rename %s to %s failed: %s", scratch.c_str(), to.c_str(),
                                             strerror(errno));
                    }
                    if (!copied)
                        ::unlinkat(nas_fd, scratch_base.c_str(), 0);
                    s.scratch.clear();
                    s.scratch_base.clear();
                    s.scratch_dir = -1;
                }
                if (abandoned)
                    break;
                if (copied) {
                    MAVO::log.printf(PELOR_LOG_INFO, "copy %s to %s success", from.c_str(), to.c_str());
                } else if (attempt < 3) {
                    MAVO::log.printf(PELOR_LOG_WARN, "copy %s to %s failed and will retry", from.c_str(), to.c_str());
                    std::unique_lock<std::mutex> hold(s.lock);
                    s.changed.wait_for(hold, std::chrono::seconds(job.retry_delay), [&] { return s.abandoned; });
                } else {
                    MAVO::log.printf(PELOR_LOG_ERR, "copy %s to %s failed", from.c_str(), to.c_str());
                }
            }
            if (abandoned)
                break;
            // The local file is the only copy until the backup server has one.
            if (copied)
                MAVO::unlink(from);
            else
                failed = true;
        }
    }
    if (nas_fd >= 0)
        ::close(nas_fd);
    std::lock_guard<std::mutex> hold(s.lock);
    // An abandoned copy ends with the process: nobody is left to report to.
    if (failed && !abandoned) {
        const std::string text = with_copy_error(s.complete_events);
        if (!text.empty()) {
            s.complete_events = text;
            s.outbox.push_back(text);
            MAVO::log.printf(PELOR_LOG_INFO, "set new complete event:%s", text.c_str());
        }
    }
    s.copy_finished = true;
    s.changed.notify_all();
}

}  // namespace Runtime

#include "storage_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/json.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/pelorprod.h"

namespace {

const std::string ANSIBLE_DIR = "/usr/share/cockpit/virtualization/ansible";
const std::string HOSTS_FILE = ANSIBLE_DIR + "/hosts";
const std::string HOSTS_LOCK = ANSIBLE_DIR + "/hosts.lock";
const std::string SCRIPT_DIR = "/usr/share/cockpit/virtualization/bin";
const std::string PROGRAM_DIR = "/usr/lib/mavo/bin";
const char* const ANSIBLE_PLAYBOOK = "/usr/bin/ansible-playbook";

int lock_fd = -1;

void log_line(pelor_log_level_t level, const std::string& text) { MAVO::log.printf(level, "%s", text.c_str()); }

int print_error(const std::string& message) {
    MAVO::log.printf(PELOR_LOG_ERR, "error: %s", message.c_str());
    return -PELOR_ERR_USAGE;
}

const char* const EXAMPLES =
    "examples:                                                   \n"
    "  mavo-storage-util --add-node --hostIp <ip> --password <password> --role <role> --manage-storage <manage-storage> \n"
    "  mavo-storage-util --set-data-storage --hostIp <ip> --data-storage <json> \n"
    "  mavo-storage-util --delete-data-storage --hostIp <ip> --data-storage <json> \n"
    "  mavo-storage-util --light-disk --hostIp <ip> --disk-data <json> \n"
    "  mavo-storage-util --extinguish-disk --hostIp <ip> --disk-data <json> \n"
    "  mavo-storage-util --clean-disk --hostIp <ip> --disk-data <json> \n"
    "  mavo-storage-util --update-gluster-fuse-ip --hostIp <ip> --gluster-fuse-ip <json> \n"
    "  mavo-storage-util --set-sync-time-server \n"
    "  mavo-storage-util --remount --hostIp <ip> --remount-point <json> \n";

int print_usage() {
    std::cerr << EXAMPLES;
    return -PELOR_ERR_USAGE;
}

// The outcome of a waited-for child: its exit status, or 128 plus the signal that ended it, so
// that a killed playbook never passes for a good one.
int child_result(int status) {
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

int wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return child_result(status);
}

[[noreturn]] void exec_child(const std::string& program, const std::vector<std::string>& args, const char* failure,
                             int status) {
    // Standard output carries only this tool's own "err_message:" line.
    dup2(2, 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int res = execv(program.c_str(), argv.data());
    MAVO::log.printf(PELOR_LOG_ERR, "%s%d error:%s", failure, res, strerror(errno));
    _exit(status);
}

// The variables go to ansible as a JSON file of strings in a private scratch directory: no value
// can add a variable of its own, and the password never shows on a command line.
int run_ansible_playbook(const Storage_vars& vars, const std::string& playbook) {
    const char* tmpdir = getenv("TMPDIR");
    std::string dir = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/mavo-storage-util.XXXXXX";
    if (!mkdtemp(dir.data())) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to make a scratch directory: %s", strerror(errno));
        return -1;
    }
    const std::string file = dir + "/extra-vars.json";
    Json::Value doc(Json::objectValue);
    for (const auto& [name, value] : vars) doc[name] = value;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    const std::string text = Json::writeString(builder, doc);
    int result = -1;
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        MAVO::log.printf(PELOR_LOG_ERR, "failed to write %s: %s", file.c_str(), strerror(errno));
    } else {
        close(fd);
        fd = -1;
        fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "failed to fork to start ansible command:%s", strerror(errno));
        } else if (pid == 0) {
            exec_child(ANSIBLE_PLAYBOOK, {"-i", HOSTS_FILE, "-e", "@" + file, playbook},
                       "failed to run command res:", 255);
        } else {
            result = wait_child(pid);
        }
    }
    if (fd >= 0) close(fd);
    unlink(file.c_str());
    rmdir(dir.c_str());
    return result;
}

int run_command(const std::string& program, const std::vector<std::string>& args) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        log_line(PELOR_LOG_ERR, "failed to fork proccess to exec command!");
        return -1;
    }
    if (pid == 0) exec_child(program, args, "failed to run command!", 255);
    return wait_child(pid);
}

int ansible_hosts_lock(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "open ansible lock file failed!file:%s %s", path.c_str(), strerror(errno));
        return -1;
    }
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &fl) != 0) {
        close(fd);
        return -1;
    }
    lock_fd = fd;
    return 0;
}

int ansible_hosts_unlock() {
    if (lock_fd < 0) return 0;
    struct flock fl = {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    int rc = fcntl(lock_fd, F_SETLK, &fl);
    close(lock_fd);
    lock_fd = -1;
    if (rc != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "fcntl lock_fd failed!%s", strerror(errno));
        return -2;
    }
    return 0;
}

int write_ansible_hosts(const std::string& host, const std::string& line) {
    FILE* f = fopen(HOSTS_FILE.c_str(), "w");
    if (!f) {
        MAVO::log.printf(PELOR_LOG_ERR, "fopen %s failed: %s", HOSTS_FILE.c_str(), strerror(errno));
        return -1;
    }
    fprintf(f, "%s\n", line.empty() ? host.c_str() : line.c_str());
    return fclose(f) == 0 ? 0 : -1;
}

void print_failure(const std::string& line) {
    fputs(("err_message:" + line).c_str(), stdout);
    fflush(stdout);
}

// Lock and inventory, the common start of every playbook command: 0 or the result to return.
int prepare_hosts(const Storage_options& o) {
    if (ansible_hosts_lock(HOSTS_LOCK) != 0) {
        log_line(PELOR_LOG_ERR, "another ansible process running!");
        return -1;
    }
    int rc = write_ansible_hosts(o.host_ip, "");
    if (rc != 0) {
        log_line(PELOR_LOG_ERR, "set hosts for ansible failed!");
        print_failure("set hosts for ansible failed!");
        return rc;
    }
    return 0;
}

struct Required {
    const std::string Storage_options::*field;
    const char* message;
};

int check_required(const Storage_options& o, std::initializer_list<Required> required) {
    for (const Required& r : required)
        if ((o.*r.field).empty()) return print_error(r.message);
    return 0;
}

const Required HOST_IP{&Storage_options::host_ip, "operation requires --hostIp"};
const Required DATA_STORAGE{&Storage_options::data_storage, "operation requires --data-storage"};
const Required DISK_DATA{&Storage_options::disk_data, "operation requires --disk-data"};

// One playbook command of the simple kind: checks, lock, inventory, one playbook.
struct Playbook_command {
    std::initializer_list<Required> required;
    const char* playbook;
    const char* start_text;
    const char* failure_line;  // nullptr: "run <playbook> task failed!"
};

int run_simple(const Storage_options& o, const Playbook_command& c, const Storage_vars& vars) {
    if (int rc = check_required(o, c.required)) return rc;
    if (int rc = prepare_hosts(o)) return rc;
    const std::string playbook = ANSIBLE_DIR + c.playbook;
    log_line(PELOR_LOG_NOTE, std::string(c.start_text) + storage_vars_text(vars));
    log_line(PELOR_LOG_NOTE, "tasks file:" + playbook);
    int rc = run_ansible_playbook(vars, playbook);
    ansible_hosts_unlock();
    if (rc != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "child process run %s command failed! ret:%d", c.playbook + 1, rc);
        print_failure(c.failure_line ? std::string(c.failure_line) : "run " + playbook + " task failed!");
    }
    return rc;
}

int set_data_storage(Storage_options& o) {
    return run_simple(o, {{HOST_IP, DATA_STORAGE}, "/set_data_storage.yaml",
                          "start to perform set data storage operation paramers:", nullptr},
                      {{"ip", o.host_ip}, {"dataStorage", o.data_storage}});
}

int delete_data_storage(Storage_options& o) {
    return run_simple(o, {{HOST_IP, DATA_STORAGE}, "/delete_data_storage.yaml",
                          "start to perform delete data storage operation paramers:", nullptr},
                      {{"ip", o.host_ip}, {"dataStorage", o.data_storage}});
}

int light_disk(Storage_options& o) {
    return run_simple(o, {{HOST_IP, DISK_DATA}, "/light_disk.yaml", "start to perform light disk operation paramers:",
                          nullptr},
                      {{"ip", o.host_ip}, {"diskData", o.disk_data}});
}

int extinguish_disk(Storage_options& o) {
    return run_simple(o, {{HOST_IP, DISK_DATA}, "/extinguish_disk.yaml",
                          "start to perform extinguish disk operation paramers:", nullptr},
                      {{"ip", o.host_ip}, {"diskData", o.disk_data}});
}

int clean_disk(Storage_options& o) {
    return run_simple(o, {{HOST_IP, DISK_DATA}, "/clean_disk.yaml", "start to perform clean disk operation paramers:",
                          nullptr},
                      {{"ip", o.host_ip}, {"diskData", o.disk_data}});
}

int update_gluster_fuse_ip(Storage_options& o) {
    return run_simple(o, {{HOST_IP, {&Storage_options::gluster_fuse_ip, "operation requires --update-gluster-fuse-ip"}},
                          "/update-gluster-fuse-ip.yaml", "start to perform update gluster fuse ip operation paramers:",
                          "update gluster fuse ip failed!"},
                      {{"glusterFuseIp", o.gluster_fuse_ip}});
}

int remount(Storage_options& o) {
    return run_simple(o, {{HOST_IP, {&Storage_options::remount_point, "operation requires --remount"}}, "/remount.yaml",
                          "start to perform remount operation paramers:", "remount failed!"},
                      {{"mountPoint", o.remount_point}});
}

// Starts a script and leaves it running: its outcome is not this tool's to report.
int start_script(const std::string& script, const std::vector<std::string>& args, const char* fork_failure,
                 const char* exec_failure) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "%s%s", fork_failure, strerror(errno));
        return -2;
    }
    if (pid == 0) {
        dup2(2, 1);
        std::vector<char*> argv{const_cast<char*>(script.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(script.c_str(), argv.data());
        MAVO::log.printf(PELOR_LOG_ERR, "%s%s", exec_failure, strerror(errno));
        _exit(1);
    }
    return 0;
}

int set_sync_time_server(Storage_options&) {
    log_line(PELOR_LOG_NOTE, "try to set sync time server");
    return start_script(SCRIPT_DIR + "/time_server.sh", {"update-servers"}, "failed to fork to set sync time server:",
                        "failed to set sync time server:");
}

int change_host_ip(Storage_options& o) {
    log_line(PELOR_LOG_NOTE, "try to change host ip");
    return start_script(SCRIPT_DIR + "/hosts.sh", {"--action", "change_host_ip", "--parameters", o.host_ip},
                        "failed to fork to change host ip:", "failed to change host ip:");
}

void add_docker_vars(const Storage_options& o, Storage_vars& vars) {
    const bool docker = !o.docker_ip.empty();
    vars.push_back({"is_docker_node", docker ? "1" : "0"});
    vars.push_back({"docker_ip", docker ? o.docker_ip : ""});
    vars.push_back({"docker_hostname", docker ? o.docker_hostname : ""});
}

// The steps of add_node, each run only after the previous one succeeded; the flags record which
// cluster changes were attempted, for the rollback.
class Add_node {
public:
    explicit Add_node(const Storage_options& o) : o(o) {}

    int run() {
        if (int rc = check_required(o, {HOST_IP,
                                        {&Storage_options::password, "operation requires --password"},
                                        {&Storage_options::manage_storage, "operation requires --manage-storage"},
                                        {&Storage_options::role, "operation requires --role"}}))
            return rc;
        if (int rc = prepare_hosts(o)) return rc;
        int rc = steps();
        ansible_hosts_unlock();
        if (rc != 0) rollback();
        return rc;
    }

private:
    const Storage_options& o;
    std::string brick = "false", heketi = "false", rabbitmq = "false", cockpit = "false";

    int playbook(const Storage_vars& vars, const char* name, const char* start_text, const char* failure_line) {
        const std::string path = ANSIBLE_DIR + name;
        if (start_text) {
            log_line(PELOR_LOG_NOTE, start_text + storage_vars_text(vars));
            log_line(PELOR_LOG_NOTE, "tasks file:" + path);
        }
        int rc = run_ansible_playbook(vars, path);
        if (rc != 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "child process run %s command failed! ret:%d", name + 1, rc);
            print_failure(failure_line);
        }
        return rc;
    }

    int check(const char* flag, const char* what, const char* failure_line) {
        const std::string script = PROGRAM_DIR + "/mavo-common-cli.sh";
        log_line(PELOR_LOG_NOTE, "try to verify " + o.host_ip + " " + what);
        log_line(PELOR_LOG_NOTE, std::string("check ") + what + " cmd: " + script + " " + flag + " " + o.host_ip);
        int rc = run_command(script, {flag, o.host_ip});
        if (rc != 0) {
            log_line(PELOR_LOG_ERR, "verify " + o.host_ip + " " + what + " failed!");
            print_failure(failure_line);
        }
        return rc;
    }

    int steps() {
        const bool docker = !o.docker_ip.empty();
        if (int rc = playbook({{"password", o.password}, {"ip", o.host_ip}, {"hostname", o.hostname}},
                              "/config_node.yaml", "start to perform free password operation paramers:",
                              "set no secret login failed!"))
            return rc;
        if (int rc = playbook({{"ip", o.host_ip}}, "/config-time-server.yaml",
                              "start to perform config sync time servre operation paramers:",
                              "config chrony service failed!"))
            return rc;
        if (docker)
            if (int rc = check("--check_system_disk_size", "system disk size", "verify system disk size failed!"))
                return rc;
        if (o.role != "Gateway" && o.role != "Arbiter")
            if (int rc = check("--check_vt_iommu", "vt and iommu", "verify vt iommu failed!")) return rc;

        Storage_vars cockpit_vars{{"role", o.role}, {"ip", o.host_ip}};
        add_docker_vars(o, cockpit_vars);
        cockpit = "true";
        if (int rc = playbook(cockpit_vars, "/add_node_info_to_cockpit.yaml", nullptr, "add node info to cockpit failed!"))
            return rc;

        Storage_vars hosts_vars{{"hostname", o.hostname}, {"host_ip", o.host_ip}};
        if (docker) {
            hosts_vars.push_back({"docker_hostname", o.docker_hostname});
            hosts_vars.push_back({"docker_ip", o.docker_ip});
        }
        hosts_vars.push_back({"role", o.role});
        if (int rc = playbook(hosts_vars, "/config-hosts.yaml", "start to perform config hosts file operation paramers:",
                              "config hosts file failed!"))
            return rc;

        if (docker) {
            if (int rc = playbook({{"docker_ip", o.docker_ip}, {"docker_hostname", o.docker_hostname}},
                                  "/initail-docker.yaml", nullptr, "initail docker failed!"))
                return rc;
            brick = "true";
            if (int rc = playbook({{"docker_hostname", o.docker_hostname}}, "/add_gluster_duplicate.yaml", nullptr,
                                  "add ZUzozozo brick failed!"))
                return rc;
        }

        heketi = "true";
        if (int rc = playbook({{"ip", o.host_ip}, {"role", o.role}}, "/add_node_to_cluster.yaml", nullptr,
                              "add node to gluster cluster failed!"))
            return rc;

        Storage_vars node_vars;
        if (o.role == "Gateway") {
            node_vars = {{"role", o.role}, {"ip", o.host_ip}, {"cm_list", o.cm_list}, {"client_ip", o.client_ip}};
        } else {
            std::string cm_address;
            int rc = MAVO::Svc::client.connect("mavo-storage-util", 0);
            if (rc >= 0) rc = MAVO::Svc::client.get_cm_address(cm_address);
            if (rc < 0) {
                log_line(PELOR_LOG_ERR, "failed to get cm address from pelorprod");
                print_failure("config node pkl file failed!");
                return rc;
            }
            node_vars = {{"role", o.role}, {"ip", o.host_ip}, {"manageStorage", o.manage_storage}};
            add_docker_vars(o, node_vars);
            node_vars.push_back({"master_mc_ip", cm_address});
            node_vars.push_back({"hostname", o.hostname});
        }
        rabbitmq = "true";
        if (int rc = playbook(node_vars, "/initail-server.yaml", "start to perform config pkl operation paramers:",
                              "config node pkl file failed!"))
            return rc;
        return playbook(node_vars, "/restart_mavo.yaml", nullptr, "restart mavo failed!");
    }

    void rollback() {
        log_line(PELOR_LOG_NOTE, "try to clear add node.");
        log_line(PELOR_LOG_NOTE, "clear node args:remove_brick=" + brick + " remove_heketi=" + heketi +
                                     " remove_rabbitmq=" + rabbitmq + " remove_cockpit=" + cockpit);
        run_command(SCRIPT_DIR + "/roll_back_add_node.sh",
                    {"--hostIp", o.host_ip, "--hostName", o.hostname, "--removeBrick", brick, "--removeHeketi", heketi,
                     "--removeRabbitmq", rabbitmq, "--removeCockpit", cockpit});
    }
};

int add_node(Storage_options& o) { return Add_node(o).run(); }

using Storage_command = int (*)(Storage_options&);

const std::map<std::string, Storage_command> storage_cmds = {
    {"add_node", add_node},
    {"delete_data_storage", delete_data_storage},
    {"light_disk", light_disk},
    {"extinguish_disk", extinguish_disk},
    {"clean_disk", clean_disk},
    {"set_data_storage", set_data_storage},
    {"update_gluster_fuse_ip", update_gluster_fuse_ip},
    {"set_sync_time_server", set_sync_time_server},
    {"remount", remount},
    {"change_host_ip", change_host_ip},
};

struct Option_row {
    const char* name;
    const char* description;
    const char* command;                        // a command switch, else nullptr
    std::string Storage_options::*field;        // a value option, else nullptr
};

// In table order: the last command switch given in this order wins.
const Option_row OPTION_ROWS[] = {
    {"add-node", "add server to cluster", "add_node", nullptr},
    {"delete-data-storage", "delete data storage", "delete_data_storage", nullptr},
    {"light-disk", "light disk", "light_disk", nullptr},
    {"extinguish-disk", "extinguish disk", "extinguish_disk", nullptr},
    {"clean-disk", "clean disk", "clean_disk", nullptr},
    {"set-data-storage", "set data storage", "set_data_storage", nullptr},
    {"update-gluster-fuse-ip", "update gluster fuse ip", "update_gluster_fuse_ip", nullptr},
    {"set-sync-time-server", "set sync time server", "set_sync_time_server", nullptr},
    {"remount", "remount", "remount", nullptr},
    {"change-host-ip", "change host ip", "change_host_ip", nullptr},
    {"hostIp", "branch ip", nullptr, &Storage_options::host_ip},
    {"password", "server root password", nullptr, &Storage_options::password},
    {"role", "server role", nullptr, &Storage_options::role},
    {"docker-ip", "docker ip", nullptr, &Storage_options::docker_ip},
    {"docker-hostname", "docker hostname", nullptr, &Storage_options::docker_hostname},
    {"hostname", "docker hostname", nullptr, &Storage_options::hostname},
    {"manage-storage", "paramers of manager storage", nullptr, &Storage_options::manage_storage},
    {"data-storage", "paramers of data storage", nullptr, &Storage_options::data_storage},
    {"disk-data", "paramers of disk data", nullptr, &Storage_options::disk_data},
    {"gluster-fuse-ip", "paramers of update gluster fuse ip", nullptr, &Storage_options::gluster_fuse_ip},
    {"remount-point", "paramers of remount", nullptr, &Storage_options::remount_point},
    {"storage-host-ip", "paramers of storage host ip", nullptr, &Storage_options::storage_host_ip},
    {"cm-list", "paramers of cm ip list", nullptr, &Storage_options::cm_list},
    {"client-ip", "paramers of client ip for gateway", nullptr, &Storage_options::client_ip},
    {"help", "displays this message", nullptr, nullptr},
    {"verbose", "enables verbose logging", nullptr, nullptr},
};
constexpr int OPTION_COUNT = sizeof OPTION_ROWS / sizeof OPTION_ROWS[0];
// getopt_long's value of row i: above every character, as 1 is its value of a positional argument
// and '?' and ':' its errors.
constexpr int OPTION_VALUE = 256;

void print_option_list() {
    std::cerr << "Supported options:\n";
    for (const Option_row& r : OPTION_ROWS) {
        std::string left = std::string("  --") + r.name + (r.field ? " arg" : "");
        left.resize(std::max<size_t>(left.size() + 1, 32), ' ');
        std::cerr << left << r.description << "\n";
    }
}

bool dotted_ipv4(const std::string& text) {
    in_addr addr;
    return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

}  // namespace

std::string storage_vars_text(const Storage_vars& vars) {
    std::string text;
    for (const auto& [name, value] : vars) {
        if (!text.empty()) text += ' ';
        text += name + "=" + (name == "password" ? std::string("******") : value);
    }
    return text;
}

int parse_storage_options(int argc, char** argv, Storage_options& options) {
    std::vector<option> longopts;
    for (int i = 0; i < OPTION_COUNT; ++i)
        longopts.push_back(
            {OPTION_ROWS[i].name, OPTION_ROWS[i].field ? required_argument : no_argument, nullptr, OPTION_VALUE + i});
    longopts.push_back({nullptr, 0, nullptr, 0});

    bool seen[OPTION_COUNT] = {};
    opterr = 0;
    optind = 1;
    for (;;) {
        int index = -1;
        int c = getopt_long(argc, argv, "-", longopts.data(), &index);
        if (c == -1) break;
        std::string message;
        if (c == 1)
            message = std::string("too many positional options have been specified on the command line");
        else if (c == '?' || c == ':')
            message = optopt >= OPTION_VALUE && optopt < OPTION_VALUE + OPTION_COUNT &&
                              OPTION_ROWS[optopt - OPTION_VALUE].field
                          ? std::string("the required argument for option '--") +
                                OPTION_ROWS[optopt - OPTION_VALUE].name + "' is missing"
                          : "unrecognised option '" + std::string(argv[optind - 1]) + "'";
        if (!message.empty()) {
            MAVO::log.printf(PELOR_LOG_ERR, "%s, see --help", MAVO::Log::printable(message).c_str());
            return -PELOR_ERR_USAGE;
        }
        const int row = c - OPTION_VALUE;
        if (row < 0 || row >= OPTION_COUNT) continue;
        seen[row] = true;
        if (OPTION_ROWS[row].field) options.*OPTION_ROWS[row].field = optarg;
    }
    const auto is = [&](const char* name) {
        for (int i = 0; i < OPTION_COUNT; ++i)
            if (strcmp(OPTION_ROWS[i].name, name) == 0) return seen[i];
        return false;
    };
    if (is("verbose")) MAVO::log.set_verbosity(true);
    std::string command;
    for (int i = 0; i < OPTION_COUNT; ++i)
        if (seen[i] && OPTION_ROWS[i].command) command = OPTION_ROWS[i].command;
    if (is("help") || command.empty()) {
        print_option_list();
        std::cerr << "\n";
        return print_usage();
    }
    if (!options.host_ip.empty() && !dotted_ipv4(options.host_ip))
        return print_error("--hostIp must be a dotted IPv4 address: \"" + MAVO::Log::printable(options.host_ip) + "\"");
    if (options.password == "-") {
        // The password from standard input keeps it out of the process list.
        std::string line;
        std::getline(std::cin, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        options.password = line;
    }
    return storage_cmds.at(command)(options);
}

int storage_util_main(int argc, char** argv) {
    std::ios::sync_with_stdio(true);
    MAVO::log.start(argv[0], "mavo-storage-util", PELOR_BUILD_STAMP, false);
    Storage_options options;
    return -parse_storage_options(argc, argv, options);
}

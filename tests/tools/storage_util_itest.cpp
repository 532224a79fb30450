// mavo-storage-util against the real ansible-playbook: stand-in playbooks (local connection) record
// the variables they got and the order they ran in; stand-in scripts record their arguments. No
// storage cluster stands behind them.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>

#include <glob.h>
#include <json/json.h>

#include "mavo/unix.h"
#include "sandbox.h"
#include "tools_itest_util.h"

namespace {

using namespace tools_test;

// Runs mavo-storage-util with generated playbooks in its fixed directory and checks what they were
// told. SetUp mounts a private directory over that path, playbook() writes playbooks there,
// storage() runs the tool, and vars_of() and order() read back the variables and the sequence of
// runs. Results go to a directory of their own, and the tool's temporary files to another, so
// leftovers can be found. The mounts need the right to mount, and they must be in place before any
// playbook is written.
const std::string ROOT = "/usr/share/cockpit/virtualization";
const std::string ANSIBLE = ROOT + "/ansible";

// Every entry ends with a newline, the last one too: {"a", "b"} gives "a\nb\n". That is the format
// in which the recording scripts write their arguments, so the two can be compared directly.
std::string lines_of(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += x + "\n";
    return s;
}

class Storage_util : public ::testing::Test {
protected:
    void SetUp() override
    {
        // /usr/share gets a writable layer of this namespace only, so that the fixed directory
        // can be mounted without touching the machine's own.
        mkdir(layer.c_str(), 0755);
        std::string upper = layer + "/upper", work = layer + "/work";
        // Mounted before upper and work are created, as it would hide them otherwise. An overlay
        // needs both of them on the same filesystem.
        ASSERT_EQ(0, mount("tmpfs", layer.c_str(), "tmpfs", 0, "mode=0755"));
        mkdir(upper.c_str(), 0755);
        mkdir(work.c_str(), 0755);
        // The lower layer is /usr/share itself, so its files stay readable at their usual paths
        // while every write lands in the upper directory.
        ASSERT_EQ(0, mount("overlay", "/usr/share", "overlay", 0,
                           ("lowerdir=/usr/share,upperdir=" + upper + ",workdir=" + work).c_str()));
        pelor_test::write_file(standins / "ansible/.keep", "");
        pelor_test::write_file(standins / "bin/.keep", "");
        ASSERT_EQ(0, system(("mkdir -p " + ROOT).c_str()));
        // After this bind mount a file written below ROOT and one written in standins are the same
        // file.
        ASSERT_EQ(0, mount(standins.path().c_str(), ROOT.c_str(), nullptr, MS_BIND, nullptr));
        // "$@" in quotes keeps an argument with spaces on one line, and ">" empties the file
        // first, so it holds the arguments of the last call only.
        for (const char* s : {"roll_back_add_node.sh", "time_server.sh", "hosts.sh"})
            pelor_test::write_file(ROOT + "/bin/" + s,
                                   "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + results.path() + "/" + s + ".args\n",
                                   0755);
        pelor_test::write_file("/usr/lib/mavo/bin/mavo-common-cli.sh",
                               pelor_test::read_file(std::string(PELOR_TEST_FAKES_SRC) + "/mavo-common-cli.sh"), 0755);
        mkdir(home.c_str(), 0700);
    }

    // A stand-in playbook: appends its name to the order file, writes the named variables as JSON
    // to <name>.json ("unset" for one it did not get), and fails (ansible-playbook status 2) when told.
    void playbook(const std::string& name, const std::vector<std::string>& vars, bool fail = false)
    {
        std::string dict;
        // For ip and role this builds 'ip': ip | default('unset'), 'role': role |
        // default('unset'). The default keeps a variable that was not passed from failing the
        // playbook, and makes its absence visible in the JSON.
        for (const auto& v : vars) dict += (dict.empty() ? "" : ", ") + ("'" + v + "': " + v + " | default('unset')");
        std::string text = "- hosts: all\n  connection: local\n  gather_facts: false\n"
                           "  vars:\n    ansible_python_interpreter: /usr/bin/python3\n  tasks:\n"
                           "    - ansible.builtin.shell: echo " + name + " >> " + results.path() + "/order\n"
                           "    - ansible.builtin.copy:\n        dest: " + results.path() + "/" + name + ".json\n"
                           "        content: \"{{ {" + dict + "} | to_json }}\"\n";
        // The failing task comes last, so a playbook told to fail has still recorded its name and
        // variables.
        if (fail)
            text += "    - ansible.builtin.fail:\n        msg: scripted\n";
        pelor_test::write_file(ANSIBLE + "/" + name, text);
    }
    Json::Value vars_of(const std::string& name)
    {
        Json::Value v;
        // The name keeps its extension, so the record of remount.yaml is remount.yaml.json.
        std::istringstream in(pelor_test::read_file(results / (name + ".json")));
        in >> v;
        return v;
    }
    // Empty when no playbook has run, because the first one creates the file. Later ones append,
    // so a test that runs the tool repeatedly has to delete it in between.
    std::string order() { return pelor_test::try_read_file(results / "order").value_or(""); }

    Ran storage(std::vector<std::string> args, const std::string& stdin_text = "")
    {
        args.insert(args.begin(), tool("mavo-storage-util"));
        std::string in = results / "stdin";
        pelor_test::write_file(in, stdin_text);
        // TMPDIR sends the tool's temporary files to scratch, where expect_no_scratch() looks for
        // them, and HOME keeps the real home directory out of the run.
        Process p(args, {{"HOME", home}, {"TMPDIR", scratch.path()}, {"ANSIBLE_NOCOLOR", "1"}}, [in] {
            int fd = open(in.c_str(), O_RDONLY);
            dup2(fd, 0);
        });
        // Adding a node runs up to several playbooks one after another, each a start of
        // ansible-playbook, hence the long limit.
        return p.result(240s);
    }
    // No scratch file of the extra variables outlives a run.
    void expect_no_scratch()
    {
        glob_t g;
        // GLOB_NOMATCH is the result wanted; 0 would mean that a file was left behind. Tests call
        // this after failed runs as well.
        EXPECT_EQ(GLOB_NOMATCH, glob((scratch / "mavo-storage-util.*").c_str(), 0, nullptr, &g));
        globfree(&g);
    }

    pelor_test::Temp_dir tmp{"storage-util"};
    // layer and home are paths inside tmp, so tmp has to be declared before them.
    std::string layer = tmp / "layer";
    std::string home = tmp / "home";
    pelor_test::Temp_dir standins{"storage-standins"};
    pelor_test::Temp_dir results{"storage-results"};
    pelor_test::Temp_dir scratch{"storage-scratch"};
};

TEST_F(Storage_util, SetDataStoragePassesValuesAsOneStringEach)
{
    // A value that would add variables if it were joined into key=value text.
    const std::string data = R"([{"disk": "/dev/sdb", "name": "d 1"}] ansible_ssh_common_args='-oProxyCommand=x' ip=1.1.1.1)";
    playbook("set_data_storage.yaml", {"ip", "dataStorage", "ansible_ssh_common_args"});
    Ran r = storage({"--set-data-storage", "--hostIp", "10.0.0.5", "--data-storage", data});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.out);
    Json::Value v = vars_of("set_data_storage.yaml");
    EXPECT_EQ("10.0.0.5", v["ip"].asString());
    EXPECT_EQ(data, v["dataStorage"].asString());
    EXPECT_EQ("unset", v["ansible_ssh_common_args"].asString());
    EXPECT_EQ("10.0.0.5\n", pelor_test::read_file(ANSIBLE + "/hosts"));
    expect_no_scratch();

    playbook("set_data_storage.yaml", {"ip"}, true);
    Ran failed = storage({"--set-data-storage", "--hostIp", "10.0.0.5", "--data-storage", "[]"});
    // ansible-playbook ends with 2 when a task fails, and the tool returns the negative of it,
    // which as an 8-bit exit status is 256 - 2 = 254.
    EXPECT_EQ(254, failed.status);
    EXPECT_EQ("err_message:run /usr/share/cockpit/virtualization/ansible/set_data_storage.yaml task failed!", failed.out);
    expect_no_scratch();
}

TEST_F(Storage_util, RefusesBadCommandLinesAndABusyLock)
{
    playbook("remount.yaml", {"mountPoint"});
    playbook("clean_disk.yaml", {"ip", "diskData"});
    // A marker: if it is still there after the refused runs, the tool turned them down before
    // writing its inventory.
    pelor_test::write_file(ANSIBLE + "/hosts", "untouched\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err_part;
    };
    // The third case starts with a valid address, but in an inventory line the word after it would
    // set a host variable, so the whole value must be an address. Asking for help also ends with
    // 20, even next to a valid switch.
    const Case cases[] = {
        {{"--set-data-storage", "--hostIp", "10.0.0.5"}, 20, "error: operation requires --data-storage"},
        {{"--light-disk", "--disk-data", "{}"}, 20, "error: operation requires --hostIp"},
        {{"--set-data-storage", "--hostIp", "10.0.0.5 ansible_python_interpreter=x", "--data-storage", "[]"}, 20,
         "error: --hostIp must be a dotted IPv4 address"},
        {{"--clean-disk", "--hostIp", "host.example", "--disk-data", "{}"}, 20, "error: --hostIp must be"},
        {{}, 20, "Supported options:\n  --add-node"},
        {{"--help", "--remount"}, 20, "  mavo-storage-util --set-sync-time-server \n"},
        {{"--remount", "extra"}, 20, ", see --help"},
        {{"--no-such-option"}, 20, ", see --help"},
        {{"--remount", "--hostIp"}, 20, "the required argument for option '--hostIp' is missing, see --help"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(lines_of(c.args));
        Ran r = storage(c.args);
        EXPECT_EQ(c.status, r.status);
        EXPECT_NE(std::string::npos, r.err.find(c.err_part)) << r.err;
        EXPECT_EQ("", r.out);
    }
    EXPECT_EQ("untouched\n", pelor_test::read_file(ANSIBLE + "/hosts"));
    EXPECT_EQ("", order());

    {
        int fd = open((ANSIBLE + "/hosts.lock").c_str(), O_RDWR | O_CREAT, 0666);
        struct flock fl = {};
        // With l_start and l_len at zero the lock covers the whole file. Such a lock belongs to
        // the process, so the tool, being another process, is refused it.
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        ASSERT_EQ(0, fcntl(fd, F_SETLK, &fl));
        Ran busy = storage({"--remount", "--hostIp", "10.0.0.5", "--remount-point", "/m"});
        EXPECT_EQ(1, busy.status);
        EXPECT_NE(std::string::npos, busy.err.find("another ansible process running!"));
        // Closing the descriptor drops the lock, so the next run can go ahead.
        close(fd);
    }
    // The lock has to be taken before the inventory is written, or a second run would change the
    // hosts under the first.
    EXPECT_EQ("untouched\n", pelor_test::read_file(ANSIBLE + "/hosts"));

    // The later switch in table order is the command.
    Ran both = storage({"--remount", "--clean-disk", "--hostIp", "10.0.0.5", "--remount-point", "/m", "--disk-data", "{}"});
    EXPECT_EQ(0, both.status) << both.err;
    // clean_disk.yaml exists too and its options were given, so it could have run; the order file
    // shows that remount.yaml ran alone.
    EXPECT_EQ("remount.yaml\n", order());
    EXPECT_EQ("/m", vars_of("remount.yaml")["mountPoint"].asString());
}

TEST_F(Storage_util, EachPlaybookSwitchRunsItsPlaybookWithItsVariables)
{
    struct Case {
        std::vector<std::string> args;
        std::string playbook;
        std::vector<std::pair<std::string, std::string>> vars;
    };
    // Values that look like JSON must arrive as the same text, not as parsed objects. For
    // update-gluster-fuse-ip.yaml the expected "unset" states that the host address is not passed
    // as ip.
    const Case cases[] = {
        {{"--set-data-storage", "--hostIp", "10.0.0.5", "--data-storage", "[1]"}, "set_data_storage.yaml",
         {{"ip", "10.0.0.5"}, {"dataStorage", "[1]"}}},
        {{"--delete-data-storage", "--hostIp", "10.0.0.5", "--data-storage", "[2]"}, "delete_data_storage.yaml",
         {{"ip", "10.0.0.5"}, {"dataStorage", "[2]"}}},
        {{"--light-disk", "--hostIp", "10.0.0.5", "--disk-data", "{\"disk\": 1}"}, "light_disk.yaml",
         {{"ip", "10.0.0.5"}, {"diskData", "{\"disk\": 1}"}}},
        {{"--extinguish-disk", "--hostIp", "10.0.0.5", "--disk-data", "{}"}, "extinguish_disk.yaml",
         {{"diskData", "{}"}}},
        {{"--clean-disk", "--hostIp", "10.0.0.5", "--disk-data", "[]"}, "clean_disk.yaml", {{"diskData", "[]"}}},
        {{"--update-gluster-fuse-ip", "--hostIp", "10.0.0.5", "--gluster-fuse-ip", "{\"ip\": \"10.0.0.6\"}"},
         "update-gluster-fuse-ip.yaml", {{"glusterFuseIp", "{\"ip\": \"10.0.0.6\"}"}, {"ip", "unset"}}},
        {{"--remount", "--hostIp", "10.0.0.5", "--remount-point", "[\"/m\"]"}, "remount.yaml",
         {{"mountPoint", "[\"/m\"]"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.playbook);
        std::vector<std::string> names;
        // The playbook is told to record just the variables this case checks, including one
        // expected to be "unset".
        for (const auto& v : c.vars) names.push_back(v.first);
        playbook(c.playbook, names);
        // Playbooks append to this file, so without the removal the names of earlier cases would
        // still be in it.
        unlink((results / "order").c_str());
        Ran r = storage(c.args);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("", r.out);
        EXPECT_EQ(c.playbook + "\n", order());
        Json::Value v = vars_of(c.playbook);
        for (const auto& [name, value] : c.vars) EXPECT_EQ(value, v[name].asString()) << name;
        EXPECT_EQ("10.0.0.5\n", pelor_test::read_file(ANSIBLE + "/hosts"));
    }
}

// All nine are written even for a role that uses fewer, so an unexpected step shows up in order()
// by name. An arbiter runs seven of them, without initail-docker.yaml and
// add_gluster_duplicate.yaml.
const std::vector<std::string> ADD_NODE_PLAYBOOKS = {
    "config_node.yaml",        "config-time-server.yaml", "add_node_info_to_cockpit.yaml", "config-hosts.yaml",
    "initail-docker.yaml",     "add_gluster_duplicate.yaml", "add_node_to_cluster.yaml", "initail-server.yaml",
    "restart_mavo.yaml"};

TEST_F(Storage_util, AddNodeArbiterRunsItsStepsInOrder)
{
    pelor_test::write_service_settings();
    Process svc({fake("fake-pelorprod"), "-test", "0", "-cm-addr", "10.1.2.3", "-log", tmp / "svc.txt"});
    ASSERT_TRUE(pelor_test::wait_until([] { return pelor_unix_connect("/var/run/mavo/pelorprod-socket", true) == 0; }));
    for (const auto& p : ADD_NODE_PLAYBOOKS) playbook(p, {"role"});
    // These three calls replace playbooks written by the loop above with ones that record more
    // variables, so they must come after it.
    playbook("config_node.yaml", {"password", "ip", "hostname"});
    playbook("add_node_info_to_cockpit.yaml", {"role", "ip", "is_docker_node", "docker_ip", "docker_hostname"});
    playbook("initail-server.yaml", {"role", "ip", "manageStorage", "is_docker_node", "master_mc_ip", "hostname"});

    // The space and both kinds of quotes would break a value that was pasted into a command line
    // or into key=value text.
    const std::string secret = "s3cr3t 'pw\"";
    // The password "-" makes the tool read it from standard input. Only the first line counts, so
    // "next line" must not become part of it.
    Ran r = storage({"--add-node", "--hostIp", "10.0.0.7", "--password", "-", "--role", "Arbiter", "--manage-storage",
                     "{\"m\": 1}", "--hostname", "node7"},
                    secret + "\nnext line\n");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("config_node.yaml\nconfig-time-server.yaml\nadd_node_info_to_cockpit.yaml\nconfig-hosts.yaml\n"
              "add_node_to_cluster.yaml\ninitail-server.yaml\nrestart_mavo.yaml\n",
              order());
    EXPECT_EQ(secret, vars_of("config_node.yaml")["password"].asString());
    EXPECT_EQ(std::string::npos, r.err.find("s3cr3t")) << r.err;
    // The log may name the password variable, but only with its value masked.
    EXPECT_NE(std::string::npos, r.err.find("password=******")) << r.err;
    Json::Value cockpit = vars_of("add_node_info_to_cockpit.yaml");
    EXPECT_EQ("0", cockpit["is_docker_node"].asString());
    // Empty rather than "unset": without --docker-ip the variable is still passed, with an empty
    // value.
    EXPECT_EQ("", cockpit["docker_ip"].asString());
    Json::Value server = vars_of("initail-server.yaml");
    EXPECT_EQ("10.1.2.3", server["master_mc_ip"].asString());
    EXPECT_EQ("{\"m\": 1}", server["manageStorage"].asString());
    // No argument record from the fake CLI and none from the rollback script: the arbiter role
    // skips the system checks, and a successful run undoes nothing.
    EXPECT_FALSE(pelor_test::try_read_file("/var/lib/mavo/fake-common-cli.args"));
    EXPECT_FALSE(pelor_test::try_read_file(results / "roll_back_add_node.sh.args"));
    expect_no_scratch();
}

TEST_F(Storage_util, AddNodeFailureRollsBackWhatItAttempted)
{
    struct Case {
        const char* name;
        std::function<void()> script;
        const char* role;
        std::vector<std::string> extra;
        int status;
        std::string out;
        std::vector<std::string> flags;  // brick, heketi, rabbitmq, cockpit
    };
    // The exit status is the negative of the failing step's as 8 bits: 2 gives 254 and 3 gives
    // 253. A check killed by signal 9 counts as 128 + 9 = 137 and gives 256 - 137 = 119. Both
    // checks fail before anything is changed, so all their rollback flags are false, while the
    // membership failure asks for heketi and cockpit to be removed.
    const Case cases[] = {
        {"membership fails", [&] { playbook("add_node_to_cluster.yaml", {"role"}, true); }, "Gateway", {}, 254,
         "err_message:add node to gluster cluster failed!", {"false", "true", "false", "true"}},
        {"disk check killed",
         [&] { pelor_test::write_file("/var/lib/mavo/fake-common-cli--check_system_disk_size", "kill\n"); },
         "Server", {"--docker-ip", "10.0.0.8", "--docker-hostname", "d8"}, 256 - (128 + 9),
         "err_message:verify system disk size failed!", {"false", "false", "false", "false"}},
        {"vt check fails", [&] { pelor_test::write_file("/var/lib/mavo/fake-common-cli--check_vt_iommu", "3\n"); },
         "Server", {}, 253, "err_message:verify vt iommu failed!", {"false", "false", "false", "false"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewrites every playbook as a succeeding one, which undoes the failing
        // add_node_to_cluster.yaml of the first case.
        for (const auto& p : ADD_NODE_PLAYBOOKS) playbook(p, {"role"});
        // A disk check still set to fail would stop the next case before its VT check is reached.
        unlink("/var/lib/mavo/fake-common-cli--check_system_disk_size");
        unlink("/var/lib/mavo/fake-common-cli--check_vt_iommu");
        unlink((results / "roll_back_add_node.sh.args").c_str());
        // Runs after the reset above, which would otherwise overwrite the failure it sets up.
        c.script();
        std::vector<std::string> args = {"--add-node", "--hostIp", "10.0.0.7", "--password", "pw-on-line",
                                         "--role", c.role, "--manage-storage", "m", "--hostname", "node7"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Ran r = storage(args);
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_EQ(c.out, r.out);
        // Names and order of the arguments are both fixed by this comparison. Had the script not
        // run, "none" would be compared, since its old record was deleted before the case.
        EXPECT_EQ(lines_of({"--hostIp", "10.0.0.7", "--hostName", "node7", "--removeBrick", c.flags[0], "--removeHeketi",
                            c.flags[1], "--removeRabbitmq", c.flags[2], "--removeCockpit", c.flags[3]}),
                  pelor_test::try_read_file(results / "roll_back_add_node.sh.args").value_or("none"));
        // A password given on the command line must stay out of the log when the run fails, too.
        EXPECT_EQ(std::string::npos, r.err.find("pw-on-line"));
        expect_no_scratch();
    }
}

}  // namespace

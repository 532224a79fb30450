// mavo-mc-runas as it is installed: set-uid root at /var/lib/mavo/bin on a mount that honours
// set-uid, started by the service account (or another account of its group) through setpriv.
// The commands are product stand-ins that report who they run as and with what environment.
#include "mc_runas.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>

#include "mavo/pelorprod.h"
#include "mavo/sys.h"
#include "tools_itest_util.h"

using namespace tools_test;

namespace {

const std::string runner = "/var/lib/mavo/bin/mavo-mc-runas";
constexpr uid_t other_uid = 23456;  // an account of the service group that is not the service account
const std::string other_user = "pelor-runas-other";

// The sandbox's /var/lib/mavo is nosuid: the runner gets a mount of its own that is not.
void install_runner()
{
    // SetUp runs before each test, but the passwd line below is appended, not replaced, so a
    // second pass would add the account again.
    static bool done = false;
    if (done)
        return;
    pelor_test::write_service_settings();
    install_setuid_runner();
    // The account's group is the one as_caller passes to --regid. The temporary stream is closed
    // at the end of this statement, so the line is in the file before any child looks the account
    // up.
    std::ofstream("/etc/passwd", std::ios::app) << other_user << ":x:" << other_uid << ":" << pelor_test::service_gid()
                                                 << "::/home/" << other_user << ":/bin/sh\n";
    // Who it runs as, its whole environment as it was handed over, and its arguments.
    pelor_test::write_file("/usr/lib/mavo/bin/mavo-util",
                           "#!/bin/sh\necho \"ids $(id -u) $(id -g)\"\ntr '\\0' '\\n' < /proc/$$/environ\n"
                           "echo \"args $*\"\n",
                           0755);
    done = true;
}

// setpriv changes the real uid and then executes the runner in the same process, so the runner
// sees uid as its caller and the pid of the started Process is the runner's own. For uid 23456 and
// {"root", "mavo-util"} the words are setpriv, --reuid=23456, --regid with the service group,
// --clear-groups, the runner, root, mavo-util.
std::vector<std::string> as_caller(uid_t uid, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(pelor_test::service_gid()), "--clear-groups", runner};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> as_service(const std::vector<std::string>& args)
{
    return as_caller(pelor_test::service_uid(), args);
}

// Gives full paths in directory order, which is unsorted. A directory that cannot be opened yields
// an empty list, the same as one without a match.
std::vector<std::string> files_in(const std::string& dir, const std::string& suffix)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            // The length test must come first: the sizes are unsigned, so the subtraction would
            // wrap for a name shorter than the suffix. A name equal to the suffix does not count.
            if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    return out;
}

class Mc_runas : public ::testing::Test {
protected:
    void SetUp() override { install_runner(); }
};

TEST_F(Mc_runas, RootMavoUtilRunsAsTheServiceAccountWithRootsNames)
{
    pelor_set_paths();
    Ran r = run(as_service({"root", "mavo-util", "--x", "a b"}));
    ASSERT_EQ(0, r.status) << r.err;
    const std::string svc = std::to_string(pelor_test::service_uid()) + " " + std::to_string(pelor_test::service_gid());
    // The whole output is compared, so an extra, missing or reordered variable fails the test.
    // /proc/$$/environ holds what the shell was started with, so variables the shell sets for
    // itself do not appear.
    EXPECT_EQ("ids " + svc +
                  "\nHOME=/root\nSHELL=/bin/sh\nUSER=root\nLOGNAME=root\nPATH=/bin:/usr/bin\nLD_LIBRARY_PATH=" +
                  std::string(ETCPATH) + "/libs\nargs --x a b\n",
              r.out);
}

TEST_F(Mc_runas, ExitStatuses)
{
    struct Case {
        const char* name;
        uid_t caller;
        std::vector<std::string> args;
        Env env;
        int status;
        std::string err_has;
    };
    // The user, the command and 255 more words make 257, not counting the runner's own path.
    std::vector<std::string> many(257, "x");
    many[0] = "root";
    many[1] = "mavo-util";
    const std::string svc = pelor_test::service_user();
    const uid_t svc_uid = pelor_test::service_uid();
    // Each row is one run with its own caller and added environment. The rows for other_uid expect
    // 23 whether root or the service account is named, and the gateway variable does not change
    // that. The c-local row names the same cluster as MAVO_CLUSTER_UUID and expects 0 from a
    // fixture that starts no node service.
    const std::vector<Case> cases = {
        {"root may not list sessions", svc_uid, {"root", "mavo-session-list"}, {}, 85,
         "command mavo-session-list cannot be run as root"},
        {"uid 0 is root", svc_uid, {"0", "mavo-session-list"}, {}, 85, "cannot be run as root"},
        {"a case variant is another command", svc_uid, {svc, "RM", "-rf", "/"}, {}, 82, "command RM not supported"},
        {"another caller naming the service account", other_uid, {svc, "mavo-util"}, {}, 23,
         "command mavo-util must run as " + svc},
        {"another caller naming root", other_uid, {"root", "mavo-util"}, {}, 23, "must run as " + svc},
        {"another caller on an isolated gateway", other_uid, {"root", "mavo-util"},
         {{"MAVO_ISOLATED_GATEWAY", "yes"}}, 23, "must run as " + svc},
        {"two words", svc_uid, {"root"}, {}, 20, ""},
        {"257 words", svc_uid, many, {}, 20, ""},
        {"an id without an account", svc_uid, {"4000000", "mavo-util"}, {}, 21, ""},
        {"branch without its words", svc_uid, {svc, "--branch", "b1", "--op-id", "7"}, {}, 20,
         "missing arguments for --branch"},
        {"branch without --op-id", svc_uid, {svc, "--branch", "b1", "--op", "7", "mavo-util", "x"}, {}, 20,
         "missing --op-id"},
        {"the local cluster runs locally", svc_uid, {svc, "--branch", "c-local", "--op-id", "7", "mavo-util", "hi"},
         {{"MAVO_CLUSTER_UUID", "c-local"}}, 0, ""},
        {"the command's own status", svc_uid, {"root", "sh", "-c", "exit 42"}, {}, 42, ""},
        {"a missing product program", svc_uid, {"root", "mavo-img"}, {}, 79, ""},
        // An organisation user has no account of its own to run a command under.
        {"a named-user command for an organisation user", svc_uid, {"u1#org-3", "mkdir", "/tmp/x"}, {}, 78, ""},
    };
    for (const auto& c : cases) {
        Ran r = run(as_caller(c.caller, c.args), c.env);
        EXPECT_EQ(c.status, r.status) << c.name << ": " << r.out << r.err;
        // An empty err_has is found at position 0 of any text, so rows without a message check the
        // status only.
        EXPECT_NE(std::string::npos, r.err.find(c.err_has)) << c.name << ": " << r.err;
        // Selects the two rows with a wrong word count. The --branch rows also end with 20 but
        // explain themselves on stderr, so the usage text is not expected there.
        if (c.status == 20 && c.err_has.empty()) {
            EXPECT_EQ("\n usage: mavo-mc-runas <username|numeric-id> <command> [<args>...]\n", r.out) << c.name;
        }
    }
    // 256 words in all is still accepted.
    std::vector<std::string> most(255, "x");
    // These 255 words and the runner's path make an argument count of exactly 256.
    most[0] = "root";
    most[1] = "mavo-util";
    EXPECT_EQ(0, run(as_service(most)).status);
}

TEST_F(Mc_runas, SigtermReachesTheCommandAndTheRunnerEndsWithZero)
{
    pelor_test::Temp_dir dir("runas-term");
    const std::string ready = dir / "ready", got = dir / "got";
    // The shell writes the ready file only after its trap is in place, so the signal cannot arrive
    // before there is a handler. A shell runs a trap once its foreground command ends, so the
    // short sleep keeps the reaction quick.
    Process p(as_service({"root", "sh", "-c",
                          "trap 'echo term > " + got + "; exit 0' TERM; echo $$ > " + ready +
                              "; while :; do sleep 0.05; done"}));
    ASSERT_TRUE(pelor_test::wait_until([&] { return pelor_test::try_read_file(ready).has_value(); }, 30s));
    // The signal goes to the runner's pid, not to the shell, so the got file appears only if the
    // runner passes it on.
    ASSERT_EQ(0, kill(p.pid(), SIGTERM));
    // -2 stands for a wait that ran out of time and cannot be mistaken for the expected 0.
    EXPECT_EQ(0, p.wait(30s).value_or(-2));
    // Compares the content, not just the existence, because the redirection creates the file empty
    // before echo fills it.
    EXPECT_TRUE(pelor_test::wait_until([&] { return pelor_test::try_read_file(got) == "term\n"; }, 30s));
}

TEST_F(Mc_runas, LogsOnlyWithItsMarkerAndMasksSecrets)
{
    const std::string log = "/var/log/mavo/1/mavo-mc-runas.txt";
    // A log left by an earlier run would make the check that nothing is logged without the marker
    // fail.
    unlink(log.c_str());
    const std::string svc = pelor_test::service_user();
    ASSERT_EQ(0, run(as_service({svc, "mavo-util", "-p", "s3cret", "a b"})).status);
    EXPECT_FALSE(pelor_test::try_read_file(log).has_value());

    pelor_test::write_file("/var/lib/mavo/.log-mavo-mc-runas", "");
    // Started as a Process because the log line is matched by the runner's pid.
    Process p(as_service({svc, "mavo-util", "-p", "s3cret", "a b"}));
    EXPECT_EQ(0, p.wait().value_or(-2));
    // The marker applies to every later start of the runner, so it goes away before the log is
    // examined.
    unlink("/var/lib/mavo/.log-mavo-mc-runas");
    std::string text = pelor_test::try_read_file(log).value_or("");
    EXPECT_NE(std::string::npos, text.find("[" + std::to_string(p.pid()) + "]")) << text;
    EXPECT_NE(std::string::npos,
              text.find("Invoked as: " + runner + " " + svc + " mavo-util -p XXXXXX 'a b'\n"))
        << text;
    EXPECT_EQ(std::string::npos, text.find("s3cret")) << text;
}

// The node service's stand-in answers what is routed to the cluster master and to branches.
class Mc_runas_forwarding : public Mc_runas {
protected:
    void SetUp() override
    {
        Mc_runas::SetUp();
        chmod(m_dir.path().c_str(), 0755);
        mkdir(m_fixture.c_str(), 0755);
        mkdir(m_record.c_str(), 0755);
        // The service reads its answers from m_fixture when asked and leaves what it received in
        // m_record, so a test can change the answers while it runs.
        m_svc = std::make_unique<Process>(std::vector<std::string>{fake("fake-pelorprod"), "-cm-fixture", m_fixture,
                                                                   "-record", m_record, "-log", m_dir / "svc.txt"});
        // Waits until the socket accepts a connection; a runner started earlier could find nobody
        // to forward to.
        ASSERT_TRUE(pelor_test::wait_until(
            [] { return pelor_unix_connect("/var/run/mavo/pelorprod-socket", true) == 0; }, 30s));
    }
    std::string recorded(const std::string& cmd)
    {
        // Exactly one matching file is required. No request and a repeated request both give an
        // empty string, so the callers' text checks fail in either case.
        auto files = files_in(m_record, "-local-" + cmd + ".txt");
        return files.size() == 1 ? pelor_test::read_file(files[0]) : "";
    }
    // Declared first because the paths below are built from it, and destroyed last, after m_svc.
    pelor_test::Temp_dir m_dir{"runas-fwd"};
    std::string m_fixture = m_dir / "cm", m_record = m_dir / "record";
    std::unique_ptr<Process> m_svc;
};

TEST_F(Mc_runas_forwarding, GatewaySendsTheInputWithExec)
{
    pelor_test::write_file(m_fixture + "/exec.reply", "__DATA__\nanswer text\n");
    const std::string input = "0123456789";
    pelor_test::write_file(m_dir / "in10", input);
    const std::string in = m_dir / "in10";
    // The lambda runs in the child before the program starts, so the runner inherits the ten-byte
    // file as its standard input.
    Process p(as_service({"root", "mavo-util", "--authenticate", "u1"}), {{"MAVO_ISOLATED_GATEWAY", "yes"}}, [in] {
        int fd = open(in.c_str(), O_RDONLY);
        dup2(fd, 0);
    });
    Ran r = p.result();
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("answer text\n", r.out);
    std::string body = recorded("exec");
    // The user name is not part of the request; the words are counted from the command, hence
    // args: 3 for mavo-util, --authenticate and u1.
    EXPECT_NE(std::string::npos, body.find("mavo_route: cm\nrsvp: true\nmavo_cmd: exec\nargs: 3\narg0: mavo-util\n"
                                           "arg1: --authenticate\narg2: u1\n__DATA__\n"))
        << body;
    EXPECT_EQ(input, body.substr(body.size() - input.size()));
    EXPECT_EQ(0u, body.find("mavo_route")) << "nothing precedes the request's own lines";

    // The input of a command that reads none is not sent; the cluster's error is negated.
    pelor_test::write_file(m_fixture + "/exec.reply", "");
    pelor_test::write_file(m_fixture + "/exec.error", "-5");
    // The first request's record has to go, as recorded() accepts only a single match.
    for (auto& f : files_in(m_record, "-exec.txt"))
        unlink(f.c_str());
    // The same input is attached again, so its absence from the request is the runner's choice and
    // not due to an empty stdin.
    Process q(as_service({"root", "mavo-util", "--list"}), {{"MAVO_ISOLATED_GATEWAY", "yes"}}, [in] {
        int fd = open(in.c_str(), O_RDONLY);
        dup2(fd, 0);
    });
    EXPECT_EQ(5, q.wait().value_or(-2));
    body = recorded("exec");
    // The marker with its newline is 9 bytes, so finding it at size minus 9 means that nothing
    // follows it.
    EXPECT_EQ(body.size() - 9, body.rfind("__DATA__\n")) << body;
}

TEST_F(Mc_runas_forwarding, GatewayRefusesLargeInput)
{
    // 3072 bytes are already refused, while the ten bytes of the test before are sent.
    pelor_test::write_file(m_dir / "in", std::string(3072, 'x'));
    const std::string in = m_dir / "in";
    Process p(as_service({"root", "mavo-util", "--authenticate"}), {{"MAVO_ISOLATED_GATEWAY", "yes"}}, [in] {
        int fd = open(in.c_str(), O_RDONLY);
        dup2(fd, 0);
    });
    EXPECT_EQ(1, p.wait().value_or(-2));
    // No record at all shows that the refusal comes before anything is sent to the cluster.
    EXPECT_TRUE(files_in(m_record, "-exec.txt").empty());
}

TEST_F(Mc_runas_forwarding, BranchRequestAndItsResult)
{
    const std::string svc = pelor_test::service_user();
    Process p(as_service({svc, "--branch", "c-2", "--op-id", "op-9", "mavo-util", "--x", "y"}));
    EXPECT_EQ(0, p.wait(5s).value_or(-2)) << p.err();
    // Unlike exec, this request carries the user name and the op id, and its words follow without
    // a count line.
    EXPECT_NE(std::string::npos, recorded("run_on_branch")
                                     .find("mavo_route: branch\ncluster: c-2\nmavo_cmd: run_on_branch\nusername: " +
                                           svc + "\nop_id: op-9\narg0: mavo-util\narg1: --x\narg2: y\n"))
        << recorded("run_on_branch");
    pelor_test::write_file(m_fixture + "/run_on_branch.error", "-107");
    // The negative result is not turned round here as it is for exec: an exit status keeps the low
    // eight bits, so -107 becomes 256 - 107 = 149.
    EXPECT_EQ(149, run(as_service({svc, "--branch", "c-2", "--op-id", "op-9", "mavo-util", "--x"})).status);
}

// Where each command's program is taken from, and when the development prefix is trusted.
TEST(Mc_runas_paths, ProgramLocations)
{
    pelor_set_paths();
    // A link left in place would redirect the product programs in the table below.
    unlink("/var/run/mavo/prefix_dev");
    const std::string product = std::string(BINPATH) + "/qemu-img";
    struct Case {
        const char* command;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"useradd", "/usr/sbin/useradd"}, {"losetup", "/usr/sbin/losetup"}, {"rm", "/usr/bin/rm"},
        {"gluster_proxy_cli.py", "/usr/bin/gluster_proxy_cli.py"}, {"qemu-img", product},
        {"mavo-util", std::string(BINPATH) + "/mavo-util"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.path, runas::program_path(c.command)) << c.command;
    // Created only after the table has run: once this file exists it is preferred to the one under
    // BINPATH.
    pelor_test::write_file(std::string(PRODPATH) + "/GPL/bin/qemu-img", "", 0755);
    EXPECT_EQ(std::string(PRODPATH) + "/GPL/bin/qemu-img", runas::program_path("qemu-img"));

    pelor_test::Temp_dir dev("runas-prefix");
    chmod(dev.path().c_str(), 0755);
    ASSERT_EQ(0, symlink(dev.path().c_str(), "/var/run/mavo/prefix_dev"));
    // The prefix directory is empty, so the path is returned without the program being there.
    // System commands such as rm ignore the prefix.
    EXPECT_EQ(dev / "bin/qemu-img", runas::program_path("qemu-img"));
    EXPECT_EQ("/usr/bin/rm", runas::program_path("rm"));
    // A target another account may write, or one that belongs to another account, is not used.
    chmod(dev.path().c_str(), 0777);
    EXPECT_EQ(std::string(PRODPATH) + "/GPL/bin/qemu-img", runas::program_path("qemu-img"));
    // The mode is put back so that the next check fails the link on its owner alone.
    chmod(dev.path().c_str(), 0755);
    ASSERT_EQ(0, chown(dev.path().c_str(), pelor_test::service_uid(), pelor_test::service_gid()));
    EXPECT_EQ(std::string(PRODPATH) + "/GPL/bin/qemu-img", runas::program_path("qemu-img"));
    unlink("/var/run/mavo/prefix_dev");
}

TEST(Mc_runas_words, InputReadersAndInvocationText)
{
    // Program and option both count: --authenticate makes mavo-util read input in the gateway
    // test, but not mavo-img.
    EXPECT_TRUE(runas::cmd_reads_input({"mavo-util", "--dt-revert", "x"}));
    EXPECT_FALSE(runas::cmd_reads_input({"mavo-util", "--list"}));
    EXPECT_FALSE(runas::cmd_reads_input({"mavo-img", "--authenticate"}));
    EXPECT_FALSE(runas::cmd_reads_input({"mavo-util"}));
    std::string long_word(5000, 'a');
    char* argv[] = {const_cast<char*>("r"), long_word.data()};
    // The array has no closing null, so the count of 2 has to bound it. The text is cut at 4096
    // characters and three dots are added, 4099 in all.
    std::string text = runas::invoked_as(2, argv);
    EXPECT_EQ(4096u + 3, text.size());
    EXPECT_EQ("...", text.substr(4096));
}

}  // namespace

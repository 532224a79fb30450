// The Samba account module loaded by the real Samba 4.17 programs: pdbedit and smbd in the
// test's own mount and network namespaces, the module put at <MODULESDIR>/pdb/mavosam.so through
// an overlay, and the stand-in console answering "/mc/unauth/sambaauth".
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../tools/tools_itest_util.h"
#include "fake_mc.h"
#include "overlay.h"
#include "sandbox.h"

namespace {

using pelor_test::Fake_mc;
using pelor_test::Temp_dir;
using tools_test::Env;
using tools_test::Ran;
using namespace std::chrono_literals;

const std::string module_path =
    std::string(PELOR_TEST_BINARY_DIR) + "/src/samba-pdb-mavo/pdb_mavo.so";
const std::string password = "Pw-7f3kq";

std::string capture(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Samba's module directory, as smbd reports it.
std::string modules_dir()
{
    std::string b = capture("smbd -b");
    size_t at = b.find("MODULESDIR: ");
    if (at == std::string::npos)
        return "";
    at += 12;
    return b.substr(at, b.find('\n', at) - at);
}

// A sanitized build loads an instrumented module into programs that are not: their sanitizer
// runtime has to come first, so it is preloaded (the one this test program runs with).
Env samba_env()
{
    Env env;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        size_t at = line.find('/');
        if (at != std::string::npos && line.find("libasan.so") != std::string::npos) {
            env["LD_PRELOAD"] = line.substr(at);
            env["ASAN_OPTIONS"] = "detect_leaks=0";
            break;
        }
    }
    return env;
}

class PdbMavo : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_mc.ready());
        pelor_test::write_service_settings();
        pelor_test::write_mc_address("127.0.0.1");
        std::string dir = modules_dir();
        ASSERT_FALSE(dir.empty());
        std::string upper = pelor_test::overlay_dir(dir, m_overlay.path());
        pelor_test::write_file(upper + "/pdb/mavosam.so", pelor_test::read_file(module_path), 0755);

        // smbd runs the sessions as the service account: it must reach the share.
        chmod(m_dir.path().c_str(), 0755);
        for (const char* d : {"private", "state", "cache", "lock", "pid", "log"})
            mkdir((m_dir / d).c_str(), 0755);
        mkdir(share().c_str(), 0777);
        chmod(share().c_str(), 0777);
        std::string conf = "[global]\n"
                           "  server role = standalone server\n"
                           "  passdb backend = mavosam\n"
                           "  private dir = " +
                           m_dir / "private" +
                           "\n"
                           "  state directory = " +
                           m_dir / "state" +
                           "\n"
                           "  cache directory = " +
                           m_dir / "cache" +
                           "\n"
                           "  lock directory = " +
                           m_dir / "lock" +
                           "\n"
                           "  pid directory = " +
                           m_dir / "pid" +
                           "\n"
                           "  ncalrpc dir = " +
                           m_dir / "ncalrpc" +
                           "\n"
                           "  log file = " +
                           m_dir / "log/log.%m" +
                           "\n"
                           "  smb ports = 4450\n"
                           "  interfaces = lo\n"
                           "  bind interfaces only = yes\n"
                           "  disable netbios = yes\n"
                           "  load printers = no\n"
                           "  log level = 5\n"
                           "[share]\n"
                           "  path = " +
                           share() +
                           "\n"
                           "  read only = no\n";
        pelor_test::write_file(conf_path(), conf);
        m_env = samba_env();
        m_env["PELOR_HTTPS_CA_FILE"] = Fake_mc::ca_file();
        m_env["PELOR_TOMCAT_PORT"] = m_mc.port_text();
    }

    void answer(const std::string& body)
    {
        m_mc.set_reply("/mc/unauth/sambaauth.reply", "HTTP/1.0 200 OK\n\n" + body);
    }
    std::string conf_path() const { return m_dir / "smb.conf"; }
    std::string share() const { return m_dir / "share"; }

    Ran pdbedit(const std::vector<std::string>& args, const Env& extra = {})
    {
        std::vector<std::string> argv = {"/usr/bin/pdbedit", "-s", conf_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        Env env = m_env;
        for (auto& [k, v] : extra)
            env[k] = v;
        return tools_test::run(argv, env);
    }

    Fake_mc m_mc;
    Temp_dir m_overlay{"samba-modules"};
    Temp_dir m_dir{"samba"};
    Env m_env;
};

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(PdbMavo, PdbeditShowsTheFixedRecord)
{
    answer("mavo1:" + password + ":1");
    Ran r = pdbedit({"-u", "mavo1", "-v", "-d", "5"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    for (const std::string& line :
         {"Unix username:        " + pelor_test::service_user() + "\n",
          std::string("NT username:          qorbu\n"), std::string("Domain:               mavo\n"),
          std::string("Full Name:            tovan quilm\n"),
          std::string("Home Directory:       /home/qorbu\n"),
          std::string("Account Flags:        [U          ]\n")})
        EXPECT_TRUE(has(r.out, line)) << line << r.out;
    EXPECT_EQ(0u, m_mc.last_request().find("GET /mc/unauth/sambaauth?username=mavo1 HTTP/1.0\r\n"))
        << m_mc.last_request();
    EXPECT_FALSE(has(r.out + r.err, password));
    EXPECT_TRUE(has(r.out + r.err, "[pdb_mavo]mavo ssl init")) << r.err;

    // The console's user name does not change the record; the setting names the Unix account.
    answer("somebody:" + password + ":1");
    r = pdbedit({"-u", "mavo2", "-v"}, {{"MAVO_SAMBA_UNIX_USER", "root"}});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Unix username:        root\n")) << r.out;
    EXPECT_TRUE(has(r.out, "NT username:          qorbu\n")) << r.out;
}

// Listings go through methods Samba's new method table leaves empty: the console lists no
// accounts, so the listing is empty and nobody is asked.
TEST_F(PdbMavo, PdbeditListsNoAccounts)
{
    answer("mavo1:" + password + ":1");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-L"}, {"-L", "-v"}, {"-L", "-w"}}) {
        SCOPED_TRACE(args.back());
        Ran r = pdbedit(args);
        EXPECT_EQ(0, r.status) << r.out << r.err;
        EXPECT_EQ("", r.out);
    }
    EXPECT_TRUE(m_mc.requests().empty());
    // A lookup by name still works after a listing in the same program.
    Ran r = pdbedit({"-u", "mavo1"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
}

TEST_F(PdbMavo, PdbeditLookupsThatFail)
{
    struct Case {
        std::string name, answer;
        bool asks;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"root", "mavo1:x:1", false, "[pdb_mavo]Error while query smb passwd -1"},
        {"mav", "mavo1:x:1", false, "[pdb_mavo]Error while query smb passwd -1"},
        {"mavo1", "mavo1:" + password, true, "[pdb_mavo]mavo_switch is disable!"},
        {"mavo1", "mavo1:" + password + ":0", true, "[pdb_mavo]mavo_switch is disable!"},
        // The switch is what follows the first ":" of the password.
        {"mavo1", "mavo1:Pw:x7f3kq:1", true, "[pdb_mavo]mavo_switch is disable!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.answer);
        answer(c.answer);
        size_t before = m_mc.requests().size();
        Ran r = pdbedit({"-u", c.name, "-v", "-d", "5"});
        EXPECT_NE(0, r.status) << r.out;
        EXPECT_TRUE(has(r.out + r.err, c.logged)) << r.out << r.err;
        EXPECT_EQ(c.asks ? before + 1 : before, m_mc.requests().size());
        EXPECT_FALSE(has(r.out + r.err, "7f3kq"));
    }

    // The console refusing the name, and no console address at all.
    m_mc.set_reply("/mc/unauth/sambaauth.reply", "HTTP/1.0 422 No\n\n101");
    Ran r = pdbedit({"-u", "mavo1", "-d", "1"});
    EXPECT_NE(0, r.status);
    EXPECT_TRUE(has(r.out + r.err, "[pdb_mavo]Error while query smb passwd -135"))
        << r.out << r.err;
    m_mc.stop();
    r = pdbedit({"-u", "mavo1", "-d", "1"});
    EXPECT_NE(0, r.status);
    EXPECT_TRUE(has(r.out + r.err, "[pdb_mavo]Error while query smb passwd -")) << r.out << r.err;
    unlink((pelor_test::service_home() + "/.mavo-local/dbaddress").c_str());
    r = pdbedit({"-u", "mavo1", "-d", "1"});
    EXPECT_NE(0, r.status);
    EXPECT_TRUE(has(r.out + r.err, "Cannot connect to the MC to authenticate mavo1"))
        << r.out << r.err;
}

// smbd in the foreground, its debug output in a file; stopped with SIGTERM so that it ends its
// children itself.
class Smbd {
public:
    Smbd(const std::string& conf, const Env& env)
        : m_proc({"/usr/sbin/smbd", "-s", conf, "-F", "--debug-stdout", "-d", "5"}, env)
    {
    }
    ~Smbd()
    {
        kill(m_proc.pid(), SIGTERM);
        m_proc.wait(60s);
    }
    bool ready()
    {
        return pelor_test::wait_until([&] { return has(m_proc.out(), "waiting for connections"); },
                                      60s, 50ms);
    }
    std::string output() const { return m_proc.out() + m_proc.err(); }

private:
    static bool has(const std::string& text, const std::string& part)
    {
        return text.find(part) != std::string::npos;
    }
    tools_test::Process m_proc;
};

TEST_F(PdbMavo, SmbclientLogsInThroughTheModule)
{
    answer("mavo1:" + password + ":1");
    Smbd smbd(conf_path(), m_env);
    ASSERT_TRUE(smbd.ready()) << smbd.output();
    pelor_test::write_file(m_dir / "hello.txt", "hello\n");
    auto smbclient = [&](const std::string& user_and_password, const std::string& commands) {
        return tools_test::run({"/usr/bin/smbclient", "//127.0.0.1/share", "-p", "4450", "-s",
                                conf_path(), "-U", user_and_password, "-c", commands});
    };
    // smbd's own output and the log files of the RPC helpers it starts.
    auto all_logs = [&] {
        std::string logs = smbd.output();
        if (DIR* d = opendir((m_dir / "log").c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    logs += pelor_test::try_read_file(m_dir / ("log/" + std::string(e->d_name)))
                                .value_or("");
            closedir(d);
        }
        return logs;
    };
    Ran r = smbclient("mavo1%" + password, "lcd " + m_dir.path() + "; put hello.txt; ls");
    EXPECT_EQ(0, r.status) << r.out << r.err << smbd.output();
    EXPECT_TRUE(has(r.out, "hello.txt")) << r.out;
    struct stat st {};
    ASSERT_EQ(0, stat((share() + "/hello.txt").c_str(), &st));
    EXPECT_EQ(pelor_test::service_uid(), st.st_uid);
    EXPECT_NE(0u, st.st_uid);

    r = smbclient("mavo1%wrong", "ls");
    EXPECT_NE(0, r.status);
    EXPECT_TRUE(has(r.out + r.err, "NT_STATUS_LOGON_FAILURE")) << r.out << r.err;

    // Only what comes before a ":" of the console's password is the password.
    answer("mavo1:cut:1:rest");
    EXPECT_EQ(0, smbclient("mavo1%cut", "ls").status);
    EXPECT_NE(0, smbclient("mavo1%cut:1", "ls").status);

    answer("mavo1:" + password + ":0");
    r = smbclient("mavo1%" + password, "ls");
    EXPECT_NE(0, r.status);
    EXPECT_TRUE(has(r.out + r.err, "NT_STATUS_LOGON_FAILURE")) << r.out << r.err;

    // Samba looks accounts up by SID too (the domain's groups at every login, any SID the LSA
    // is asked for): the module finds nobody, and the logins above still worked.
    answer("mavo1:" + password + ":1");
    auto rpc = [&](const std::string& command) {
        return tools_test::run({"/usr/bin/rpcclient", "-p", "4450", "-s", conf_path(), "-U",
                                "mavo1%" + password, "-c", command, "127.0.0.1"});
    };
    r = rpc("lsaquery 5");
    std::string sid;
    if (size_t at = r.out.find("Domain Sid: "); at != std::string::npos)
        sid = r.out.substr(at + 12, r.out.find('\n', at) - at - 12);
    ASSERT_EQ(0u, sid.find("S-1-5-21-")) << r.out << r.err;
    r = rpc("lookupsids " + sid + "-4321");
    EXPECT_TRUE(has(r.out, sid + "-4321 *unknown*")) << r.out << r.err;
    EXPECT_TRUE(pelor_test::wait_until(
        [&] { return has(all_logs(), "[pdb_mavo]sid str is " + sid + "-513\n"); }, 60s));

    // Account listings over RPC answer an empty list; smbd still serves logins afterwards.
    r = rpc("enumdomusers");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "user:[")) << r.out;
    r = rpc("querydispinfo");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(0, smbclient("mavo1%" + password, "ls").status) << smbd.output().substr(0, 4000);

    // Neither smbd's output nor its log files hold the password.
    std::string logs = all_logs();
    EXPECT_TRUE(has(logs, "[pdb_mavo]")) << logs.substr(0, 2000);
    EXPECT_FALSE(has(logs, password));
    EXPECT_FALSE(has(logs, "cut:1"));
}

TEST_F(PdbMavo, OnlyTheEntryPointIsExported)
{
    std::string out = capture("nm -D --defined-only '" + module_path + "'");
    std::vector<std::string> names;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        names.push_back(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(std::vector<std::string>{"samba_init_module"}, names) << out;
}

}  // namespace

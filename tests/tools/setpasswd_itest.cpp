// mavo-setpasswd against the stand-in node service (its in-process cluster master records the
// request), and against a listener that never answers, to look at the running process.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>
#include <string>
#include <vector>

#include "mavo/aes.h"
#include "mavo/map.h"
#include "mavo/pelorprod.h"
#include "tools_itest_util.h"

using namespace tools_test;

namespace {

// Runs mavo-setpasswd with different things behind this socket path and checks its exit status,
// its log and the request that arrives. Tests call start_service() when they need the fake
// service, which writes each request to a file in m_record; requests() parses those files and
// password_sent() decrypts the password from the single one expected. The path is fixed, so only
// one listener can hold it at a time and a test that binds it has to remove it again.
const std::string socket_path = "/var/run/mavo/pelorprod-socket";

// SetUp starts no service, because one test binds the socket path itself and another first needs
// nobody to be listening.
class Setpasswd : public ::testing::Test {
protected:
    void SetUp() override
    {
        pelor_test::write_service_settings();
        chmod(m_dir.path().c_str(), 0755);
        mkdir(m_fixture.c_str(), 0755);
        mkdir(m_record.c_str(), 0755);
    }
    void start_service()
    {
        m_svc = std::make_unique<Process>(std::vector<std::string>{fake("fake-pelorprod"), "-cm-fixture", m_fixture,
                                                                   "-record", m_record, "-log", m_dir / "svc.txt"});
        ASSERT_TRUE(pelor_test::wait_until([] { return pelor_unix_connect(socket_path, true) == 0; }, 30s));
    }
    // The requests that reached the service from the program.
    std::vector<MAVO::Util::Map> requests()
    {
        // readdir() gives no fixed order, so with several requests the vector need not follow the
        // order of sending. A record directory that cannot be opened yields an empty vector.
        std::vector<MAVO::Util::Map> out;
        if (DIR* d = opendir(m_record.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n.find("-local-set_user_password.txt") != std::string::npos) {
                    out.emplace_back();
                    out.back().parse(pelor_test::read_file(m_record + "/" + n), '0');
                }
            }
            closedir(d);
        }
        return out;
    }
    std::string password_sent()
    {
        auto reqs = requests();
        // Any count but one returns a text such as "<2 requests>", which matches no expected
        // password and shows the count in the failure message.
        if (reqs.size() != 1)
            return "<" + std::to_string(reqs.size()) + " requests>";
        std::string plain;
        EXPECT_EQ(0, MAVO::Util::decrypt(reqs[0]["password"], plain));
        return plain;
    }
    Ran run_with_input(const std::vector<std::string>& args, const std::string& input, const Env& env = {})
    {
        std::string in = m_dir / "stdin";
        pelor_test::write_file(in, input);
        std::vector<std::string> argv = {tool("mavo-setpasswd")};
        argv.insert(argv.end(), args.begin(), args.end());
        // The callback puts the file on descriptor 0, so the program meets end of file after the
        // given input instead of waiting for more.
        Process p(argv, env, [in] {
            int fd = open(in.c_str(), O_RDONLY);
            dup2(fd, 0);
        });
        return p.result();
    }
    pelor_test::Temp_dir m_dir{"setpasswd"};
    // Both paths are built from m_dir, so it must stay declared before them. m_svc comes last and
    // is therefore destroyed before the directory.
    std::string m_fixture = m_dir / "cm", m_record = m_dir / "record";
    std::unique_ptr<Process> m_svc;
};

TEST_F(Setpasswd, PasswordFromTheCommandLineIsHiddenFromListings)
{
    // A service that accepts and never answers holds the program after it has read its words.
    int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, socket_path.c_str());
    // bind() fails when the path already exists, so a socket file left there has to go first.
    unlink(socket_path.c_str());
    ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, listen(lfd, 4));
    Process p({tool("mavo-setpasswd"), "u1", "pw"});
    int cfd = -1;
    ASSERT_TRUE(pelor_test::wait_until([&] { return (cfd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0; }, 30s));
    std::string cmdline = pelor_test::try_read_file("/proc/" + std::to_string(p.pid()) + "/cmdline").value_or("");
    EXPECT_EQ(tool("mavo-setpasswd") + std::string("\0u1\0??\0", 7), cmdline);
    close(cfd);
    close(lfd);
    unlink(socket_path.c_str());
}

TEST_F(Setpasswd, SendsTheEncryptedPassword)
{
    start_service();
    // The most talkative log level makes the check below meaningful: even then the log may tell
    // the length, 10 for this password, but not the text.
    Ran r = run_with_input({"u1", "Zq7-secret"}, "", {{"PELOR_DBG_MOD_ALL", "VERBOSE"}});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("Zq7-secret", password_sent());
    auto reqs = requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("u1", reqs[0]["username"]);
    EXPECT_EQ("cm", reqs[0]["mavo_route"]);
    EXPECT_TRUE(reqs[0].as_bool("rsvp"));
    EXPECT_NE(std::string::npos, r.err.find("setting password for u1, len=10, encrypted len=")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("Zq7-secret")) << "the log holds the password";
}

TEST_F(Setpasswd, PasswordFromStandardInput)
{
    start_service();
    struct Case {
        const char* input;
        const char* sent;
    };
    // Only the first line counts, even when it is empty: "\nsecond\n" sends an empty password, not
    // "second", and so does input without a single byte.
    for (const Case& c : std::vector<Case>{{"first\nsecond\n", "first"}, {"\nsecond\n", ""}, {"", ""}}) {
        Ran r = run_with_input({"u2"}, c.input);
        EXPECT_EQ(0, r.status) << c.input << r.err;
        EXPECT_EQ(c.sent, password_sent()) << c.input;
        // Start each case with an empty record.
        if (DIR* d = opendir(m_record.c_str())) {
            // Otherwise the second case would find two request files and password_sent() would
            // return "<2 requests>".
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    unlink((m_record + "/" + e->d_name).c_str());
            closedir(d);
        }
    }
}

TEST_F(Setpasswd, RefusalsSendNothing)
{
    // With a service ready to record, an empty record at the end shows that the program itself
    // held the request back.
    start_service();
    const std::string usage = "usage: " + tool("mavo-setpasswd") + " <username> [<password>]\n";
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        int status;
        std::string err;  // how standard error ends (after the log's banner), when not empty
    };
    const std::vector<Case> cases = {
        {"no user", {tool("mavo-setpasswd")}, 20, usage},
        {"three words", {tool("mavo-setpasswd"), "u1", "pw", "x"}, 20, usage},
        {"invalid user", {tool("mavo-setpasswd"), "u1#org@dom", "pw"}, 21, ""},
        {"another caller", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tool("mavo-setpasswd"),
                            "u1", "pw"}, 97, ""},
    };
    for (const auto& c : cases) {
        Ran r = run(c.argv);
        EXPECT_EQ(c.status, r.status) << c.name << ": " << r.err;
        if (!c.err.empty()) {
            // The size is compared first, since the unsigned subtraction would wrap around for a
            // shorter text.
            EXPECT_TRUE(r.err.size() >= c.err.size() && r.err.substr(r.err.size() - c.err.size()) == c.err)
                << c.name << ": " << r.err;
        }
    }
    EXPECT_TRUE(requests().empty());
}

TEST_F(Setpasswd, ServiceErrors)
{
    // No service is running yet, so this run fails to connect and ends with 107.
    EXPECT_EQ(107, run({tool("mavo-setpasswd"), "u1", "pw"}).status);
    start_service();
    // The scripted error -5 comes back as exit status 5.
    pelor_test::write_file(m_fixture + "/set_user_password.error", "-5");
    Ran r = run({tool("mavo-setpasswd"), "u1", "pw"});
    EXPECT_EQ(5, r.status);
    EXPECT_NE(std::string::npos, r.err.find("failed to set password for user u1")) << r.err;
}

}  // namespace

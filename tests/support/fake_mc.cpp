/*
 * Runs the fake-mc program as a child process and talks to it mostly through files. The
 * constructor turns the options into a command line, forks, and waits for the child to report its
 * port in a file. Replies and accounts are written where the child was told to look, while
 * recorded requests, the log and the activity count are read back from the state directory.
 */
#include "fake_mc.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "console_accounts.h"

namespace pelor_test {

const std::string& mc_tls_dir()
{
    // Both statics last for the whole process, so the certificates are made on the first call and
    // the directory stays until exit.
    static std::unique_ptr<Temp_dir> dir;
    static std::string path;
    if (!dir) {
        dir = std::make_unique<Temp_dir>("mc-tls");
        std::string script = std::string(PELOR_TEST_SOURCE_DIR) + "/tests/support/make-mc-certs.sh";
        int status = run_in_child([&] {
            execl("/bin/sh", "sh", script.c_str(), dir->path().c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails; the non-zero status then makes the check below throw.
            return 79;
        });
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("make-mc-certs.sh failed");
        path = dir->path();
    }
    return path;
}

Fake_mc::Fake_mc() : Fake_mc(Options()) {}

Fake_mc::Fake_mc(const Options& options)
{
    std::vector<std::string> args = {std::string(PELOR_TEST_FAKES_BIN) + "/fake-mc"};
    if (options.tls) {
        const std::string& tls = mc_tls_dir();
        args.insert(args.end(), {"-tls", tls + "/" + options.cert + ".pem", tls + "/" + options.cert + ".key"});
    }
    std::string portfile = m_state / "port";
    args.insert(args.end(), {"-port", std::to_string(options.port), "-portfile", portfile, "-record",
                             m_state.path(), "-log", m_state / "log", "-accounts", accounts_file(),
                             "-fixtures", m_overlay.path()});
    if (!options.addr.empty())
        args.insert(args.end(), {"-addr", options.addr});
    if (options.delay_ms > 0)
        args.insert(args.end(), {"-delay", std::to_string(options.delay_ms)});
    // The overlay was passed as the first -fixtures, so these directories come after it in the
    // search order.
    for (auto& d : options.fixture_dirs)
        args.insert(args.end(), {"-fixtures", d});
    m_pid = fork();
    if (m_pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // _exit keeps a child whose exec failed from running the test process's exit handlers.
        _exit(79);
    }
    // With port 0 the number is known only from the port file, and an empty file counts as not yet
    // written. If the wait ends without a number, m_port stays 0 and ready() is false; nothing is
    // thrown.
    wait_until([&] {
        auto text = try_read_file(portfile);
        if (text && !text->empty())
            m_port = atoi(text->c_str());
        return m_port > 0;
    });
}

Fake_mc::~Fake_mc() { stop(); }

void Fake_mc::stop()
{
    // The guard makes a second call, such as the destructor's after an explicit stop(), do
    // nothing; kill with -1 would signal every process it can reach.
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        int status;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
}

void Fake_mc::add_user(const std::string& name, const std::string& password)
{
    std::string error = console_accounts::set_password(accounts_file(), name, password);
    if (!error.empty())
        throw std::runtime_error("fake-mc account of " + name + ": " + error);
}

void Fake_mc::set_reply(const std::string& path_and_suffix, const std::string& reply)
{
    // "/login.reply" and "login.reply" name the same overlay file.
    write_file(m_overlay.path() + (path_and_suffix[0] == '/' ? "" : "/") + path_and_suffix, reply);
}

std::vector<std::string> Fake_mc::requests() const
{
    std::vector<std::string> names;
    if (DIR* d = opendir(m_state.path().c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".req") == 0)
                names.push_back(n);
        }
        closedir(d);
    }
    // readdir gives no fixed order, so age is taken from the names compared as text: they must
    // sort by arrival, since "10.req" would come before "9.req".
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (auto& n : names)
        out.push_back(read_file(m_state / n));
    return out;
}

std::string Fake_mc::last_request() const
{
    auto all = requests();
    return all.empty() ? "" : all.back();
}

// A file not yet written counts as "0".
int Fake_mc::max_active() const { return atoi(try_read_file(m_state / "max-active").value_or("0").c_str()); }

std::string Fake_mc::log() const { return try_read_file(m_state / "log").value_or(""); }

void write_mc_address(const std::string& host)
{
    write_file(service_home() + "/.mavo-local/dbaddress", "PELOR_MAVO_CMADDR=" + host + "\n");
}

}  // namespace pelor_test

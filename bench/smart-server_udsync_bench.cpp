// User-data sync of a document tree against `rsync -a` of the same tree. Inside the tests'
// sandbox (needs root): the real mavosmartd beside the stand-in node service and console, the
// library's sync client in the device namespace across the veth pair (10.99.0.2 -> 10.99.0.1),
// and an rsync daemon on the server side of the same link. The tree: 10,000 files of 1-8 KiB
// in 100 directories and 20 files of 10 MiB; or, given document counts as arguments (say
// 100 1000 10000 100000), a tree of that many 1-8 KiB documents for each, without the big files.
//   - BM_udsync_first / BM_udsync_no_change: a login and one sync run, into an empty server
//     tree and then again with nothing changed;
//   - BM_rsync_first / BM_rsync_no_change: `rsync -a` of the tree to the daemon, the same way.
// With PELOR_BENCH_LINK_DELAY_MS=<ms> set, the two sides talk over a link of that delay each way
// (smart_server_setup.h), rsync too. PELOR_BENCH_UDSYNC_DETAILED_LOGS=<n> (default 5) is the
// detailed logs both sides keep; 0 shows what the unbuffered detailed log costs a run.
// The figures of interest are the ratios of files/s and MiB/s, printed at the end, for each size,
// with the cost per added document and the growth exponent of both between sizes: medians of five
// rounds of the four kinds, or of --benchmark_repetitions=<n>.
//
// The floor of each udsync run: rsync's run of the same kind plus what the sync must do that
// rsync does not. Its unbuffered detailed log on both sides: after each udsync run, the lines that
// run wrote into the client's and the server's detailed logs are written again bare, one write
// each into a scratch file beside the log (the client's log the server appends to its own goes in
// one write, as it is received). A list the sync composes whole (a context dump, the manifest it
// copies in) goes in one write there as here. And what the server must do per request and per
// line: the file system's time of each transfer (a marker created, looked at and removed beside
// the documents directory), the look at each of the three settings files that a request's read
// time-out takes, and the rotation check of each line of its process log (a stat of the log's
// path and an fstat of the open file), as many of each as the run made, done bare in the same
// places. floor = rsync + those writes + that server work. The encryption of the connection,
// which rsync's daemon goes without, is a second floor on top: the run's document bytes streamed
// from the device to the server's side through TLS (handshake included), less the same bytes over
// plain TCP, across the same link. It runs on both sides' cores beside their per-document work,
// so the part of it that lengthens a run lies between nothing and all of it: the run's floor lies
// between the two. Shown beside them, not in them: a reply awaited per transferred document,
// where rsync streams, as many 1-byte round trips over plain TCP across the same link (an echo
// thread here, on the server's side): the client keeps a window of documents on the wire, so the
// run does not wait for them one by one.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mavo/debug.h"
#include "mavo/file.h"
#include "mavo/smart_client.h"
#include "mavo/smart_udsync.h"
#include "mavo/vuser.h"
#include "ratio_line.h"
#include "smart_server_setup.h"

namespace {

const std::string password = "Bench-pw-1";
int small_files = 10000;
const int detailed_logs = [] {
    const char* v = getenv("PELOR_BENCH_UDSYNC_DETAILED_LOGS");
    return v ? atoi(v) : 5;
}();
const std::string logs_setting = "PELOR_TEVO_DETAILED_LOGS=" + std::to_string(detailed_logs) + "\n";
int big_files = 20;
constexpr long big_size = 10L << 20;

class Observer : public MAVO::Download_observer {
public:
    bool post_download_progress(MAVO::Dl_monitor_state_t, unsigned long) override { return true; }
};

// Whether a line of a detailed log belongs to a list the sync writes whole: a file record of a
// context dump ("%15ld %15ld %-40s %s") or a line of the manifest copied in ("client_ts=...", or a
// kind letter and two figures before the path).
bool is_list_line(std::string_view line)
{
    auto figure = [&](size_t& at) {
        const size_t from = at;
        if (at < line.size() && line[at] == '-')
            ++at;
        while (at < line.size() && isdigit(static_cast<unsigned char>(line[at])))
            ++at;
        return at > from && line[at - 1] != '-';
    };
    if (line.rfind("client_ts=", 0) == 0)
        return true;
    size_t at = 0;
    if (line.size() > 2 && (line[0] == 'C' || line[0] == 'S') && line[1] == ' ') {
        at = 2;
        return figure(at) && at < line.size() && line[at++] == ' ' && figure(at) && at < line.size() &&
               line[at] == ' ';
    }
    if (line.size() < 32)
        return false;
    for (size_t field : {size_t(0), size_t(16)}) {
        at = field;
        while (at < field + 15 && line[at] == ' ')
            ++at;
        if (!figure(at) || at != field + 15 || line[at] != ' ')
            return false;
    }
    return true;
}

// The lines of a detailed log written again bare into a scratch file beside it, one write(2)
// each, as a log without a buffer writes them; a list the sync composes whole (see is_list_line)
// goes in one write with its heading, and from the client-log marker on, the rest in one write, as
// the server appends the client's log. Seconds, or -1 without the log.
double write_lines_bare(const std::string& log)
{
    const std::optional<std::string> read = pelor_test::try_read_file(log);
    if (!read || read->empty())
        return -1;
    const std::string& text = *read;
    const std::string marker = std::string(70, '=') + "\n" + std::string(23, ' ') + "CLIENT LOG\n";
    size_t appended = text.find(marker);
    appended = appended == std::string::npos ? text.size() : appended + marker.size();
    // The writes: [begin, end) of each.
    std::vector<std::pair<size_t, size_t>> writes;
    for (size_t at = 0; at < appended;) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos || end >= appended ? appended : end + 1;
        if (!writes.empty() && is_list_line(std::string_view(text).substr(at, end - at)))
            writes.back().second = end;
        else
            writes.emplace_back(at, end);
        at = end;
    }
    if (appended < text.size())
        writes.emplace_back(appended, text.size());
    const std::string scratch = log + ".floor";
    auto t0 = std::chrono::steady_clock::now();
    int fd = open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    bool ok = true;
    for (auto [begin, end] : writes)
        ok = ok && write(fd, text.data() + begin, end - begin) == ssize_t(end - begin);
    close(fd);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    unlink(scratch.c_str());
    return ok ? s : -1;
}

constexpr int echo_port = 8731;

// The server side of the bare round trips: answers each byte with one byte.
void echo_forever(int listener)
{
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char c;
        while (read(fd, &c, 1) == 1 && write(fd, &c, 1) == 1) {
        }
        close(fd);
    }
}

constexpr int tls_port = 8732;
constexpr int plain_port = 8733;

// The server side of the bare byte streams, one connection at a time (TLS with `ctx`, plain TCP
// without): reads the 8-byte count of the bytes that follow and those bytes, then answers one
// byte.
void sink_forever(int listener, SSL_CTX* ctx)
{
    std::vector<char> buf(1 << 16);
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        SSL* ssl = nullptr;
        if (ctx) {
            ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
        }
        auto get = [&](char* to, size_t n) {
            ssize_t r = ssl ? SSL_read(ssl, to, int(n)) : read(fd, to, n);
            return r > 0 ? size_t(r) : size_t(0);
        };
        if (!ssl || SSL_accept(ssl) == 1) {
            uint64_t left = 0;
            size_t have = 0;
            while (have < sizeof left) {
                const size_t r = get(reinterpret_cast<char*>(&left) + have, sizeof left - have);
                if (r == 0)
                    break;
                have += r;
            }
            while (have == sizeof left && left > 0) {
                const size_t r = get(buf.data(), std::min<uint64_t>(left, buf.size()));
                if (r == 0)
                    break;
                left -= r;
            }
            const char c = 'k';
            if (left == 0)
                ssl ? (void)SSL_write(ssl, &c, 1) : (void)!write(fd, &c, 1);
        }
        if (ssl)
            SSL_free(ssl);
        close(fd);
    }
}

// Seconds of connecting to a sink from the device (with the TLS handshake when `ctx` is given)
// and streaming `bytes` through it until its answer; -1 when that failed.
double stream(SSL_CTX* ctx, uint64_t bytes)
{
    auto t0 = std::chrono::steady_clock::now();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ctx ? tls_port : plain_port);
    inet_pton(AF_INET, "10.99.0.1", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    SSL* ssl = nullptr;
    if (ctx) {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) {
            SSL_free(ssl);
            close(fd);
            return -1;
        }
    }
    auto put = [&](const char* from, size_t n) {
        while (n > 0) {
            const ssize_t w = ssl ? SSL_write(ssl, from, int(n)) : write(fd, from, n);
            if (w <= 0)
                return false;
            from += w;
            n -= size_t(w);
        }
        return true;
    };
    const std::vector<char> chunk(1 << 16, 'd');
    bool ok = put(reinterpret_cast<const char*>(&bytes), sizeof bytes);
    for (uint64_t left = bytes; ok && left > 0;) {
        const size_t n = size_t(std::min<uint64_t>(left, chunk.size()));
        ok = put(chunk.data(), n);
        left -= n;
    }
    char c = 0;
    ok = ok && (ssl ? SSL_read(ssl, &c, 1) : read(fd, &c, 1)) == 1 && c == 'k';
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (ssl)
        SSL_free(ssl);
    close(fd);
    return ok ? s : -1;
}

int listen_on(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "10.99.0.1", &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0)
        throw std::runtime_error("no listener on port " + std::to_string(port));
    return fd;
}

// Seconds of n 1-byte round trips to the echo thread, from the device; -1 when one failed.
double round_trips(int n)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(echo_port);
    inet_pton(AF_INET, "10.99.0.1", &a.sin_addr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    auto t0 = std::chrono::steady_clock::now();
    char c = 'r';
    for (int i = 0; i < n; ++i)
        if (write(fd, &c, 1) != 1 || read(fd, &c, 1) != 1) {
            close(fd);
            return -1;
        }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    close(fd);
    return s;
}

// The lines in a log and its older files (a rotation during a run moves lines, it loses none
// until the oldest is dropped).
long log_lines(const std::string& log)
{
    long n = 0;
    for (int i = -1; i < 10; ++i) {
        const std::string name = i < 0 ? log : i == 0 ? log + ".prev" : log + ".prev." + std::to_string(i);
        if (const std::optional<std::string> text = pelor_test::try_read_file(name))
            n += (long)std::count(text->begin(), text->end(), '\n');
    }
    return n;
}

// Seconds of each part of server_work in the last call: file-system times, settings looks,
// rotation checks.
std::array<double, 3> g_work_parts;

// Seconds of the server's prescribed work of a run done bare: `transfers` times the file
// system's time (a marker made, looked at and removed in `marker_dir`), `requests` times a look
// at each settings file, and `lines` rotation checks of `log`; -1 when one failed.
double server_work(const std::string& marker_dir, const std::vector<std::string>& settings, const std::string& log,
                   long transfers, long requests, long lines)
{
    const std::string marker = marker_dir + "/.mavo.time.floor." + std::to_string(getpid());
    const int log_fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (log_fd < 0)
        return -1;
    bool ok = true;
    struct stat st;
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    for (long i = 0; i < transfers && ok; ++i) {
        const int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        ok = fd >= 0 && fstat(fd, &st) == 0;
        unlink(marker.c_str());
        if (fd >= 0)
            close(fd);
    }
    const auto t1 = clock::now();
    for (long i = 0; i < requests && ok; ++i)
        for (const std::string& f : settings)
            ok = stat(f.c_str(), &st) == 0;
    const auto t2 = clock::now();
    for (long i = 0; i < lines && ok; ++i)
        ok = stat(log.c_str(), &st) == 0 && fstat(log_fd, &st) == 0;
    const auto t3 = clock::now();
    close(log_fd);
    auto seconds = [](clock::duration d) { return std::chrono::duration<double>(d).count(); };
    g_work_parts = {seconds(t1 - t0), seconds(t2 - t1), seconds(t3 - t2)};
    return ok ? seconds(t3 - t0) : -1;
}

const std::string server_log = "/var/log/mavo/1/mavosmartd.txt";

struct Bench {
    smart_bench::Smart_server_setup server{"smart-udsync-bench"};
    pelor_test::Temp_dir& dir = server.dir;
    pelor_test::Device_ns& device = server.device;
    const std::string& ca = server.ca;
    pid_t rsyncd = -1;
    double bytes = 0;

    Bench()
    {
        pelor_test::write_service_settings("PELOR_MAVO_PUBADDR=10.99.0.1\nPELOR_DBG_MOD_ALL=NOTE\n" + logs_setting);
        mkdir((dir / "rsync-dst").c_str(), 0755);
        pelor_test::write_file(dir / "rsyncd.conf", "use chroot = no\nuid = root\ngid = root\n[dst]\npath = " +
                                                        (dir / "rsync-dst") + "\nread only = no\n");
        rsyncd = fork();
        if (rsyncd == 0) {
            std::string conf = "--config=" + (dir / "rsyncd.conf");
            execlp("rsync", "rsync", "--daemon", "--no-detach", "--address=10.99.0.1", "--port=8730", conf.c_str(),
                   (char*)nullptr);
            _exit(127);
        }

        if (!pelor_test::wait_until([] { return system("rsync rsync://10.99.0.1:8730/ >/dev/null 2>&1") == 0; },
                                    std::chrono::seconds(10)))
            throw std::runtime_error("no rsync daemon");

        echo_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(echo_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(echo_port);
        inet_pton(AF_INET, "10.99.0.1", &a.sin_addr);
        if (bind(echo_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(echo_listener, 4) != 0)
            throw std::runtime_error("no echo listener");
        std::thread(echo_forever, echo_listener).detach();  // lives until the process ends

        // The sinks of the bare streams, with the server's certificate; they live as long.
        sink_ctx = SSL_CTX_new(TLS_server_method());
        if (!sink_ctx || SSL_CTX_use_certificate_chain_file(sink_ctx, (ca + "/server.pem").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(sink_ctx, (ca + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("no TLS sink");
        std::thread(sink_forever, listen_on(tls_port), sink_ctx).detach();
        std::thread(sink_forever, listen_on(plain_port), nullptr).detach();
    }
    int echo_listener = -1;
    SSL_CTX* sink_ctx = nullptr;
    // The tree, in the device's own file system (an earlier size's tree goes first).
    void make_tree()
    {
        double total = 0;
        int st = device.run([&] {
            pelor_test::write_service_settings();
            MAVO::Composite_user u("alice", false);
            std::string d = u.home() + "/Shares";
            std::error_code ec;
            std::filesystem::remove_all(d, ec);
            std::string chunk(8192, 'd');
            for (int i = 0; i < small_files; i++) {
                std::string sub = d + "/d" + std::to_string(i % 100);
                if (i < 100)
                    MAVO::mkdir_p_helper(sub, false, nullptr);
                size_t n = 1024 + (size_t)(i * 7919) % 7168;
                pelor_test::write_file(sub + "/f" + std::to_string(i) + ".doc", chunk.substr(0, n));
            }
            std::string big(big_size, 'b');
            for (int i = 0; i < big_files; i++)
                pelor_test::write_file(d + "/big" + std::to_string(i) + ".bin", big);
            return 0;
        });
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
            throw std::runtime_error("no tree");
        for (int i = 0; i < small_files; i++)
            total += 1024 + (size_t)(i * 7919) % 7168;
        bytes = total + (double)big_files * big_size;
    }
    ~Bench()
    {
        kill(rsyncd, SIGTERM);
        waitpid(rsyncd, nullptr, 0);
    }

    // Seconds of fn on the device (a fresh process each time); -1 when it failed.
    double on_device(const std::function<int()>& fn)
    {
        auto t0 = std::chrono::steady_clock::now();
        int st = device.run(fn);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? s : -1;
    }
    double udsync()
    {
        std::string ca_file = ca + "/ca.pem";
        return on_device([&] {
            setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
            pelor_test::write_service_settings(logs_setting);
            MAVO::log.set_level(PELOR_LOG_ERR);
            MAVO::Smart::Socket::set_timeout_interval();
            MAVO::Composite_user u("alice", false);
            MAVO::Smart::Client c;
            c.set("10.99.0.1", u, password, "");
            if (c.connect(MAVO::Smart::TYPE_TEVO_WS, MAVO::Smart::Mode::TEVO, "dev-1", nullptr, false, "pc", false,
                          {}) != 0)
                return 1;
            std::string docdir;
            if (MAVO::Smart::User_data::Client::chdir_docdir(u, docdir, false, nullptr) != 0)
                return 2;
            Observer observer;
            MAVO::Smart::User_data::Sync status;
            {
                MAVO::Smart::User_data::Client client(*c.get_sock(), c, observer, status, docdir, "", u, 2, detailed_logs);
                client.run();
                if (client.failed())
                    return 3;
            }
            return status.get_state() == MAVO::Smart::User_data::Sync::IDLE ? 0 : 4;
        });
    }
    // The server side as before the first run of either kind, so that each repetition of a
    // first run starts from nothing: the user-data trees and manifests the server keeps, and the
    // rsync daemon's copy.
    void forget_server_side()
    {
        namespace fs = std::filesystem;
        std::vector<fs::path> manifests;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(pelor_test::service_home(), ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory() && it->path().filename() == "mavosmart-manifest")
                manifests.push_back(it->path());
        for (const fs::path& m : manifests) {
            fs::remove_all(m.parent_path() / "Shares", ec);
            fs::remove_all(m, ec);
        }
        fs::remove_all(dir / "rsync-dst", ec);
        fs::create_directory(dir / "rsync-dst", ec);
    }
    // Seconds of the bare writes of the last run's detailed logs, client and server (none with
    // detailed logs off), and in `trips` those of `transfers` bare round trips; -1 when a log
    // is missing or a round trip failed.
    double bare_extra(int transfers, double& trips)
    {
        int seconds[2];
        if (pipe2(seconds, O_CLOEXEC) != 0)
            return -1;
        int st = device.run([&] {
            pelor_test::write_service_settings();
            MAVO::Composite_user u("alice", false);
            double s[2] = {detailed_logs == 0 ? 0 : write_lines_bare(u.home() + "/mavosmart-logs/mavo-udsync.txt"),
                           round_trips(transfers)};
            return write(seconds[1], s, sizeof(s)) == ssize_t(sizeof(s)) ? 0 : 1;
        });
        close(seconds[1]);
        double got[2] = {-1, -1};
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || read(seconds[0], got, sizeof(got)) != sizeof(got))
            got[0] = got[1] = -1;
        close(seconds[0]);
        trips = got[1];
        const double client = got[1] < 0 ? -1 : got[0];
        if (detailed_logs == 0)
            return client;
        namespace fs = std::filesystem;
        double server = -1;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(pelor_test::service_home(), ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename();
            if (it->path().parent_path().filename() == "mavosmart-logs" && name.rfind("mavo-udsync.", 0) == 0 &&
                name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0)
                server = write_lines_bare(it->path());
        }
        return client < 0 || server < 0 ? -1 : client + server;
    }
    // Seconds of the server's per-request work of the last run done bare (see server_work):
    // `transfers` documents, a request for each and the three that open, close and log a run,
    // and `lines` lines of the server's process log.
    double bare_server_work(long transfers, long lines)
    {
        namespace fs = std::filesystem;
        std::string user_home;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(pelor_test::service_home(), ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory() && it->path().filename() == "mavosmart-manifest")
                user_home = it->path().parent_path();
        if (user_home.empty())
            return -1;
        const std::string home = pelor_test::service_home();
        return server_work(user_home, {"/var/lib/mavo/settings.node", home + "/.mavo-local/settings.cluster",
                                       home + "/.mavo/settings.global.mc"},
                           server_log, transfers, transfers + 3, lines);
    }
    // Seconds that TLS adds to streaming `bytes` from the device to the server's side across
    // the link, handshake included: the stream through TLS less the same over plain TCP (0 when
    // the plain one took longer); -1 when one failed.
    double bare_tls(uint64_t bytes)
    {
        const std::string ca_file = ca + "/ca.pem";
        return on_device_value([&] {
            SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
            if (!ctx || SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1)
                return -1.0;
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
            const double plain = stream(nullptr, bytes), tls = stream(ctx, bytes);
            SSL_CTX_free(ctx);
            return plain < 0 || tls < 0 ? -1.0 : std::max(0.0, tls - plain);
        });
    }
    // The figure fn gives on the device (a fresh process); -1 when that failed.
    double on_device_value(const std::function<double()>& fn)
    {
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) != 0)
            return -1;
        int st = device.run([&] {
            const double v = fn();
            return write(pipe_fds[1], &v, sizeof v) == ssize_t(sizeof v) ? 0 : 1;
        });
        close(pipe_fds[1]);
        double v = -1;
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || read(pipe_fds[0], &v, sizeof v) != ssize_t(sizeof v))
            v = -1;
        close(pipe_fds[0]);
        return v;
    }
    double rsync()
    {
        return on_device([] {
            pelor_test::write_service_settings();
            MAVO::Composite_user u("alice", false);
            std::string src = u.home() + "/Shares/";
            return system(("rsync -a " + src + " rsync://10.99.0.1:8730/dst/").c_str()) == 0 ? 0 : 1;
        });
    }
};

Bench* g_bench;
// Every repetition's seconds of each benchmark at each tree size, for the closing ratios of
// medians; after them, of each udsync run (first, no change): the detailed logs' bare writes, the
// server's bare per-request work, the bare round trips, and what TLS adds to its bytes.
std::map<int, std::array<std::vector<double>, 12>> g_seconds;
// The parts of the server's bare work of each udsync run (see g_work_parts), first and no change.
std::map<int, std::array<std::array<std::vector<double>, 3>, 2>> g_work;
int g_tree_size = -1;

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The benchmark's argument is the tree's document count; the tree is made when it changes.
void run_one(benchmark::State& state, int which, const std::function<double()>& fn, bool first = false)
{
    const int size = int(state.range(0));
    if (size != g_tree_size) {
        small_files = size;
        g_bench->make_tree();
        g_bench->forget_server_side();
        g_tree_size = size;
    }
    double s = 0;
    for (auto _ : state) {
        if (first)
            g_bench->forget_server_side();  // outside the timed run on the device
        const long lines_before = which < 2 ? log_lines(server_log) : 0;
        s = fn();
        if (s < 0) {
            state.SkipWithError("the run failed");
            return;
        }
        state.SetIterationTime(s);
        g_seconds[size][size_t(which)].push_back(s);
        if (which < 2) {
            // A first run sends every document; a run with nothing changed, none.
            const long transfers = first ? small_files + big_files : 0;
            double trips_s = -1;
            const double log_s = g_bench->bare_extra(int(transfers), trips_s);
            if (log_s < 0) {
                state.SkipWithError("no detailed log of the run, or no round trip");
                return;
            }
            g_seconds[size][size_t(which) + 4].push_back(log_s);
            g_seconds[size][size_t(which) + 8].push_back(trips_s);
            const long lines = log_lines(server_log) - lines_before;
            const double work_s = g_bench->bare_server_work(transfers, lines);
            if (work_s < 0) {
                state.SkipWithError("the server's work could not be done bare");
                return;
            }
            g_seconds[size][size_t(which) + 6].push_back(work_s);
            const double tls_s = g_bench->bare_tls(first ? uint64_t(g_bench->bytes) : 0);
            if (tls_s < 0) {
                state.SkipWithError("no bare TLS stream");
                return;
            }
            g_seconds[size][size_t(which) + 10].push_back(tls_s);
            for (size_t part = 0; part < 3; ++part)
                g_work[size][size_t(which)][part].push_back(g_work_parts[part]);
        }
    }
    state.counters["files_per_s"] = (small_files + big_files) / s;
    state.counters["MiB_per_s"] = g_bench->bytes / (1 << 20) / s;
}

void BM_udsync_first(benchmark::State& s) { run_one(s, 0, [] { return g_bench->udsync(); }, true); }
void BM_udsync_no_change(benchmark::State& s) { run_one(s, 1, [] { return g_bench->udsync(); }); }
void BM_rsync_first(benchmark::State& s) { run_one(s, 2, [] { return g_bench->rsync(); }, true); }
void BM_rsync_no_change(benchmark::State& s) { run_one(s, 3, [] { return g_bench->rsync(); }); }

// The median seconds of each kind at one size.
struct Size_row {
    int documents;
    double m[12];
    // The floor of udsync run k (0 first, 1 no change), and the same with what TLS adds to the
    // run's bytes on top.
    double floor(int k) const { return m[k + 2] + m[k + 4] + m[k + 6]; }
    double floor_tls(int k) const { return floor(k) + m[k + 10]; }
};

void print_growth(const std::vector<Size_row>& rows)
{
    const char* kind[2] = {"first run", "no-change run"};
    for (size_t i = 1; i < rows.size(); ++i) {
        const Size_row& a = rows[i - 1];
        const Size_row& b = rows[i];
        const double added = b.documents - a.documents;
        for (int k = 0; k < 2; ++k) {
            const double ours = b.m[k] - a.m[k], theirs = b.m[k + 2] - a.m[k + 2];
            const double scale = std::log(double(b.documents) / a.documents);
            printf("%s %d -> %d documents: per added document udsync %.1f us, rsync %.1f us; growth exponent "
                   "udsync %.2f, rsync %.2f\n",
                   kind[k], a.documents, b.documents, ours / added * 1e6, theirs / added * 1e6,
                   std::log(b.m[k] / a.m[k]) / scale, std::log(b.m[k + 2] / a.m[k + 2]) / scale);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // One run of each kind swings by a fifth on a loaded machine: the ratios are medians of
    // several rounds, five unless --benchmark_repetitions says otherwise. Each round runs the four
    // kinds one after another, so that a run and its peer's meet much the same load.
    int rounds = 5;
    for (int i = 1; i < argc;) {
        const std::string_view arg(argv[i]);
        const std::string_view flag = "--benchmark_repetitions=";
        if (arg.rfind(flag, 0) != 0) {
            ++i;
            continue;
        }
        rounds = std::max(1, atoi(argv[i] + flag.size()));
        std::copy(argv + i + 1, argv + argc + 1, argv + i);  // with the closing null
        --argc;
    }
    benchmark::Initialize(&argc, argv);
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(atoi(argv[i]));
    if (sizes.empty())
        sizes = {small_files};
    else
        big_files = 0;
    // Size by size, round by round.
    const std::pair<const char*, void (*)(benchmark::State&)> kinds[] = {{"BM_udsync_first", BM_udsync_first},
                                                                         {"BM_udsync_no_change", BM_udsync_no_change},
                                                                         {"BM_rsync_first", BM_rsync_first},
                                                                         {"BM_rsync_no_change", BM_rsync_no_change}};
    for (int n : sizes)
        for (int round = 0; round < rounds; ++round)
            for (auto& [name, fn] : kinds)
                benchmark::RegisterBenchmark(name, fn)->Arg(n)->UseManualTime()->Iterations(1)->Unit(
                    benchmark::kMillisecond);
    pelor_test::enter_sandbox();
    MAVO::log.set_level(PELOR_LOG_ERR);
    {
        Bench bench;
        g_bench = &bench;
        benchmark::RunSpecifiedBenchmarks();
        g_bench = nullptr;
    }
    // Speed relative to rsync (above 1: faster than rsync) of the median repetitions; files/s
    // and MiB/s give the same ratio for one tree.
    std::vector<Size_row> rows;
    for (auto& [n, runs] : g_seconds) {
        Size_row row{n, {}};
        for (size_t i = 0; i < runs.size(); ++i)
            row.m[i] = median(runs[i]);
        const double* m = row.m;
        if (m[0] > 0 && m[2] > 0)
            printf("%d documents, first run (median of %zu): udsync/rsync speed ratio %.2f\n", n, runs[0].size(),
                   m[2] / m[0]);
        if (m[1] > 0 && m[3] > 0)
            printf("%d documents, no-change run (median of %zu): udsync/rsync speed ratio %.2f\n", n,
                   runs[1].size(), m[3] / m[1]);
        for (int k = 0; k < 2; ++k)
            if (m[k] > 0 && m[k + 2] > 0)
                printf("%d documents, %s: udsync %.3f s, rsync %.3f s, detailed logs written bare %.3f s, the "
                       "server's file-system times, settings looks and log rotation checks bare %.3f s, floor "
                       "%.3f s; TLS on the run's bytes %.3f s, floor with it %.3f s; a round trip per transfer "
                       "(what the client's window overlaps) %.3f s\n",
                       n, k == 0 ? "first run" : "no-change run", m[k], m[k + 2], m[k + 4], m[k + 6], row.floor(k),
                       m[k + 10], row.floor_tls(k), m[k + 8]);
        for (int k = 0; k < 2; ++k)
            if (m[k] > 0)
                printf("%d documents, %s, the server's work bare: file-system times %.3f s, settings looks %.3f s, "
                       "log rotation checks %.3f s\n",
                       n, k == 0 ? "first run" : "no-change run", median(g_work[n][size_t(k)][0]),
                       median(g_work[n][size_t(k)][1]), median(g_work[n][size_t(k)][2]));
        rows.push_back(row);
    }
    print_growth(rows);
    // Time ratios (above 1: slower than the peer).
    for (const Size_row& r : rows) {
        const char* kind[2] = {"first run", "no change"};
        const char* goal[2] = {"<= 1.5", "<= 1.2"};
        for (int k = 0; k < 2; ++k) {
            const double* m = r.m;
            if (m[k] <= 0 || m[k + 2] <= 0)
                continue;
            const std::string docs = std::to_string(r.documents) + " documents" + (big_files ? " + big files" : "");
            const std::string row = "user-data sync " + std::string(kind[k]) + ", " + docs;
            bench_ratio::print((row + " (udsync/rsync)").c_str(), "rsync -a", m[k] / m[k + 2], goal[k]);
            if (m[k + 4] > 0)
                bench_ratio::print(("udsync floor, " + std::string(kind[k]) + ", " + docs +
                                    ": rsync + bare logs and server work (floor/rsync)")
                                       .c_str(),
                                   "rsync -a", r.floor(k) / m[k + 2], "none stated");
            if (m[k + 4] > 0)
                bench_ratio::print(("udsync floor with TLS, " + std::string(kind[k]) + ", " + docs +
                                    ": the floor + bare TLS on its bytes (floor/rsync)")
                                       .c_str(),
                                   "rsync -a", r.floor_tls(k) / m[k + 2], "none stated");
            bench_ratio::print((row + " (udsync/floor)").c_str(), "rsync + bare logs and server work",
                               m[k] / r.floor(k), goal[k]);
            bench_ratio::print((row + " (udsync/floor with TLS)").c_str(), "the floor + bare TLS on its bytes",
                               m[k] / r.floor_tls(k), goal[k]);
        }
    }
    benchmark::Shutdown();
    return 0;
}

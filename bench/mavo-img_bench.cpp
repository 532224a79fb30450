// 1. Checkout plus checkin of a gold whose chain holds 1 GiB of data, by the real tool run as
// the service account against a stand-in node service on the node's socket, against
// mavo-img_peer.sh, which runs only the same qemu-img commands (and moves). 64 MiB are written
// into the working copy between the two (not timed); the gold is restored before every
// iteration (not timed).
//
// 2. Removal of a desktop tree of 10 000 files (100 directories of 100 small files) by the image
// tool's removers against `rm -rf` of an identical copy: the tree remover of delete_server
// (remove_tree, no shredding) and the library remover that delete uses (MAVO::Sys::rmdir).
// The tree is rebuilt before every iteration (not timed). PELOR_BENCH_DIR chooses where it
// lives (default /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>
#include <poll.h>
#include <pwd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mavo/debug.h"
#include "mavo/disk_image.h"
#include "mavo/file.h"
#include "mavo/map.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/session.h"
#include "mavo/unix.h"
#include "mavo/vuser.h"
#include "removal.h"

namespace {

// mkdtemp replaces the X characters in place, which is why it gets the string's own buffer. The
// directory is new on each call, and removing it is left to the caller.
std::string base_dir()
{
    const char* base = getenv("PELOR_BENCH_DIR");
    std::string templ = std::string(base ? base : "/tmp") + "/mavo-img-bench-XXXXXX";
    if (!mkdtemp(templ.data()))
        abort();
    return templ;
}

// Makes 100 * 100 = 10 000 files of one byte. root must not exist yet, as mkdir would fail and
// abort the run; a tree left over from an earlier iteration is therefore noticed.
void make_tree(const std::string& root)
{
    if (::mkdir(root.c_str(), 0755) != 0)
        abort();
    for (int d = 0; d < 100; ++d) {
        const std::string dir = root + "/d" + std::to_string(d);
        if (::mkdir(dir.c_str(), 0755) != 0)
            abort();
        for (int f = 0; f < 100; ++f) {
            const std::string path = dir + "/GUEST-" + std::to_string(f) + ".IMG";
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::write(fd, "x", 1) != 1)
                abort();
            ::close(fd);
        }
    }
}

// Starting the rm process is part of the measured time. Any end other than exit status 0 aborts
// the program.
void rm_rf(const std::string& path)
{
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/rm", "rm", "-rf", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        abort();
}

// remove is called with the path of a complete tree and has to delete the top directory too.
// Building and checking happen with the timer stopped.
template <typename Remove>
void run(benchmark::State& state, Remove remove)
{
    MAVO::log.set_level(PELOR_LOG_WARN);
    const std::string base = base_dir();
    const std::string tree = base + "/desktop";
    for (auto _ : state) {
        state.PauseTiming();
        make_tree(tree);
        state.ResumeTiming();
        remove(tree);
        state.PauseTiming();
        // The removers' results are not looked at, so this check is what catches an incomplete
        // removal.
        if (::access(tree.c_str(), F_OK) == 0)
            abort();
        state.ResumeTiming();
    }
    ::rmdir(base.c_str());
}

// ---- checkout and checkin

// Runs argv; as the service account when uid is given. The exit status, -1 if none.
int run_cmd(const std::vector<std::string>& argv, uid_t uid = 0, gid_t gid = 0)
{
    pid_t pid = fork();
    if (pid == 0) {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. uid 0 means that the caller's identity is kept.
        if (uid != 0 && (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            _exit(98);
        int null_fd = ::open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the argument list by this null pointer.
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// For preparation steps, where going on after a failure would measure something else.
void must(const std::vector<std::string>& argv)
{
    if (run_cmd(argv) != 0)
        abort();
}

std::string write_text(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size())
        abort();
    fclose(f);
    return path;
}

// What the tool needs of a node service: registration, session queries (nothing runs), the
// cluster's checkin answer; reports are taken without an answer.
void serve_node(int lfd, pelorprod_key_t key)
{
    // Entry 0 is the listening socket and stays there; client connections follow it.
    std::vector<pollfd> fds = {{lfd, POLLIN, 0}};
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        // Walking backwards makes the erase below harmless: it shifts only entries that were
        // already visited. The listener comes last, so a connection accepted now is first looked
        // at after the next poll.
        for (size_t i = fds.size(); i-- > 0;) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            if (fds[i].fd == lfd) {
                int c = pelor_unix_accept(lfd);
                if (c >= 0)
                    fds.push_back({c, POLLIN, 0});
                continue;
            }
            std::string body;
            // A closed peer also ends up here, so this is where connections leave the list.
            if (MAVO::Svc::recv_msg(fds[i].fd, key, body, 5000) != 0) {
                ::close(fds[i].fd);
                fds.erase(fds.begin() + i);
                continue;
            }
            MAVO::Util::Map req;
            req.parse(body, '0');
            const std::string& cmd = req["mavo_cmd"];
            if (cmd == "report_gold_images" || cmd == "queue_event" || req.as_bool("disconnecting"))
                continue;
            // The reply is the request with the answer's fields appended, so a command without a
            // branch below simply gets its own text back. Checkins are granted and merges refused.
            std::string reply = body;
            if (cmd == "query_sessions")
                reply += "mavo_error: -7\n";
            else if (cmd == "should_checkin")
                reply += "mavo_response: true\nshould_checkin:true\n";
            else if (cmd == "can_merge")
                reply += "mavo_response: true\ncan_merge:false\n";
            MAVO::Svc::send_msg(fds[i].fd, key, reply, 5000);
        }
    }
}

// Names a version's file in any directory, so it serves the gold and the working copy alike.
std::string layer(const std::string& dir, int v) { return dir + "/" + MAVO::Disk_image::layer_name(v); }

// The gold g1 of the service account: three versions holding 768 + 128 + 64 MiB, kept as a
// template beside the tree and copied into place for every iteration.
struct Gold {
    // gold is the live directory, templ its untouched copy and work the directory the checkout
    // fills. tool and peer are the two programs being compared.
    std::string user, home, gold, templ, tool, peer, work;
    uid_t uid = 0;
    gid_t gid = 0;

    // Runs once, through gold_template(). It needs the rights to write below /var/lib, to change
    // owners and to switch users, and it aborts when a step it checks fails.
    Gold()
    {
        MAVO::log.set_level(PELOR_LOG_WARN);
        // An empty variable counts as unset.
        const char* u = getenv("PELOR_MC_USER");
        user = u && *u ? u : "marun-mavo";
        struct passwd* pw = getpwnam(user.c_str());
        if (!pw)
            abort();
        home = pw->pw_dir;
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        must({"mkdir", "-p", "/var/lib/mavo", home + "/mavo-orgs/org-0/gold", home + "/.mavo", home + "/.mavo-local"});
        write_text("/var/lib/mavo/settings.node", "PELOR_MC_USER=" + user + "\n");
        write_text(home + "/.mavo-local/settings.cluster", "");
        write_text(home + "/.mavo/settings.global.mc", "");
        write_text(home + "/.mavo/imagetab", "g1=\"" + home + "\"\n");
        gold = home + "/mavo-orgs/org-0/gold/g1";
        // The g1 directory itself must not exist yet, or the later cp -a would put the gold inside
        // it instead of creating it.
        templ = base_dir() + "/g1";
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0)
            abort();
        // readlink does not terminate its result; the call above left one byte free for this.
        exe[n] = 0;
        std::string build = exe;
        // Cutting twice drops the program name and then its directory: /b/bench/prog becomes
        // /b/bench and then /b, the root of the build tree.
        build = build.substr(0, build.rfind('/'));
        build = build.substr(0, build.rfind('/'));
        tool = build + "/src/tools/mavo-img/mavo-img";
        // The compiler may have been given a relative source path; it is then taken as relative to
        // the build root.
        std::string here = __FILE__;
        if (here[0] != '/')
            here = build + "/" + here;
        peer = here.substr(0, here.rfind('/') + 1) + "mavo-img_peer.sh";

        must({"mkdir", "-p", gold});
        const char* sizes[] = {"768M", "128M", "64M"};
        std::string details, mtimes;
        for (int v = 1; v <= 3; ++v) {
            std::vector<std::string> create = {"qemu-img", "create", "-q", "-f", "qcow2"};
            // Version 1 stands alone and later ones name their predecessor by bare file name. qemu
            // looks that up beside the overlay, so the chain still holds after the directory is
            // copied.
            if (v > 1)
                create.insert(create.end(), {"-b", MAVO::Disk_image::layer_name(v - 1), "-F", "qcow2"});
            create.insert(create.end(), {layer(gold, v), "1G"});
            must(create);
            // Each layer is filled with its own version number, starting at v * 64 MiB: version 1
            // covers 64 to 832 MiB, version 2 covers 128 to 256 and version 3 covers 192 to 256.
            // All of it fits in the 1 GiB disk.
            must({"qemu-io", "-f", "qcow2", "-c",
                  "write -P " + std::to_string(v) + " " + std::to_string(v * 64) + "M " + sizes[v - 1], layer(gold, v)});
            // The uuid pair of the layer, as a gold's layers carry one.
            const std::string pair = "0000000" + std::to_string(v - 1) + "-1111-2222-3333-444444444444_0000000" +
                                     std::to_string(v) + "-1111-2222-3333-444444444444";
            // Mode r+ overwrites bytes in place, where w would empty the layer. The pairs link up:
            // version 2 starts with the id that version 1 ends with.
            FILE* f = fopen(layer(gold, v).c_str(), "r+");
            if (!f || fseek(f, 2048, SEEK_SET) != 0 || fwrite(pair.data(), 1, pair.size(), f) != pair.size())
                abort();
            fclose(f);
            struct stat st;
            ::stat(layer(gold, v).c_str(), &st);
            // Sizes and times are read after the pair is written, since that write changes the
            // modification time. Both lists run from version 1 upwards, joined by dashes.
            details += (v > 1 ? "-" : "") + std::to_string(st.st_size);
            mtimes += (v > 1 ? "-" : "") + std::to_string(st.st_mtime);
        }
        write_text(gold + "/mavo.gold", "type=qcow2\nversion=3\ndetails=" + details + "\nmtime=" + mtimes + "\n");
        write_text(gold + "/mavo.gold.gpu", "is_rud=\"no\"\nis_voi=\"no\"\n");
        write_text(gold + "/settings.local", "PELOR_LIMIT_TIME=0\n");
        MAVO::Mc_user::get();
        MAVO::Session g(MAVO::Mc_user::get(), "g1", false);
        if (g.update_gold_flags(PELOR_SFLG_GOLD | PELOR_SFLG_PUBLISHED, "") != 0)
            abort();
        // The owner is set before the template is taken. cp -a keeps owners and modification
        // times, so every restored gold belongs to the service account and still matches the times
        // listed in mavo.gold.
        must({"chown", "-R", user + ":", home});
        must({"cp", "-a", gold, templ});
        MAVO::Composite_user alice("alice", false);
        work = alice.home() + "/w1";

        const std::string sock = MAVO::Svc::get_socket(0);
        ::unlink(sock.c_str());
        int lfd = pelor_unix_create(sock);
        if (lfd < 0)
            abort();
        // Connecting to a Unix socket needs write permission on it, and the tool runs under
        // another account than this program.
        chmod(sock.c_str(), 01777);
        // One detached thread serves all connections until the process ends.
        std::thread(serve_node, lfd, MAVO::Svc::make_key(sock)).detach();
    }
    // The gold as it was, no working copy.
    void fresh()
    {
        // gold has to be gone before the copy, because cp -a into an existing directory would
        // create gold/g1.
        must({"rm", "-rf", gold, work});
        must({"cp", "-a", templ, gold});
    }
    // Writes 64 MiB at offset 0, a range that no layer of the gold has filled.
    void write_work(const std::string& path) { must({"qemu-io", "-f", "qcow2", "-c", "write -P 9 0 64M", path}); }
};

// The first benchmark that runs builds the gold, before its timed loop; the second one reuses it.
Gold& gold_template()
{
    static Gold g;
    return g;
}

// The time covers two runs of the tool, process start included. The gold is at version 3, so the
// checkout is expected to leave layer 4 in the working copy, and the checkin to bring that layer
// into the gold.
void BM_CheckoutCheckin(benchmark::State& state)
{
    Gold& g = gold_template();
    for (auto _ : state) {
        state.PauseTiming();
        g.fresh();
        state.ResumeTiming();
        if (run_cmd({g.tool, "-o", "checkout", "-u", g.user, "-d", "g1", "-U", "alice", "-D", "w1"}, g.uid, g.gid) != 0) {
            state.SkipWithError("checkout failed");
            break;
        }
        state.PauseTiming();
        g.write_work(layer(g.work, 4));
        state.ResumeTiming();
        // Lower-case options name the source and upper-case ones the target, so the two sides are
        // swapped compared with the checkout.
        if (run_cmd({g.tool, "-o", "checkin", "-u", "alice", "-d", "w1", "-U", g.user, "-D", "g1"}, g.uid, g.gid) != 0) {
            state.SkipWithError("checkin failed");
            break;
        }
        state.PauseTiming();
        // Exit status 0 alone is not taken as proof; the new layer must be present in the gold.
        if (!MAVO::file_exists(layer(g.gold, 4))) {
            state.SkipWithError("no new version");
            break;
        }
        state.ResumeTiming();
    }
}

// Starts from the same restored gold and writes the same 64 MiB, so the difference to
// BM_CheckoutCheckin is what the tool does around the image commands. The script is told the
// current version, 3, and runs under this program's own account.
void BM_CheckoutCheckinQemuImgOnly(benchmark::State& state)
{
    Gold& g = gold_template();
    for (auto _ : state) {
        state.PauseTiming();
        g.fresh();
        state.ResumeTiming();
        if (run_cmd({"sh", g.peer, "checkout", g.gold, g.work, "3"}) != 0) {
            state.SkipWithError("peer checkout failed");
            break;
        }
        state.PauseTiming();
        g.write_work(layer(g.work, 4));
        state.ResumeTiming();
        if (run_cmd({"sh", g.peer, "checkin", g.gold, g.work, "3"}) != 0)
            state.SkipWithError("peer checkin failed");
    }
}

// The count is fixed because the framework would otherwise choose it from the timed part alone,
// while each round also copies the whole gold. The work happens in child processes, so wall time
// is the column to read.
BENCHMARK(BM_CheckoutCheckin)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CheckoutCheckinQemuImgOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- removal

void BM_RemoveTree(benchmark::State& state)
{
    run(state, [](const std::string& p) { remove_tree(p, false); });
}

// Runs inside this process, like remove_tree, whereas BM_RmRf also pays for starting a program.
void BM_LibraryRmdir(benchmark::State& state)
{
    run(state, [](const std::string& p) { MAVO::Sys::rmdir(p, false); });
}

void BM_RmRf(benchmark::State& state) { run(state, rm_rf); }

// Ten rounds mean that 100 000 files are created and removed per benchmark.
BENCHMARK(BM_RemoveTree)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_LibraryRmdir)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_RmRf)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();

// The backup-profile editor under a private Xvfb.
//
// 1. Start-up: from starting `stayconf` until its window is shown on the display, against a
// minimal GTK 2 program (this benchmark run with "--minimal-window": one empty 600 by 450
// top-level window; with a third word, holding one label of that text). All are watched the same way (xdotool polled for a visible window of
// that title) and killed once it is up, so the editor saves nothing.
//
// 2. Loading a profile of 2 000 definitions (800 "lnk", 600 "rut,add", 600 "shl") into the
// editor's three pages, against reading the same lines into the item lists alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "stayconf.h"

namespace {

// Times GTK programs from launch to visible window, and profile loading with and without the
// editor's pages. main starts a private X server and exports its display before GTK is
// initialised, so this process, the programs it spawns and xdotool all use that server. It also
// writes the one profile that both loading benchmarks read through g_profile. The start-up
// benchmarks share start_until_shown, and the minimal window is this same executable run again
// through g_self. These globals must therefore be set before any benchmark runs.
const std::string kEditor = std::string(PELOR_BINARY_DIR) + "/src/backup-profile/stayconf";
std::string g_self;
std::string g_display;
std::string g_profile;

// Starts a program silently and returns at once. The caller owns the child and must end it and
// reap it with waitpid.
pid_t spawn(const std::vector<std::string>& args)
{
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Any line of output is a window id and counts as found; a failed popen counts as not shown. The
// title goes into a single-quoted shell word and a regular expression, so it must hold no quote or
// pattern character. The anchors demand the whole title.
bool window_shown(const std::string& title)
{
    const std::string cmd = "xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[64] = "";
    const bool found = p && fgets(buf, sizeof buf, p) != nullptr;
    if (p)
        pclose(p);
    return found;
}

void start_until_shown(benchmark::State& state, const std::vector<std::string>& args, const std::string& title)
{
    for (auto _ : state) {
        const pid_t pid = spawn(args);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls without a sleep, so the resolution is the cost of one shell and xdotool run, which
        // is part of the measured time for all the programs alike.
        while (!window_shown(title)) {
            if (std::chrono::steady_clock::now() > deadline) {
                state.SkipWithError("no window");
                break;
            }
        }
        state.PauseTiming();
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        state.ResumeTiming();
    }
}

void BM_StartupEditor(benchmark::State& state)
{
    start_until_shown(state, {kEditor}, "备份文件");
}
BENCHMARK(BM_StartupEditor)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_StartupMinimalGtkWindow(benchmark::State& state)
{
    start_until_shown(state, {g_self, "--minimal-window"}, "minimal");
}
BENCHMARK(BM_StartupMinimalGtkWindow)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The same window holding one label in the editor's script: the fonts' part of a start.
void BM_StartupMinimalGtkWindowWithLabel(benchmark::State& state)
{
    start_until_shown(state, {g_self, "--minimal-window", "下发文件"}, "minimal");
}
BENCHMARK(BM_StartupMinimalGtkWindowWithLabel)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

std::string profile_text()
{
    std::string text = "version,1\nrut,del,no\n";
    char line[256];
    // Every fourth link is symbolic, giving 200 of them, and the other 600 are updates with a flag
    // and a time.
    for (int i = 0; i < 800; ++i) {
        std::snprintf(line, sizeof line, "lnk,file,/srv/data/d%d,/opt/app/d%d,%s\n", i, i,
                      i % 4 == 0 ? "symbolic" : "update,true,1700000000");
        text += line;
    }
    for (int i = 0; i < 600; ++i) {
        std::snprintf(line, sizeof line, "rut,add,r%d,10.%d.%d.0,255.255.255.0,10.%d.%d.1,1,eth0\n", i, i / 250,
                      i % 250, i / 250, i % 250);
        text += line;
    }
    for (int i = 0; i < 600; ++i) {
        std::snprintf(line, sizeof line, "shl,/srv/scripts/s%d.sh,/etc/init/s%d.sh,overwrite\n", i, i);
        text += line;
    }
    return text;
}

void BM_LoadIntoPages(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        Main* m = main_new();
        state.ResumeTiming();
        main_read(m, g_profile.c_str());
        // Work that main_read leaves queued in the main loop is run inside the timed part. The
        // second drain, after the release, is outside it, so no leftover events carry over into
        // the next iteration.
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        state.PauseTiming();
        g_object_unref(m);
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LoadIntoPages)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadIntoModel(benchmark::State& state)
{
    for (auto _ : state) {
        // Creating and releasing the lists is timed here, while BM_LoadIntoPages pauses the clock
        // for creating and releasing its object.
        BpBakDefItemList* links = bp_bak_def_item_list_new();
        BpBakDefItemList* shells = bp_bak_def_item_list_new();
        BpRutDefItemList* routes = bp_rut_def_item_list_new();
        char* text = nullptr;
        if (!g_file_get_contents(g_profile.c_str(), &text, nullptr, nullptr))
            abort();
        char** lines = g_strsplit(text, "\n", -1);
        g_free(text);
        for (char** l = lines; *l; ++l) {
            // Each parser is tried in turn and a null result hands the line to the next, so a
            // route line costs two refused attempts first. A parsed item belongs to this loop,
            // which drops its reference after the append.
            if (BpBakDefItem* item = bp_bak_def_item_lnk_scanf_string(*l)) {
                bp_bak_def_item_list_append_val(links, item);
                g_object_unref(item);
            } else if (BpBakDefItem* shl = bp_bak_def_item_shl_scanf_string(*l)) {
                bp_bak_def_item_list_append_val(shells, shl);
                g_object_unref(shl);
            } else if (BpRutDefItem* r = bp_rut_def_item_scanf_string(*l)) {
                bp_rut_def_item_list_append_val(routes, r);
                g_object_unref(r);
            } else if (g_str_has_prefix(*l, "rut,del")) {
                bp_rut_def_item_list_set_del_def_rut(routes, bp_rut_def_item_list_scanf_del_def_rut(*l));
            }
        }
        g_strfreev(lines);
        benchmark::DoNotOptimize(bp_bak_def_item_list_length(links) + bp_rut_def_item_list_length(routes));
        g_object_unref(links);
        g_object_unref(shells);
        g_object_unref(routes);
    }
}
BENCHMARK(BM_LoadIntoModel)->Unit(benchmark::kMillisecond)->UseRealTime();

int minimal_window(int argc, char** argv)
{
    // Read before gtk_init, which may remove options it knows from argv and change argc.
    const char* label = argc > 2 ? argv[2] : nullptr;
    gtk_init(&argc, &argv);
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (label)
        gtk_container_add(GTK_CONTAINER(w), gtk_label_new(label));
    gtk_window_set_title(GTK_WINDOW(w), "minimal");
    gtk_window_set_default_size(GTK_WINDOW(w), 600, 450);
    g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(w);
    // Runs until the window is destroyed; under the benchmark the process is killed here instead.
    gtk_main();
    return 0;
}

// A private X server (-displayfd picks a free display); its pid.
pid_t start_xvfb()
{
    int fds[2];
    if (pipe(fds) != 0)
        abort();
    const pid_t pid = fork();
    if (pid == 0) {
        // Descriptor 9 is the number given to -displayfd below. The server writes its display
        // number and a newline there once it accepts connections.
        dup2(fds[1], 9);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("Xvfb", "Xvfb", "-displayfd", "9", "-nolisten", "tcp", "-screen", "0", "1024x768x24", nullptr);
        _exit(127);
    }
    // The parent must give up its write end, or read would never see end of file if the server
    // died before answering.
    close(fds[1]);
    std::string number;
    char buf[16];
    ssize_t n;
    // The number may arrive in pieces, so reading goes on until the newline. For example, "99\n"
    // becomes display ":99"; end of file without a newline aborts.
    while (number.find('\n') == std::string::npos && (n = read(fds[0], buf, sizeof buf)) > 0)
        number.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (number.find('\n') == std::string::npos)
        abort();
    g_display = ":" + number.substr(0, number.find('\n'));
    return pid;
}

}  // namespace

int main(int argc, char** argv)
{
    // Comes first so that a spawned copy opens its window on the inherited DISPLAY instead of
    // starting another server and running the benchmarks.
    if (argc > 1 && std::strcmp(argv[1], "--minimal-window") == 0)
        return minimal_window(argc, argv);
    g_self = argv[0];
    const pid_t xvfb = start_xvfb();
    setenv("DISPLAY", g_display.c_str(), 1);
    if (!gtk_init_check(&argc, &argv))
        abort();
    char dir[] = "/tmp/backup-profile-editor-bench-XXXXXX";
    if (!mkdtemp(dir))
        abort();
    g_profile = std::string(dir) + "/profile.ini";
    const std::string text = profile_text();
    if (!g_file_set_contents(g_profile.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr))
        abort();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The profile goes first because rmdir removes only an empty directory.
    unlink(g_profile.c_str());
    rmdir(dir);
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    return 0;
}

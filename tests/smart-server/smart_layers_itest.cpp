// qcow2 images over a session: the library's layer download against a real session in a child
// process, and the server's layer requests with messages the test composes. Chains are made
// with the real qemu-img and qemu-io, each layer holding a pattern of its own; the stand-in node
// service records what the server relays to the cluster master.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "smart_session_fixture.h"
#include "mavo/image_transfer.h"
#include "mavo/qcow2_download.h"

namespace {

using MAVO::Smart::Qcow2_download;

// Runs a tool with an argument vector; its exit status, its standard output in *out.
int tool(const std::vector<std::string>& args, std::string* out = nullptr)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (out)
        *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

uint64_t file_size(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Bytes that differ per layer and position.
std::string pattern(int layer, size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 7 + static_cast<size_t>(layer) * 31 + i / 4096) & 0xff);
    return s;
}

struct Layer_observer : MAVO::Download_observer {
    bool post_download_progress(MAVO::Dl_monitor_state_t kind, unsigned long value) override
    {
        if (kind == MAVO::DL_DOWNLOAD_STARTED)
            totals.push_back(value);
        if (kind == MAVO::DL_PROGRESS)
            bytes += value;
        return !(kind == MAVO::DL_PROGRESS && bytes >= stop_after);
    }
    std::vector<unsigned long> totals;
    uint64_t bytes = 0;
    uint64_t stop_after = UINT64_MAX;
};

class SmartLayers : public SmartTransfer {
protected:
    void SetUp() override
    {
        SmartTransfer::SetUp();
        // The real image tool, not the stand-in.
        setenv("MAVO_KVM_VER", "210", 1);
        Qcow2_download::start_delay = 0;
        m_svc.reset();
        ASSERT_EQ(MAVO::mkdir_p(m_records, nullptr), 0);
        m_svc = std::make_unique<svc_test::Fake_service>(
            MAVO::Svc::get_socket(0),
            std::vector<std::string>{"-events", m_dir / "events", "-record", m_records}, m_dir / "svc.txt");
        ASSERT_TRUE(m_svc->ready());
    }
    void TearDown() override
    {
        unsetenv("MAVO_KVM_VER");
        SmartTransfer::TearDown();
    }
    // A gold qcow2 chain of `layers` layers, each backed by the one below by its plain name and
    // holding its own pattern; mavo.gold lists the sizes and the times given.
    std::string make_chain(const std::string& name, int layers, const std::string& mtime)
    {
        std::string dir = make_gold(name, layers);
        std::string details;
        for (int n = 1; n <= layers; ++n) {
            std::string layer = MAVO::Disk_image::layer_name(n);
            std::string path = dir + "/" + layer;
            ::unlink(path.c_str());
            std::vector<std::string> create = {"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2"};
            if (n > 1) {
                create.insert(create.end(), {"-b", MAVO::Disk_image::layer_name(n - 1), "-F", "qcow2"});
            }
            create.insert(create.end(), {path, "64M"});
            // qemu-img resolves a relative backing file against the new layer's directory.
            EXPECT_EQ(tool(create), 0);
            std::string write = "write -P " + std::to_string(0x10 * n) + " " + std::to_string((n - 1) * 1024 * 1024) +
                                " 1M";
            EXPECT_EQ(tool({"/usr/bin/qemu-io", "-f", "qcow2", "-c", write, path}), 0);
            details += (n > 1 ? "-" : "") + std::to_string(file_size(path));
        }
        pelor_test::write_file(dir + "/mavo.gold", "type=qcow2\nversion=" + std::to_string(layers) +
                                                       "\ndetails=\"" + details + "\"\nmtime=\"" + mtime +
                                                       "\"\ndistro=win10\n");
        return dir;
    }
    // A gold whose layers are plain files of the given sizes (the server does not read them).
    std::string make_files(const std::string& name, const std::vector<size_t>& sizes, const std::string& mtime)
    {
        std::string dir = make_gold(name, static_cast<int>(sizes.size()));
        std::string details;
        for (size_t i = 0; i < sizes.size(); ++i) {
            pelor_test::write_file(dir + "/" + MAVO::Disk_image::layer_name(static_cast<int>(i + 1)),
                                   pattern(static_cast<int>(i + 1), sizes[i]));
            details += (i ? "-" : "") + std::to_string(sizes[i]);
        }
        pelor_test::write_file(dir + "/mavo.gold", "type=qcow2\nversion=" + std::to_string(sizes.size()) +
                                                       "\ndetails=\"" + details + "\"\nmtime=\"" + mtime +
                                                       "\"\ndistro=win10\n");
        return dir;
    }
    int fetch(const std::string& name, Layer_observer& observer, bool fetch_layers = true, int provisioned = 0,
              int flags = 0, bool commit = true)
    {
        serve(Mode::BRANCH, "", "branch-login");
        MAVO::Smart::Client client;
        Qcow2_download d(*m_client, name, client, observer, false, provisioned, fetch_layers, "dev-1");
        int rv = d.run(base, flags);
        if (rv == 0 && commit) {
            EXPECT_EQ(d.commit(), 0);
        }
        end_session();
        return rv;
    }
    // The relayed image states, in the order the node service received them, once `count`
    // have arrived (or the deadline passed).
    std::vector<std::string> states(size_t count = 0)
    {
        pelor_test::wait_until([&] { return read_states().size() >= count; }, std::chrono::seconds(20),
                               std::chrono::milliseconds(20));
        return read_states();
    }
    std::vector<std::string> read_states()
    {
        std::vector<std::string> names;
        if (DIR* d = opendir(m_records.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name).find("report_img_state") != std::string::npos)
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> out;
        for (const auto& n : names) {
            std::string text = pelor_test::read_file(m_records + "/" + n);
            MAVO::Util::Map m;
            m.parse(text);
            out.push_back(m["tevouuid"] + ":" + m["status"]);
        }
        return out;
    }
    std::string m_records = m_dir / "records";
};

TEST_F(SmartLayers, WholeChainArrivesLayerByLayer)
{
    std::string gold = make_chain("q1", 3, "11-12-13");
    Layer_observer observer;
    desktop_test::Log_capture cap(PELOR_LOG_INFO);
    ASSERT_EQ(fetch("q1", observer), 0) << cap.all();
    std::string local = base + "/q1";
    for (int n = 1; n <= 3; ++n) {
        std::string layer = MAVO::Disk_image::layer_name(n);
        SCOPED_TRACE(layer);
        EXPECT_EQ(tool({"/usr/bin/cmp", gold + "/" + layer, local + "/" + layer}), 0);
        EXPECT_FALSE(exists(local + "/" + layer + ".dl"));
        // A gold's disk: readable by the account that fetched it only, whatever the umask.
        struct stat st {};
        ASSERT_EQ(::stat((local + "/" + layer).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::string info;
        ASSERT_EQ(tool({"/usr/bin/qemu-img", "info", "-U", local + "/" + layer}, &info), 0);
        if (n > 1) {
            EXPECT_NE(info.find("backing file: " + MAVO::Disk_image::layer_name(n - 1)), std::string::npos) << info;
        }
    }
    // Reading through the local chain gives every layer's pattern.
    for (int n = 1; n <= 3; ++n) {
        std::string read = "read -P " + std::to_string(0x10 * n) + " " + std::to_string((n - 1) * 1024 * 1024) + " 1M";
        std::string out;
        EXPECT_EQ(tool({"/usr/bin/qemu-io", "-f", "qcow2", "-r", "-c", read, local + "/GUEST-3.IMG"}, &out), 0);
        EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos) << out;
    }
    EXPECT_TRUE(exists(local + "/mavo.gold"));
    EXPECT_FALSE(exists(local + "/mavo.gold.dl"));
    EXPECT_EQ(states(5), (std::vector<std::string>{"dev-1:0", "dev-1:2", "dev-1:2", "dev-1:2", "dev-1:1"}));

    // Run again: nothing to fetch.
    Layer_observer again;
    desktop_test::Log_capture cap2(PELOR_LOG_INFO);
    ASSERT_EQ(fetch("q1", again), 0);
    EXPECT_TRUE(cap2.contains("GUEST-3.IMG: no update needed")) << cap2.all();
    EXPECT_FALSE(cap2.contains("will download " + local));
    EXPECT_EQ(again.totals, (std::vector<unsigned long>{0}));
}

// Local state before a run against a server of two layers 1000-2000 / 5-6 (three with "third").
TEST_F(SmartLayers, ComparisonDecidesWhatIsFetched)
{
    struct Case {
        const char* name;
        std::vector<size_t> server;
        std::string server_mtime;
        std::string local_gold;  // local mavo.gold ("" none)
        std::map<std::string, size_t> local_files;  // name -> size (pattern of its layer)
        int provisioned;
        std::vector<std::string> logged;
        std::vector<std::string> not_logged;
    } cases[] = {
        {"have1", {1000, 2000}, "5-6", "details=\"1000\"\nmtime=\"5\"\n", {{"GUEST.IMG", 1000}}, 0,
         {"GUEST.IMG: no update needed", "GUEST-2.IMG range 0:2000"}, {"GUEST.IMG range"}},
        {"rollback", {1000, 2000}, "5-6", "details=\"1000-2000-3000\"\nmtime=\"5-6-7\"\n",
         {{"GUEST.IMG", 1000}, {"GUEST-2.IMG", 2000}, {"GUEST-3.IMG", 3000}}, 0,
         {"GUEST-3.IMG: need to rollback, deleting ours", "GUEST-2.IMG: no update needed"}, {"will download /"}},
        {"partial", {1000, 2000}, "5-6", "details=\"1000\"\nmtime=\"5-6\"\n",
         {{"GUEST.IMG", 1000}, {"GUEST-2.IMG.dl", 700}}, 0,
         {"GUEST-2.IMG: server has (details)2000 and (mtime)6, we have (details)700 and (mtime)6, deleting ours",
          "GUEST-2.IMG range 0:2000"},
         {}},
        {"fulldl", {1000, 2000}, "5-6", "details=\"1000\"\nmtime=\"5-6\"\n",
         {{"GUEST.IMG", 1000}, {"GUEST-2.IMG.dl", 2000}}, 0, {"Received "}, {"will download /"}},
        {"prov", {1000, 2000, 3000}, "5-6-7", "", {}, 2,
         {"ignoring unprovisioned layers above 2", "GUEST-2.IMG range 0:2000"}, {"GUEST-3.IMG"}},
        // A local list without a time for a layer (the first version had none, each check-in
        // appended its own) keeps the layer whose size matches.
        {"notime", {1000, 2000}, "5-6", "details=\"1000-2000\"\nmtime=\"\"\n",
         {{"GUEST.IMG", 1000}, {"GUEST-2.IMG", 2000}}, 0,
         {"GUEST.IMG: no update needed", "GUEST-2.IMG: no update needed"}, {"deleting ours", "will download /"}},
        {"shorttime", {1000, 2000}, "5-6", "details=\"1000-2000\"\nmtime=\"5\"\n",
         {{"GUEST.IMG", 1000}, {"GUEST-2.IMG", 2000}}, 0, {"GUEST-2.IMG: no update needed"},
         {"deleting ours", "will download /"}},
        {"oldtime", {1000, 2000}, "5-6", "details=\"1000\"\nmtime=\"4\"\n", {{"GUEST.IMG", 1000}}, 0,
         {"GUEST.IMG: server has (details)1000 and (mtime)5, we have (details)1000 and (mtime)4, deleting ours",
          "GUEST.IMG range 0:1000"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string gold = make_files(c.name, c.server, c.server_mtime);
        std::string local = base + "/" + c.name;
        ASSERT_EQ(MAVO::mkdir_p(local, nullptr), 0);
        size_t complete = 0;
        for (const auto& f : c.local_files)
            complete += f.first.find(".dl") == std::string::npos;
        if (!c.local_gold.empty())
            pelor_test::write_file(local + "/mavo.gold",
                                   "type=qcow2\nversion=" + std::to_string(complete) + "\n" + c.local_gold);
        for (const auto& [file, size] : c.local_files) {
            int n = file.find("GUEST-3") == 0 ? 3 : file.find("GUEST-2") == 0 ? 2 : 1;
            pelor_test::write_file(local + "/" + file, pattern(n, size));
        }
        Layer_observer observer;
        desktop_test::Log_capture cap(PELOR_LOG_INFO);
        ASSERT_EQ(fetch(c.name, observer, true, c.provisioned), 0) << cap.all();
        for (const std::string& line : c.logged)
            EXPECT_TRUE(cap.contains(line)) << line << "\n" << cap.all();
        for (const std::string& line : c.not_logged)
            EXPECT_FALSE(cap.contains(line)) << line;
        size_t layers = c.provisioned > 0 ? static_cast<size_t>(c.provisioned) : c.server.size();
        for (size_t n = 1; n <= layers; ++n) {
            std::string layer = MAVO::Disk_image::layer_name(static_cast<int>(n));
            EXPECT_EQ(pelor_test::read_file(local + "/" + layer), pattern(static_cast<int>(n), c.server[n - 1]))
                << layer;
        }
        EXPECT_FALSE(exists(local + "/" + MAVO::Disk_image::layer_name(static_cast<int>(layers) + 1)));
    }
}

TEST_F(SmartLayers, LargeLayerArrivesInRangesOf128MiB)
{
    const uint64_t size = 130ULL * 1024 * 1024;
    std::string dir = make_files("big", {4096}, "5");
    std::string path = dir + "/GUEST.IMG";
    {
        // Sparse, with distinct bytes on both sides of the range boundary and at the end.
        std::string head = pattern(1, 4096);
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite(head.data(), 1, head.size(), f);
        fseeko(f, static_cast<off_t>(Qcow2_download::max_range) - 2048, SEEK_SET);
        fwrite(head.data(), 1, head.size(), f);
        fseeko(f, static_cast<off_t>(size) - 100, SEEK_SET);
        fwrite(head.data(), 1, 100, f);
        fclose(f);
    }
    pelor_test::write_file(dir + "/mavo.gold",
                           "type=qcow2\nversion=1\ndetails=\"" + std::to_string(size) + "\"\nmtime=\"5\"\n");
    Layer_observer observer;
    desktop_test::Log_capture cap(PELOR_LOG_INFO);
    ASSERT_EQ(fetch("big", observer), 0) << cap.all();
    std::string local = base + "/big/GUEST.IMG";
    EXPECT_TRUE(cap.contains(local + " range 0:134217728"));
    EXPECT_TRUE(cap.contains(local + " range 134217728:136314880"));
    EXPECT_EQ(observer.bytes, size);
    EXPECT_EQ(tool({"/usr/bin/cmp", path, local}), 0);
    EXPECT_EQ(states(4), (std::vector<std::string>{"dev-1:0", "dev-1:2", "dev-1:2", "dev-1:1"}));
}

TEST_F(SmartLayers, TooLittleSpaceRefusesBeforeAnyRange)
{
    const uint64_t huge = 1ULL << 60;
    make_files("huge", {10}, "5");
    pelor_test::write_file(H + "/mavo-orgs/org-0/gold/huge/mavo.gold",
                           "type=qcow2\nversion=1\ndetails=\"" + std::to_string(huge) + "\"\nmtime=\"5\"\n");
    ASSERT_GT(MAVO::Sys::free_space_kb(H), 0);
    Layer_observer observer;
    desktop_test::Log_capture cap(PELOR_LOG_INFO);
    EXPECT_EQ(fetch("huge", observer), -PELOR_ERR_OUT_OF_SPACE);
    // Free space moves with the machine: the number is checked for its form only.
    std::string need = "is small than need " + std::to_string(huge / 1024 + 524288);
    bool found = false;
    for (const auto& [level, text] : cap.lines) {
        size_t at = text.find(need);
        if (at == std::string::npos || level != PELOR_LOG_WARN)
            continue;
        found = text.rfind("free space ", 0) == 0 && at > 11 && at + need.size() == text.size() &&
                text.substr(11, at - 11).find_first_not_of("0123456789") == std::string::npos;
    }
    EXPECT_TRUE(found) << cap.all();
    EXPECT_FALSE(cap.contains("will download " + base));
    EXPECT_EQ(states(1), (std::vector<std::string>{"dev-1:0"}));
}

TEST_F(SmartLayers, PreDownloadOnlyCompares)
{
    make_chain("pre", 2, "5-6");
    std::string local = base + "/pre";
    Layer_observer observer;
    desktop_test::Log_capture cap(PELOR_LOG_INFO);
    ASSERT_EQ(fetch("pre", observer, false), 0) << cap.all();
    EXPECT_FALSE(exists(local + "/mavo.gold.dl"));
    EXPECT_FALSE(exists(local + "/mavo.gold.gpu.dl"));
    EXPECT_FALSE(exists(local + "/mavo.gold"));
    EXPECT_FALSE(cap.contains("will download " + local));
    ASSERT_EQ(observer.totals.size(), 2u);
    EXPECT_GT(observer.totals[0], 0u);
    EXPECT_EQ(observer.totals[1], 0u);
    EXPECT_TRUE(states().empty());
}

// An interrupted run that fetched layers left its metadata as ".dl"; a later run that only
// compares does not take that metadata, and leaves none of it for the caller to commit over
// the whole files.
TEST_F(SmartLayers, RunWithoutLayersLeavesNoStaleMetadataOfAnEarlierRun)
{
    make_chain("st", 2, "5-6");
    std::string local = base + "/st";
    Layer_observer observer;
    ASSERT_EQ(fetch("st", observer), 0);
    const std::string gold = pelor_test::read_file(local + "/mavo.gold");
    pelor_test::write_file(local + "/mavo.gold.dl", "type=qcow2\nversion=1\n");
    pelor_test::write_file(local + "/mavo.gold.gpu.dl", "is_gpu=old\n");
    ASSERT_EQ(fetch("st", observer, false), 0);
    EXPECT_FALSE(exists(local + "/mavo.gold.dl"));
    EXPECT_FALSE(exists(local + "/mavo.gold.gpu.dl"));
    EXPECT_EQ(pelor_test::read_file(local + "/mavo.gold"), gold);
}

// A workstation finds the lower layers in the gold directory of its service home (here the
// server's own) and rebases the top one it fetched onto them.
TEST_F(SmartLayers, WorkstationRebasesTheTopLayerOntoTheGold)
{
    std::string gold = make_chain("ws", 3, "5-6-7");
    std::string local = base + "/ws";
    Layer_observer observer;
    desktop_test::Log_capture cap(PELOR_LOG_DBG);
    ASSERT_EQ(fetch("ws", observer, true, 0, Qcow2_download::workstation_flag), 0) << cap.all();
    EXPECT_TRUE(cap.contains("GUEST.IMG: no update needed")) << cap.all();
    EXPECT_TRUE(cap.contains("GUEST-2.IMG: no update needed"));
    EXPECT_FALSE(exists(local + "/GUEST.IMG"));
    std::string info;
    ASSERT_EQ(tool({"/usr/bin/qemu-img", "info", "-U", local + "/GUEST-3.IMG"}, &info), 0);
    EXPECT_NE(info.find("backing file: " + gold + "/GUEST-2.IMG"), std::string::npos) << info;
    std::string out;
    EXPECT_EQ(tool({"/usr/bin/qemu-io", "-f", "qcow2", "-r", "-c", "read -P 16 0 1M", local + "/GUEST-3.IMG"}, &out),
              0);
    EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos) << out;
}

// An interrupted layer continues from the byte where it stopped, as long as the server still
// offers the same layer; a layer that changed in between comes again from its start.
TEST_F(SmartLayers, InterruptedLayerContinuesFromItsByte)
{
    std::string gold = make_files("cut", {300000, 400000, 500000}, "5-6-7");
    std::string local = base + "/cut";
    Layer_observer cut;
    cut.stop_after = 300000 + 100000;  // part way into layer 2
    EXPECT_EQ(fetch("cut", cut), -111);
    EXPECT_TRUE(exists(local + "/GUEST.IMG"));
    EXPECT_FALSE(exists(local + "/GUEST-2.IMG"));
    const uint64_t arrived = file_size(local + "/GUEST-2.IMG.dl");
    ASSERT_GT(arrived, 0u);
    ASSERT_LT(arrived, 400000u);

    Layer_observer again;
    desktop_test::Log_capture cap(PELOR_LOG_INFO);
    ASSERT_EQ(fetch("cut", again), 0) << cap.all();
    EXPECT_TRUE(cap.contains("GUEST.IMG: no update needed")) << cap.all();
    EXPECT_TRUE(cap.contains(local + "/GUEST-2.IMG range " + std::to_string(arrived) + ":400000")) << cap.all();
    EXPECT_EQ(again.bytes, 400000u - arrived + 500000u);
    for (int n = 1; n <= 3; ++n) {
        std::string layer = MAVO::Disk_image::layer_name(n);
        EXPECT_EQ(tool({"/usr/bin/cmp", gold + "/" + layer, local + "/" + layer}), 0) << layer;
    }

    // Cut again in layer 3, then the server's layer 3 changes: its partial file is not continued.
    make_files("cut2", {300000, 400000, 500000}, "5-6-7");
    std::string local2 = base + "/cut2";
    Layer_observer cut2;
    cut2.stop_after = 300000 + 400000 + 100000;
    EXPECT_EQ(fetch("cut2", cut2), -111);
    ASSERT_TRUE(exists(local2 + "/GUEST-3.IMG.dl"));
    std::string gold2 = make_files("cut2", {300000, 400000, 500000}, "5-6-8");
    Layer_observer changed;
    desktop_test::Log_capture cap2(PELOR_LOG_INFO);
    ASSERT_EQ(fetch("cut2", changed), 0) << cap2.all();
    EXPECT_TRUE(cap2.contains(local2 + "/GUEST-3.IMG range 0:500000")) << cap2.all();
    EXPECT_EQ(changed.bytes, 500000u);
    EXPECT_EQ(tool({"/usr/bin/cmp", gold2 + "/GUEST-3.IMG", local2 + "/GUEST-3.IMG"}), 0);
}

// A branch's mirror is in service while it updates: a layer that must be replaced is fetched
// beside the old one, which stays whole (checked at every piece that arrives) until the new
// metadata goes in with its replacement.
TEST_F(SmartLayers, MirrorKeepsItsLayerInServiceUntilTheSwap)
{
    // A mirror takes only layers that open as its gold's chain: real qcow2 layers, the
    // mirror's second one an earlier, emptier one of its own.
    std::string gold = make_chain("mir", 3, "5-7-8");
    std::string local = base + "/mir";
    ASSERT_EQ(MAVO::mkdir_p(local, nullptr), 0);
    pelor_test::write_file(local + "/GUEST.IMG", pelor_test::read_file(gold + "/GUEST.IMG"));
    ASSERT_EQ(tool({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", "-b", "GUEST.IMG", "-F", "qcow2",
                    local + "/GUEST-2.IMG", "64M"}),
              0);
    const std::string old_top = pelor_test::read_file(local + "/GUEST-2.IMG");
    const std::string new_size = std::to_string(file_size(gold + "/GUEST-2.IMG"));
    const std::string old_size = std::to_string(old_top.size());
    ASSERT_NE(new_size, old_size);
    const std::string old_meta = "type=qcow2\nversion=2\ndetails=\"" + std::to_string(file_size(local + "/GUEST.IMG")) +
                                 "-" + old_size + "\"\nmtime=\"5-6\"\n";
    pelor_test::write_file(local + "/mavo.gold", old_meta);

    struct Watching : Layer_observer {
        bool post_download_progress(MAVO::Dl_monitor_state_t kind, unsigned long value) override
        {
            if (kind == MAVO::DL_PROGRESS) {
                ++pieces;
                in_service &= pelor_test::try_read_file(dir + "/GUEST-2.IMG").value_or("") == old_top &&
                              pelor_test::try_read_file(dir + "/mavo.gold").value_or("") == old_meta;
            }
            return Layer_observer::post_download_progress(kind, value);
        }
        std::string dir, old_top, old_meta;
        int pieces = 0;
        bool in_service = true;
    } watch;
    watch.dir = local;
    watch.old_top = old_top;
    watch.old_meta = old_meta;
    desktop_test::Log_capture cap(PELOR_LOG_INFO);
    serve(Mode::BRANCH, "", "branch-login");
    MAVO::Smart::Client client;
    {
        Qcow2_download d(*m_client, "mir", client, watch, true, 0, true, "");
        ASSERT_EQ(d.run(base, 0), 0) << cap.all();
    }
    end_session();
    EXPECT_GT(watch.pieces, 2);
    EXPECT_TRUE(watch.in_service);
    EXPECT_TRUE(cap.contains("GUEST-2.IMG: server has (details)" + new_size + " and (mtime)7, we have (details)" +
                             old_size + " and (mtime)6, fetching its replacement beside ours"))
        << cap.all();
    EXPECT_TRUE(cap.contains("GUEST.IMG: no update needed"));
    for (int n = 1; n <= 3; ++n) {
        std::string layer = MAVO::Disk_image::layer_name(n);
        EXPECT_EQ(tool({"/usr/bin/cmp", gold + "/" + layer, local + "/" + layer}), 0) << layer;
        EXPECT_FALSE(exists(local + "/" + layer + ".dl")) << layer;
    }
    EXPECT_NE(pelor_test::read_file(local + "/mavo.gold").find("5-7-8"), std::string::npos);
}

// A branch's mirror takes a received layer only when it opens as the layer its gold names over
// the one below: each fault of the data centre's third layer (its size and time kept in the
// metadata) is refused, the mirror keeps serving its second version with no trace of the
// refused layer, and the same run once the data centre's bytes are right installs it.
TEST_F(SmartLayers, MirrorInstallsOnlyALayerThatOpensAsItsGoldNames)
{
    const std::string gold = make_chain("mv", 3, "5-6-7");
    const std::string good = pelor_test::read_file(gold + "/GUEST-3.IMG");
    const std::string meta = pelor_test::read_file(gold + "/mavo.gold");
    const std::string local = base + "/mv";
    ASSERT_EQ(MAVO::mkdir_p(local, nullptr), 0);
    const std::string old_meta = "type=qcow2\nversion=2\ndetails=\"" + std::to_string(file_size(gold + "/GUEST.IMG")) +
                                 "-" + std::to_string(file_size(gold + "/GUEST-2.IMG")) + "\"\nmtime=\"5-6\"\n";
    auto mirror = [&]() {
        serve(Mode::BRANCH, "", "branch-login");
        MAVO::Smart::Client client;
        Layer_observer observer;
        int rv;
        {
            Qcow2_download d(*m_client, "mv", client, observer, true, 0, true, "");
            rv = d.run(base, 0);
        }
        end_session();
        return rv;
    };
    // The data centre's third layer as given, at the size its metadata keeps.
    auto third = [&](const std::vector<std::string>& create, const std::string& bytes = "") {
        ::unlink((gold + "/GUEST-3.IMG").c_str());
        if (!create.empty()) {
            std::vector<std::string> args = {"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2"};
            // The last is the size, which follows the path.
            args.insert(args.end(), create.begin(), create.end() - 1);
            args.insert(args.end(), {gold + "/GUEST-3.IMG", create.back()});
            ASSERT_EQ(tool(args), 0);
        } else {
            pelor_test::write_file(gold + "/GUEST-3.IMG", bytes);
        }
        // The metadata names the layer's own size, as a check-in would have.
        std::string m = meta;
        const std::string size = std::to_string(file_size(gold + "/GUEST-3.IMG"));
        const size_t at = m.find("details=\"") + 9;
        const size_t last = m.rfind('-', m.find('"', at));
        m.replace(last + 1, m.find('"', at) - last - 1, size);
        pelor_test::write_file(gold + "/mavo.gold", m);
    };
    std::string changed = good;
    changed.replace(0, 4, "XXXX");
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string why;
    } cases[] = {
        {"its first bytes changed", [&] { third({}, changed); }, "it is raw, not qcow2"},
        {"backed by the first layer", [&] { third({"-b", "GUEST.IMG", "-F", "qcow2", "64M"}); },
         "its backing file is " + local + "/GUEST.IMG, not " + local + "/GUEST-2.IMG"},
        {"without a backing file", [&] { third({"64M"}); }, "it has no backing file where the gold names GUEST-2.IMG"},
        {"smaller than the layer below", [&] { third({"-b", "GUEST-2.IMG", "-F", "qcow2", "32M"}); },
         "its virtual size of 33554432 bytes is below the 67108864 of GUEST-2.IMG"},
    };
    // The branch has the first two layers in service.
    for (int n = 1; n <= 2; ++n) {
        const std::string layer = MAVO::Disk_image::layer_name(n);
        pelor_test::write_file(local + "/" + layer, pelor_test::read_file(gold + "/" + layer));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pelor_test::write_file(local + "/mavo.gold", old_meta);
        c.make();
        desktop_test::Log_capture cap(PELOR_LOG_INFO);
        EXPECT_LT(mirror(), 0) << cap.all();
        EXPECT_TRUE(cap.contains("refusing the received " + local + "/GUEST-3.IMG: " + c.why)) << cap.all();
        EXPECT_FALSE(exists(local + "/GUEST-3.IMG"));
        EXPECT_FALSE(exists(local + "/GUEST-3.IMG.dl"));
        EXPECT_EQ(pelor_test::read_file(local + "/mavo.gold"), old_meta);
    }

    // The data centre's metadata names a third layer it does not hold: the branch says why.
    pelor_test::write_file(local + "/mavo.gold", old_meta);
    third({}, good);
    ::unlink((gold + "/GUEST-3.IMG").c_str());
    {
        desktop_test::Log_capture cap(PELOR_LOG_INFO);
        EXPECT_LT(mirror(), 0) << cap.all();
        EXPECT_TRUE(cap.contains("opening mv failed, the data centre says: mv is not here whole")) << cap.all();
        EXPECT_EQ(pelor_test::read_file(local + "/mavo.gold"), old_meta);
    }
    // ... or names three layers and sizes two: the mirror does not take a version it cannot open.
    pelor_test::write_file(gold + "/GUEST-3.IMG", good);
    {
        std::string m = meta;
        const size_t at = m.find("details=\"") + 9;
        m.erase(m.rfind('-', m.find('"', at)), m.find('"', at) - m.rfind('-', m.find('"', at)));
        pelor_test::write_file(gold + "/mavo.gold", m);
        desktop_test::Log_capture cap(PELOR_LOG_INFO);
        EXPECT_LT(mirror(), 0) << cap.all();
        EXPECT_TRUE(cap.contains("names version 3 and so GUEST-3.IMG, which it did not send; keeping the version in "
                                 "service"))
            << cap.all();
        EXPECT_EQ(pelor_test::read_file(local + "/mavo.gold"), old_meta);
    }

    // The data centre's bytes are right again: the next run installs the layer.
    pelor_test::write_file(gold + "/GUEST-3.IMG", good);
    pelor_test::write_file(gold + "/mavo.gold", meta);
    desktop_test::Log_capture cap(PELOR_LOG_INFO);
    ASSERT_EQ(mirror(), 0) << cap.all();
    EXPECT_EQ(tool({"/usr/bin/cmp", gold + "/GUEST-3.IMG", local + "/GUEST-3.IMG"}), 0);
    EXPECT_NE(pelor_test::read_file(local + "/mavo.gold").find("version=3\ndetails=" + std::to_string(file_size(gold + "/GUEST.IMG"))),
              std::string::npos);
    std::string out;
    EXPECT_EQ(tool({"/usr/bin/qemu-io", "-f", "qcow2", "-r", "-c", "read -P 48 2M 1M", local + "/GUEST-3.IMG"}, &out), 0);
    EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos) << out;
}

// The server's side, with composed messages.
TEST_F(SmartLayers, ServerRefusesRangesItCannotServe)
{
    make_files("srv", {1000, 2000}, "5-6");
    serve(Mode::BRANCH);
    std::string reply;
    ASSERT_EQ(ask("mavo_cmd: open_desktop_for_read\ndesktop: srv\ntype: qcow2\n", &reply), 0);
    struct Case {
        std::string request;
    } refused[] = {
        {"layer: 1\nbegin: 100\nend: 100\ndesktop: srv\n"},    // empty range
        {"layer: 1\nbegin: 0\nend: 1001\ndesktop: srv\n"},     // past the end of the file
        {"layer: 0\nbegin: 0\nend: 10\ndesktop: srv\n"},       // no layer 0
        {"layer: 3\nbegin: 0\nend: 10\ndesktop: srv\n"},       // no such layer
        {"layer: 1\nbegin: 0\nend: 10\ndesktop: ../srv\n"},    // the gold location is a path
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.request);
        Msg m("mavo_cmd: download_layer\n" + c.request);
        MAVO::Smart::Payload_in_vec in;
        EXPECT_EQ(m.send_recv(*m_client, nullptr, &in), -PELOR_ERR_SYSTEM);
        EXPECT_EQ(in.size(), 0u);
    }
    // The same session (a plain connection goes on after a refusal) still serves a good range.
    Msg m("mavo_cmd: download_layer\nlayer: 2\nbegin: 1500\nend: 2000\nis_rud:false\ndesktop:srv\n");
    MAVO::Smart::Payload_in_vec in;
    ASSERT_EQ(m.send_recv(*m_client, nullptr, &in), 0);
    EXPECT_EQ(std::string(in.data(), in.size()), pattern(2, 2000).substr(1500));
}

TEST_F(SmartLayers, UploadAppendsWholeRangesOnly)
{
    list_storage({"up2"});
    serve(Mode::BRANCH, "", "branch-login");
    std::string reply;
    ASSERT_EQ(ask("mavo_cmd: open_desktop_for_write\ndesktop: up2\nclient_uuid: b-2\ntype: qcow2\n", &reply), 0);
    const std::string layer = H + "/.mavo-branches/b-2/up2/GUEST.IMG";
    std::string data = pattern(1, 300);
    auto send_range = [&](uint64_t begin, uint64_t end, size_t bytes) {
        Msg m("mavo_cmd: upload_layer\nlayer: 1\nbegin: " + std::to_string(begin) + "\nend: " + std::to_string(end) +
              "\nclient_uuid: b-2\ndesktop: up2\n");
        EXPECT_EQ(m.send(*m_client), 0);
        MAVO::Smart::Payload_out_data payload(data.data() + begin, bytes);
        Msg cont("mavo_cmd: upload_layer_continued\n");
        EXPECT_EQ(cont.send(*m_client, &payload), 0);
    };
    send_range(0, 100, 100);
    send_range(100, 200, 100);
    // The next request is served only after both ranges: the file holds them.
    ASSERT_EQ(ask("mavo_cmd: is_upload_finished\nclient_uuid: b-2\ndesktop: up2\n", &reply), 0);
    EXPECT_NE(reply.find("client_uuid:b-2\ndesktop:up2\n"), std::string::npos) << reply;
    EXPECT_EQ(pelor_test::read_file(layer), data.substr(0, 200));

    // A short range is cut off again and refused.
    send_range(200, 300, 40);
    Msg answer;
    EXPECT_EQ(answer.recv(*m_client), -PELOR_ERR_SYSTEM);
    EXPECT_EQ(file_size(layer), 200u);

    // A range that does not continue the file.
    serve(Mode::BRANCH, "", "branch-login");
    ASSERT_EQ(ask("mavo_cmd: open_desktop_for_write\ndesktop: up2\nclient_uuid: b-3\ntype: qcow2\n"), 0);
    Msg gap("mavo_cmd: upload_layer\nlayer: 1\nbegin: 100\nend: 200\n");
    EXPECT_EQ(gap.send_recv(*m_client), -PELOR_ERR_SYSTEM);
    EXPECT_EQ(file_size(H + "/.mavo-branches/b-3/up2/GUEST.IMG"), 0u);
}

TEST_F(SmartLayers, LayerFactsAndTheStateRelay)
{
    std::string dir = make_gold("vs", 1);
    std::string path = dir + "/GUEST.IMG";
    ::unlink(path.c_str());
    ASSERT_EQ(tool({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", path, "10G"}), 0);
    pelor_test::write_file(dir + "/mavo.gold", "type=qcow2\nversion=1\nmtime=\"5\"\n");
    serve(Mode::TEVO, "", "dev-1");
    std::string reply;
    ASSERT_EQ(ask("mavo_cmd: obtain_virtual_size\nlayer: 1\ndesktop: vs\n", &reply), 0);
    EXPECT_NE(reply.find("response_str: virtual_size=\"10737418240\""), std::string::npos) << reply;
    EXPECT_NE(reply.find("mavo_cmd: obtain_virtual_size"), std::string::npos) << reply;
    EXPECT_EQ(ask("mavo_cmd: obtain_virtual_size\nlayer: 0\ndesktop: vs\n"), -PELOR_ERR_SYSTEM);

    serve(Mode::TEVO, "", "dev-1");
    ASSERT_EQ(ask("mavo_cmd: is_upload_finished\nclient_uuid: never\ndesktop: vs\n", &reply), 0);
    EXPECT_NE(reply.find("is_upload_finished: true"), std::string::npos) << reply;

    // A device speaks only for itself: another device's report is dropped, its own relayed
    // with the uuid of its login.
    Msg other("mavo_cmd: report_img_state\ndesktop: vs\ntevouuid: dev-2\nstatus: 7\n");
    ASSERT_EQ(other.send(*m_client), 0);
    Msg own("mavo_cmd: report_img_state\ndesktop: vs\ntevouuid: dev-1\nstatus: 8\n");
    ASSERT_EQ(own.send(*m_client), 0);
    ASSERT_EQ(ask("mavo_cmd: is_upload_finished\nclient_uuid: never\ndesktop: vs\n"), 0);
    EXPECT_EQ(states(1), (std::vector<std::string>{"dev-1:8"}));
}

}  // namespace

namespace {

TEST_F(SmartLayers, UuidChainOnlyForQcow2AndTheSessionsOwnUser)
{
    make_chain("uc", 2, "5-6");
    serve(Mode::TEVO, "", "dev-1");
    std::string reply;
    EXPECT_EQ(ask("mavo_cmd: obtain_desktop_uuid_chain\ndesktop: uc\n", &reply), -PELOR_ERR_SYSTEM);
    EXPECT_NE(reply.find("mavo_cmd: obtain_desktop_uuid_chain"), std::string::npos) << reply;
    serve(Mode::TEVO, "", "dev-1");
    // A client device cannot name another user: the name is ignored, the service account's
    // own gold answers.
    ASSERT_EQ(ask("mavo_cmd: obtain_desktop_uuid_chain\ndesktop: uc\ntype: qcow2\nusername: nobody-else\n", &reply),
              0);
    EXPECT_NE(reply.find("mavo_cmd: obtain_desktop_uuid_chain"), std::string::npos) << reply;
    serve(Mode::BRANCH);
    // A bulk session may; a user without that desktop has none.
    EXPECT_EQ(ask("mavo_cmd: obtain_desktop_uuid_chain\ndesktop: uc\ntype: qcow2\nusername: nobody-else\n", &reply),
              -PELOR_ERR_SYSTEM);
}

}  // namespace

namespace {

// A client device's top layer on a chain of the gold: its own qcow2 file backed by the gold's
// layer below, holding `bytes` of a pattern from offset 0.
std::string make_device_layer(const std::string& dir, const std::string& gold, int version, const std::string& bytes)
{
    EXPECT_EQ(MAVO::mkdir_p(dir, nullptr), 0);
    std::string path = dir + "/" + MAVO::Disk_image::layer_name(version);
    ::unlink(path.c_str());
    EXPECT_EQ(tool({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", "-b",
                    gold + "/" + MAVO::Disk_image::layer_name(version - 1), "-F", "qcow2", path, "256M"}),
              0);
    EXPECT_EQ(tool({"/usr/bin/qemu-io", "-f", "qcow2", "-c", "write -P 0x5a 0 " + bytes, path}), 0);
    pelor_test::write_file(dir + "/mavo.gold", "type=qcow2\nversion=" + std::to_string(version) +
                                                   "\nmtime=\"5-6-7\"\ndistro=win10\n");
    pelor_test::write_file(dir + "/settings.local", "PELOR_TITLE=\"device copy\"\n");
    return path;
}

int upload(MAVO::Smart::Socket& socket, const std::string& name, const std::string& base, const std::string& op,
           Layer_observer& observer)
{
    MAVO::Smart::Client client;
    MAVO::Smart::Image_upload up("qcow2", socket, name, client, observer, "dev-1", "");
    return up.run(base, base, "tevo-uuid-1", op);
}

TEST_F(SmartLayers, DeviceTopLayerArrivesInRangesAndIsRebasedOntoTheGold)
{
    const std::string gold = make_chain("up", 2, "5-6");
    MAVO::Composite_user alice("alice", false);
    MAVO::Session target(alice, "up", false);
    ASSERT_FALSE(target.imgdir().empty());
    ASSERT_EQ(MAVO::mkdir_p(target.imgdir(), nullptr), 0);
    ASSERT_EQ(system(("chown -R " + pelor_test::service_user() + " " + H + "/mavo-orgs " + H + "/.mavo-users").c_str()), 0);
    const std::string layer = make_device_layer(base + "/up", gold, 3, "130M");
    pelor_test::write_file(base + "/up/mavo.gold.gpu", "is_gpu=\"no\"\n");
    ASSERT_GT(file_size(layer), Qcow2_download::max_range);

    serve(Mode::TEVO, "alice", "dev-1");
    Layer_observer observer;
    desktop_test::Log_capture cap(PELOR_LOG_INFO);
    ASSERT_EQ(upload(*m_client, "up", base, "tevo-op-1", observer), 0) << cap.all();
    EXPECT_TRUE(cap.contains(layer + " range 0:134217728")) << cap.all();
    EXPECT_TRUE(cap.contains(layer + " range 134217728:" + std::to_string(file_size(layer))));
    EXPECT_EQ(observer.totals, (std::vector<unsigned long>{file_size(layer)}));
    EXPECT_EQ(states(4), (std::vector<std::string>{"dev-1:3", "dev-1:5", "dev-1:5", "dev-1:4"}));
    end_session();

    const std::string arrived = target.imgdir() + "/GUEST-3.IMG";
    EXPECT_EQ(tool({"/usr/bin/cmp", layer, arrived}), 0);
    std::string info;
    ASSERT_EQ(tool({"/usr/bin/qemu-img", "info", "-U", arrived}, &info), 0);
    EXPECT_NE(info.find("backing file: " + gold + "/GUEST-2.IMG"), std::string::npos) << info;
    EXPECT_NE(events().find("TEVO Image Update"), std::string::npos) << events();
}

TEST_F(SmartLayers, LayerUploadFailures)
{
    const std::string gold = make_chain("uf", 2, "5-6");
    MAVO::Composite_user alice("alice", false);
    MAVO::Session target(alice, "uf", false);
    ASSERT_EQ(MAVO::mkdir_p(target.imgdir(), nullptr), 0);
    ASSERT_EQ(system(("chown -R " + pelor_test::service_user() + " " + H + "/mavo-orgs " + H + "/.mavo-users").c_str()), 0);
    make_device_layer(base + "/uf", gold, 3, "1M");

    // A branch uploads only what it checked out; nothing is sent.
    serve(Mode::BRANCH, "", "branch-login");
    Layer_observer observer;
    EXPECT_EQ(upload(*m_client, "uf", base, "branch-op-1", observer), -PELOR_ERR_SYSTEM);
    EXPECT_TRUE(observer.totals.empty());

    // Without the GPU record the server cannot put the layer in place.
    serve(Mode::TEVO, "alice", "dev-1");
    desktop_test::Log_capture cap(PELOR_LOG_INFO);
    EXPECT_EQ(upload(*m_client, "uf", base, "tevo-op-2", observer), -PELOR_ERR_COPY) << cap.all();
    EXPECT_TRUE(cap.contains("failed to copy file in uploading")) << cap.all();
}

}  // namespace

// qcow2 uploads as the server takes them: what it answers it holds, and where the layer ends.
namespace {

class SmartLayerUpload : public SmartLayers {
protected:
    // Sends `data` as one range of `layer` on the current connection (unanswered).
    void send_layer(int layer, const std::string& data, uint64_t begin = 0)
    {
        Msg m("mavo_cmd: upload_layer\nlayer: " + std::to_string(layer) + "\nbegin: " + std::to_string(begin) +
              "\nend: " + std::to_string(begin + data.size()) + "\n");
        ASSERT_EQ(m.send(*m_client), 0);
        MAVO::Smart::Payload_out_data payload(data.data(), data.size());
        Msg cont("mavo_cmd: upload_layer_continued\n");
        ASSERT_EQ(cont.send(*m_client, &payload), 0);
    }
    std::string header_size(const std::string& open)
    {
        std::string reply;
        EXPECT_EQ(ask(open, &reply), 0) << reply;
        MAVO::Util::Map m;
        m.parse(reply);
        return m["header_size"];
    }
    // A client's new top layer over its own copy of the gold's chain (elsewhere, so that the
    // server has to point it at the gold), with a uuid pair in its head.
    std::string client_layer(const std::string& gold, int below, const std::string& pair)
    {
        std::string dir = m_dir / "client";
        EXPECT_EQ(MAVO::mkdir_p(dir, nullptr), 0);
        for (int n = 1; n <= below; ++n) {
            std::string name = MAVO::Disk_image::layer_name(n);
            pelor_test::write_file(dir + "/" + name, pelor_test::read_file(gold + "/" + name));
        }
        std::string lower = dir + "/" + MAVO::Disk_image::layer_name(below);
        std::string top = dir + "/" + MAVO::Disk_image::layer_name(below + 1);
        ::unlink(top.c_str());
        EXPECT_EQ(tool({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", "-b", lower, "-F", "qcow2", top, "64M"}), 0);
        EXPECT_EQ(tool({"/usr/bin/qemu-io", "-f", "qcow2", "-c", "write -P 0x77 4M 1M", top}), 0);
        if (!pair.empty()) {
            EXPECT_EQ(MAVO::Session::fill_qcow2_head_base_file(pair.substr(0, 36), pair.substr(37), top), 0);
        }
        return pelor_test::read_file(top);
    }
    static std::string backing_of(const std::string& path)
    {
        std::string info;
        EXPECT_EQ(tool({"/usr/bin/qemu-img", "info", "-U", path}, &info), 0);
        size_t at = info.find("backing file: ");
        return at == std::string::npos ? "" : info.substr(at + 14, info.find('\n', at) - at - 14);
    }
    // alice's own desktop `name` on the service account's storage; its image directory.
    std::string alice_desktop(const std::string& name)
    {
        MAVO::Composite_user alice("alice", false);
        pelor_test::write_file(alice.home() + "/" + name + "/.session-info",
                               "PELOR_SI_TYPE=20a20\nPELOR_STORAGE_LOCATION=" + H + "\n");
        pelor_test::write_file(alice.home() + "/" + name + "/settings.local", "PELOR_TITLE=\"Mine\"\n");
        MAVO::Session d(alice, name, false);
        EXPECT_TRUE(d.exists());
        EXPECT_EQ(MAVO::mkdir_p(d.imgdir(), nullptr), 0);
        // The server moves layers in as the service account.
        EXPECT_EQ(chown(d.imgdir().c_str(), pelor_test::service_uid(), pelor_test::service_gid()), 0);
        return d.imgdir();
    }
};

TEST_F(SmartLayerUpload, HeaderSizeIsWhatTheStagingHoldsOfTheAnnouncedLayer)
{
    make_files("hs", {1000, 2000}, "5-6");
    const std::string open = "mavo_cmd: open_desktop_for_write\ntype: qcow2\ndesktop: hs\nop_id: o\n";
    const std::string staged = H + "/.mavo-branches/b-4/hs/GUEST-3.IMG";
    std::string part = pattern(3, 100);

    serve(Mode::BRANCH, "", "branch-login");
    EXPECT_EQ(header_size(open + "client_uuid: b-4\nversion: 3\n"), "0");
    send_layer(3, part);
    end_session();
    ASSERT_EQ(pelor_test::read_file(staged), part);

    struct Case {
        const char* name;
        std::string fields;
        std::string size;
    } cases[] = {
        // A branch resumes after what it sent.
        {"same layer again", "client_uuid: b-4\nversion: 3\n", "100"},
        // The staged bytes belong to layer 3: layer 4 starts from nothing.
        {"a newer layer", "client_uuid: b-4\nversion: 4\n", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(Mode::BRANCH, "", "branch-login");
        EXPECT_EQ(header_size(open + c.fields), c.size);
        end_session();
    }
    EXPECT_EQ(pelor_test::read_file(staged), part);

    // A client device starts from a fresh checkout every time.
    const std::string device = H + "/.mavo-branches/d-tevo-uuid/hs/GUEST-3.IMG";
    serve(Mode::TEVO, "alice", "login-1");
    EXPECT_EQ(header_size(open + "client_uuid: d-tevo-uuid\nversion: 3\n"), "0");
    send_layer(3, part);
    end_session();
    ASSERT_EQ(pelor_test::read_file(device), part);
    serve(Mode::TEVO, "alice", "login-1");
    EXPECT_EQ(header_size(open + "client_uuid: d-tevo-uuid\nversion: 3\n"), "0");
    end_session();
    EXPECT_FALSE(exists(device));
}

TEST_F(SmartLayerUpload, ClientDeviceLayerLandsInTheUsersDesktopOnTheGold)
{
    std::string gold = make_chain("cu", 2, "5-6");
    std::string target = alice_desktop("cu");
    std::string layer = client_layer(gold, 2, "");
    serve(Mode::TEVO, "alice", "login-1");
    EXPECT_EQ(header_size("mavo_cmd: open_desktop_for_write\ntype: qcow2\ndesktop: cu\nop_id: tevo-1\n"
                          "client_uuid: a-tevo-uuid\ngpu_model: m1\nversion: 3\n"),
              "0");
    const std::string staging = H + "/.mavo-branches/a-tevo-uuid/cu";
    send_layer(3, layer);
    desktop_test::Log_capture cap(PELOR_LOG_DBG);
    ASSERT_EQ(ask("mavo_cmd: close_desktop\nupload: true\ntype: qcow2\nversion: 3\ndetails: 1-2-3\nmtime: 5-6-7\n"
                  "client_uuid:a-tevo-uuid\ndesktop:cu\n"),
              0);
    end_session();
    EXPECT_EQ(backing_of(target + "/GUEST-3.IMG"), gold + "/GUEST-2.IMG");
    // Read through the gold below it, the layer still holds what the client wrote.
    std::string out;
    EXPECT_EQ(tool({"/usr/bin/qemu-io", "-f", "qcow2", "-r", "-c", "read -P 0x77 4M 1M", "-c", "read -P 0x20 1M 1M",
                    target + "/GUEST-3.IMG"},
                   &out),
              0);
    EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos) << out;
    EXPECT_NE(pelor_test::read_file(target + "/mavo.gold.gpu").find("gpu_model=m1\n"), std::string::npos);
    EXPECT_FALSE(exists(staging));
    ASSERT_TRUE(pelor_test::wait_until([&] { return events().find("TEVO Image Update") != std::string::npos; },
                                       std::chrono::seconds(20), std::chrono::milliseconds(20)))
        << events();
    EXPECT_NE(events().find("user=alice|user_org=org-0|gold_uuid=|peer_uuid=login-1|desktop=cu"), std::string::npos)
        << events();
}

TEST_F(SmartLayerUpload, OutsideClientUploadKeepsTheLayersUuidPair)
{
    std::string gold = make_chain("uf", 2, "5-6");
    std::string target = alice_desktop("uf");
    const std::string pair = std::string(36, 'a') + "_" + std::string(36, 'b');
    std::string layer = client_layer(gold, 2, pair);
    serve(Mode::TEVO, "alice", "login-1");
    std::string reply;
    ASSERT_EQ(ask("mavo_cmd: open_ufs_desktop_for_write\ndesktop: uf\nclient_uuid: ufs-1\ngpu_model: m2\n", &reply), 0);
    EXPECT_EQ(reply, "response_str: \nmavo_cmd: open_ufs_desktop_for_write\n");
    const std::string staging = H + "/.mavo-branches/ufs-1/uf";
    EXPECT_TRUE(exists(staging + "/mavo.gold"));
    send_layer(3, layer);
    ASSERT_EQ(ask("mavo_cmd: close_ufs_desktop\nclient_uuid: ufs-1\ndesktop: uf\n", &reply), 0) << reply;
    EXPECT_EQ(backing_of(target + "/GUEST-3.IMG"), gold + "/GUEST-2.IMG");
    std::string start, end;
    ASSERT_EQ(MAVO::Session::obtain_one_qcow2_head_base_file(start, end, target + "/GUEST-3.IMG"), 0);
    EXPECT_EQ(start + "_" + end, pair);
    EXPECT_NE(pelor_test::read_file(target + "/mavo.gold.gpu").find("gpu_model=m2\n"), std::string::npos);
    EXPECT_FALSE(exists(staging));

    // Every refusal names its command.
    struct Case {
        const char* name;
        std::string request;
        int rv;
        std::string cmd;
    } refused[] = {
        {"staging desktop gone", "close_ufs_desktop\nclient_uuid: ufs-1\ndesktop: uf\n", -PELOR_ERR_SYSTEM,
         "close_ufs_desktop"},
        {"desktop outside", "close_ufs_desktop\nclient_uuid: ufs-1\ndesktop: ../uf\n", -PELOR_ERR_SYSTEM,
         "close_ufs_desktop"},
        {"client uuid outside", "open_ufs_desktop_for_write\nclient_uuid: ../x\ndesktop: uf\n", -PELOR_ERR_SYSTEM,
         "open_ufs_desktop_for_write"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        serve(Mode::TEVO, "alice", "login-1");
        EXPECT_EQ(ask("mavo_cmd: " + c.request, &reply), c.rv);
        EXPECT_NE(reply.find("mavo_cmd: " + c.cmd + "\n"), std::string::npos) << reply;
    }
    // Only a client device's close reports an update.
    end_session();
    EXPECT_EQ(events().find("TEVO Image Update"), std::string::npos) << events();
}

}  // namespace

// The console's QMP commands through the real runtime: relayed over "qmp.socket" to the
// stand-in QEMU's scripted QMP server, answered to the cluster master through the stand-in
// node service ("save_qmpcmd_result"), and a finished drive backup copied by the copy thread
// (the real /bin/cp) from the local backup directory to the backup server's (a test directory).
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <filesystem>

#include "qemu_img.h"
#include "qmp_io.h"
#include "runtime_fixture.h"

using namespace runtime_test;
using Runtime::Qmp_io;

namespace {

std::string fakes(const std::string& name) { return std::string(PELOR_TEST_FAKES_BIN) + "/" + name; }

const char* const created =
    "{\"timestamp\": {\"seconds\": 1, \"microseconds\": 2}, \"event\": \"JOB_STATUS_CHANGE\", "
    "\"data\": {\"status\": \"created\", \"id\": \"%s\"}}";
const char* const pending =
    "{\"timestamp\": {\"seconds\": 1, \"microseconds\": 3}, \"event\": \"JOB_STATUS_CHANGE\", "
    "\"data\": {\"status\": \"pending\", \"id\": \"%s\"}}";
const char* const completed =
    "{\"timestamp\": {\"seconds\": 1, \"microseconds\": 4}, \"event\": \"BLOCK_JOB_COMPLETED\", "
    "\"data\": {\"device\": \"%s\", \"len\": 1048576, \"offset\": 1048576, \"speed\": 0, \"type\": \"backup\"}}";

std::string fill(const char* format, const std::string& device)
{
    char buf[512];
    snprintf(buf, sizeof buf, format, device.c_str());
    return buf;
}

// The console writes a double quote as "@" and a comma as "#".
std::string console(std::string json)
{
    for (char& c : json)
        c = c == '"' ? '@' : c == ',' ? '#' : c;
    return json;
}

class QmpBackupTest : public Runtime_test {
protected:
    std::string qemu_dir = tmp / "qemu";
    std::string local_dir = tmp / "local";
    std::string nas = tmp / "nas";
    pid_t pid = -1;
    int status = -1;
    int queued = 0;

    std::string node_settings() override
    {
        return "PELOR_QEMU_KVM_EXE=\"" + fakes("fake-qemu") + "\"\nPELOR_MAVO_PUBADDR=\"10.1.2.3\"\n";
    }
    void SetUp() override
    {
        Runtime_test::SetUp();
        for (const std::string& d : {qemu_dir, messages_dir, H + "/.mavo-local"})
            ASSERT_EQ(MAVO::mkdir_p_helper(d, false, nullptr), 0);
        const std::string d1 = provision("alice", "d1");
        ASSERT_EQ(pelor_test::qemu_img({"create", "-f", "qcow2", gold_dir + "/GUEST.IMG", "1G"}), 0);
        ASSERT_EQ(pelor_test::qemu_img({"create", "-f", "qcow2", d1 + "/USER.IMG", "1G"}), 0);
        write_file(fixture_dir + "/register_new_session.reply",
                   "sid: 7\nvnc_port: 3\nhost_ipaddr: 10.0.0.9\nresuming: false\n");
        // A node entry that "BACK_UP" overrides.
        write_file(H + "/.mavo-local/vm-backup", "10.1.2.3=\"/nowhere\"\nBACK_UP=\"" + local_dir + "\"\n");
        svc.reset();
        svc = std::make_unique<svc_test::Fake_service>(
            MAVO::Svc::get_socket(0),
            std::vector<std::string>{"-cm-fixture", cm_dir, "-fixture", fixture_dir, "-record", record_dir, "-events",
                                     events_file, "-messages", messages_dir, "-level", "DBG"},
            tmp / "svc.log");
        ASSERT_TRUE(svc->ready());
    }
    void TearDown() override
    {
        if (pid > 0 && status == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        umount2(nas.c_str(), MNT_DETACH);
        Runtime_test::TearDown();
    }
    void start()
    {
        pid = spawn_runtime(qemu_dir);
        ASSERT_TRUE(wait_for([&] { return hmp().find("set_password vnc") != std::string::npos; })) << log();
    }
    bool wait_for(const std::function<bool()>& pred, int seconds = 60)
    {
        return pelor_test::wait_until(pred, std::chrono::seconds(seconds));
    }
    std::string log() { return try_read_file(tmp / "runtime.log").value_or(""); }
    std::string hmp() { return try_read_file(qemu_dir + "/hmp.txt").value_or(""); }
    std::string qmp() { return try_read_file(qemu_dir + "/qmp.txt").value_or(""); }
    bool logged(const std::string& text)
    {
        return wait_for([&] { return log().find(text) != std::string::npos; });
    }
    void script(const std::string& name, const std::vector<std::string>& lines)
    {
        std::string text;
        for (const std::string& l : lines)
            text += l + "\n";
        write_file(qemu_dir + "/qmp." + name, text);
    }
    // A console command as the node service relays it; pulled on SIGUSR1.
    void qmp_cmd(const std::string& json)
    {
        const std::string name = std::to_string(++queued);
        write_file(messages_dir + "/." + name, "mavo_cmd: qmp_cmd\ncmdstr: " + console(json) +
                                                   "\nusername: alice\ndesktop: d1\n");
        ASSERT_EQ(rename((messages_dir + "/." + name).c_str(), (messages_dir + "/" + name).c_str()), 0);
        kill(pid, SIGUSR1);
    }
    // Every request queued before this one has been handled when it returns.
    void barrier()
    {
        const std::string name = std::to_string(++queued);
        write_file(messages_dir + "/." + name, "mavo_cmd: barrier_" + name + "\n");
        ASSERT_EQ(rename((messages_dir + "/." + name).c_str(), (messages_dir + "/" + name).c_str()), 0);
        kill(pid, SIGUSR1);
        ASSERT_TRUE(logged("unknown command: barrier_" + name));
    }
    // The "result" of every "save_qmpcmd_result" so far, as "name result".
    std::vector<std::string> results()
    {
        std::vector<std::string> out;
        for (const std::string& text : recorded("save_qmpcmd_result")) {
            MAVO::Util::Map map;
            map.parse(text, '0');
            out.push_back(map["qmpcmd"] + " " + map["result"]);
        }
        return out;
    }
    bool wait_results(size_t n)
    {
        return wait_for([&] { return results().size() >= n; });
    }
    std::string drive_backup(const std::string& device, const std::string& target)
    {
        return "{\"execute\": \"drive-backup\", \"arguments\": {\"device\": \"" + device +
               "\", \"sync\": \"full\", \"target\": \"" + target + "\"}}";
    }
    std::string local_file(const std::string& name) { return local_dir + "/alice/d1/" + name; }
    static bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
};

const char* const query = "{\"execute\": \"query-block-jobs\"}";
const char* const copying = "query-block-jobs {\"return\":{\"cmd\":\"query-block-jobs\",\"status\":\"copying\"}}";

}  // namespace

// One disk backed up: QEMU writes into the local backup directory, the event split over two
// writes is not lost, the copy lands on the backup server and the local file goes.
TEST_F(QmpBackupTest, DriveBackupIsCopiedToTheBackupServerAfterItsJobCompletes)
{
    const std::string done = fill(completed, "virtio0-hd0");
    script("drive-backup", {"{\"return\": {}}", fill(created, "virtio0-hd0"), "@pause 1500",
                            "@raw " + done.substr(0, 40), "@pause 300", "@raw " + done.substr(40) + "\r\n"});
    script("query-block-jobs.1",
           {"{\"return\": [{\"device\": \"virtio0-hd0\", \"len\": 8589934592, \"offset\": 4096, \"busy\": true}]}"});
    script("query-block-jobs", {"{\"return\": []}"});
    start();
    // Before any backup the QMP socket is not open: the command is dropped.
    qmp_cmd(query);
    ASSERT_TRUE(logged("recv qmpcmdstr: {@execute@: @query-block-jobs@}"));

    qmp_cmd(drive_backup("virtio0-hd0", nas + "/u/d/disk.qcow2"));
    ASSERT_TRUE(wait_for([&] { return exists(nas + "/u/d/disk.qcow2"); })) << log();
    EXPECT_EQ(read_file(nas + "/u/d/disk.qcow2"), "FAKE-BACKUP disk.qcow2\n");
    ASSERT_TRUE(wait_for([&] { return !exists(local_file("disk.qcow2")); })) << log();
    EXPECT_FALSE(exists(Qmp_io::scratch_name(nas + "/u/d/", "disk.qcow2")));
    EXPECT_EQ(qmp(), "{\"arguments\":{\"device\":\"virtio0-hd0\",\"sync\":\"full\",\"target\":\"" +
                         local_file("disk.qcow2") + "\"},\"execute\":\"drive-backup\"}\n");
    ASSERT_TRUE(wait_results(2)) << log();
    const std::vector<std::string> r = results();
    EXPECT_EQ(r[0], "drive-backup {\"return\":{\"cmd\":\"drive-backup\",\"status\":\"success\"}}");
    EXPECT_EQ(r[1], "job_event " + done);

    // Every line of the request is "key: value"; none is empty.
    const std::string request = recorded("save_qmpcmd_result")[0];
    EXPECT_EQ(request.find("\n\n"), std::string::npos) << request;
    EXPECT_EQ(request.rfind("mavo_route: cm\nmavo_cmd: save_qmpcmd_result\nqmpcmd: drive-backup\nusername: alice\n"
                            "desktop: d1\nresult: ",
                            0),
              0u)
        << request;

    qmp_cmd(query);
    qmp_cmd(query);
    ASSERT_TRUE(wait_results(4)) << log();
    EXPECT_EQ(results()[2], "query-block-jobs {\"return\":{\"cmd\":\"query-block-jobs\",\"dev\":[{\"device\":"
                            "\"virtio0-hd0\",\"len\":8589934592,\"offset\":4096}],\"status\":\"running\"}}");
    EXPECT_EQ(results()[3], "query-block-jobs {\"return\":{\"cmd\":\"query-block-jobs\",\"status\":\"success\"}}");
    // A finished backup's query closes the QMP connection: the next query is dropped.
    qmp_cmd(query);
    barrier();
    const std::string l = log();
    size_t sent = 0;
    for (size_t at = l.find("send qmpcmd request, cmd: {\"execute\":\"query-block-jobs\"}"); at != std::string::npos;
         at = l.find("send qmpcmd request, cmd: {\"execute\":\"query-block-jobs\"}", at + 1))
        ++sent;
    EXPECT_EQ(sent, 2u);
    EXPECT_EQ(results().size(), 4u);
}

// A transaction of three disks copies only after the third completion; "cancel-copying" is
// the console's own and never reaches QEMU.
TEST_F(QmpBackupTest, TransactionCopiesAfterItsLastJob)
{
    std::vector<std::string> lines = {"{\"return\": {}}"};
    std::string events;
    for (const char* dev : {"virtio0-hd0", "virtio1-hd1", "virtio2-hd2"}) {
        lines.push_back("@pause 700");
        lines.push_back(fill(pending, dev));
        lines.push_back(fill(completed, dev));
        events += (events.empty() ? "" : "#") + fill(completed, dev);
    }
    script("transaction", lines);
    start();
    std::string actions;
    for (const char* name : {"a.qcow2", "b.qcow2", "c.qcow2"})
        actions += std::string(actions.empty() ? "" : ", ") +
                   "{\"type\": \"drive-backup\", \"data\": {\"device\": \"d\", \"sync\": \"full\", \"target\": \"" + nas +
                   "/t/" + name + "\"}}";
    qmp_cmd("{\"execute\": \"transaction\", \"arguments\": {\"actions\": [" + actions + "]}}");
    ASSERT_TRUE(wait_for([&] { return exists(nas + "/t/c.qcow2") && !exists(local_file("a.qcow2")); })) << log();
    for (const char* name : {"a.qcow2", "b.qcow2", "c.qcow2"})
        EXPECT_EQ(read_file(nas + "/t/" + name), std::string("FAKE-BACKUP ") + name + "\n");
    ASSERT_TRUE(wait_results(4)) << log();
    const std::vector<std::string> r = results();
    // The first two completions are reported as they come; the copy waits for the third.
    EXPECT_EQ(r.back(), "job_event " + events);
    EXPECT_NE(log().find("total device: 3 backup over: 3"), std::string::npos);
    EXPECT_LT(log().find("total device: 3 backup over: 2"), log().find("begin copy img to backup server"));

    qmp_cmd("{\"execute\": \"cancel-copying\"}");
    ASSERT_TRUE(logged("recv qmpcmdstr: {@execute@: @cancel-copying@}"));
    EXPECT_EQ(qmp().find("cancel-copying"), std::string::npos);
}

// Targets that are not absolute file paths, and backups without targets, are refused before
// anything reaches QEMU.
TEST_F(QmpBackupTest, BadTargetIsRefused)
{
    start();
    for (const std::string& target : {std::string("relative/disk.qcow2"), nas + "/u/..", nas + "/u/"})
        qmp_cmd(drive_backup("virtio0-hd0", target));
    // Shapes the JSON library would throw on.
    qmp_cmd("{\"execute\": [\"drive-backup\"]}");
    qmp_cmd("{\"execute\": \"transaction\", \"arguments\": {\"actions\": [7, \"drive-backup\"]}}");
    barrier();
    const std::string l = log();
    size_t refused = 0;
    for (size_t at = l.find("replace backup path failed"); at != std::string::npos;
         at = l.find("replace backup path failed", at + 1))
        ++refused;
    EXPECT_EQ(refused, 5u) << l;
    EXPECT_EQ(qmp(), "");
    EXPECT_TRUE(results().empty());
}

// A backup server that refuses the copy: the local file stays, the error reaches the console
// in the completion event, and queries say "copying" while the copy is retried, then "failed".
TEST_F(QmpBackupTest, RefusedCopyKeepsTheLocalFileAndReportsTheError)
{
    ASSERT_EQ(MAVO::mkdir_p_helper(nas + "/ro", false, nullptr), 0);
    ASSERT_EQ(mount("tmpfs", (nas + "/ro").c_str(), "tmpfs", MS_RDONLY, "size=64k"), 0);
    const std::string done = fill(completed, "virtio0-hd0");
    script("drive-backup", {"{\"return\": {}}", done});
    script("query-block-jobs", {"{\"return\": []}"});
    start();
    qmp_cmd(drive_backup("virtio0-hd0", nas + "/ro/disk.qcow2"));
    ASSERT_TRUE(logged("failed and will retry")) << log();
    qmp_cmd(query);
    ASSERT_TRUE(wait_for([&] {
        const auto r = results();
        return std::find(r.begin(), r.end(), copying) != r.end();
    })) << log();
    // Two retries 30 s apart.
    ASSERT_TRUE(wait_for([&] { return log().find("set new complete event:") != std::string::npos; }, 150)) << log();
    EXPECT_TRUE(exists(local_file("disk.qcow2")));
    ASSERT_TRUE(wait_for([&] {
        const auto r = results();
        return !r.empty() && r.back().find("copy to backup server failed") != std::string::npos;
    })) << log();
    const std::string last = results().back();
    EXPECT_EQ(last.rfind("job_event {", 0), 0u) << last;
    EXPECT_NE(last.find("\"error\":\"copy to backup server failed\""), std::string::npos) << last;
    qmp_cmd(query);
    ASSERT_TRUE(wait_for([&] {
        return results().back() == "query-block-jobs {\"return\":{\"cmd\":\"query-block-jobs\",\"status\":\"failed\"}}";
    })) << log();
}

// The backup server's directory may be the service account's while the runtime is root: one
// swapped for a link takes no copy elsewhere, nor has a missing directory made below the link;
// the error reaches the console at once and the local file stays.
TEST_F(QmpBackupTest, ADirectorySwappedForALinkTakesNoCopy)
{
    const std::string elsewhere = tmp / "elsewhere", account = nas + "/u";
    ASSERT_EQ(MAVO::mkdir_p_helper(elsewhere, false, nullptr), 0);
    ASSERT_EQ(MAVO::mkdir_p_helper(account, false, nullptr), 0);
    ASSERT_EQ(chown(account.c_str(), pelor_test::service_uid(), pelor_test::service_gid()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (account + "/d").c_str()), 0);
    script("drive-backup", {"{\"return\": {}}", fill(completed, "virtio0-hd0")});
    start();
    for (const std::string below : {"d/", "d/new/"}) {
        SCOPED_TRACE(below);
        qmp_cmd(drive_backup("virtio0-hd0", account + "/" + below + "disk.qcow2"));
        // Each copy's own refusal, by its directory: the failure's event may be reported more
        // than once, so a count of them does not tell the copies apart.
        const std::string refusal = "mkdir " + account + "/" + below + " failed";
        ASSERT_TRUE(wait_for([&] {
            const auto r = results();
            return log().find(refusal) != std::string::npos && !r.empty() &&
                   r.back().find("copy to backup server failed") != std::string::npos;
        })) << log();
        EXPECT_TRUE(exists(local_file("disk.qcow2")));
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "written through the link";
    }
    EXPECT_EQ(log().find("will retry"), std::string::npos) << log();
}

// The local backup directory comes from the service account's settings and may lie below a
// directory the account can write: a link there has the root runtime make nothing elsewhere,
// and the backup is refused before it reaches QEMU.
TEST_F(QmpBackupTest, ALinkOnTheLocalBackupPathIsRefused)
{
    const std::string elsewhere = tmp / "elsewhere", account = tmp / "account";
    ASSERT_EQ(MAVO::mkdir_p_helper(elsewhere, false, nullptr), 0);
    ASSERT_EQ(MAVO::mkdir_p_helper(account, false, nullptr), 0);
    ASSERT_EQ(chown(account.c_str(), pelor_test::service_uid(), pelor_test::service_gid()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (account + "/local").c_str()), 0);
    write_file(H + "/.mavo-local/vm-backup", "BACK_UP=\"" + account + "/local\"\n");
    script("drive-backup", {"{\"return\": {}}", fill(completed, "virtio0-hd0")});
    start();
    qmp_cmd(drive_backup("virtio0-hd0", nas + "/u/d/disk.qcow2"));
    ASSERT_TRUE(logged("replace backup path failed")) << log();
    EXPECT_NE(log().find("mkdir local path " + account + "/local/alice/d1/ failed"), std::string::npos) << log();
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "made through the link";
    EXPECT_EQ(qmp(), "");
}

// QEMU closing QMP (as on a restart) leaves no readable socket behind for the select loop to
// spin on; the next "drive-backup" connects again.
TEST_F(QmpBackupTest, ClosedQmpCostsNoCpuAndTheNextBackupReconnects)
{
    script("drive-backup.1", {"{\"return\": {}}", "@pause 1500", "@close"});
    script("drive-backup.2", {"{\"return\": {}}", fill(completed, "virtio0-hd0")});
    start();
    qmp_cmd(drive_backup("virtio0-hd0", nas + "/u/d/one.qcow2"));
    ASSERT_TRUE(wait_for([&] { return qmp().find("@close\n") != std::string::npos; })) << log();
    auto cpu_ticks = [&] {
        std::istringstream stat(read_file("/proc/" + std::to_string(pid) + "/stat"));
        std::string field;
        long ticks = 0;
        for (int i = 1; i <= 15 && stat >> field; ++i)
            if (i >= 14)
                ticks += atol(field.c_str());
        return ticks;
    };
    barrier();
    const long before = cpu_ticks();
    const auto from = std::chrono::steady_clock::now();
    wait_for([&] { return std::chrono::steady_clock::now() - from > std::chrono::seconds(3); }, 10);
    // A loop spinning on the closed socket would take most of the three seconds (300 ticks).
    EXPECT_LT(cpu_ticks() - before, 60) << log();

    qmp_cmd(drive_backup("virtio0-hd0", nas + "/u/d/two.qcow2"));
    ASSERT_TRUE(wait_for([&] { return exists(nas + "/u/d/two.qcow2"); })) << log();
    EXPECT_EQ(read_file(nas + "/u/d/two.qcow2"), "FAKE-BACKUP two.qcow2\n");
}

// A job that QEMU itself ended with an error starts no copy: the local file stays and a query
// with no jobs left says "failed".
TEST_F(QmpBackupTest, FailedJobStartsNoCopy)
{
    std::string failed = fill(completed, "virtio0-hd0");
    failed.insert(failed.size() - 2, ", \"error\": \"No space left on device\"");
    script("drive-backup", {"{\"return\": {}}", failed});
    script("query-block-jobs", {"{\"return\": []}"});
    start();
    qmp_cmd(drive_backup("virtio0-hd0", nas + "/u/d/disk.qcow2"));
    ASSERT_TRUE(wait_results(2)) << log();
    EXPECT_EQ(results()[1], "job_event " + failed);
    qmp_cmd(query);
    ASSERT_TRUE(wait_results(3)) << log();
    EXPECT_EQ(results()[2], "query-block-jobs {\"return\":{\"cmd\":\"query-block-jobs\",\"status\":\"failed\"}}");
    EXPECT_TRUE(exists(local_file("disk.qcow2")));
    EXPECT_FALSE(exists(nas + "/u/d"));
    EXPECT_EQ(log().find("begin copy img to backup server"), std::string::npos);
}

// A QEMU that accepts on "qmp.socket" and never greets: the backup's connection is given up
// after a bounded wait, nothing is sent, and the runtime goes on with its loop.
TEST_F(QmpBackupTest, SilentQmpIsGivenUp)
{
    start();
    const std::string path = "/var/run/mavo/users/alice/d1/qmp.socket";
    ASSERT_EQ(unlink(path.c_str()), 0) << strerror(errno);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
    ASSERT_EQ(listen(listener, 4), 0);
    qmp_cmd(drive_backup("virtio0-hd0", nas + "/u/d/disk.qcow2"));
    int client = -1;
    EXPECT_TRUE(wait_for([&] { return (client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; })) << log();
    EXPECT_TRUE(logged("consult qmp failed!")) << log();
    EXPECT_TRUE(logged("no qmp greeting within 5000 ms on " + path)) << log();
    barrier();
    EXPECT_EQ(qmp(), "");
    EXPECT_TRUE(results().empty());
    if (client >= 0)
        close(client);
    close(listener);
}

namespace {

// The copy thread on its own, fed through a FIFO in place of the local backup file, so that
// a copy can be caught half done. A stand-in for the runtime starts the copy as the runtime
// does and ends through exit() as soon as its cp is at work, in a process group of its own
// that its cp shares.
class BackupCopyTest : public ::testing::Test {
protected:
    pelor_test::Temp_dir tmp{"backup-copy"};
    std::string local = tmp / "local/", nas = tmp / "nas/", fifo = local + "disk.qcow2";
    std::string final_name = nas + "disk.qcow2", scratch = Qmp_io::scratch_name(nas, "disk.qcow2");
    int feed = -1;
    pid_t child = -1;

    void SetUp() override
    {
        ASSERT_EQ(mkdir(local.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(nas.c_str(), 0755), 0);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override
    {
        close_feed();
        if (child > 0) {
            kill(-child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
    void close_feed()
    {
        if (feed >= 0)
            close(feed);
        feed = -1;
    }
    // `before_exit` runs in the stand-in once its cp is at work, just before it exits.
    void start_copy_then_exit(unsigned exit_wait, const std::function<void()>& before_exit = {})
    {
        child = fork();
        if (child == 0) {
            setpgid(0, 0);
            const int err = ::open((tmp / "child.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(err, 2);
            Qmp_io::set_exit_wait(exit_wait);
            Qmp_io::start_copy({std::make_shared<Qmp_io::Shared>(), local, nas, {"disk.qcow2"}, 1});
            // Ends once its cp is at work (cp makes its destination after opening the source).
            pelor_test::wait_until([&] { return exists(scratch); }, std::chrono::seconds(60));
            if (before_exit)
                before_exit();
            exit(0);
        }
        // A writer can open the FIFO once cp has opened it for reading.
        ASSERT_TRUE(pelor_test::wait_until(
            [&] { return (feed = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
            std::chrono::seconds(60)));
    }
    void put(const std::string& text) { ASSERT_EQ(write(feed, text.data(), text.size()), ssize_t(text.size())); }
    // True once cp has written `text` into the scratch file.
    bool scratch_holds(const std::string& text)
    {
        return pelor_test::wait_until([&] { return try_read_file(scratch).value_or("") == text; },
                                      std::chrono::seconds(60));
    }
    // The stand-in's exit status, -1 when it did not exit by itself within a minute.
    int child_status()
    {
        int status = 0;
        const bool ended = pelor_test::wait_until([&] { return waitpid(child, &status, WNOHANG) == child; },
                                                  std::chrono::seconds(60));
        if (!ended)
            return -1;
        child = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string child_log() { return try_read_file(tmp / "child.log").value_or(""); }
    // What a copy that stalled leaves to go on: the scratch file's bytes, whether the final name
    // is there, and whether anything of the stand-in's group (its cp) still runs.
    std::string copy_state()
    {
        const bool group_alive = child > 0 && ::kill(-child, 0) == 0;
        return "scratch: " + try_read_file(scratch).value_or("(none)") +
               "\nfinal: " + try_read_file(final_name).value_or("(none)") +
               "\nthe stand-in's group " + (group_alive ? "runs" : "is gone") + "\n" + child_log();
    }
    static bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
};

}  // namespace

// A copy cut off with its runtime leaves nothing under the backup's name; the next copy of the
// file replaces what it left, the runtime's exit waits for it, and the whole file is renamed
// into place.
TEST_F(BackupCopyTest, ACopyReachesTheBackupsNameOnlyWhole)
{
    start_copy_then_exit(120);
    put("cut ");
    ASSERT_TRUE(scratch_holds("cut ")) << copy_state();
    EXPECT_FALSE(exists(final_name)) << "half a copy under the backup's name";
    // A crash: the runtime and its cp die at once.
    const pid_t crashed = child;
    ASSERT_EQ(kill(-child, SIGKILL), 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    child = -1;
    // Its cp, killed too, may end later (on a loaded machine, well after its runtime): until then
    // it holds the FIFO open, the next copy's writer opens against it, and a cp woken with a
    // signal pending reads what is written before it dies, so the next copy never sees it.
    ASSERT_TRUE(pelor_test::wait_until([&] { return ::kill(-crashed, 0) != 0 && errno == ESRCH; },
                                       std::chrono::seconds(60)))
        << "the crashed copy's cp still runs";
    close_feed();
    EXPECT_FALSE(exists(final_name));
    EXPECT_TRUE(exists(fifo)) << "the local file is the only copy";

    start_copy_then_exit(120);
    put("first half, ");
    ASSERT_TRUE(scratch_holds("first half, ")) << copy_state();
    EXPECT_FALSE(exists(final_name));
    ASSERT_TRUE(pelor_test::wait_until([&] { return child_log().find("waiting up to 120 s for the copy") !=
                                                    std::string::npos; },
                                       std::chrono::seconds(60)))
        << child_log();
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the runtime ended with its copy in flight";
    put("second half");
    close_feed();
    EXPECT_EQ(child_status(), 0) << child_log();
    EXPECT_EQ(try_read_file(final_name).value_or("(none)"), "first half, second half");
    EXPECT_FALSE(exists(scratch));
    EXPECT_FALSE(exists(fifo)) << "copied, the local file goes";
}

// A copy that outlasts the exit's wait is stopped: its cp ends, its scratch file goes, and the
// backup's name never appears.
TEST_F(BackupCopyTest, ACopyThatOutlastsTheExitWaitIsGivenUp)
{
    start_copy_then_exit(1);
    // Whether or not cp reads it before the wait ends.
    (void)!write(feed, "half", 4);
    EXPECT_EQ(child_status(), 0) << child_log();
    EXPECT_NE(child_log().find("copy to the backup server unfinished after 1 s, given up: removed " + scratch),
              std::string::npos)
        << child_log();
    EXPECT_FALSE(exists(final_name));
    EXPECT_FALSE(exists(scratch));
    EXPECT_TRUE(exists(fifo));
    // Nobody reads the backup file any more: the cp went with the runtime.
    EXPECT_EQ(write(feed, "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
}

// The backup server's directory swapped for a link while the copy runs: the copy given up at
// exit removes its scratch from the directory it was made in, never a file of that name where
// the link points.
TEST_F(BackupCopyTest, AGivenUpCopyRemovesItsOwnScratchWhereverItsDirectoryWent)
{
    const std::string moved = tmp / "nas-moved", elsewhere = tmp / "elsewhere";
    const std::string victim = Qmp_io::scratch_name(elsewhere + "/", "disk.qcow2");
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    write_file(victim, "someone else's\n");
    start_copy_then_exit(1, [&] {
        if (rename((tmp / "nas").c_str(), moved.c_str()) != 0 || symlink(elsewhere.c_str(), (tmp / "nas").c_str()) != 0)
            _exit(3);
    });
    (void)!write(feed, "half", 4);
    EXPECT_EQ(child_status(), 0) << child_log();
    EXPECT_NE(child_log().find("given up: removed " + scratch), std::string::npos) << child_log();
    EXPECT_EQ(try_read_file(victim).value_or("(none)"), "someone else's\n");
    EXPECT_FALSE(exists(Qmp_io::scratch_name(moved + "/", "disk.qcow2")));
    EXPECT_FALSE(exists(moved + "/disk.qcow2"));
}

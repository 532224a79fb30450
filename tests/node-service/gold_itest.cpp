// User-disk templates copied into the image cache: real qemu-img decides whether a target is
// already a finished qcow2 image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "log_capture.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/org.h"
#include "mavo/vuser.h"
#include "log_held.h"
#include "sandbox.h"
#include "svc_server.h"

namespace {

int run(const std::vector<std::string>& args)
{
    int st = pelor_test::run_in_child([&] {
        std::vector<char*> v;
        for (auto& a : args)
            v.push_back(const_cast<char*>(a.c_str()));
        v.push_back(nullptr);
        execv(v[0], v.data());
        return 79;
    });
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

// A qcow2 target stays; a target of another format is overwritten (mode 0644); a failed copy
// leaves neither a target nor its scratch file.
TEST(Templates, CopiedUnlessAlreadyQcow2)
{
    pelor_test::write_file("/var/lib/mavo/settings.node", "PELOR_MC_USER=marun-mavo\n");
    pelor_test::Temp_dir dir("templates");
    std::string source = dir / "USER.512", target = dir / "cache-USER.512";
    pelor_test::write_file(source, "template bytes");

    ASSERT_EQ(run({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", target, "4M"}), 0);
    std::string image = pelor_test::read_file(target);
    EXPECT_EQ(Svc::create_if_needed(source, target), 0);
    EXPECT_EQ(pelor_test::read_file(target), image);

    pelor_test::write_file(target, "some raw bytes");
    chmod(target.c_str(), 0600);
    EXPECT_EQ(Svc::create_if_needed(source, target), 0);
    EXPECT_EQ(pelor_test::read_file(target), "template bytes");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A link planted at the scratch name: the copy is made beside it, the link's target
    // keeps its bytes, mode and owner.
    const std::string secret = dir / "secret";
    pelor_test::write_file(secret, "root only", 0600);
    chmod(secret.c_str(), 0600);
    pelor_test::write_file(target, "raw again");
    ASSERT_EQ(symlink(secret.c_str(), (target + ".part").c_str()), 0);
    EXPECT_EQ(Svc::create_if_needed(source, target), 0);
    EXPECT_EQ(pelor_test::read_file(target), "template bytes");
    EXPECT_EQ(pelor_test::read_file(secret), "root only");
    ASSERT_EQ(lstat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);

    std::string missing_target = dir / "cache-HOME.512";
    EXPECT_LT(Svc::create_if_needed(dir / "HOME.512", missing_target), 0);
    EXPECT_NE(access(missing_target.c_str(), F_OK), 0);
    EXPECT_NE(access((missing_target + ".part").c_str(), F_OK), 0);
}

namespace {

// A gold image directory of `version` under an organisation tree.
void gold(const std::string& base, const std::string& name, int version)
{
    const std::string dir = base + "/org-0/gold/" + name;
    pelor_test::write_file(dir + "/.session-info", ":\nPELOR_SI_TYPE=\"3\"\n");
    pelor_test::write_file(dir + "/mavo.gold", "type=qcow2\nversion=" + std::to_string(version) + "\n");
    for (int v = 1; v <= version; ++v)
        pelor_test::write_file(dir + "/" + MAVO::Disk_image::layer_name(v), "");
}

class Gold : public svc_test::Server {
protected:
    Gold()
    {
        // The walk over gold directories needs the service account resolved.
        MAVO::Mc_user::get();
        MAVO::Env::set_multi_tenant_separation(true);
        link_cm();
    }
    ~Gold() override
    {
        unsetenv("MAVO_CACHEIO_ENABLE");
        unsetenv("MAVO_CACHEIO_DIR");
    }
    std::vector<std::string> cm_frames()
    {
        std::vector<std::string> out;
        while (auto f = cm_frame())
            out.push_back(*f);
        return out;
    }
};

}  // namespace

// Two storage locations: one request lists the images of both, names escaped.
TEST_F(Gold, VersionReportCoversEveryStorageLocation)
{
    pelor_test::Temp_dir a("gold-a"), b("gold-b");
    gold(a / "mavo-orgs", "alpha&co", 2);
    gold(b / "mavo-orgs", "beta", 1);
    pelor_test::write_file(MAVO::Env::service_home() + "/.mavo/imagetab",
                           "alpha \"" + a.path() + "\"\nbeta \"" + b.path() + "\"\n");
    svc.cluster_uuid = "c<1>";
    send(connect(), "mavo_cmd: report_gold_images\n");
    // The walk runs beside the loop, which sends what it found.
    std::vector<std::string> frames;
    ASSERT_TRUE(pelor_test::wait_until([&] {
        svc.deliver_gold_report();
        frames = cm_frames();
        return !frames.empty();
    }));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], pelor_test::read_file(std::string(PELOR_TEST_DATA_DIR) + "/node-service/gold_report.txt"));
}

// A walk that waits on a stalled gold tree holds up no request of the loop; a report asked for
// meanwhile is walked again once the first walk ends, and each walk is sent once.
TEST_F(Gold, AStalledWalkHoldsUpNoRequest)
{
    pelor_test::Temp_dir a("gold-a");
    gold(a / "mavo-orgs", "alpha", 2);
    pelor_test::write_file(MAVO::Env::service_home() + "/.mavo/imagetab", "alpha \"" + a.path() + "\"\n");
    // The walk reads the storage table first: held there, it holds the whole walk.
    const std::string table = MAVO::Env::service_home() + "/.mavo/imagetab";
    std::string saved = pelor_test::read_file(table);
    ASSERT_EQ(::unlink(table.c_str()), 0);
    ASSERT_EQ(::mkfifo(table.c_str(), 0644), 0);
    // Each request returns while the walk waits (the handler runs on the loop).
    int sfd = connect();
    send(sfd, "mavo_cmd: report_gold_images\n");
    send(sfd, "mavo_cmd: report_gold_images\n");
    svc.deliver_gold_report();
    EXPECT_TRUE(cm_frames().empty());
    // Let the first walk read the table (its open of the fifo returns with the writer's); the
    // second one, started by the delivery of the first, reads the file again.
    {
        int w = ::open(table.c_str(), O_WRONLY);
        ASSERT_GE(w, 0);
        ASSERT_EQ(::write(w, saved.data(), saved.size()), ssize_t(saved.size()));
        ::close(w);
    }
    ASSERT_EQ(::unlink(table.c_str()), 0);
    pelor_test::write_file(table, saved);
    std::vector<std::string> frames;
    ASSERT_TRUE(pelor_test::wait_until([&] {
        svc.deliver_gold_report();
        for (auto& f : cm_frames())
            frames.push_back(f);
        return frames.size() >= 2;
    }));
    // Nothing more: the two asks while the first walk ran made one walk again.
    svc.deliver_gold_report();
    EXPECT_TRUE(cm_frames().empty());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], frames[1]);
    EXPECT_NE(frames[0].find("<name>alpha</name>"), std::string::npos) << frames[0];
}

// A cache with 3 images is reported at every call; emptied, one report without records
// follows, then only the note.
TEST_F(Gold, CachedImagesReportedThenOneEmptyReport)
{
    // Inside the temporary directory: a test instance's cache is a sibling of the named one.
    pelor_test::Temp_dir cache("cacheio");
    setenv("MAVO_CACHEIO_ENABLE", "yes", 1);
    setenv("MAVO_CACHEIO_DIR", (cache / "io").c_str(), 1);
    std::string dir = MAVO::Util::cacheio_dir(svc.test_instance);
    for (const char* name : {"g1", "g2", "g3"})
        gold(dir, name, 1);
    for (int i = 0; i < 2; ++i) {
        svc.report_cached_gold();
        auto frames = cm_frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].rfind("mavo_cmd: cached_gold\n", 0), 0u);
        EXPECT_EQ(std::count(frames[0].begin(), frames[0].end(), '\n'), 1 + 3 * 3) << frames[0];
    }
    std::filesystem::remove_all(dir + "/org-0");
    svc.report_cached_gold();
    EXPECT_EQ(cm_frames(), std::vector<std::string>{"mavo_cmd: cached_gold\n"});
    pelor_test::Log_capture log;
    svc.report_cached_gold();
    EXPECT_TRUE(cm_frames().empty());
    EXPECT_EQ(log.count("No gold images are cached"), 1);
}

// Branch nodes and isolated gateways never send the version report.
TEST_F(Gold, IsolatedGatewaySendsNoVersionReport)
{
    svc.is_isolated_gateway = true;
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    send(connect(), "mavo_cmd: report_gold_images\n");
    EXPECT_TRUE(cm_frames().empty());
    EXPECT_EQ(log.count("not reporting gold to MC, gateway not need do that"), 1);
}

namespace {

// Standard error (where the log and the service's children write) into a file for a while.
class Stderr_to {
public:
    explicit Stderr_to(const std::string& path) : m_saved(dup(2))
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 2);
        close(fd);
    }
    ~Stderr_to()
    {
        dup2(m_saved, 2);
        close(m_saved);
    }

private:
    int m_saved;
};

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

// The cache clean-up child walks the cache although another thread of the service held the
// log's lock at the fork (the report threads log at any time), and it walks it with the
// service's own multi-tenant separation: a set-aside version inside an organisation's gold
// directory goes only with separation on; a top-level one goes either way, a marked one stays.
TEST_F(Gold, CacheCleanUpRunsWhileAnotherThreadHoldsTheLog)
{
    svc.job_program = std::string(PELOR_TEST_BINARY_DIR) + "/src/node-service/pelorprod";
    const std::string account = MAVO::mc_user.name();
    for (bool separation : {true, false}) {
        SCOPED_TRACE(separation ? "separation on" : "separation off");
        pelor_test::Temp_dir cache("cacheio");
        setenv("MAVO_CACHEIO_DIR", cache.path().c_str(), 1);
        const std::string top = cache / ",top", kept = cache / ",kept", inner = cache / "org-0/gold/,v2";
        for (const std::string& dir : {top, kept, inner})
            pelor_test::write_file(dir + "/.session-info", ":\n");
        pelor_test::write_file(kept + "/do_not_cleanup", "");
        MAVO::Env::set_multi_tenant_separation(separation);
        const std::string log = cache / "stderr";

        pid_t pid = 0;
        int status = 0;
        bool ended = false;
        {
            pelor_test::Log_capture verbose(PELOR_LOG_VERBOSE);
            Stderr_to err(log);
            pelor_test::Log_held held;
            svc.delete_unused_cached_gold();
            pid = svc.cleanup_pid;
            if (pid > 0)
                ended = pelor_test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                               std::chrono::seconds(60));
        }
        svc.cleanup_pid = 0;
        ASSERT_GT(pid, 0);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        ASSERT_TRUE(ended) << "the clean-up hangs";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string text = pelor_test::read_file(log);
        const std::string me = "[" + std::to_string(pid) + "] ";
        EXPECT_NE(text.find(me + "V in " + std::to_string(pid) + ": cleaning up deleted images for " + account + "\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(me + "N X " + top + "\n"), std::string::npos) << text;
        EXPECT_FALSE(exists(top));
        EXPECT_TRUE(exists(kept));
        EXPECT_EQ(exists(inner), !separation);
    }
    MAVO::Env::set_multi_tenant_separation(true);
}

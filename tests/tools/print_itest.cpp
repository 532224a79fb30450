// The guest print path: pelor-print placing a job in a desktop's print slot (or handing it to
// the host's lpr/lp on a client device) and mavo-print-get delivering it, on real desktop
// directories of the sandbox's service account, with real ps2pdf, a real process as the
// desktop runtime and the stand-in node service answering the pool lookup.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <string>
#include <vector>

#include "../desktop/deploy_fixture.h"
#include "mavo/session.h"
#include "mavo/vuser.h"
#include "overlay.h"
#include "tools_itest_util.h"

using namespace tools_test;
using pelor_test::read_file;
using pelor_test::try_read_file;
using pelor_test::write_file;

namespace {

const std::string socket_path = "/var/run/mavo/pelorprod-socket";
// A complete one-page document, because the pdf test has it converted for real; the other tests
// compare it byte for byte.
const std::string job_text = "%!PS-Adobe-3.0\n/Helvetica findfont 12 scalefont setfont\n72 720 moveto (job) show\n"
                             "showpage\n%%EOF\n";

bool exists(const std::string& p)
{
    // lstat does not follow links, so a dangling link still counts as present. Any error counts as
    // absent.
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        // Hidden files are listed too, so a scratch file with a leading dot would be noticed.
        // Names that begin with two dots are left out together with the directory's own entries.
        // The order is the directory's, unsorted.
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' || (e->d_name[1] != 0 && e->d_name[1] != '.'))
                out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// In a forked child before exec: a mount namespace of its own in which the host is a client
// device (the marker file over /etc).
void become_client_device()
{
    // The new namespace starts as a copy whose mounts may still be shared with the parent's.
    // Making them private keeps the overlay below from spreading back to the test process and the
    // rest of the sandbox.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        _exit(126);
    try {
        // The pid is the child's own, so children that run at the same time do not share an
        // overlay directory.
        const std::string etc = pelor_test::overlay_dir("/etc", "/var/run/mavo/etc-overlay-" + std::to_string(getpid()),
                                                        {"passwd", "group", "hosts"});
        write_file(etc + "/yum.repos.d/tevo.repo.baseurl", "baseurl=http://device.example/\n");
    } catch (...) {
        // An exception must not leave this function: the child would go on running the test
        // program's code. _exit also skips the exit handlers and buffered output inherited from
        // the parent.
        _exit(126);
    }
}

// ---- pelor-print

class GuestPrint : public ::testing::Test {
protected:
    // Only the job and the output directory are made here. The slot stays free, and a test that
    // wants it occupied writes m_slot itself.
    void SetUp() override
    {
        pelor_test::write_service_settings();
        write_file(m_job, job_text);
        ASSERT_EQ(mkdir(m_out.c_str(), 0755), 0);
    }
    std::vector<std::string> args(pid_t runtime) const
    {
        return {tool("pelor-print"), m_job, m_out, std::to_string(runtime)};
    }
    // A real process standing in for the desktop's runtime.
    std::unique_ptr<Process> runtime() const { return std::make_unique<Process>(std::vector<std::string>{"/bin/sleep", "600"}); }

    // Has to stay the first member, since the paths after it are built from it in declaration
    // order.
    pelor_test::Temp_dir m_dir{"guest-print"};
    std::string m_job = m_dir / "job.ps", m_out = m_dir / "inst", m_slot = m_out + "/zerivod.ps";
    // Given to each pelor-print run, because the tests match the tool's messages on stderr and
    // even wait for one of them before they go on.
    const Env m_env = {{"PELOR_DBG_MOD_ALL", "DBG"}};
};

TEST_F(GuestPrint, BadArgumentsEndTheToolAndRemoveTheJob)
{
    // Each row is valid up to the argument it is about: the last one passes pid 1 so that the
    // missing directory is what ends the run. The pid abc is reported as zero.
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        int status;
        const char* message;
    } cases[] = {
        {"two arguments", {tool("pelor-print"), m_job, m_out}, 20, "usage: <input-file> <output-dir> <pelor-runtime pid>"},
        {"pid not a number", {tool("pelor-print"), m_job, m_out, "abc"}, 85, "pelor-runtime pid is zero?!"},
        {"output not a directory", {tool("pelor-print"), m_job, m_job + ".nodir", "1"}, 85, " is not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew for each row, because a failing run removes it.
        write_file(m_job, job_text);
        Ran r = run(c.argv, m_env);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The usage error comes before the job is taken over; every later failure removes it.
        EXPECT_EQ(exists(m_job), c.status == 20);
    }
}

TEST_F(GuestPrint, ServerWaitsForTheSlotThenTakesIt)
{
    write_file(m_slot, "previous job\n");
    auto rt = runtime();
    Process print(args(rt->pid()), m_env);
    const std::string waiting = "waiting for " + m_slot + " to go away";
    // The message proves that the tool has seen the occupied slot. Freeing the slot earlier could
    // let it through without ever waiting.
    ASSERT_TRUE(pelor_test::wait_until([&] { return print.err().find(waiting) != std::string::npos; }, 30s))
        << print.err();
    // A wait of zero only asks whether the tool has ended; no value means that it is still
    // running.
    EXPECT_FALSE(print.wait(0ms));
    EXPECT_EQ(read_file(m_slot), "previous job\n");

    // The retrieval tool fetched the previous job: the next poll takes the slot.
    ASSERT_EQ(::unlink(m_slot.c_str()), 0);
    Ran r = print.result(60s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(m_slot), job_text);
    EXPECT_FALSE(exists(m_job));
    // The word renamed tells this route from the copy that is used across file systems.
    EXPECT_NE(r.err.find("renamed " + m_job + " to " + m_slot), std::string::npos) << r.err;
}

TEST_F(GuestPrint, EndedRuntimeDropsTheJob)
{
    write_file(m_slot, "previous job\n");
    auto rt = runtime();
    Process print(args(rt->pid()), m_env);
    ASSERT_TRUE(pelor_test::wait_until([&] { return print.err().find("waiting for") != std::string::npos; }, 30s));
    ASSERT_EQ(kill(rt->pid(), SIGKILL), 0);
    // Waiting also reaps the killed process. Until then it would remain as a zombie and its pid
    // would still exist.
    ASSERT_TRUE(rt->wait(30s));
    Ran r = print.result(60s);
    // Dropping the job because the desktop has ended counts as success; only the message tells it
    // from a printed job.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("controlling process " + std::to_string(rt->pid()) + " has terminated before we printed"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(m_job));
    EXPECT_EQ(read_file(m_slot), "previous job\n");
}

TEST_F(GuestPrint, SlotOnAnotherFileSystemIsFilledByCopyAndRename)
{
    const std::string other = m_dir / "other-fs";
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    // A rename cannot cross file systems, so a tmpfs on the output directory forces the tool to
    // copy.
    ASSERT_EQ(mount("tmpfs", other.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
    auto rt = runtime();
    Ran r = run({tool("pelor-print"), m_job, other, std::to_string(rt->pid())}, m_env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(try_read_file(other + "/zerivod.ps").value_or("<missing>"), job_text);
    // The slot is the only entry, so the scratch file used for the copy is gone as well.
    EXPECT_EQ(entries(other), std::vector<std::string>{"zerivod.ps"});
    EXPECT_NE(r.err.find("copied " + m_job + " to " + other + "/zerivod.ps"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(m_job));
    // The checks since the mount are all of the kind that lets the test go on, so a failed one
    // does not leave the mount behind.
    umount2(other.c_str(), MNT_DETACH);
}

// On a client device the job goes to the host's printing system: lpr, or lp when there is no
// lpr; the stand-ins record their arguments and the job they were given.
TEST_F(GuestPrint, ClientDevicePrintsThroughLprOrLp)
{
    const std::string bin = m_dir / "bin", record = m_dir / "printed";
    // Writes a script that appends its name and arguments to the record, then the job itself, and
    // ends with the given status. cat needs its full path, because the tool's PATH holds nothing
    // but this directory.
    auto recorder = [&](const std::string& name, int status) {
        write_file(bin + "/" + name,
                   "#!/bin/sh\necho \"" + name + " $*\" >> " + record + "\n/bin/cat \"$1\" >> " + record + "\nexit " +
                       std::to_string(status) + "\n",
                   0755);
    };
    // The third row has lp available as well, yet expects only the lpr line and status 85: lp
    // replaces a missing lpr, not a failing one.
    struct Case {
        const char* what;
        bool lpr, lp;
        int lpr_status;
        int status;
        std::string printed;
    } cases[] = {
        {"lpr takes the job", true, true, 0, 0, "lpr " + m_job + "\n" + job_text},
        {"no lpr: lp", false, true, 0, 0, "lp " + m_job + "\n" + job_text},
        {"lpr fails", true, true, 1, 85, "lpr " + m_job + "\n" + job_text},
        {"neither", false, false, 0, 85, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pelor_test::Temp_dir keep;
        ::unlink(record.c_str());
        ::unlink((bin + "/lpr").c_str());
        ::unlink((bin + "/lp").c_str());
        ASSERT_EQ(MAVO::mkdir_p(bin, nullptr), 0);
        if (c.lpr)
            recorder("lpr", c.lpr_status);
        if (c.lp)
            recorder("lp", 0);
        write_file(m_job, job_text);
        Env env = m_env;
        // Replaces the whole search path, so a real lpr or lp of the host cannot be picked up.
        env["PATH"] = bin;
        // No runtime is started for this test; pid 1 merely satisfies the argument check. The
        // child's separate mount namespace still shares m_dir, so the record is visible here.
        Process print(args(1), env, become_client_device);
        Ran r = print.result();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(try_read_file(record).value_or(""), c.printed);
        // The message is expected exactly when lpr is absent, which includes the row where lp is
        // missing too.
        EXPECT_EQ(r.err.find("lpr not found, trying lp") != std::string::npos, !c.lpr) << r.err;
        EXPECT_FALSE(exists(m_job));
        EXPECT_FALSE(exists(m_slot));
    }
}

// ---- mavo-print-get

class PrintGet : public deploy_test::Deploy_env {
protected:
    void SetUp() override
    {
        Deploy_env::SetUp();
        pelor_test::write_service_settings();
        chmod(m_dir.path().c_str(), 0755);
        ASSERT_EQ(mkdir(m_fixture.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(m_record.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(m_dest_dir.c_str(), 0755), 0);
        // An owner that differs from the tool's own account, so that a file handed to the
        // directory's owner can be told from one that was merely created.
        ASSERT_EQ(chown(m_dest_dir.c_str(), other_uid, other_gid), 0);
        const std::string gold = make_gold("g1");
        MAVO::Composite_user alice("alice", false);
        m_desktop = alice.home() + "/d1";
        ASSERT_EQ(MAVO::mkdir_p(m_desktop, nullptr), 0);
        // The session info goes into the desktop's directory and ties it to the gold image g1 and
        // org-0.
        ASSERT_EQ(MAVO::Session::create_session_info(m_desktop + "/.session-info", PELOR_SFLG_PROVISIONED_FOR_VDI, "", 0,
                                                     gold, "org-0", "-", "-", "0", "0"),
                  0);
        write_file(m_desktop + "/settings.local", "PELOR_TITLE=\"Desk one\"\n");
        m_job = m_desktop + "/zerivod.ps";
        write_file(m_job, job_text);
        // Started last and then waited for, so the first lookup of a test finds a listening
        // service.
        m_svc = std::make_unique<Process>(std::vector<std::string>{fake("fake-pelorprod"), "-cm-fixture", m_fixture,
                                                                   "-record", m_record, "-log", m_dir / "svc.txt"});
        ASSERT_TRUE(pelor_test::wait_until([] { return pelor_unix_connect(socket_path, true) == 0; }, 30s));
    }
    void TearDown() override
    {
        // Stops the service before the base class tears down its environment; left to the
        // destructor, it would outlive that step.
        m_svc.reset();
        Deploy_env::TearDown();
    }
    // Runs one fetch to its end. in_child, when given, runs in the child before the tool starts
    // and can change its mounts or its account.
    Ran get(const std::string& format, const std::string& user, const std::string& desktop, const std::string& dest,
            const std::function<void()>& in_child = nullptr)
    {
        Process p({tool("mavo-print-get"), "-t", format, user, desktop, dest}, {{"PELOR_DBG_MOD_ALL", "INFO"}}, in_child);
        return p.result();
    }
    // The pool lookups that reached the stand-in's cluster master.
    std::vector<std::string> lookups()
    {
        // One element per recorded request, so the size tells how many lookups were sent and the
        // text what they asked.
        std::vector<std::string> out;
        for (const std::string& n : entries(m_record))
            if (n.find("-local-pool_instance_lookup.txt") != std::string::npos)
                out.push_back(read_file(m_record + "/" + n));
        return out;
    }

    static constexpr uid_t other_uid = 4711;
    static constexpr gid_t other_gid = 4712;
    pelor_test::Temp_dir m_dir{"print-get"};
    std::string m_fixture = m_dir / "cm", m_record = m_dir / "record", m_dest_dir = m_dir / "dest";
    std::string m_desktop, m_job;
    std::unique_ptr<Process> m_svc;
};

TEST_F(PrintGet, PdfIsDeliveredOnceToTheDirectoryOwner)
{
    const std::string dest = m_dest_dir + "/job.pdf";
    Ran r = get("pdf", "alice", "d1", dest);
    ASSERT_EQ(r.status, 0) << r.err;
    // The first five bytes are the signature of a PDF file, enough to show that the job was
    // converted and not copied.
    EXPECT_EQ(read_file(dest).substr(0, 5), "%PDF-");
    struct stat st;
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, other_uid);
    EXPECT_EQ(st.st_gid, other_gid);
    // The mask keeps the set-id and sticky bits in the comparison, so none of them may be set.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(exists(m_job));
    EXPECT_EQ(entries(m_dest_dir), std::vector<std::string>{"job.pdf"});
    // The lookup went to the cluster master, which knows no pool of that name.
    auto sent = lookups();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("mavo_route: cm\nrsvp: true\nmavo_cmd: pool_instance_lookup\nusername: alice\ndesktop: d1\n"),
              std::string::npos)
        << sent[0];

    // Nothing left to deliver.
    const std::string before = read_file(dest);
    // The first fetch emptied the slot, so the same call now ends with 8 and leaves the delivered
    // file as it was.
    r = get("pdf", "alice", "d1", dest);
    EXPECT_EQ(r.status, 8) << r.err;
    EXPECT_EQ(read_file(dest), before);
}

TEST_F(PrintGet, PostScriptCopyAndNamesThatFindNothing)
{
    const std::string dest = m_dest_dir + "/job.ps";
    // The default organisation's suffix names the same user and desktop.
    Ran r = get("ps", "alice#org-0", "d1#org-0", dest);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dest), job_text);
    EXPECT_FALSE(exists(m_job));

    // The successful fetch took the job away. It is put back so that each row below can show that
    // a refused call leaves it alone.
    write_file(m_job, job_text);
    // Malformed calls end with 20, names that lead to no desktop with 8. The destination gets a
    // name of its own, so that its absence proves nothing was written.
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        int status;
        const char* message;
    } cases[] = {
        {"format txt", {"-t", "txt", "alice", "d1", dest + "2"}, 20, "second parameter must be pdf or ps"},
        {"four arguments", {"-t", "ps", "alice", "d1"}, 20, "usage: mavo-print-get -t <ps|pdf> <user> <desktop> <dest-file>"},
        {"unknown desktop", {"-t", "ps", "alice", "nope", dest + "2"}, 8, "desktop alice:nope not found"},
        {"desktop name climbing out", {"-t", "ps", "alice", "../alice/d1", dest + "2"}, 8, "not found"},
        {"unsafe user name", {"-t", "ps", "../alice", "d1", dest + "2"}, 8, "invalid user ../alice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {tool("mavo-print-get")};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        Ran r2 = run(argv);
        EXPECT_EQ(r2.status, c.status);
        EXPECT_NE(r2.err.find(c.message), std::string::npos) << r2.err;
        EXPECT_TRUE(exists(m_job));
        EXPECT_FALSE(exists(dest + "2"));
    }
}

TEST_F(PrintGet, PoolDesktopFoundThroughTheClusterMaster)
{
    // Each line gives a user, a pool and an instance number. Carol's line names another instance
    // of the same pool, so an answer that ignored the user would lead to the wrong directory.
    write_file(m_fixture + "/pool_instances", "carol pool1 2\nbob pool1 3\nbob gone 9\n");
    const std::string pool = H + "/.mavo-pools/org-0/pool1";
    ASSERT_EQ(MAVO::mkdir_p(pool + "/3", nullptr), 0);
    // The session info belongs to the pool as a whole and carries the pooled flag; the instance
    // directory 3 holds only the job.
    ASSERT_EQ(MAVO::Session::create_session_info(pool + "/.session-info",
                                                 PELOR_SFLG_POOLED_GOLD | PELOR_SFLG_PROVISIONED_FOR_VDI, "", 0,
                                                 H + "/mavo-orgs/org-0/gold/g1", "org-0", "-", "-", "0", "0"),
              0);
    write_file(pool + "/mavo.pool", "TITLE=\"pool\"\n");
    write_file(pool + "/3/zerivod.ps", job_text);
    const std::string dest = m_dest_dir + "/pool.ps";
    // The lookup for bob and pool1 gives instance 3, so the job is taken from pool1/3/zerivod.ps
    // and not from a desktop in bob's home.
    Ran r = get("ps", "bob", "pool1", dest);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dest), job_text);
    EXPECT_FALSE(exists(pool + "/3/zerivod.ps"));
    EXPECT_TRUE(exists(m_job));  // alice's own job is not touched
    auto sent = lookups();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("username: bob\ndesktop: pool1\n"), std::string::npos) << sent[0];

    // In the first row the lookup succeeds with instance 9, but no directory exists for that pool.
    // In the second there is no line for dave, so the name is tried as an ordinary desktop.
    struct Case {
        const char* what;
        std::string user, desktop, message;
    } cases[] = {
        {"an instance the pool does not have", "bob", "gone", "pool gone instance does not exist"},
        {"a user holding no instance: an ordinary desktop", "dave", "pool1", "desktop dave:pool1 not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r = get("ps", c.user, c.desktop, dest + "2");
        EXPECT_EQ(r.status, 8) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(exists(dest + "2"));
    }

    // A lookup the cluster master refuses: the desktop is looked for as an ordinary one.
    write_file(m_fixture + "/pool_instance_lookup.error", "-5\n");
    // The reply names an instance although the error says the lookup failed; the fetch below
    // succeeds only if the error takes precedence.
    write_file(m_fixture + "/pool_instance_lookup.reply", "instance: 3\n");
    r = get("ps", "alice", "d1", dest + "3");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("failed to look up pool information"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dest + "3"), job_text);
}

// A link planted under the old scratch name is never written through, and a fetch that fails
// before its final rename keeps the job for the next one.
TEST_F(PrintGet, PlantedLinkAndFailedRenameLoseNothing)
{
    const std::string target = m_dir / "victim";
    write_file(target, "precious\n");
    const std::string dest = m_dest_dir + "/job.ps";
    // The link sits where a scratch file named after the destination would go; writing through it
    // would overwrite the victim file.
    ASSERT_EQ(symlink(target.c_str(), (dest + ".tmp").c_str()), 0);
    Ran r = get("ps", "alice", "d1", dest);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(target), "precious\n");
    EXPECT_EQ(read_file(dest), job_text);

    // The destination is a directory that holds a file: the rename fails.
    write_file(m_job, job_text);
    // A file cannot be renamed onto a directory, so the fetch gets as far as its last step and
    // fails there.
    const std::string blocked = m_dest_dir + "/blocked";
    write_file(blocked + "/inside", "x");
    r = get("pdf", "alice", "d1", blocked);
    EXPECT_EQ(r.status, 85) << r.err;
    EXPECT_NE(r.err.find("failed to rename "), std::string::npos) << r.err;
    // The failed fetch asked for pdf, yet the slot still holds the original PostScript.
    EXPECT_EQ(read_file(m_job), job_text);
    auto left = entries(m_dest_dir);
    // Directory order is not defined, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    // job.ps.tmp is the planted link, still in place. Nothing else was added, so the failed fetch
    // cleaned up its own scratch file.
    EXPECT_EQ(left, (std::vector<std::string>{"blocked", "job.ps", "job.ps.tmp"}));

    // The next fetch delivers it.
    r = get("ps", "alice", "d1", m_dest_dir + "/again.ps");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(m_job));
}

// Run without the rights to give the file away, the job keeps the tool's owner and is
// readable, not writable, by the others.
TEST_F(PrintGet, WithoutOwnerRightsTheModeIs0644)
{
    const uid_t svc = pelor_test::service_uid();
    // The directory belongs to other_uid, and the tool runs as the service account here, so it
    // needs write access for others.
    ASSERT_EQ(chmod(m_dest_dir.c_str(), 0777), 0);
    // The desktop directory changes owner along with the job, because removing a file takes write
    // access to the directory that holds it.
    for (const std::string& p : {m_desktop, m_job})
        ASSERT_EQ(chown(p.c_str(), svc, pelor_test::service_gid()), 0);
    const std::string dest = m_dest_dir + "/mine.ps";
    // The group has to be changed first: once setuid has given up root, setgid would no longer be
    // allowed.
    Ran r = get("ps", "alice", "d1", dest, [svc] {
        if (setgid(pelor_test::service_gid()) != 0 || setuid(svc) != 0)
            _exit(126);
    });
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, svc);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(PrintGet, ClientDeviceSendsNoPoolLookup)
{
    const std::string dest = m_dest_dir + "/dev.ps";
    Ran r = get("ps", "alice", "d1", dest, become_client_device);
    // The service is running and would have recorded a lookup, so an empty list means that none
    // was sent.
    EXPECT_TRUE(lookups().empty());
    // A client device keeps its desktops in the user's home as well.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(try_read_file(dest).value_or(""), job_text);
}

}  // namespace

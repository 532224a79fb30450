// Deleting virtual-server backups from a chain of online backups made of real qcow2 layers
// with known write patterns: every remaining backup still composes to its own point in time
// (checked with qemu-img compare against flattened references) and the chain is relinked.
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>

#include "../../libpelorpro/svc_test_util.h"
#include "mavo/file.h"
#include "mavo/pubaddr.h"
#include "util_fixture.h"

using namespace util_test;

namespace {

const std::string UUID = "5e55e55e-0000-4000-8000-000000000002";

// Runs one program to its end and gives its exit status: 79 when execv fails, -1 when a signal
// ended it. execv searches no PATH, so args must begin with an absolute path. Standard output is
// dropped while standard error stays visible in the test log.
int run_prog(const std::vector<std::string>& args)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // The child must leave by _exit here: returning would run the rest of the test a second
        // time in the copy, and exit would flush buffers inherited from the parent.
        _exit(79);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Fills 64 KiB at `offset` with one byte value. That is the default qcow2 cluster size, so at
// these aligned offsets a write allocates one whole cluster in the top layer and leaves the
// backing file alone. ASSERT_EQ returns from this helper alone; the caller goes on with the
// failure recorded.
void qemu_io_write(const std::string& image, int pattern, const std::string& offset)
{
    ASSERT_EQ(run_prog({"/usr/bin/qemu-io", "-c", "write -P " + std::to_string(pattern) + " " + offset + " 64k", image}), 0);
}

class VmBackupDelete : public Util_test {
protected:
    void SetUp() override
    {
        Util_test::SetUp();
        // Cases of one process share the sandbox: what an earlier case deleted, folded or
        // restored would stay beside this case's chain (a full image left in on1 made the
        // restore of on2 rebase GUEST.IMG onto itself, and qemu-img found its own lock).
        MAVO::Sys::rmdir("/var/lib/mavo/bstore");
        MAVO::Sys::rmdir("/var/lib/mavo/store");
        mkdir((pelor_test::service_home() + "/mavo-orgs").c_str(), 0755);
        // The image table maps the desktop "vs" to the store's root; the desktop's own directory
        // lies below it under mavo-orgs.
        write_file(pelor_test::service_home() + "/.mavo/imagetab", "vs=\"/var/lib/mavo/store\"\n");
        m_dir = "/var/lib/mavo/store/mavo-orgs/org-0/gold/vs";
        // No mkdir is made for m_dir, so this relies on write_file creating the missing parent
        // directories.
        write_file(m_dir + "/.session-info", ":\nPELOR_SI_TYPE=\"1\"\n");
        write_file(m_dir + "/settings.local", "MAVO_SESSION_UUID=\"" + UUID + "\"\n");
        // Not a qcow2 image on purpose: the text "live" shows at once whether a restore replaced
        // the file. DISK5.IMG in turn has no counterpart in a backup and shows what happens to
        // such files.
        write_file(m_dir + "/GUEST.IMG", "live");
        write_file(m_dir + "/DISK5.IMG", "not in any backup");
        write_file(m_dir + "/notes.txt", "live notes");
        write_file(pelor_test::service_home() + "/.mavo/settings." + UUID, "DISK_INDEX=\"0\"\nFROM=\"live\"\n");
        // The socket number must agree with the --test-instance value that revert and del pass, or
        // the events would not reach m_events.
        m_svc = std::make_unique<svc_test::Fake_service>(MAVO::Svc::get_socket(8), std::vector<std::string>{"-events", m_events},
                                                         "/var/log/mavo/fake-svc8.txt");
        ASSERT_TRUE(m_svc->ready());
        // Full backup on0 and incrementals on1, on2, each layer backed by the one before and
        // holding its own pattern; flattened references of the three points in time.
        mkdir("/var/lib/mavo/bstore", 0755);
        mkdir(m_backups.c_str(), 0755);
        for (int i = 0; i < 3; ++i)
            mkdir(b(i).c_str(), 0755);
        const std::string img = "/usr/bin/qemu-img";
        // The incrementals below are created without a size and take over these 4 MiB from their
        // backing file. Images in a full backup keep the plain name; in an incremental the index
        // goes in front, as in 1-GUEST.IMG.
        ASSERT_EQ(run_prog({img, "create", "-f", "qcow2", b(0) + "/GUEST.IMG", "4M"}), 0);
        qemu_io_write(b(0) + "/GUEST.IMG", 0x11, "0");
        ASSERT_EQ(run_prog({img, "create", "-f", "qcow2", "-F", "qcow2", "-b", b(0) + "/GUEST.IMG", b(1) + "/1-GUEST.IMG"}), 0);
        qemu_io_write(b(1) + "/1-GUEST.IMG", 0x22, "1M");
        // Overwrites the range that on0 filled with 0x11, so the order of the layers matters. Read
        // through the whole chain, on2 gives 0x2f at 0, 0x22 at 1M and 0x33 at 2M; a merge that
        // let the older layer win would show 0x11 at 0.
        qemu_io_write(b(1) + "/1-GUEST.IMG", 0x2f, "0");
        ASSERT_EQ(run_prog({img, "create", "-f", "qcow2", "-F", "qcow2", "-b", b(1) + "/1-GUEST.IMG", b(2) + "/2-GUEST.IMG"}), 0);
        qemu_io_write(b(2) + "/2-GUEST.IMG", 0x33, "2M");
        // convert reads through the backing files and writes a standalone image, so the references
        // stay valid when layers are later removed or rebased.
        ASSERT_EQ(run_prog({img, "convert", "-O", "qcow2", b(0) + "/GUEST.IMG", m_ref.path() + "/ref0"}), 0);
        ASSERT_EQ(run_prog({img, "convert", "-O", "qcow2", b(1) + "/1-GUEST.IMG", m_ref.path() + "/ref1"}), 0);
        ASSERT_EQ(run_prog({img, "convert", "-O", "qcow2", b(2) + "/2-GUEST.IMG", m_ref.path() + "/ref2"}), 0);
        for (int i = 0; i < 3; ++i) {
            // For i = 1 this gives ISINC "1", PREBACK and FULLBACK on0, INDEX "1" and NEXTBACK
            // on2. The ends of the chain have an empty PREBACK (on0) and an empty NEXTBACK (on2).
            write_file(b(i) + "/backup.info", "TYPE=\"ONLINE\"\nTASKID=\"on" + std::to_string(i) + "\"\nBACKUPTIME=\"2024-3-7 9:5:" +
                                                  std::to_string(i) + "\"\nISINC=\"" + (i ? "1" : "0") + "\"\nPREBACK=\"" +
                                                  (i ? b(i - 1) : "") + "\"\nFULLBACK=\"" + b(0) + "\"\nINDEX=\"" +
                                                  std::to_string(i) + "\"\nNEXTBACK=\"" + (i < 2 ? b(i + 1) : "") + "\"\n");
            write_file(b(i) + "/settings." + UUID, "DISK_INDEX=\"0\"\nFROM=\"on" + std::to_string(i) + "\"\n");
            write_file(b(i) + "/settings.local", "MAVO_SESSION_UUID=\"" + UUID + "\"\nPELOR_TITLE=\"on" + std::to_string(i) + "\"\n");
        }
        // The desktop's pointer to its latest backup names on2. Its BACKUPTIME is the marker "t",
        // unlike the times in the backups, so a pointer rewritten from a backup's own info can be
        // told from one left alone.
        write_file(m_dir + "/lastbackup.info", "TYPE=\"ONLINE\"\nISINC=\"1\"\nTASKID=\"on2\"\nBACKUPTIME=\"t\"\nINDEX=\"2\"\nFULLBACK=\"" +
                                                   b(0) + "\"\nBACKPATH=\"" + b(2) + "\"\n");
    }
    // Restores the backup at `dest` into the desktop, as root by the default of util. `task` comes
    // back as task_id in the event and has to differ between runs of a case, since status_of takes
    // the first match.
    Util_run revert(const std::string& dest, const std::string& task)
    {
        return util({"--virtualserver-revert-vmbackup", "--username", pelor_test::service_user(), "--desktop", "vs",
                     "--destpath", dest, "--op-id", task, "--test-instance", "8"});
    }
    // Waits until the event is filed and returns it from "task_id=" to the end of its line, or an
    // empty string if it never came. Without a closing newline the huge count makes substr run to
    // the end of the text.
    std::string status_of(const std::string& task)
    {
        pelor_test::wait_until([&] { return has(try_read_file(m_events).value_or(""), "task_id=" + task + "|"); });
        const std::string all = try_read_file(m_events).value_or("");
        size_t at = all.find("task_id=" + task + "|");
        return at == std::string::npos ? "" : all.substr(at, all.find('\n', at) - at);
    }
    std::string live_settings() { return pelor_test::service_home() + "/.mavo/settings." + UUID; }
    std::string b(int i) { return m_backups + "/on" + std::to_string(i); }
    Util_run del(const std::string& dest, const std::string& task)
    {
        return util({"--virtualserver-delete-vmbackup", "--username", pelor_test::service_user(), "--desktop", "vs",
                     "--destpath", dest, "--op-id", task, "--test-instance", "8"});
    }
    // The image that a chain of layers composes to, equal to a reference.
    bool composes_to(const std::string& top, const std::string& base, const std::string& ref)
    {
        // The check works on a copy because the rebase below rewrites the image header, and the
        // backup itself must stay as the tool left it.
        const std::string copy = m_ref.path() + "/compose.qcow2", base_copy = m_ref.path() + "/base.qcow2";
        if (run_prog({"/bin/cp", top, copy}) != 0)
            return false;
        // With -u the backing name is changed without comparing or moving data. The copy therefore
        // composes correctly only if the layer already holds all that differs from `base`. An
        // empty `base` leaves the image with whatever backing it has.
        if (!base.empty() && run_prog({"/usr/bin/qemu-img", "rebase", "-u", "-F", "qcow2", "-b", base, copy}) != 0)
            return false;
        // compare looks at the content a guest would read, so a folded layer may have a different
        // cluster layout and still be equal.
        return run_prog({"/usr/bin/qemu-img", "compare", copy, m_ref.path() + "/" + ref}) == 0;
    }
    bool same_bytes(const std::string& a, const std::string& b) { return read_file(a) == read_file(b); }
    std::string info(int i) { return read_file(b(i) + "/backup.info"); }
    // lstat looks at the entry itself, so a dangling link counts as existing and cannot pass for a
    // removed file.
    static bool exists(const std::string& p)
    {
        struct stat st;
        return ::lstat(p.c_str(), &st) == 0;
    }
    std::string m_backups = "/var/lib/mavo/bstore/server_vm_backups";
    std::string m_dir;
    pelor_test::Temp_dir m_ref{"vm-backup-ref"};
    std::string m_events = m_ref / "events.txt";
    std::unique_ptr<svc_test::Fake_service> m_svc;
};

// on2 has to take over what on1 held. Placed on on0 without the fold it would read 0x11 instead of
// 0x2f at 0, and zeros instead of 0x22 at 1M.
TEST_F(VmBackupDelete, MiddleIncrementalIsFoldedIntoItsSuccessor)
{
    const std::string full_before = read_file(b(0) + "/GUEST.IMG");
    Util_run r = del(b(1), "d1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(b(1)));
    EXPECT_EQ(read_file(b(0) + "/GUEST.IMG"), full_before) << "the full backup is untouched";
    EXPECT_TRUE(composes_to(b(0) + "/GUEST.IMG", "", "ref0"));
    EXPECT_TRUE(composes_to(b(2) + "/2-GUEST.IMG", b(0) + "/GUEST.IMG", "ref2")) << "on2 keeps its own point in time";
    EXPECT_TRUE(has(info(0), "NEXTBACK=\"" + b(2) + "\"\n")) << info(0);
    EXPECT_TRUE(has(info(2), "PREBACK=\"" + b(0) + "\"\n")) << info(2);
    EXPECT_TRUE(has(read_file(m_dir + "/lastbackup.info"), "BACKPATH=\"" + b(2) + "\"\n"));
    EXPECT_FALSE(exists(b(2) + "/.fold-" + std::to_string(0)));
}

// The newest backup has no successor that depends on its data, so on1 must keep its layer byte for
// byte and just lose its forward link.
TEST_F(VmBackupDelete, NewestIncrementalGoesWithoutAMerge)
{
    const std::string layer1 = read_file(b(1) + "/1-GUEST.IMG");
    ASSERT_EQ(del(b(2), "d2").status, 0);
    EXPECT_FALSE(exists(b(2)));
    EXPECT_EQ(read_file(b(1) + "/1-GUEST.IMG"), layer1);
    EXPECT_TRUE(has(info(1), "NEXTBACK=\"\"\n")) << info(1);
    const std::string last = read_file(m_dir + "/lastbackup.info");
    // The pointer moves back to on1 with all its keys. The time 2024-3-7 9:5:1 replaces the marker
    // "t" and so comes from on1's own info.
    EXPECT_EQ(last, "TYPE=\"ONLINE\"\nISINC=\"1\"\nTASKID=\"on1\"\nBACKUPTIME=\"2024-3-7 9:5:1\"\nINDEX=\"1\"\nFULLBACK=\"" + b(0) +
                        "\"\nBACKPATH=\"" + b(1) + "\"\n");
}

// With on0 gone, on1 must carry the whole image itself: 0x2f at 0 and 0x22 at 1M, under the plain
// name GUEST.IMG.
TEST_F(VmBackupDelete, DeletingTheFullBackupMakesTheNextOneFull)
{
    Util_run r = del(b(0), "d0");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_FALSE(exists(b(0)));
    EXPECT_TRUE(composes_to(b(1) + "/GUEST.IMG", "", "ref1"));
    EXPECT_FALSE(exists(b(1) + "/1-GUEST.IMG"));
    // Compared whole: TASKID and BACKUPTIME keep their values, while ISINC and INDEX become "0",
    // PREBACK is emptied and FULLBACK names on1 itself.
    EXPECT_EQ(info(1), "TYPE=\"ONLINE\"\nTASKID=\"on1\"\nBACKUPTIME=\"2024-3-7 9:5:1\"\nISINC=\"0\"\nPREBACK=\"\"\nFULLBACK=\"" + b(1) +
                           "\"\nINDEX=\"0\"\nNEXTBACK=\"" + b(2) + "\"\n");
    EXPECT_TRUE(has(info(2), "FULLBACK=\"" + b(1) + "\"\n")) << info(2);
    // on2 keeps its file name and its data; what changes is the image it rests on, now on1's
    // GUEST.IMG.
    EXPECT_TRUE(composes_to(b(2) + "/2-GUEST.IMG", b(1) + "/GUEST.IMG", "ref2"));
    EXPECT_TRUE(has(read_file(m_dir + "/lastbackup.info"), "FULLBACK=\"" + b(1) + "\"\n"));
}

// A store the service account can write: a link it planted at the full image's name in the
// successor is replaced by the image, its target left as it was.
TEST_F(VmBackupDelete, TheFullImageIsNotCopiedThroughALinkInTheSuccessor)
{
    const uid_t svc = pelor_test::service_uid();
    ASSERT_EQ(chown(b(1).c_str(), svc, svc), 0);
    const std::string secret = m_ref / "secret";
    write_file(secret, "root only\n", 0600);
    ASSERT_EQ(symlink(secret.c_str(), (b(1) + "/GUEST.IMG").c_str()), 0);
    Util_run r = del(b(0), "dl");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    // Written as a plain truth check so that a failure prints the message and not the bytes of an
    // image.
    EXPECT_TRUE(read_file(secret) == "root only\n") << "the image was copied through the link";
    struct stat st;
    ASSERT_EQ(::lstat((b(1) + "/GUEST.IMG").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(composes_to(b(1) + "/GUEST.IMG", "", "ref1"));
}

// The desktop's directory swapped for a link by the service account (which can write the
// directory holding it): the restore sets nothing aside, copies nothing and makes no work
// area where the link points.
TEST_F(VmBackupDelete, ARestoreIntoADirectorySwappedForALinkTouchesNothingThere)
{
    const uid_t svc = pelor_test::service_uid();
    // `gold` is the parent of the desktop's directory. Write permission there is what allows an
    // entry to be renamed and replaced, whoever owns the directory behind it.
    const std::string gold = m_dir.substr(0, m_dir.rfind('/')), moved = "/var/lib/mavo/store/elsewhere";
    ASSERT_EQ(chown(gold.c_str(), svc, svc), 0);
    ASSERT_EQ(rename(m_dir.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(moved.c_str(), m_dir.c_str()), 0);
    std::set<std::string> before;
    for (const auto& e : std::filesystem::directory_iterator(moved))
        before.insert(e.path().filename());
    // on2 is restored from a chain and on0 from a single full image, so both kinds of restore meet
    // the link. The second run also needs the first to have changed nothing, since `before` is
    // taken once.
    for (int i : {2, 0}) {
        SCOPED_TRACE(i);
        Util_run r = revert(b(i), "rl" + std::to_string(i));
        EXPECT_NE(r.status, 0) << r.err;
        std::set<std::string> after;
        for (const auto& e : std::filesystem::directory_iterator(moved))
            after.insert(e.path().filename());
        EXPECT_EQ(after, before);
        EXPECT_EQ(read_file(moved + "/GUEST.IMG"), "live");
        EXPECT_EQ(read_file(moved + "/notes.txt"), "live notes");
    }
}

// Three outcomes: an empty TYPE is passed over with status 0 and no event, a missing directory
// gives status 0 with a failed event, and a path that climbs out to /var/lib/mavo/elsewhere gives
// status 1 with an event.
TEST_F(VmBackupDelete, UnknownTypesAndMissingPartsAreReported)
{
    write_file(b(2) + "/backup.info", "TYPE=\"\"\n");
    EXPECT_EQ(del(b(2), "u1").status, 0);
    EXPECT_TRUE(exists(b(2) + "/2-GUEST.IMG")) << "neither deleted nor reported";
    EXPECT_EQ(del(m_backups + "/none", "u2").status, 0);
    EXPECT_EQ(del(m_backups + "/../../elsewhere", "u3").status, 1);
    // u3 is the last run. Waiting for its event first gives the check below, that u1 filed none,
    // something to stand on.
    pelor_test::wait_until([&] { return has(try_read_file(m_events).value_or(""), "task_id=u3|"); });
    const std::string events = read_file(m_events);
    EXPECT_FALSE(has(events, "task_id=u1|"));
    EXPECT_TRUE(has(events, "task_id=u2|domain_uuid=" + UUID + "|task_result=failed|dbg.from=mavo-util|task_detail=backup dir destpath is not exists|error_code=1302"))
        << events;
    EXPECT_TRUE(has(events, "task_id=u3|")) << events;
}

TEST_F(VmBackupDelete, RestoresEqualTheirPointsInTime)
{
    const std::string info_before = read_file(m_dir + "/.session-info");
    // The desktop's directory is the service account's: what root restores into it stays so.
    const uid_t svc = pelor_test::service_uid();
    ASSERT_EQ(chown(m_dir.c_str(), svc, svc), 0);
    // Restoring an incremental has to yield one image equal to the flattened ref2, not a copy of
    // the top layer.
    Util_run inc = revert(b(2), "r2");
    ASSERT_EQ(inc.status, 0) << inc.err;
    for (const char* name : {"GUEST.IMG", "settings.local"}) {
        struct stat st;
        ASSERT_EQ(::lstat((m_dir + "/" + name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_uid, svc) << name;
    }
    EXPECT_TRUE(has(status_of("r2"), "task_result=success|dbg.from=mavo-util|task_detail=virtualserver_revert_vmbackup success"))
        << status_of("r2");
    EXPECT_TRUE(composes_to(m_dir + "/GUEST.IMG", "", "ref2"));
    EXPECT_FALSE(exists(m_dir + "/DISK5.IMG")) << "its set-aside copy went with the commit";
    EXPECT_FALSE(exists(m_dir + "/GUEST.IMG.tmpbak"));
    EXPECT_FALSE(exists(m_dir + "/tmpimg"));
    EXPECT_FALSE(exists(m_dir + "/lastbackup.info"));
    EXPECT_FALSE(exists(live_settings() + ".tmpbak"));
    EXPECT_TRUE(has(read_file(live_settings()), "FROM=\"on2\""));
    EXPECT_TRUE(has(read_file(m_dir + "/settings.local"), "on2"));
    // The service settings belong in the account's home, checked above; the backup's copy must not
    // end up in the desktop's directory as well.
    EXPECT_FALSE(exists(m_dir + "/settings." + UUID));

    Util_run full = revert(b(0), "r0");
    ASSERT_EQ(full.status, 0) << full.err;
    // A full backup is restored as an identical file, so bytes can be compared here, while on2
    // above is compared by guest content.
    EXPECT_TRUE(same_bytes(m_dir + "/GUEST.IMG", b(0) + "/GUEST.IMG"));
    // SetUp puts no .session-info into the backups, so the desktop's own must outlive both
    // restores, unlike DISK5.IMG.
    EXPECT_EQ(read_file(m_dir + "/.session-info"), info_before);
    EXPECT_TRUE(has(read_file(live_settings()), "FROM=\"on0\""));

    // After deleting on1, on2 still restores to its own point in time.
    ASSERT_EQ(del(b(1), "d1").status, 0);
    // on2 now rests directly on on0 and contains on1's data, so this restore goes through the
    // relinked chain.
    ASSERT_EQ(revert(b(2), "r2b").status, 0);
    EXPECT_TRUE(composes_to(m_dir + "/GUEST.IMG", "", "ref2"));
    ASSERT_EQ(revert(b(0), "r0b").status, 0);
    EXPECT_TRUE(composes_to(m_dir + "/GUEST.IMG", "", "ref0"));
}

TEST_F(VmBackupDelete, AFailedSetAsideIsUndoneBeforeAnythingIsCopied)
{
    // A file whose set-aside name is taken by a directory cannot be set aside.
    write_file(m_dir + "/zz.txt", "live zz");
    // This makes zz.txt.tmpbak a directory, and rename cannot put a plain file over a directory.
    // The order in which the files are set aside is not fixed here, so some may already be moved
    // when this one fails.
    write_file(m_dir + "/zz.txt.tmpbak/inner", "blocks the rename");
    Util_run r = revert(b(0), "rf");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(status_of("rf"), "task_result=failed|") && has(status_of("rf"), "|error_code=1209")) << status_of("rf");
    EXPECT_EQ(read_file(m_dir + "/GUEST.IMG"), "live");
    EXPECT_EQ(read_file(m_dir + "/notes.txt"), "live notes");
    EXPECT_EQ(read_file(m_dir + "/zz.txt"), "live zz");
    EXPECT_EQ(read_file(m_dir + "/DISK5.IMG"), "not in any backup");
    EXPECT_TRUE(has(read_file(live_settings()), "FROM=\"live\""));
    EXPECT_FALSE(exists(live_settings() + ".tmpbak"));
    // Files set aside before the failure must be back under their own names with no .tmpbak left
    // over.
    EXPECT_FALSE(exists(m_dir + "/notes.txt.tmpbak"));
    // A successful restore removes this pointer; a failed one must leave it.
    EXPECT_TRUE(exists(m_dir + "/lastbackup.info"));
}

}  // namespace

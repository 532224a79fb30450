// Virtual-server backups of a desktop into backup stores: the offline backup's selection and
// key files, the replacement of an existing backup, the import and linking of online backups,
// and the refusals (space, paths), each with its "Task Status" event at the stand-in service.
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "../../libpelorpro/svc_test_util.h"
#include "mavo/pubaddr.h"
#include "util_fixture.h"

using namespace util_test;

namespace {

const std::string UUID = "5e55e55e-0000-4000-8000-000000000001";

// Holds one desktop with a file of each kind that the selection has to judge. The images are short
// texts, which is enough because these operations are checked on copied files and not on disk
// content.
class VmBackup : public Util_test {
protected:
    void SetUp() override
    {
        Util_test::SetUp();
        mkdir((pelor_test::service_home() + "/mavo-orgs").c_str(), 0755);
        write_file(pelor_test::service_home() + "/.mavo/imagetab", "vs=\"" + m_store + "\"\n");
        m_dir = m_store + "/mavo-orgs/org-0/gold/vs";
        write_file(m_dir + "/.session-info", ":\nPELOR_SI_TYPE=\"1\"\n");
        write_file(m_dir + "/settings.local", "MAVO_SESSION_UUID=\"" + UUID + "\"\n");
        write_file(m_dir + "/GUEST.IMG", "guest");
        write_file(m_dir + "/DISK1.IMG", "disk1");
        write_file(m_dir + "/DISK3.IMG", "disk3");
        write_file(m_dir + "/pelor.txt.1", "log");
        write_file(m_dir + "/SNAP-1", "snap");
        write_file(m_dir + "/installpelor.iso", "iso");
        write_file(m_dir + "/sub/inner", "never copied");
        // Disks 0 and 3 are in use. DISK1.IMG exists in the directory but is not listed, which
        // makes it the image to be left out.
        write_file(m_settings, "DISK_INDEX=\"0,3\"\n");
        mkdir("/var/lib/mavo/bstore", 0755);
        mkdir(m_backups.c_str(), 0755);
        // Socket number 7 pairs with the --test-instance 7 that run passes; with another number
        // the events would not arrive in m_events.
        m_svc = std::make_unique<svc_test::Fake_service>(MAVO::Svc::get_socket(7), std::vector<std::string>{"-events", m_events},
                                                         "/var/log/mavo/fake-svc7.txt");
        ASSERT_TRUE(m_svc->ready());
    }
    // Takes the command without its leading dashes and runs it as root. `task` is found again as
    // task_id in the event, so each run whose event is read needs its own.
    Util_run run(const std::string& command, const std::string& dest, const std::string& task)
    {
        return util({"--" + command, "--username", pelor_test::service_user(), "--desktop", "vs", "--destpath", dest,
                     "--op-id", task, "--test-instance", "7"});
    }
    // The task status event of `task`, once it is filed.
    std::string status_of(const std::string& task)
    {
        // Stays empty if the event never comes. A check that some text is absent would then pass
        // for nothing, so it should follow one that requires text to be present.
        std::string line;
        pelor_test::wait_until([&] {
            const std::string all = try_read_file(m_events).value_or("");
            size_t at = all.find("|task_id=" + task + "|");
            if (at == std::string::npos)
                return false;
            // The match lies inside the line, and the fields before it are wanted too, so the
            // search goes back to the previous newline. Without one, the event is the first line
            // and starts at 0.
            size_t start = all.rfind('\n', at);
            // For "A\nB|task_id=t1|x\n" the match is at 3 and the newline before it at 1, so the
            // line starts at 2; the next newline is at 16, and 16 - 2 = 14 characters give
            // "B|task_id=t1|x".
            line = all.substr(start == std::string::npos ? 0 : start + 1, all.find('\n', at) - (start == std::string::npos ? 0 : start + 1));
            return true;
        });
        return line;
    }
    // Looks at the entry without following a link, so a link left behind is also noticed where
    // absence is expected.
    static bool exists(const std::string& path)
    {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    }
    std::string m_store = "/var/lib/mavo/store";
    std::string m_backups = "/var/lib/mavo/bstore/server_vm_backups";
    std::string m_dir;
    std::string m_settings = pelor_test::service_home() + "/.mavo/settings." + UUID;
    pelor_test::Temp_dir m_record{"vm-backup"};
    // Built from m_record, which must therefore stay declared above it: members are initialised in
    // the order of declaration.
    std::string m_events = m_record / "events.txt";
    std::unique_ptr<svc_test::Fake_service> m_svc;
};

TEST_F(VmBackup, OfflineBackupSelectsFilesAndWritesBothKeyFiles)
{
    const std::string b1 = m_backups + "/b1";
    Util_run r = run("virtualserver-backup-vm", b1, "t1");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"GUEST.IMG", "DISK3.IMG", ".session-info", "settings.local", "backup.info"})
        EXPECT_TRUE(exists(b1 + "/" + name)) << name;
    // This file comes from the account's home and not from the desktop's directory, and goes into
    // the backup under the same name.
    EXPECT_EQ(read_file(b1 + "/settings." + UUID), "DISK_INDEX=\"0,3\"\n");
    // DISK1.IMG is dropped because 1 is not in "0,3"; the log, the snapshot, the ISO and the
    // subdirectory are dropped although no setting mentions them.
    for (const char* name : {"DISK1.IMG", "pelor.txt.1", "SNAP-1", "installpelor.iso", "sub"})
        EXPECT_FALSE(exists(b1 + "/" + name)) << name;
    EXPECT_TRUE(has(r.err, "imgFile:DISK1.IMG not need handle")) << r.err;
    EXPECT_TRUE(has(r.out, "vmdir size:")) << r.out;

    // Numbers without leading zeros.
    const std::string n = "(0|[1-9][0-9]*)";
    // Accepts 2024-3-7 9:5:0 and rejects 2024-03-07: after the "0" of "03" the pattern wants a
    // dash and finds "3".
    const std::string when = "BACKUPTIME=\"[0-9]{4}-" + n + "-" + n + " " + n + ":" + n + ":" + n + "\"\n";
    // regex_match has to cover the whole file, so an additional key or another order of the keys
    // fails as well.
    EXPECT_TRUE(std::regex_match(read_file(b1 + "/backup.info"),
                                 std::regex("TYPE=\"OFFLINE\"\nTASKID=\"t1\"\n" + when + "ISINC=\"0\"\nPREBACK=\"\"\n")))
        << read_file(b1 + "/backup.info");
    // An offline backup is complete in itself, hence index 0 and the same directory as FULLBACK
    // and BACKPATH.
    EXPECT_TRUE(std::regex_match(read_file(m_dir + "/lastbackup.info"),
                                 std::regex("TYPE=\"OFFLINE\"\nISINC=\"0\"\nTASKID=\"t1\"\n" + when + "INDEX=\"0\"\nFULLBACK=\"" +
                                            b1 + "\"\nBACKPATH=\"" + b1 + "\"\n")))
        << read_file(m_dir + "/lastbackup.info");
    EXPECT_TRUE(has(status_of("t1"), "|info|task_id=t1|domain_uuid=" + UUID +
                                         "|task_result=success|dbg.from=mavo-util|task_detail=virtualserver-backup-vm finish success"))
        << status_of("t1");
    // Counts because the check above has shown that the event is there.
    EXPECT_FALSE(has(status_of("t1"), "error_code"));

    // The next backup records the previous one; the desktop's "lastbackup.info" is not copied.
    const std::string b2 = m_backups + "/b2";
    // lastbackup.info now exists in the desktop's directory, which it need not have done for b1.
    // This run therefore shows both that it is read for PREBACK and that it is left out of the
    // copy.
    ASSERT_EQ(run("virtualserver-backup-vm", b2, "t2").status, 0);
    EXPECT_TRUE(has(read_file(b2 + "/backup.info"), "PREBACK=\"" + b1 + "\"\n"));
    EXPECT_FALSE(exists(b2 + "/lastbackup.info"));

    // Backing up over the latest backup: the new one replaces it whole and has no predecessor.
    write_file(b2 + "/stale.txt", "old");
    // New content tells a fresh copy from the one t2 made, and stale.txt shows whether old files
    // survive the replacement.
    write_file(m_dir + "/GUEST.IMG", "guest v2");
    ASSERT_EQ(run("virtualserver-backup-vm", b2, "t3").status, 0);
    EXPECT_TRUE(has(read_file(b2 + "/backup.info"), "TASKID=\"t3\"\n"));
    // The pointer still named b2 when this run began. Taking it over would make the backup its own
    // predecessor.
    EXPECT_TRUE(has(read_file(b2 + "/backup.info"), "PREBACK=\"\"\n"));
    EXPECT_EQ(read_file(b2 + "/GUEST.IMG"), "guest v2");
    EXPECT_FALSE(exists(b2 + "/stale.txt"));

    // A failed backup over an existing one leaves the old backup as it was.
    ::unlink(m_settings.c_str());
    // The settings file is gone now, so the run must fail. As b2 already holds a backup, it may
    // not be given up before the new one is complete.
    Util_run fail = run("virtualserver-backup-vm", b2, "t4");
    EXPECT_EQ(fail.status, 1);
    EXPECT_TRUE(has(status_of("t4"), "|task_result=failed|dbg.from=mavo-util|task_detail=desktop " +
                                         pelor_test::service_user() + ":vs file settings.{uuid} not exist|error_code=1208"))
        << status_of("t4");
    EXPECT_TRUE(has(read_file(b2 + "/backup.info"), "TASKID=\"t3\"\n"));
    EXPECT_EQ(read_file(b2 + "/GUEST.IMG"), "guest v2");
}

// The desktop's directory is the service account's while the backup runs as root: a link
// planted at the latest-backup pointer is replaced, its target left as it was, and the pointer
// stays the service account's.
TEST_F(VmBackup, LinkAtTheLatestBackupPointerIsNotWrittenThrough)
{
    const uid_t svc = pelor_test::service_uid();
    // The account owns the directory, so it can place entries at the names that root is about to
    // write.
    ASSERT_EQ(chown(m_dir.c_str(), svc, svc), 0);
    pelor_test::Temp_dir outside{"vm-backup-outside"};
    const std::string secret = outside / "secret";
    // The first round has the link at the pointer itself, the second at the name with .tmp added,
    // with no pointer present.
    for (const char* name : {"lastbackup.info", "lastbackup.info.tmp"}) {
        SCOPED_TRACE(name);
        write_file(secret, "root only\n", 0600);
        ::unlink((m_dir + "/lastbackup.info").c_str());
        // symlink fails if the name is taken, which is why the pointer of the previous round is
        // removed first.
        ASSERT_EQ(symlink(secret.c_str(), (m_dir + "/" + name).c_str()), 0);
        const std::string b1 = m_backups + "/b1";
        Util_run r = run("virtualserver-backup-vm", b1, std::string("t-") + name);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(secret), "root only\n");
        struct stat st;
        // Follows the path to the target: content alone would not reveal that a mode or owner had
        // been set through the link.
        ASSERT_EQ(::stat(secret.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
        ASSERT_EQ(::lstat((m_dir + "/lastbackup.info").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // root wrote the file, yet it must belong to the account that owns the directory.
        EXPECT_EQ(st.st_uid, svc);
        EXPECT_TRUE(has(read_file(m_dir + "/lastbackup.info"), "BACKPATH=\"" + b1 + "\"\n"));
        EXPECT_FALSE(exists(m_dir + "/lastbackup.info.tmp"));
    }
}

TEST_F(VmBackup, SpaceAndPathsAreCheckedBeforeAnythingIsCopied)
{
    // A 16 MiB store: 16384 KiB free counted by 1000 less the images is under 10 MiB.
    const std::string small = "/var/lib/mavo/small";
    mkdir(small.c_str(), 0755);
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16m"), 0) << strerror(errno);
    // 7 << 20 is 7340032 bytes or 7168 KiB. Of the 16384 KiB that leaves 9216, about 9.2 counted
    // by 1000 and so below the limit of 10. DISK3.IMG is the one to enlarge because it is listed
    // in the settings; DISK1.IMG would not be copied.
    write_file(m_dir + "/DISK3.IMG", std::string(7 << 20, 'x'));
    Util_run lack = run("virtualserver-backup-vm", small + "/server_vm_backups/b", "s1");
    EXPECT_EQ(lack.status, 1);
    EXPECT_TRUE(has(lack.err, "storage space is lack")) << lack.err;
    EXPECT_TRUE(has(status_of("s1"), "|task_result=failed|dbg.from=mavo-util|task_detail=storage space is lack|error_code=1301"));
    // Has to be looked at before the umount, which discards all that the tmpfs held.
    EXPECT_FALSE(exists(small + "/server_vm_backups"));
    umount(small.c_str());

    // The first path has no server_vm_backups directory in it. The second has, but climbs back out
    // and resolves to /var/lib/mavo/victim.
    struct Case {
        std::string dest, task, detail;
    } cases[] = {
        {"/var/lib/mavo/bstore/plain/b", "p1", "get_storage_size failed"},
        {m_backups + "/../../victim", "p2", "destpath is refused"},
    };
    // An existing destination is normally replaced whole, so this file would be lost if the second
    // path were accepted.
    write_file("/var/lib/mavo/victim/keep", "keep");
    for (const auto& c : cases) {
        Util_run r = run("virtualserver-backup-vm", c.dest, c.task);
        EXPECT_EQ(r.status, 1) << c.dest;
        // `detail` is compared as the beginning of the text; what follows it in the event is left
        // open.
        EXPECT_TRUE(has(status_of(c.task), "|task_result=failed|dbg.from=mavo-util|task_detail=" + c.detail)) << status_of(c.task);
        EXPECT_FALSE(has(status_of(c.task), "error_code")) << status_of(c.task);
    }
    EXPECT_EQ(read_file("/var/lib/mavo/victim/keep"), "keep");
    EXPECT_FALSE(exists("/var/lib/mavo/bstore/plain"));

    // Option order and a missing desktop.
    Util_run noop = util({"--virtualserver-backup-vm", "--username", "x", "--desktop", "vs", "--destpath", m_backups + "/b"});
    // Without --op-id the command is turned down at its options with status 20, before any backup
    // is tried.
    EXPECT_EQ(noop.status, 20);
    EXPECT_TRUE(has(noop.err, "operation requires --op-id"));
    // Here the options are complete, so the unknown desktop is reported as a task. With no desktop
    // there is no UUID, and domain_uuid stays empty.
    Util_run gone = util({"--virtualserver-backup-vm", "--username", pelor_test::service_user(), "--desktop", "nosuch",
                          "--destpath", m_backups + "/b", "--op-id", "g1", "--test-instance", "7"});
    EXPECT_EQ(gone.status, 41);
    EXPECT_TRUE(has(status_of("g1"), "|domain_uuid=|task_result=failed|") && has(status_of("g1"), "|error_code=1204"))
        << status_of("g1");
}

// Links the service account planted where the backup (root) reads or writes: in a backup store
// the account can write, one at a directory above the backup and one at an import's
// destination, and one at the service settings file in its home. The backup and the import fail
// with nothing made, copied or removed through the link.
TEST_F(VmBackup, ALinkOfTheServiceAccountsTakesNoRootCopy)
{
    const uid_t svc = pelor_test::service_uid();
    pelor_test::Temp_dir outside{"vm-backup-outside"};
    const std::string elsewhere = outside / "server_vm_backups";
    // The target is itself called server_vm_backups, so its name does not tell it from a real
    // backup directory; the link has to be noticed as such.
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    const std::string secret = outside / "secret";
    write_file(secret, "root only\n", 0600);
    {
        SCOPED_TRACE("a link in the store");
        ASSERT_EQ(chown(m_backups.c_str(), svc, svc), 0);
        ASSERT_EQ(symlink(elsewhere.c_str(), (m_backups + "/l").c_str()), 0);
        // The link is a directory above the backup, not the last part of the path. Looking at b1
        // alone would not find it.
        Util_run r = run("virtualserver-backup-vm", m_backups + "/l/b1", "tl");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(has(status_of("tl"), "|task_result=failed|") && has(status_of("tl"), "|error_code=1209"))
            << status_of("tl");
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "made or copied through the link";
    }
    {
        SCOPED_TRACE("a link at an import's destination in the store");
        const std::string target = elsewhere + "/on9", pending = m_dir + "/temp_backup";
        write_file(target + "/precious", "root only\n");
        // This time the destination itself is the link, and its target already has content, so
        // both replacing an old backup and cleaning up after a failure could reach `precious`.
        ASSERT_EQ(symlink(target.c_str(), (m_backups + "/on9").c_str()), 0);
        write_file(pending + "/backup.info", "TYPE=\"ONLINE\"\nTASKID=\"on9\"\nISINC=\"0\"\nINDEX=\"0\"\n");
        write_file(pending + "/GUEST.IMG", "layer 9");
        // The import ends with 0 although it fails; the event on the next line carries the result.
        EXPECT_EQ(run("virtualserver-copy-vmbackup", m_backups + "/on9", "ti").status, 0);
        EXPECT_TRUE(has(status_of("ti"), "|task_result=failed|")) << status_of("ti");
        EXPECT_EQ(try_read_file(target + "/precious").value_or("(gone)"), "root only\n") << "removed through the link";
        EXPECT_FALSE(exists(target + "/GUEST.IMG"));
        // Gives the store back to root, so that the link at the settings is what makes the next
        // block fail.
        ASSERT_EQ(chown(m_backups.c_str(), 0, 0), 0);
    }
    {
        SCOPED_TRACE("a link at the service settings");
        ASSERT_EQ(::unlink(m_settings.c_str()), 0);
        // root could read the file behind this link, so a copy that followed it would put its
        // content into the backup under the name checked below.
        ASSERT_EQ(symlink(secret.c_str(), m_settings.c_str()), 0);
        const std::string b1 = m_backups + "/b1";
        Util_run r = run("virtualserver-backup-vm", b1, "ts");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(has(status_of("ts"), "|task_detail=copy settings file: " + m_settings + " failed|error_code=1209"))
            << status_of("ts");
        EXPECT_FALSE(exists(b1 + "/settings." + UUID));
        EXPECT_EQ(read_file(secret), "root only\n");
    }
}

TEST_F(VmBackup, ImportedOnlineBackupsAreLinkedIntoAChain)
{
    const std::string pending = m_dir + "/temp_backup";
    // Leaves an online backup in the desktop's temp_backup directory, from which the import takes
    // it. No NEXTBACK is written: that key has to come from the import of the following backup.
    auto leave = [&](const std::string& isinc, const std::string& index, const std::string& preback,
                     const std::string& full, const std::string& image) {
        write_file(pending + "/backup.info", "TYPE=\"ONLINE\"\nTASKID=\"on" + index + "\"\nBACKUPTIME=\"2024-3-7 9:5:" + index +
                                                 "\"\nISINC=\"" + isinc + "\"\nPREBACK=\"" + preback + "\"\nFULLBACK=\"" + full +
                                                 "\"\nINDEX=\"" + index + "\"\n");
        write_file(pending + "/" + image, "layer " + index);
    };
    const std::string b0 = m_backups + "/on0", b1 = m_backups + "/on1", b2 = m_backups + "/on2";
    leave("0", "0", "", b0, "GUEST.IMG");
    ASSERT_EQ(run("virtualserver-copy-vmbackup", b0, "c0").status, 0);
    EXPECT_EQ(read_file(b0 + "/GUEST.IMG"), "layer 0");
    // The pending directory goes with a successful import, so the next `leave` starts from an
    // empty one and no image of an earlier layer is carried along.
    EXPECT_FALSE(exists(pending));
    EXPECT_TRUE(has(status_of("c0"), "task_result=success|dbg.from=mavo-util|task_detail=virtualserver_copy_vmbackup success"));

    // PREBACK names on0, whose info file the import must find and extend with the path of on1.
    leave("1", "1", b0, b0, "1-GUEST.IMG");
    ASSERT_EQ(run("virtualserver-copy-vmbackup", b1, "c1").status, 0);
    leave("1", "2", b1, b0, "2-GUEST.IMG");
    ASSERT_EQ(run("virtualserver-copy-vmbackup", b2, "c2").status, 0);
    // Compared whole, to show that linking adds NEXTBACK at the end and changes no other key,
    // although two more backups were imported after on0.
    EXPECT_EQ(read_file(b0 + "/backup.info"), "TYPE=\"ONLINE\"\nTASKID=\"on0\"\nBACKUPTIME=\"2024-3-7 9:5:0\"\nISINC=\"0\"\n"
                                              "PREBACK=\"\"\nFULLBACK=\"" + b0 + "\"\nINDEX=\"0\"\nNEXTBACK=\"" + b1 + "\"\n");
    EXPECT_TRUE(has(read_file(b1 + "/backup.info"), "NEXTBACK=\"" + b2 + "\"\n"));
    // The last backup has no NEXTBACK key at all, not an empty one.
    EXPECT_FALSE(has(read_file(b2 + "/backup.info"), "NEXTBACK"));
    EXPECT_EQ(read_file(b2 + "/2-GUEST.IMG"), "layer 2");

    // An incremental backup whose predecessor is gone: both directories are cleaned away.
    leave("1", "3", m_backups + "/missing", b0, "3-GUEST.IMG");
    // The missing predecessor is reported through the event while the exit status is 0. Nothing
    // may remain at the source or the destination.
    EXPECT_EQ(run("virtualserver-copy-vmbackup", m_backups + "/on3", "c3").status, 0);
    EXPECT_TRUE(has(status_of("c3"), "task_detail=preback backup.info is not exist"));
    EXPECT_FALSE(exists(pending));
    EXPECT_FALSE(exists(m_backups + "/on3"));

    // The failed import before this one cleared temp_backup and nothing was left there since, so
    // there is nothing to import.
    EXPECT_EQ(run("virtualserver-copy-vmbackup", m_backups + "/on4", "c4").status, 0);
    EXPECT_TRUE(has(status_of("c4"), "task_result=failed|dbg.from=mavo-util|task_detail=temp backup is not exist"));

    // A link planted at the pending directory is no pending backup: what it points at is
    // neither copied nor cleaned nor removed.
    pelor_test::Temp_dir outside{"vm-backup-outside"};
    write_file(outside / "backup.info", "TYPE=\"ONLINE\"\nISINC=\"0\"\n");
    write_file(outside / "precious", "root only");
    // What the link points at has a backup.info that reads like a full online backup. The import
    // must refuse it for being a link, with the same message as for a missing directory.
    ASSERT_EQ(symlink(outside.path().c_str(), pending.c_str()), 0);
    EXPECT_EQ(run("virtualserver-copy-vmbackup", m_backups + "/on5", "c5").status, 0);
    EXPECT_TRUE(has(status_of("c5"), "task_result=failed|dbg.from=mavo-util|task_detail=temp backup is not exist"));
    EXPECT_EQ(read_file(outside / "precious"), "root only");
    EXPECT_TRUE(exists(outside / "backup.info"));
    EXPECT_FALSE(exists(m_backups + "/on5/precious"));
}

}  // namespace

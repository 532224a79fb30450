// Guest print jobs: the completion test on real spool files and the hand-off to the printing
// program's stand-in, a real child process that records what it was given.
#include "host_printer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "configuration.h"
#include "log_capture.h"
#include "mavo/sys.h"
#include "sandbox.h"

using namespace Runtime;

namespace {

class Host_printer : public ::testing::Test {
protected:
    pelor_test::Temp_dir dir{"host-printer"};
    pelor_test::Log_capture logs{PELOR_LOG_DBG};
    std::string record = dir / "record";

    void SetUp() override
    {
        cfg.host_printer_file = dir / "vprint/hostprinter";
        cfg.printer_temp_file = dir / "mavo-print.42.1700000000";
        cfg.print_program = std::string(PELOR_TEST_FAKES_SRC) + "/pelor-print.sh";
        cfg.instdir = dir / "desktop";
        setenv("PELOR_PRINT_RECORD", record.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("PELOR_PRINT_RECORD");
        pelor_reap_child_processes();
    }
    void spool(const std::string& bytes, mode_t mode = 0644)
    {
        pelor_test::write_file(cfg.host_printer_file.str(), bytes, mode);
    }
    // The stand-in's lines once `n` calls have been recorded.
    std::string recorded(int n)
    {
        std::string text;
        pelor_test::wait_until([&] {
            text = pelor_test::try_read_file(record).value_or("");
            return std::count(text.begin(), text.end(), '\n') >= n;
        });
        return text;
    }
};

TEST_F(Host_printer, AJobIsCompleteWhenItsEndMarkIsInTheLastPage)
{
    const std::string mark = "%%EOF";
    const struct {
        const char* name;
        std::optional<std::string> bytes;
        bool ready;
    } cases[] = {{"missing", std::nullopt, false},
                 {"empty", std::string(), false},
                 {"short job", std::string(95, 'p') + mark, true},
                 {"mark, then a page and one byte", mark + std::string(4092, 'x'), false},
                 {"mark ending a page before the end", "%!PS" + mark + std::string(4091, 'x'), true},
                 {"large job", std::string(3 << 20, 'p') + mark + "\n", true},
                 {"no mark", std::string(100, 'p'), false}};
    for (auto& c : cases) {
        ::unlink(cfg.host_printer_file.c_str());
        if (c.bytes)
            spool(*c.bytes);
        EXPECT_EQ(host_printer_file_is_ready(), c.ready) << c.name;
    }
}

TEST_F(Host_printer, EachJobIsHandedOverOnACopyOfItsOwnAndTheSpoolStartsEmpty)
{
    const std::string first = std::string(100, '1') + "%%EOF", second = std::string(5000, '2') + "%%EOF";
    spool(first, 0600);
    ASSERT_TRUE(host_printer_file_is_ready());
    const std::string copy1 = print_copy_name();
    print_host_printer_file();
    struct stat st;
    ASSERT_EQ(::stat(cfg.host_printer_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(host_printer_file_is_ready());
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(recorded(1), cfg.print_program.str() + "|" + copy1 + "|" + cfg.instdir.str() + "|" + pid + "|105\n");

    spool(second);
    const std::string copy2 = print_copy_name();
    EXPECT_NE(copy2, copy1);
    print_host_printer_file();
    EXPECT_EQ(recorded(2), cfg.print_program.str() + "|" + copy1 + "|" + cfg.instdir.str() + "|" + pid + "|105\n" +
                               cfg.print_program.str() + "|" + copy2 + "|" + cfg.instdir.str() + "|" + pid +
                               "|5005\n");
    EXPECT_EQ(pelor_test::read_file(copy1), first);
    EXPECT_EQ(pelor_test::read_file(copy2), second);
    EXPECT_EQ(pelor_test::read_file(cfg.host_printer_file.str()), "");
}

TEST_F(Host_printer, AFailedCopyKeepsTheJobAndStartsNothing)
{
    const std::string job = "%!PS page %%EOF";
    spool(job);
    cfg.printer_temp_file = dir / "no-such-dir/mavo-print.42.1700000000";
    const std::string copy = print_copy_name();
    print_host_printer_file();
    EXPECT_EQ(pelor_test::read_file(cfg.host_printer_file.str()), job);
    EXPECT_TRUE(host_printer_file_is_ready());
    EXPECT_EQ(logs.count("the job stays for the next pass"), 1);
    EXPECT_EQ(print_copy_name(), copy);

    // The next pass, with room for the copy, prints it: the stand-in's only call.
    cfg.printer_temp_file = dir / "mavo-print.42.1700000000";
    print_host_printer_file();
    const std::string calls = recorded(1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1);
    EXPECT_EQ(calls.substr(calls.rfind('|')), "|15\n");
    EXPECT_EQ(pelor_test::read_file(cfg.host_printer_file.str()), "");
}

TEST_F(Host_printer, AProgramThatCannotRunStillLeavesAnEmptySpool)
{
    spool("job %%EOF");
    cfg.print_program = dir / "missing-pelor-print";
    print_host_printer_file();
    EXPECT_EQ(pelor_test::read_file(cfg.host_printer_file.str()), "");
    EXPECT_EQ(pelor_test::try_read_file(record), std::nullopt);
}

// The runtime directory is the service account's: a link planted at the spool's name is no
// job (its target would be printed), not even one swapped in after the check, and emptying the
// spool neither truncates its target nor changes its mode; a link at the spool's directory is
// refused the same way.
TEST_F(Host_printer, TheSpoolIsNeverTakenThroughALink)
{
    const std::string secret = dir / "secret", vprint = dir / "vprint";
    pelor_test::write_file(secret, "root only %%EOF", 0600);
    ASSERT_EQ(mkdir(vprint.c_str(), 0700), 0);
    ASSERT_EQ(symlink(secret.c_str(), cfg.host_printer_file.c_str()), 0);
    EXPECT_FALSE(host_printer_file_is_ready());
    // Swapped in after the job was found ready: the printing still copies nothing through it.
    const std::string copy = print_copy_name();
    print_host_printer_file();
    EXPECT_EQ(pelor_test::try_read_file(copy), std::nullopt);
    EXPECT_EQ(logs.count("the job stays for the next pass"), 1);
    EXPECT_EQ(pelor_test::try_read_file(record), std::nullopt);
    EXPECT_FALSE(empty_host_printer_file(true));
    EXPECT_EQ(pelor_test::read_file(secret), "root only %%EOF");
    struct stat st;
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The spool's directory a link to another directory: nothing made there, no mode changed.
    const std::string elsewhere = dir / "elsewhere";
    ASSERT_EQ(unlink(cfg.host_printer_file.c_str()), 0);
    ASSERT_EQ(rmdir(vprint.c_str()), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), vprint.c_str()), 0);
    EXPECT_FALSE(empty_host_printer_file(true));
    EXPECT_NE(access((elsewhere + "/hostprinter").c_str(), F_OK), 0);
    ASSERT_EQ(stat(elsewhere.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A real directory: the spool is made empty, 0644, and the directory 0755.
    ASSERT_EQ(unlink(vprint.c_str()), 0);
    ASSERT_EQ(mkdir(vprint.c_str(), 0700), 0);
    EXPECT_TRUE(empty_host_printer_file(true));
    ASSERT_EQ(lstat(cfg.host_printer_file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_size, 0);
    ASSERT_EQ(stat(vprint.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// The real hand-off program, started as the runtime starts it: the job lands in the desktop's
// print slot and the runtime's copy is gone.
TEST_F(Host_printer, TheHandOffProgramFillsThePrintSlot)
{
    cfg.print_program = std::string(PELOR_TEST_BINARY_DIR) + "/src/tools/pelor-print";
    ASSERT_EQ(mkdir(cfg.instdir.c_str(), 0755), 0);
    const std::string job = "%!PS page %%EOF";
    spool(job);
    const std::string copy = print_copy_name();
    print_host_printer_file();
    const std::string slot = cfg.instdir.str() + "/zerivod.ps";
    EXPECT_TRUE(pelor_test::wait_until([&] { return pelor_test::try_read_file(slot) == job; }, std::chrono::seconds(60)));
    EXPECT_TRUE(pelor_test::wait_until([&] { return access(copy.c_str(), F_OK) != 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(pelor_test::read_file(cfg.host_printer_file.str()), "");
}

}  // namespace

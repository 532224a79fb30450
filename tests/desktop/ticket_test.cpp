// Desktop tickets on a real desktop directory of the sandbox's service account.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "mavo/debug.h"
#include "mavo/file.h"
#include "mavo/org.h"
#include "mavo/session.h"
#include "mavo/ticket.h"
#include "mavo/vuser.h"
#include "sandbox.h"

namespace {

struct Capture : MAVO::Log::Observer {
    std::vector<std::string> lines;
    void line(pelor_log_level_t, const char* message) override { lines.push_back(message); }
    bool has(const std::string& part) const {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
};

class TicketTest : public ::testing::Test {
protected:
    // Raw pointers, as both objects have to wait until SetUp has written the settings and switched
    // the separation on. They are null until then, so TearDown can delete them even when SetUp
    // stops early.
    MAVO::Composite_user* owner = nullptr;
    MAVO::Session* desk = nullptr;
    Capture log;

    void SetUp() override {
        pelor_test::write_file("/var/lib/mavo/settings.node",
                               "PELOR_MC_USER=\"" + pelor_test::service_user() + "\"\n");
        ASSERT_EQ(MAVO::mkdir_p(pelor_test::service_home() + "/mavo-orgs", nullptr), 0);
        MAVO::Mc_user::get();
        MAVO::Env::set_multi_tenant_separation(true);
        owner = new MAVO::Composite_user("tina", false);
        // Each test works on a desktop named after itself, so it doesn't meet the ticket file of
        // another test.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        desk = new MAVO::Session(*owner, name, false);
        ASSERT_EQ(MAVO::mkdir_p(desk->dir(), nullptr), 0);
        setenv("PELOR_TICKET_MISMATCH_WAIT_TIME", "10", 1);
        MAVO::log.set_observer(&log);
    }
    void TearDown() override {
        // The observer is a member of the fixture and goes away with it, so it is taken off the
        // log first. desk was built on *owner and is deleted before it.
        MAVO::log.set_observer(nullptr);
        delete desk;
        delete owner;
    }

    time_t now() { return MAVO::get_fs_time(owner->home()); }
    void plant(time_t created, const std::string& text) {
        pelor_test::write_file(desk->ticket_path(), std::to_string(created) + " " + text + "\n", 0600);
    }
    // Uses EXPECT because ASSERT can't stand in a function that returns a value. c starts at 0,
    // which would fail the caller's comparison with a recent time.
    time_t stored_ts() {
        std::string t;
        time_t c = 0;
        EXPECT_EQ(desk->get_ticket(t, &c), 0);
        return c;
    }
};

// 50 characters from the ticket alphabet (five times nine, plus five), so it passes as a
// well-formed ticket.
const std::string kOld = "OLDTICKETOLDTICKETOLDTICKETOLDTICKETOLDTICKET12345";

}  // namespace

TEST_F(TicketTest, NewTicketFileModeOwnerAndForm) {
    std::string t;
    ASSERT_EQ(desk->set_ticket(t), 0);
    EXPECT_EQ(t.size(), 50u);
    EXPECT_TRUE(std::regex_match(t, std::regex("^[A-Za-z0-9+/]{50}$"))) << t;
    const std::string content = pelor_test::read_file(desk->ticket_path());
    // The ticket becomes part of a pattern, so each + in it is escaped: left as it is, "b+c" would
    // match "bc" but not itself.
    EXPECT_TRUE(std::regex_match(content, std::regex("^[0-9]+ " + std::regex_replace(t, std::regex("\\+"), "\\+") + "\n$")))
        << content;
    struct stat st;
    ASSERT_EQ(stat(desk->ticket_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, pelor_test::service_uid());
    EXPECT_GT(desk->get_ticket_file_ts(), 0);
    EXPECT_EQ(desk->check_ticket(t), 0);
    // Fresh random bytes for every new ticket.
    EXPECT_NE(MAVO::Ticket::make_text(), MAVO::Ticket::make_text());
    // The ticket text never reaches the log.
    EXPECT_FALSE(log.has(t));
    // A ticket logged in shortened form would slip past the check for the whole text.
    EXPECT_TRUE(log.lines.empty() || !log.has(t.substr(0, 20)));
}

TEST_F(TicketTest, ReuseWhileFreshAndReplaceWhenOld) {
    const time_t created = now() - 30;
    plant(created, kOld);
    std::string t;
    ASSERT_EQ(desk->set_ticket(t), 0);
    EXPECT_EQ(t, kOld);
    EXPECT_GE(stored_ts(), created + 30);  // the reused ticket gets a new time stamp

    plant(now() - 120, kOld);
    ASSERT_EQ(desk->set_ticket(t), 0);
    EXPECT_NE(t, kOld);
    EXPECT_EQ(t.size(), 50u);

    // update_ticket keeps the text and renews the stamp.
    plant(now() - 100, kOld);
    ASSERT_EQ(desk->update_ticket(), 0);
    std::string after;
    time_t ts = 0;
    ASSERT_EQ(desk->get_ticket(after, &ts), 0);
    EXPECT_EQ(after, kOld);
    EXPECT_GE(ts, now() - 5);
    EXPECT_FALSE(log.has(kOld));
}

TEST_F(TicketTest, ValidityWindow) {
    // Both sides of the window are tried: 115 seconds pass in either direction, 120 back and 200
    // ahead don't. Staying 5 seconds short of 120 leaves room for the time between planting and
    // checking, which adds to the ticket's age.
    struct Case {
        long offset;  // created = now + offset
        int result;
        const char* message;
    } cases[] = {
        {-115, 0, "ticket matches"},
        {-120, -67, "ticket has expired "},
        {-500, -67, "ticket has expired "},
        {115, 0, "ticket matches"},
        {200, -67, "ticket is not valid yet?! ts is "},
    };
    // The messages are looked for at level INFO. The level belongs to the shared log object, so it
    // is put back at the end.
    MAVO::log.set_level(PELOR_LOG_INFO);
    for (const Case& c : cases) {
        log.lines.clear();
        plant(now() + c.offset, kOld);
        EXPECT_EQ(desk->check_ticket(kOld), c.result) << c.offset;
        EXPECT_TRUE(log.has(c.message)) << c.offset;
        EXPECT_FALSE(log.has(kOld));
    }
    MAVO::log.set_level(PELOR_LOG_NOTE);
}

TEST_F(TicketTest, MismatchBadContentsAndMissingFile) {
    plant(now(), kOld);
    // Same length with just the last character changed, so the comparison has to take in the whole
    // text.
    EXPECT_EQ(desk->check_ticket(kOld.substr(0, 49) + "X"), -1);
    EXPECT_TRUE(log.has("ticket mismatch"));
    EXPECT_EQ(desk->check_ticket(kOld.substr(0, 10)), -1);  // a prefix is no match

    std::string t;
    // In turn: no text, an empty text, a stamp that isn't a number, a blank inside the text, and
    // an empty file.
    for (const char* bad : {"12345\n", "12345 \n", "abc def\n", "12345 has blank\n", ""}) {
        pelor_test::write_file(desk->ticket_path(), bad, 0600);
        EXPECT_EQ(desk->get_ticket(t, nullptr), -41) << bad;
    }
    // An overlong text is refused as bad contents, not cut to a usable length.
    pelor_test::write_file(desk->ticket_path(), "1 " + std::string(5000, 'A') + "\n", 0600);
    EXPECT_EQ(desk->get_ticket(t, nullptr), -41);
    EXPECT_TRUE(log.has("bad ticket contents in " + desk->ticket_path()));

    ASSERT_EQ(desk->delete_ticket(), 0);
    EXPECT_EQ(desk->delete_ticket(), 0);  // a missing file counts as success
    EXPECT_EQ(desk->get_ticket(t, nullptr), -35);
    EXPECT_EQ(desk->get_ticket_file_ts(), 0);
}

TEST_F(TicketTest, CopyAndMissingDirectory) {
    plant(now(), kOld);
    MAVO::Session other(*owner, "copy-target", false);
    ASSERT_EQ(MAVO::mkdir_p(other.dir(), nullptr), 0);
    ASSERT_EQ(other.copy_ticket(*desk), 0);
    std::string t;
    ASSERT_EQ(other.get_ticket(t, nullptr), 0);
    EXPECT_EQ(t, kOld);
    struct stat st;
    ASSERT_EQ(stat(other.ticket_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // set_ticket doesn't create the desktop's directory; without one it returns -46.
    MAVO::Session gone(*owner, "never-created", false);
    EXPECT_EQ(gone.set_ticket(t), -46);
    EXPECT_TRUE(log.has("cannot set ticket, directory does not exist: "));
}

namespace {

// A user whose hand-over of the scratch is the moment the service account swaps the desktop's
// directory for a link to `elsewhere`, where it has put a file under the scratch's name.
struct Swapping_user : MAVO::Composite_user {
    using MAVO::Composite_user::Composite_user;
    std::string dir, moved, elsewhere;
    int will_own(const std::string& path) override {
        const int r = MAVO::Composite_user::will_own(path);
        // The swap runs while dir is set, for a name in it that starts with "ticket.". The base
        // class has already done its part, so the swap falls between the hand-over and the rename.
        if (!dir.empty() && path.rfind(dir + "/ticket.", 0) == 0) {
            EXPECT_EQ(rename(dir.c_str(), moved.c_str()), 0);
            EXPECT_EQ(symlink(elsewhere.c_str(), dir.c_str()), 0);
            // The part of path after dir is kept: dir/ticket.X becomes elsewhere/ticket.X, so a
            // rename that went by path would find a file there to move.
            pelor_test::write_file(elsewhere + path.substr(dir.size()), "planted\n");
            // Disarms the swap after one run and tells the test that it took place. It comes last
            // because the lines above still need dir.
            dir.clear();
        }
        return r;
    }
};

}  // namespace

// The directory swapped for a link between the scratch and its rename: the new ticket lands in
// the directory the scratch was made in; nothing where the link points is renamed.
TEST_F(TicketTest, ADirectorySwappedForALinkTakesNoRename) {
    Swapping_user user("tina", false);
    MAVO::Session swapped(user, "swapped", false);
    ASSERT_EQ(MAVO::mkdir_p(swapped.dir(), nullptr), 0);
    const std::string parent = swapped.dir().substr(0, swapped.dir().rfind('/'));
    // Renaming the desktop's directory needs write access to its parent, which the service account
    // gets here.
    ASSERT_EQ(chown(parent.c_str(), pelor_test::service_uid(), pelor_test::service_gid()), 0);
    pelor_test::Temp_dir outside{"ticket-outside"};
    user.dir = swapped.dir();
    user.moved = parent + "/swapped.moved";
    user.elsewhere = outside.path();
    ASSERT_EQ(swapped.ticket_path(), swapped.dir() + "/.ticket");
    std::string t;
    swapped.set_ticket(t);
    EXPECT_TRUE(user.dir.empty()) << "the scratch was never handed over";
    EXPECT_FALSE(std::filesystem::exists(outside / ".ticket")) << "renamed where the link points";
    std::string moved_ticket = pelor_test::try_read_file(user.moved + "/.ticket").value_or("");
    EXPECT_NE(moved_ticket.find(t), std::string::npos) << moved_ticket;
    ::unlink(swapped.dir().c_str());
    // The real directory sits under its moved name; the unlink above took away just the link.
    MAVO::Sys::rmdir(user.moved);
}

// Covers equal texts, a difference in the last character, a shorter text and an empty one. It
// needs no desktop, hence no fixture.
TEST(TicketCompare, ConstantTimeEquality) {
    EXPECT_TRUE(MAVO::Ticket::equal("abc", "abc"));
    EXPECT_FALSE(MAVO::Ticket::equal("abc", "abd"));
    EXPECT_FALSE(MAVO::Ticket::equal("abc", "ab"));
    EXPECT_FALSE(MAVO::Ticket::equal("", "a"));
}

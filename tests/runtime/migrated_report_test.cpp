// The guest's report that a live migration's source leaves in the desktop's directory, taken
// over by the destination of the same task when the move is finished, and replaced by the
// guest's own reports as they reach the destination.
#include <unistd.h>

#include <filesystem>

#include "guest_fixture.h"
#include "guest_io.h"
#include "mavo/pelorprod.h"
#include "migration.h"
#include "sandbox.h"

using namespace guest_test;

namespace {

class MigratedReport : public Guest_channel_test {
protected:
    pelor_test::Temp_dir dir{"migrated-report"};
    std::string file() { return dir / ".migrate_report"; }

    // What the source's guest had reported when its move completed.
    void source_report()
    {
        state.report.computer_name = "PELOR-DEMO";
        state.report.ipv4addr = "10.0.2.15";
        state.report.pmask = 36;
        state.report.guest_states = "341, ";
        state.report.usb_state = "on";
        state.report.flags |= DESKTOP_AVAILABLE;
        state.migrate_taskid = "task-1";
    }
    // The destination as it starts: the computed computer name, SPICE announced, nothing else.
    void destination_report()
    {
        state.report = MAVO::Session_records::Monitor_state();
        state.report.computer_name = "MAVOI-VDI-0001";
        state.report.pmask = 4;
    }
    void status(const std::string& text)
    {
        MAVO::Util::Map m;
        m.parse(text, '0');
        io.status(m);
        answers();
    }
};

TEST_F(MigratedReport, DestinationOfTheTaskStartsFromTheSourcesReport)
{
    source_report();
    hand_over_guest_report(dir.path());
    ASSERT_TRUE(std::filesystem::exists(file()));
    destination_report();
    take_over_guest_report(dir.path(), "task-1");
    EXPECT_EQ(state.report.computer_name, "PELOR-DEMO");
    EXPECT_EQ(state.report.ipv4addr, "10.0.2.15");
    EXPECT_EQ(state.report.usb_state, "on");
    EXPECT_EQ(state.report.pmask, 36u | 4u);
    EXPECT_TRUE(state.report.flags & DESKTOP_AVAILABLE);
    EXPECT_EQ(state.report.guest_states, "341, ");
    EXPECT_FALSE(std::filesystem::exists(file())) << "taken once";

    // The guest greets the destination and reports again: the same address is no change, and
    // its state starts the text of this runtime rather than doubling the source's.
    status("ipaddr: 10.0.2.15\nguest_state: 341\n");
    EXPECT_TRUE(sink.events.empty());
    EXPECT_EQ(state.report.guest_states, "341, ");
    status("guest_state: 320\n");
    EXPECT_EQ(state.report.guest_states, "341, 320, ");
}

TEST_F(MigratedReport, ALinkAtTheScratchNameIsNotWrittenThrough)
{
    // The desktop's directory is the service account's: a link it plants where the report is
    // written before its rename must not carry the guest's fields into the file it points at.
    const std::string secret = dir / "secret";
    pelor_test::write_file(secret, "root only\n", 0600);
    ASSERT_EQ(symlink(secret.c_str(), (file() + ".tmp").c_str()), 0);
    source_report();
    hand_over_guest_report(dir.path());
    EXPECT_EQ(pelor_test::read_file(secret), "root only\n");
    EXPECT_NE(pelor_test::read_file(file()).find("computer_name: PELOR-DEMO\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file())));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file() + ".tmp")));
}

TEST_F(MigratedReport, NothingOfAnotherTaskOrOfAnUnsafeValueIsTaken)
{
    const struct {
        const char* name;
        const char* text;  // the file's text, or null: no file
    } table[] = {
        {"no file", nullptr},
        {"another task", "taskid: task-0\ncomputer_name: OLD\nipv4addr: 10.0.2.9\npmask: 32\nguest_states: 341,\n"},
        {"no task", "computer_name: OLD\n"},
    };
    for (const auto& row : table) {
        if (row.text)
            pelor_test::write_file(file(), row.text);
        destination_report();
        take_over_guest_report(dir.path(), "task-1");
        EXPECT_EQ(state.report.computer_name, "MAVOI-VDI-0001") << row.name;
        EXPECT_EQ(state.report.ipv4addr, "") << row.name;
        EXPECT_EQ(state.report.pmask, 4u) << row.name;
        EXPECT_EQ(state.report.guest_states, "") << row.name;
        EXPECT_FALSE(std::filesystem::exists(file())) << row.name;
    }
    // An address the guest channel would not keep is not taken from the file either.
    pelor_test::write_file(file(), "taskid: task-1\nipv4addr: 10.0.2.15;reboot\ncomputer_name: PELOR-DEMO\n");
    destination_report();
    take_over_guest_report(dir.path(), "task-1");
    EXPECT_EQ(state.report.ipv4addr, "");
    EXPECT_EQ(state.report.computer_name, "PELOR-DEMO");
}

}  // namespace

// A stress-run desktop: the real runtime with "-Z" under the stand-in node service boots its
// fake guest on the fake guest's own schedule, until the service hears of an available desktop
// with SPICE and the fake guest's computer name; the fake guest goes when the runtime does.
#include <signal.h>
#include <sys/wait.h>

#include "qemu_img.h"
#include "runtime_fixture.h"

using namespace runtime_test;

namespace {

class FakeGuestRoad : public Runtime_test {
protected:
    void SetUp() override
    {
        Runtime_test::SetUp();
        const std::string d1 = provision_startable();
        ASSERT_EQ(pelor_test::qemu_img({"create", "-f", "qcow2", d1 + "/USER.IMG", "1G"}), 0);
    }
};

TEST_F(FakeGuestRoad, TheServiceSeesTheFakeGuestBoot)
{
    runtime_pid = spawn_runtime("", {"-Z"});
    pid_t fake = -1;
    ASSERT_TRUE(pelor_test::wait_until([&] { return (fake = report_int(last_report(), "v_pid")) > 0; },
                                       std::chrono::seconds(60)))
        << runtime_log();
    // The schedule: available between second 60 and 137, SPICE after the first status that
    // says the user is there plus up to twice 77 seconds, so as late as second 292. Its seconds
    // are passes of the guest's loop, each a one-second sleep and a status query, which take
    // longer on a loaded machine.
    const std::string name = "\ncomputer_name: fake-" + std::to_string(fake) + "\n";
    auto booted = [&] {
        const std::string r = last_report();
        return (report_int(r, "flags") & DESKTOP_AVAILABLE) && (report_int(r, "pmask") & 4) &&
               r.find(name) != std::string::npos;
    };
    // The guest's schedule keeps one action per second: when a later action (the user
    // information or SPICE, drawn after the first status query) draws the second of the
    // computer name or of "available", it replaces it and this guest never says it.
    auto replaced = [&](const std::string& action) {
        const std::string l = runtime_log();
        const std::string tag = "action " + action + ": at ";
        const size_t at = l.find(tag);
        if (at == std::string::npos)
            return false;
        const std::string when = ": at " + l.substr(at + tag.size(), l.find('\n', at) - at - tag.size()) + "\n";
        for (size_t i = l.find(when, at + tag.size()); i != std::string::npos; i = l.find(when, i + 1))
            if (l.rfind("action ", i) > at)
                return true;
        return false;
    };
    auto lost = [&] { return replaced("report_computer_name") || replaced("available"); };
    ASSERT_TRUE(pelor_test::wait_until([&] { return booted() || lost(); }, std::chrono::seconds(600)))
        << last_report() << runtime_log();
    if (!booted() && lost())
        GTEST_SKIP() << "a later action of the guest's schedule took the second of the computer name or of \"available\"";
    const std::string log = runtime_log();
    EXPECT_EQ(log.find("error message from guest"), std::string::npos);
    EXPECT_EQ(log.find("unknown guest cmd"), std::string::npos);
    EXPECT_NE(log.find("fake guest process started"), std::string::npos);

    stop_runtime();
    EXPECT_TRUE(pelor_test::wait_until([&] { return ::kill(fake, 0) != 0; }, std::chrono::seconds(30)));
}

}  // namespace

// The branch commands against the stand-in node service, which records what it receives and
// passes requests for a branch it does not hold on to its cluster master (answered from a
// fixture directory), or answers -107 when it has no cluster master either.
#include <dirent.h>

#include <algorithm>
#include <gtest/gtest.h>

#include "../../desktop/deploy_fixture.h"
#include "../../libpelorpro/svc_test_util.h"
#include "mavo/disk_image.h"
#include "mavo/err.h"
#include "mavo/pubaddr.h"
#include "util_fixture.h"

using namespace util_test;

namespace {

class Branch_cmds : public Util_test {
protected:
    // The requests routed to a branch, oldest first.
    std::vector<std::string> routed()
    {
        // If the record directory cannot be opened, names stays empty and the result is an empty
        // list, the same as when nothing was sent.
        std::vector<std::string> names, out;
        if (DIR* d = opendir(m_record.path().c_str())) {
            while (auto* e = readdir(d))
                if (e->d_name[0] != '.')
                    names.push_back(e->d_name);
            closedir(d);
        }
        // readdir returns entries in no particular order. Sorting by name gives the order of
        // arrival only as long as the service names its records in ascending order.
        std::sort(names.begin(), names.end());
        for (auto& n : names) {
            // Other requests may be recorded too, so only texts with the branch route line are
            // kept. The counts in the tests rely on this.
            std::string text = read_file(m_record / n);
            if (has(text, "mavo_route: branch\n"))
                out.push_back(text);
        }
        return out;
    }
    // Sets up a desktop directory in the service home whose mavo.gold states the given image type.
    // That is the type a sync_now request for this desktop must carry.
    std::string gold(const std::string& name, const std::string& type)
    {
        std::string dir = deploy_test::make_gold(pelor_test::service_home(), name);
        write_file(dir + "/mavo.gold", "type=" + type + "\nversion=1\n");
        return dir;
    }
    pelor_test::Temp_dir m_record{"branch-cmds-record"};
    pelor_test::Temp_dir m_cm{"branch-cmds-cm"};
};

TEST_F(Branch_cmds, EachCommandSendsItsLinesInOrderAndPrintsNothing)
{
    svc_test::Fake_service svc(MAVO::Svc::get_socket(7), {"-record", m_record.path(), "-cm-fixture", m_cm.path()},
                               "/var/log/mavo/fake-svc7.txt");
    ASSERT_TRUE(svc.ready());
    // The type: qcow2 line expected from the second command comes from this directory; the command
    // line itself gives only the name win10.
    gold("win10", "qcow2");
    struct Case {
        std::vector<std::string> args;
        // The full request text is compared, so line order and empty values count. Without a
        // desktop, sync_now still sends its desktop and type lines, both empty. For
        // delete_app_layer, op_id comes before mavo_cmd although --op-id is last on the command
        // line.
        std::string sent;
    } cases[] = {
        {{"--sync-now", "--branch-uuid", "B"},
         "mavo_route: branch\ncluster: B\nmavo_cmd: sync_now\ndesktop: \ntype: \n"},
        {{"--sync-now", "--branch-uuid", "B", "--desktop", "win10"},
         "mavo_route: branch\ncluster: B\nmavo_cmd: sync_now\ndesktop: win10\ntype: qcow2\n"},
        {{"--diagnose-branch", "--branch-uuid", "B"}, "mavo_route: branch\ncluster: B\nmavo_cmd: diagnose\n"},
        {{"--sync-torrent", "--branch-uuid", "B", "--desktop", "win10"},
         "mavo_route: branch\ncluster: B\nmavo_cmd: sync_torrent\ndesktop: win10\n"},
        {{"--delete-app-layer", "--branch-uuid", "B", "--app-layer", "office/3", "--op-id", "12"},
         "mavo_route: branch\ncluster: B\nop_id: 12\nmavo_cmd: delete_app_layer\napp_layer: office/3\n"},
    };
    // Records pile up over the cases, so n counts the commands run so far: after the third one,
    // routed must return three texts and the last is the new one.
    size_t n = 0;
    for (auto& c : cases) {
        c.args.insert(c.args.end(), {"--test-instance", "7"});
        Util_run r = util(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0] << " " << r.err;
        EXPECT_EQ(r.out, "") << c.args[0];
        auto sent = routed();
        // This has to be an ASSERT, since calling back() on an empty vector in the next check
        // would be undefined.
        ASSERT_EQ(sent.size(), ++n) << c.args[0];
        EXPECT_EQ(sent.back(), c.sent) << c.args[0];
    }
}

TEST_F(Branch_cmds, BadInvocationsSendNothing)
{
    svc_test::Fake_service svc(MAVO::Svc::get_socket(7), {"-record", m_record.path(), "-cm-fixture", m_cm.path()},
                               "/var/log/mavo/fake-svc7.txt");
    // With a service ready to accept requests, the errors below must come from the tool's own
    // checks and not from a failed connection.
    ASSERT_TRUE(svc.ready());
    // A desktop directory whose RAZ3 image is an empty file.
    gold("broken", "raz3");
    struct Case {
        std::vector<std::string> args;
        // A missing option gives 20, while a desktop that does not exist or cannot be used gives
        // 85.
        int status;
        std::string in_err;
    } cases[] = {
        {{"--sync-now"}, 20, "error: operation requires --branch-uuid"},
        {{"--diagnose-branch"}, 20, "error: operation requires --branch-uuid"},
        {{"--sync-torrent", "--desktop", "win10"}, 20, "error: operation requires --branch-uuid"},
        {{"--delete-app-layer", "--branch-uuid", "B", "--op-id", "1"}, 20, "error: operation requires --app-layer"},
        {{"--delete-app-layer", "--branch-uuid", "B", "--app-layer", "office"}, 20, "error: operation requires --op-id"},
        {{"--sync-now", "--branch-uuid", "B", "--desktop", "nogold"}, 85, ":nogold does not exist"},
        {{"--sync-torrent", "--branch-uuid", "B", "--desktop", "nogold"}, 85, ":nogold does not exist"},
        {{"--sync-now", "--branch-uuid", "B", "--desktop", "broken"}, 85, "bad desktop directory "},
    };
    for (auto& c : cases) {
        c.args.insert(c.args.end(), {"--test-instance", "7"});
        Util_run r = util(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
        EXPECT_TRUE(has(r.err, c.in_err)) << c.args[0] << ": " << r.err;
    }
    // The streamed text is evaluated only when the check fails, which means the list is not empty,
    // so index 0 exists then.
    EXPECT_TRUE(routed().empty()) << routed()[0];
}

TEST_F(Branch_cmds, RequestsThatCannotBePassedOnExitWithTheServicesCode)
{
    // Without a node service the tool ends before it looks at its options.
    Util_run none = util({"--diagnose-branch", "--test-instance", "7"});
    EXPECT_EQ(none.status, PELOR_ERR_NOT_CONNECTED) << none.err;
    // The command also lacks --branch-uuid. The absence of a "requires" message proves that the
    // connection is tried first.
    EXPECT_FALSE(has(none.err, "requires")) << none.err;

    // This stand-in has neither the branch nor a cluster master.
    svc_test::Fake_service svc(MAVO::Svc::get_socket(7), {"-record", m_record.path()}, "/var/log/mavo/fake-svc7.txt");
    // The service is started only now, because the run above needs socket 7 to have nobody behind
    // it.
    ASSERT_TRUE(svc.ready());
    for (std::vector<std::string> args : {std::vector<std::string>{"--diagnose-branch", "--branch-uuid", "B"},
                                          {"--sync-now", "--branch-uuid", "B"}}) {
        // args is a copy of the list element, which is const, so the instance switch can be added
        // here.
        args.insert(args.end(), {"--test-instance", "7"});
        Util_run r = util(args);
        EXPECT_EQ(r.status, PELOR_ERR_NOT_CONNECTED) << args[0] << " " << r.err;
        EXPECT_TRUE(has(r.err, "failed to forward request to branch")) << r.err;
    }
    // One record for each of the two commands: the service notes a request even when it cannot
    // pass it on, and the tool does not send it a second time.
    EXPECT_EQ(routed().size(), 2u);
}

}  // namespace

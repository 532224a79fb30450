// Virtual-server operations typed on the real mavocmd's command socket: what the node that runs
// the server receives on its link (a node in namespaces of its own, node_rig.h), the answers,
// and the "Task Status" events that reach the local node (the stand-in node service).
#include <gtest/gtest.h>

#include "cm_inproc.h"
#include "node_rig.h"

using namespace cm_test;

namespace {

const std::string success = "{\"result\":\"success\"}";
const std::string snapshot_usage = "usage: virtualserver_snapshot (create|delete|revert) "
                                   "<snapshot-name>  <username> <dt> <timeout-seconds> <taskid> "
                                   "<memsnap>\n";

std::string snapshot(const std::string& user, const std::string& operation,
                     const std::string& timeout, const std::string& task,
                     const std::string& memsnap)
{
    return "mavo_cmd: virtualserver_snapshot_operate\nusername: " + user +
           "\ndesktop: srv1\noperation: " + operation +
           "\nsnapshotname:snap-1\ntimeout: " + timeout + "\ntaskId: " + task + "\nop_id: " + task +
           "\nmemsnap: " + memsnap + "\nreason: command from mc\n";
}

class Virtual_servers : public Node_rig {
protected:
    void SetUp() override
    {
        Node_rig::SetUp();
        if (HasFatalFailure())
            return;
        a_ns = std::make_unique<pelor_test::Node_ns>("cmn1", bridge, "10.78.0.11/24", cm_ip);
        b_ns = std::make_unique<pelor_test::Node_ns>("cmn2", bridge, "10.78.0.12/24", cm_ip);
        a = join(*a_ns, "u-a");
        b = join(*b_ns, "u-b");
        ASSERT_TRUE(a && a->ok() && b && b->ok());
        ASSERT_TRUE(a->send("mavo_cmd: desktop_status\n" +
                            record("alice", "srv1", 2, "is_server: 1\n") +
                            record("pool-mgr", "srv1", 2, "is_server: 1\n")));
        a->frames_so_far();
    }
    std::string ask(const std::string& line)
    {
        Cmd_client c(sock);
        return c.ask(line);
    }

    std::unique_ptr<pelor_test::Node_ns> a_ns, b_ns;
    std::unique_ptr<Test_node> a, b;
};

TEST_F(Virtual_servers, SnapshotsGoToTheServersNodeWithTheirKeysInOrder)
{
    struct {
        const char* line;
        std::string frame;
    } cases[] = {
        {"virtualserver_snapshot create snap-1 alice#org-0 srv1 60 t-7",
         snapshot("alice", "create", "60", "t-7", "1")},
        {"virtualserver_snapshot create snap-1 alice srv1 60 t-7 0",
         snapshot("alice", "create", "60", "t-7", "0")},
        {"virtualserver_snapshot delete snap-1 alice srv1 0 t-8",
         snapshot("alice", "delete", "0", "t-8", "1")},
        {"virtualserver_snapshot revert snap-1 alice srv1 4294967295 t-9 1",
         snapshot("alice", "revert", "4294967295", "t-9", "1")},
        // A number at the start of the word is the timeout.
        {"virtualserver_snapshot create snap-1 alice srv1 12x t-10",
         snapshot("alice", "create", "12", "t-10", "1")},
        {"virtualserver_snapshot create snap-1 pool-mgr#p1 srv1 5 t-11",
         snapshot("pool-mgr", "create", "5", "t-11", "1")},
    };
    for (auto& c : cases) {
        EXPECT_EQ(success, ask(c.line)) << c.line;
        EXPECT_EQ(std::vector<std::string>{c.frame}, a->frames_so_far()) << c.line;
    }
    EXPECT_TRUE(log_has(instance, "send: virtualserver_snapshot revert alice:srv1"));
    EXPECT_TRUE(b->frames_so_far().empty());
}

TEST_F(Virtual_servers, RefusedSnapshotsAnswerAndSendNothing)
{
    struct {
        const char* line;
        std::string answer;
    } cases[] = {
        {"virtualserver_snapshot Create snap-1 alice srv1 60 t-1",
         "unkown virtualserver_snapshot command Create\n" + snapshot_usage},
        {"virtualserver_snapshot create snap-1 alice srv1 soon t-1",
         "syntax error: <timeout-seconds> must be 0-4294967295\n"},
        {"virtualserver_snapshot create snap-1 alice srv1 4294967296 t-1",
         "syntax error: <timeout-seconds> must be 0-4294967295\n"},
        {"virtualserver_snapshot create snap-1 alice srv1", snapshot_usage},
        {"virtualserver_snapshot create snap-1 alice srv1 60", snapshot_usage},
        {"virtualserver_snapshot create snap-1 alice srv9 60 t-1", "no such desktop alice:srv9\n"},
        {"virtualserver_backup_vm alice srv1 /backup",
         "usage: virtualserver_backup_vm  <username> <dt> <backuppath> <taskid>\n"},
        {"virtualserver_backup_vm bob srv1 /backup t-2", "no such desktop bob:srv1\n"},
        {"virtualserver_storage_migrate alice srv1 st2",
         "usage: virtualserver_storage_migrate  <username> <dt> <dest storage> <taskid>\n"},
        {"virtualserver_storage_migrate alice srv2 st2 t-3", "no such desktop alice:srv2\n"},
        {"clone_online_server alice srv1 bob srv2 title st2",
         "usage: clone_online_server  <username> <dt> <dst username> <dst dt> <dst title> "
         "<storage-location> <taskid>\n"},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.answer, ask(c.line)) << c.line;
    EXPECT_TRUE(log_has(instance, "cannot virtualserver_snapshot operate, alice:srv9 not found"));
    EXPECT_TRUE(log_has(instance, "cannot virtualserver_backup_vm, bob:srv1 not found"));
    EXPECT_TRUE(log_has(instance, "cannot virtualserver_storage_migrate, alice:srv2 not found"));
    EXPECT_TRUE(a->frames_so_far().empty());
    EXPECT_TRUE(b->frames_so_far().empty());
    EXPECT_EQ(std::string::npos, received("queue_event").find("Task Status"))
        << "only a refused clone files a task";
}

TEST_F(Virtual_servers, BackupMigrationAndCloneCarryTheirTargetsAsTyped)
{
    EXPECT_EQ(success, ask("virtualserver_backup_vm alice#org-0 srv1 /mnt/backup#org-0/x t-20"));
    EXPECT_EQ(success, ask("virtualserver_storage_migrate alice srv1 st-2#org-0 t-21"));
    EXPECT_EQ(success,
              ask("clone_online_server alice srv1 bob#org-0 srv2#org-0 \"New title\" st-3 t-22"));
    EXPECT_EQ((std::vector<std::string>{
                  "mavo_cmd: virtualserver_backup_vm\nusername: alice\ndesktop: srv1\nbackuppath: "
                  "/mnt/backup#org-0/x\n"
                  "taskId:t-20\nreason: command from mc\n",
                  "mavo_cmd: virtualserver_storage_migrate\nusername: alice\ndesktop: "
                  "srv1\ndest_storage: st-2#org-0\n"
                  "taskId:t-21\nreason: command from mc\n",
                  "mavo_cmd: clone_online_server\nusername: alice\ndesktop: srv1\ndst_username: "
                  "bob#org-0\n"
                  "dst_desktop: srv2#org-0\ndst_title: New title\ndst_storage: "
                  "st-3\ntaskId:t-22\nreason: command from mc\n",
              }),
              a->frames_so_far());
    EXPECT_TRUE(log_has(instance, "send: virtualserver_backup_vm /mnt/backup#org-0/x alice:srv1"));
    EXPECT_TRUE(log_has(instance, "send: virtualserver_storage_migrate st-2#org-0 alice:srv1"));
    EXPECT_TRUE(log_has(instance, "send: clone_online_server  alice:srv1 bob#org-0:srv2#org-0"));
    EXPECT_TRUE(b->frames_so_far().empty());
}

TEST_F(Virtual_servers, ACloneOfAServerThatRunsNowhereIsAFailedTask)
{
    EXPECT_EQ("no such desktop alice:srv9\n",
              ask("clone_online_server alice#org-0 srv9 bob srv2 t st-3 t%s-30"));
    ASSERT_TRUE(received_has("queue_event", "|info|task_id=t%s-30|")) << received("queue_event");
    const std::string events = received("queue_event");
    const std::string text =
        "|info|task_id=t%s-30|domain_uuid=srv9|task_result=failed|dbg.from=mavocmd|"
        "task_detail=this src server is not running|error_code=1204\n";
    auto at = events.find(text);
    ASSERT_NE(std::string::npos, at) << events;
    EXPECT_EQ(std::string::npos, events.find(text, at + 1)) << "one event";
    EXPECT_NE(std::string::npos, events.rfind("event: Task Status|", at)) << events;
    EXPECT_TRUE(log_has(instance, "cannot clone_online_server, alice:srv9 not found"));
    EXPECT_TRUE(log_has(instance,
                        "task_id=t%s-30|domain_uuid=srv9|task_result=failed|dbg.from=mavocmd|"
                        "task_detail=this src server is not running"));
    EXPECT_TRUE(a->frames_so_far().empty());
}

class Task_reports : public Inproc_cm {
protected:
    Task_reports() : Inproc_cm(48596) {}
};

// With no local node the event waits among the pending ones, as it was filed.
TEST_F(Task_reports, ASuccessfulTaskHasNoErrorCode)
{
    start();
    auto pending = on_main([&] {
        EXPECT_EQ(
            0, cm->tasks().put_virtual_server_task("t-40", "success", "snapshot done", "srv1", 0));
        EXPECT_EQ(0, cm->tasks().put_virtual_server_task("t-41", "failed", "no space", "srv1", -5));
        return std::vector<std::string>(cm->pending_events().begin(), cm->pending_events().end());
    });
    ASSERT_EQ(2u, pending.size());
    EXPECT_EQ(0u, pending[0].find("Task Status|")) << pending[0];
    const std::string ok =
        "|info|task_id=t-40|domain_uuid=srv1|task_result=success|dbg.from=mavocmd|"
        "task_detail=snapshot done";
    EXPECT_EQ(pending[0].size() - ok.size(), pending[0].find(ok)) << pending[0];
    EXPECT_NE(std::string::npos, pending[1].find("|task_detail=no space|error_code=-5"))
        << pending[1];
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, ok.substr(6)));
}

}  // namespace

// The QMP worker and the runtime's commands against the QMP stand-in, with the System V queue in
// a private IPC namespace.
#include "qmp_worker.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "command_worker.h"
#include "msg_queue.h"
#include "sandbox.h"
#include "usb_log.h"

namespace {

const char* const add_1_4 =
    "{ \"execute\": \"device_add\", \"arguments\": {\"driver\":\"usb-host\", \"id\": \"usb_001_004\" , "
    "\"hostbus\" : \"1\", \"hostaddr\":\"4\"} }\n";
const char* const add_2_3 =
    "{ \"execute\": \"device_add\", \"arguments\": {\"driver\":\"usb-host\", \"id\": \"usb_002_003\" , "
    "\"hostbus\" : \"2\", \"hostaddr\":\"3\"} }\n";
const char* const del_1_4 = "{ \"execute\": \"device_del\", \"arguments\": { \"id\": \"usb_001_004\" } }\n";
const char* const del_2_3 = "{ \"execute\": \"device_del\", \"arguments\": { \"id\": \"usb_002_003\" } }\n";

class Qmp_worker : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(unshare(CLONE_NEWIPC), 0);
        set_usb_log_dir(dir.path());
    }
    void TearDown() override
    {
        if (standin > 0) {
            kill(standin, SIGKILL);
            waitpid(standin, nullptr, 0);
        }
    }

    void start_standin(std::vector<std::string> answers)
    {
        std::vector<std::string> args = {"qmp-standin", "48906", record()};
        args.insert(args.end(), answers.begin(), answers.end());
        standin = fork();
        if (standin == 0) {
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(PELOR_TEST_FAKES_BIN "/qmp-standin", argv.data());
            _exit(127);
        }
        ASSERT_TRUE(pelor_test::wait_until([&] { return access((record() + ".ready").c_str(), F_OK) == 0; }));
    }
    std::string record() const { return dir.path() + "/qmp.txt"; }
    std::string recorded() const { return pelor_test::try_read_file(record()).value_or(""); }
    bool wait_recorded(const std::string& expected)
    {
        return pelor_test::wait_until([&] { return recorded() == expected; }, std::chrono::seconds(30));
    }
    int listed()
    {
        pthread_mutex_lock(&g_redirect_mutex);
        int n = 0;
        for (const redirected_device* d = g_redirected_devices; d; d = d->next)
            ++n;
        pthread_mutex_unlock(&g_redirect_mutex);
        return n;
    }
    void send_command(long type, char command)
    {
        const int queue = msgget(ftok("/tmp", runtime_command_project), IPC_CREAT | 0600);
        ASSERT_NE(queue, -1);
        runtime_command_msg m = {type, {command}};
        ASSERT_EQ(msgsnd(queue, &m, runtime_command_size, IPC_NOWAIT), 0);
    }

    pelor_test::Temp_dir dir;
    pid_t standin = -1;
};

TEST_F(Qmp_worker, AttachDetachAndRuntimeCommands)
{
    // Answers for: add 1/4 (an event arrives first), add 2/3 refused, add 2/3 again, then returns.
    start_standin({"event", "error", "return"});
    g_qmp_endpoint.start_delay_ms = 0;
    g_usb_event_queue = msgque_create();
    ASSERT_EQ(g_usb_event_queue, 1);
    ASSERT_EQ(pthread_mutex_init(&g_redirect_mutex, nullptr), 0);
    pthread_t worker;
    ASSERT_EQ(pthread_create(&worker, nullptr, qmp_redirect_worker, nullptr), 0);
    pthread_detach(worker);

    ASSERT_TRUE(queue_usb_event(0, 1, 4, 0x1d6b, 0x0104));
    ASSERT_TRUE(queue_usb_event(0, 1, 4, 0x1d6b, 0x0104));  // a duplicate: nothing sent
    ASSERT_TRUE(queue_usb_event(1, 9, 9, 0x1234, 0x0001));  // never added: nothing sent
    ASSERT_TRUE(queue_usb_event(0, 2, 3, 0x0781, 0x5567));  // QEMU refuses it
    ASSERT_TRUE(queue_usb_event(0, 2, 3, 0x0781, 0x5567));  // so it is tried again
    ASSERT_TRUE(wait_recorded(std::string(add_1_4) + add_2_3 + add_2_3)) << recorded();
    ASSERT_TRUE(pelor_test::wait_until([&] { return listed() == 2; }));
    EXPECT_EQ(g_redirected_devices->bus, 2) << "newest first";

    // The runtime's commands: a foreign type stays queued, 2 only logs, 0 releases newest first.
    send_command(999, 0);
    EXPECT_TRUE(poll_runtime_command());
    send_command(1234, 2);
    EXPECT_TRUE(poll_runtime_command());
    send_command(1234, 0);
    EXPECT_TRUE(poll_runtime_command());
    EXPECT_TRUE(wait_recorded(std::string(add_1_4) + add_2_3 + add_2_3 + del_2_3 + del_1_4)) << recorded();
    EXPECT_TRUE(pelor_test::wait_until([&] { return listed() == 0; }));
    // Release with an empty list sends nothing: the next attach is the next command seen.
    release_all_devices();
    ASSERT_TRUE(queue_usb_event(0, 1, 4, 0x1d6b, 0x0104));
    EXPECT_TRUE(wait_recorded(std::string(add_1_4) + add_2_3 + add_2_3 + del_2_3 + del_1_4 + add_1_4)) << recorded();

    const int queue = msgget(ftok("/tmp", runtime_command_project), 0);
    runtime_command_msg left = {};
    EXPECT_EQ(msgrcv(queue, &left, runtime_command_size, 999, IPC_NOWAIT), runtime_command_size);
    msqid_ds info = {};
    ASSERT_EQ(msgctl(queue, IPC_STAT, &info), 0);
    EXPECT_EQ(info.msg_perm.mode & 0777, 0600u);

    const std::string log = pelor_test::read_file(usb_log_path());
    EXPECT_NE(log.find("recv parent msgrcv:2\n"), std::string::npos);
    EXPECT_NE(log.find("failed to find host usb device"), std::string::npos);
    EXPECT_NE(log.find("DEVICE_DELETED"), std::string::npos) << "events are logged";
}

}  // namespace

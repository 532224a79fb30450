#include "msg_queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "sandbox.h"
#include "usb_log.h"

namespace {

TEST(Msg_queue, OrderLimitsAndIds)
{
    pelor_test::Temp_dir dir;
    set_usb_log_dir(dir.path());
    const int q = msgque_create();
    ASSERT_EQ(q, 1);
    int values[3] = {10, 20, 30};
    void* msg = nullptr;
    int16_t length = 0;
    EXPECT_EQ(msgque_send(0, &values[0], 4), -1);
    EXPECT_EQ(msgque_send(101, &values[0], 4), -1);
    EXPECT_EQ(msgque_send(q, nullptr, 4), -1);
    EXPECT_EQ(msgque_recv(0, &msg, &length), -1);
    EXPECT_EQ(msgque_recv(101, &msg, &length), -1);
    EXPECT_EQ(msgque_send(2, &values[0], 4), -1) << "a queue that was never created";

    // A receiver waiting on an empty queue wakes for each message, in the order sent.
    std::vector<int> got;
    std::thread receiver([&] {
        for (int i = 0; i < 3; ++i) {
            void* m = nullptr;
            int16_t len = 0;
            ASSERT_EQ(msgque_recv(q, &m, &len), 0);
            EXPECT_EQ(len, 4);
            got.push_back(*static_cast<int*>(m));
        }
    });
    for (int& v : values)
        ASSERT_EQ(msgque_send(q, &v, 4), 0);
    receiver.join();
    EXPECT_EQ(got, (std::vector<int>{10, 20, 30}));

    for (int i = 2; i <= OS_WARP_MAX_QUEUES; ++i)
        ASSERT_EQ(msgque_create(), i);
    EXPECT_EQ(msgque_create(), -1);
    ASSERT_EQ(msgque_send(100, &values[1], 4), 0);
    ASSERT_EQ(msgque_recv(100, &msg, &length), 0);
    EXPECT_EQ(msg, &values[1]);
    EXPECT_NE(pelor_test::read_file(usb_log_path()).find("msgque_create(); qindex >= OS_WARP_MAX_QUEUES \n"),
              std::string::npos);
}

TEST(Msg_queue, SemaphoreIdsAreChecked)
{
    EXPECT_EQ(msgque_sem_release(OS_WARP_MAX_SEMS + 1), -1);
    EXPECT_EQ(msgque_sem_wait(OS_WARP_MAX_SEMS + 1), -1);
    int id = 0;
    ASSERT_EQ(msgque_sem_create(&id), 0);
    EXPECT_EQ(msgque_sem_release(id), 0);
    EXPECT_EQ(msgque_sem_release(id), 0);
    EXPECT_EQ(msgque_sem_wait(id), 0);
    EXPECT_EQ(msgque_sem_wait(id), 0) << "the count kept both releases";
}

}  // namespace

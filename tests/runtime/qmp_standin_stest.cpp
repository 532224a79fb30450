// The runtime's QMP client against real QEMU 7.2 (through qemu-standin, the golden Linux line):
// a console "drive-backup" of the system disk makes QEMU write the backup into the local
// backup directory, its block job's completion starts the copy (the real /bin/cp) to the
// backup server's directory, and the results reach the stand-in node service.
#include <poll.h>

#include "../qemu-standin/default_desktop.h"
#include "qemu_guest.h"
#include "qemu_img.h"
#include "qmp_io.h"
#include "runtime_fixture.h"

using namespace runtime_test;

namespace {

class QmpStandinTest : public Runtime_test {
protected:
    std::string node_settings() override { return "PELOR_MAVO_PUBADDR=\"10.1.2.3\"\n"; }

    std::vector<std::string> results()
    {
        std::vector<std::string> out;
        for (const std::string& text : recorded("save_qmpcmd_result")) {
            MAVO::Util::Map map;
            map.parse(text, '0');
            out.push_back(map["qmpcmd"] + " " + map["result"]);
        }
        return out;
    }
};

// The select loop's part for this channel, until pred holds.
bool serve_until(Runtime::Qmp_io& io, const std::function<bool()>& pred)
{
    return pelor_test::wait_until(
        [&] {
            fd_set set;
            FD_ZERO(&set);
            if (io.fd() >= 0) {
                pollfd p = {io.fd(), POLLIN, 0};
                if (::poll(&p, 1, 100) > 0)
                    FD_SET(io.fd(), &set);
            }
            io.select_proc(set);
            return pred();
        },
        std::chrono::seconds(120));
}

}  // namespace

TEST_F(QmpStandinTest, DriveBackupOfTheSystemDiskLandsOnTheBackupServer)
{
    const std::string local = tmp / "local", nas = tmp / "nas";
    ASSERT_EQ(MAVO::mkdir_p_helper(H + "/.mavo-local", false, nullptr), 0);
    write_file(H + "/.mavo-local/vm-backup", "BACK_UP=\"" + local + "/\"\n");
    standin_test::Default_desktop desktop(pelor_test::guest::image_dir());
    ASSERT_TRUE(desktop.start(standin_test::standin_path()));
    const std::string socket = standin_test::Default_desktop::run_dir + "/qmp.socket";
    ASSERT_TRUE(pelor_test::wait_until([&] { return pelor_unix_connect(socket, true) == 0; },
                                       std::chrono::seconds(60)));
    ASSERT_EQ(MAVO::Svc::client.connect("pelor-runtime", 0), 0);

    Runtime::Qmp_io io(socket);
    // Commands before any backup find no QMP connection; the runtime drops them.
    EXPECT_FALSE(io.is_valid_fd());
    ASSERT_EQ(io.connect_qmp(), 0);
    io.send_qmpcmd("{@execute@:@drive-backup@#@arguments@:{@device@:@virtio0-hd0@#@sync@:@full@#@format@:@qcow2@#"
                   "@target@:@" + nas + "/u/d/disk.qcow2@}}",
                   "u", "d");
    const std::string copy = nas + "/u/d/disk.qcow2";
    ASSERT_TRUE(serve_until(io, [&] { return io.copy_finished(); })) << io.complete_events();
    EXPECT_EQ(access((local + "/u/d/disk.qcow2").c_str(), F_OK), -1);
    std::string format;
    ASSERT_EQ(MAVO::Disk_image::query(copy, "format", format), 0);
    EXPECT_EQ(format, "qcow2");
    EXPECT_EQ(pelor_test::qemu_img({"check", copy}), 0);

    ASSERT_TRUE(serve_until(io, [&] { return results().size() >= 2; }));
    std::vector<std::string> r = results();
    EXPECT_EQ(r[0], "drive-backup {\"return\":{\"cmd\":\"drive-backup\",\"status\":\"success\"}}");
    const std::string event = r.back();
    EXPECT_EQ(event.rfind("job_event {", 0), 0u) << event;
    EXPECT_NE(event.find("\"event\": \"BLOCK_JOB_COMPLETED\""), std::string::npos) << event;
    EXPECT_NE(event.find("\"device\": \"virtio0-hd0\""), std::string::npos) << event;

    io.send_qmpcmd("{@execute@:@query-block-jobs@}", "u", "d");
    ASSERT_TRUE(serve_until(io, [&] { return results().size() >= 3; }));
    EXPECT_EQ(results().back(), "query-block-jobs {\"return\":{\"cmd\":\"query-block-jobs\",\"status\":\"success\"}}");
    // A finished backup's query lets the connection go.
    EXPECT_FALSE(io.is_valid_fd());
}

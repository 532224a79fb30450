// Branches at work against the real mavosmartd: RAZ3 uploads from the library client in the
// device namespace (its own service home and image table, images in a directory of the test),
// check-in of what was uploaded, the control channel through the stand-in node service, and
// the update feed over a fixture service home.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>

#include "../desktop/deploy_fixture.h"
#include "../desktop/log_capture.h"
#include "../smart/smart_test_util.h"
#include "mavo/err.h"
#include "mavo/image_transfer.h"
#include "mavo/pelorprod.h"
#include "mavo/raz3.h"
#include "mavo/session.h"
#include "mavo/zur.h"
#include "raz3_test_util.h"
#include "sandbox.h"
#include "smart_itest_fixture.h"

namespace {

using namespace smart_itest;
using smart_test::block_data;
using smart_test::read_image;

const unsigned char test_sig[MAVO::Zur::RAZ3_SIGNATURE_LEN] = {'u', 'p'};

struct Upload_observer : MAVO::Download_observer {
    bool post_download_progress(MAVO::Dl_monitor_state_t kind, unsigned long value) override
    {
        if (kind == MAVO::DL_DOWNLOAD_STARTED)
            started = value;
        if (kind == MAVO::DL_PROGRESS)
            ++blocks;
        return true;
    }
    unsigned long started = 0;
    unsigned long blocks = 0;
};

// A RAZ3 image of `size` blocks; blocks[b] = version, each at a slot of its own in reverse order.
void make_raz3(const std::string& path, uint32_t size, const std::map<uint32_t, uint32_t>& blocks)
{
    ::unlink(path.c_str());
    ASSERT_EQ(MAVO::Raz3::create(path, size, test_sig, 1), 0);
    MAVO::Raz3 img;
    ASSERT_EQ(img.open(path, MAVO::Raz3::MODE_READ_WRITE), 0);
    uint32_t slot = static_cast<uint32_t>(blocks.size());
    for (const auto& [b, v] : blocks)
        ASSERT_EQ(img.write_block(b, block_data(b, v).data(), --slot, v), 0);
}

class SmartBranch : public Smart_session_itest {
protected:
    void SetUp() override
    {
        Smart_session_itest::SetUp();
        for (const char* d : {"/mavo-orgs", "/.mavo"})
            ASSERT_EQ(MAVO::mkdir_p(H + d, nullptr), 0);
        m_mc.set_reply("/mc/mavo/doPreSync.reply", "HTTP/1.0 200 OK\n\n");
    }
    void TearDown() override
    {
        Smart_session_itest::TearDown();
        unsetenv("MAVO_KVM_VER");
        for (const char* d : {"/mavo-orgs", "/.mavo", "/.mavo-branches", "/torrent"})
            MAVO::Sys::rmdir(H + d, false);
    }
    // The server started anew on what the test made (its log emptied). Without `orgs` it
    // starts on a home without "mavo-orgs".
    void restart(bool orgs = true)
    {
        // The check-in writes into the golds, as the service account.
        ASSERT_EQ(system(("chown -R " + pelor_test::service_user() + " " + H + "/mavo-orgs " + H + "/.mavo").c_str()), 0);
        if (!orgs)
            MAVO::Sys::rmdir(H + "/mavo-orgs", false);
        kill(m_pid, SIGTERM);
        ASSERT_EQ(waitpid(m_pid, nullptr, 0), m_pid);
        unlink(smartd_log.c_str());
        start();
    }
    // A gold of the server whose RAZ3 image is `blocks`.
    std::string make_server_gold(const std::string& name, uint32_t size, const std::map<uint32_t, uint32_t>& blocks)
    {
        std::string dir = deploy_test::make_gold(H, name);
        pelor_test::write_file(dir + "/mavo.gold", "type=raz3\nversion=1\n");
        make_raz3(dir + "/GUEST.IMG", size, blocks);
        return dir + "/GUEST.IMG";
    }
    // The branch's copy of a desktop in its own store L: the files an upload needs.
    std::string branch_copy(const std::string& name)
    {
        std::string dir = L + "/" + name;
        EXPECT_EQ(MAVO::mkdir_p(dir, nullptr), 0);
        // A gold of the branch: the staging desktop takes these files over.
        EXPECT_EQ(MAVO::Session::create_session_info(dir + "/.session-info", 1, "", 0, "", "", "-", "-", "0", "0"), 0);
        pelor_test::write_file(dir + "/settings.local", "PELOR_TITLE=\"branch copy\"\n");
        pelor_test::write_file(dir + "/mavo.gold", "type=raz3\nversion=1\n");
        return dir + "/GUEST.IMG";
    }
    // fn on a branch session of cluster `uuid` in the device namespace, whose image table
    // names the branch store for every desktop listed.
    std::string on_branch(const std::function<std::string(Client&)>& fn, const std::vector<std::string>& names,
                          const std::string& uuid = "branch-1", Mode mode = Mode::BRANCH)
    {
        std::string store = L;
        return on_device([=](Client& c) {
            std::string table;
            for (const std::string& n : names)
                table += n + "=\"" + store + "\"\n";
            pelor_test::write_file(pelor_test::service_home() + "/.mavo/imagetab", table);
            MAVO::Env::set_multi_tenant_separation(false);
            MAVO::Composite_user u("admin", false);
            c.set("10.99.0.1", u, test_password, "");
            Msg reply;
            int rv = c.connect(MAVO::Smart::TYPE_NONE, mode, uuid, &reply, false, "pc", false, {});
            if (rv != 0)
                return "login " + std::to_string(rv);
            return fn(c);
        });
    }
    // One request and its "<rv>\n<reply>".
    static std::string ask(Client& c, const std::string& text)
    {
        Msg m(text);
        int rv = m.send_recv(*c.get_sock());
        return std::to_string(rv) + "\n" + m.str();
    }
    // Inside a device child: host `server` of cluster cl-1 registers its control channel and
    // waits for what comes back.
    std::string on_branch_inline(const std::string& server)
    {
        setenv("SSL_CERT_FILE", m_ca.c_str(), 1);
        pelor_test::write_service_settings();
        MAVO::Smart::Socket::set_timeout_interval();
        Client c;
        MAVO::Composite_user u("admin", false);
        c.set("10.99.0.1", u, test_password, "");
        Msg reply;
        int rv = c.connect(MAVO::Smart::TYPE_NONE, Mode::BRANCH_CTL, "cl-1", &reply, false, "pc", false, {});
        if (rv != 0)
            return "login " + std::to_string(rv);
        Msg m("mavo_cmd: branch_register\ncluster: cl-1\nserver: " + server + "\n");
        if ((rv = m.send(*c.get_sock())) < 0)
            return std::to_string(rv);
        c.get_sock()->set_next_timeout(0);
        rv = m.recv(*c.get_sock());
        return std::to_string(rv) + "\n" + m.str();
    }
    std::string events() { return pelor_test::try_read_file(m_dir / "events").value_or(""); }

    const std::string H = pelor_test::service_home();
    std::string L = m_dir / "branch-store";
};

TEST_F(SmartBranch, Raz3UploadSendsChangedBlocksThenCheckIn)
{
    std::map<uint32_t, uint32_t> blocks;
    for (uint32_t b = 0; b < 20000; b += 97)
        blocks[b] = 2 + b % 3;
    const std::string gold = make_server_gold("u1", 20000, blocks);
    restart();
    const std::string local = branch_copy("u1");
    ASSERT_EQ(system(("cp --sparse=always " + gold + " " + local).c_str()), 0);
    // 50 blocks changed on the branch, in place at their slots, with a version of their own.
    {
        MAVO::Raz3 img;
        ASSERT_EQ(img.open(local, MAVO::Raz3::MODE_READ_WRITE), 0);
        for (uint32_t i = 0; i < 50; ++i) {
            uint32_t b = i * 97 * 4;
            uint32_t slot = img.header()[MAVO::Zur::WORD_MAP + b];
            ASSERT_EQ(img.write_block(b, block_data(b, 40).data(), slot, 40 + i), 0);
        }
    }
    auto upload = [&](const std::string& then) {
        return on_branch(
            [&](Client& c) {
                desktop_test::Log_capture cap(PELOR_LOG_INFO);
                Upload_observer obs;
                int rv;
                {
                    MAVO::Smart::Image_upload up("raz3", *c.get_sock(), "u1", c, obs, "", "");
                    rv = up.run(L, L, "branch-1", "op-u1");
                }
                std::string out = std::to_string(rv) + " " + std::to_string(obs.blocks) + " " +
                                  (cap.contains("No need to upload any blocks") ? "none" : "some");
                return then.empty() ? out : out + "\n" + ask(c, then);
            },
            {"u1"});
    };
    ASSERT_EQ(upload(""), "0 50 some") << log();
    const std::string staging = H + "/.mavo-branches/branch-1/u1";
    EXPECT_EQ(read_image(staging + "/GUEST.IMG"), read_image(local));
    EXPECT_EQ(pelor_test::read_file(staging + "/settings.local"), "PELOR_TITLE=\"branch copy\"\n");

    // Nothing more to send: neither set-up nor close goes out, so the desktop is still open
    // for this connection's own close.
    EXPECT_EQ(upload("mavo_cmd: close_desktop\n"), "0 0 none\n0\n") << log();
    EXPECT_EQ(log().find("image_upload_setup", log().find("op-u1")), std::string::npos);

    // The upload becomes the gold's next version.
    std::string out = on_branch(
        [&](Client& c) {
            return ask(c, "mavo_cmd: branch_checkin\ncluster: branch-1\nusername: bob\ndesktop: u1\nop_id: op-c1\n");
        },
        {});
    EXPECT_EQ(out, "0\n") << log();
    EXPECT_NE(events().find("op_id=op-c1|progress=100|error_code=0|dbg.error='"), std::string::npos) << events();
    EXPECT_NE(events().find("|dbg.cmd='checkin u1:bob'|dbg.from=mavosmartd"), std::string::npos) << events();
    // A branch's upload is no client device's image update.
    EXPECT_EQ(events().find("TEVO Image Update"), std::string::npos) << events();
    EXPECT_EQ(read_image(gold), read_image(local));
    EXPECT_FALSE(MAVO::is_directory(staging));
}

// A client device sends its RAZ3 desktop back as the client-device daemon does: into the
// staging desktop of the client uuid "tevo-uuid" that every device uses. Two uploads of one
// desktop at once: the second is told the desktop is being uploaded, the first goes on.
TEST_F(SmartBranch, ClientDeviceRaz3UploadIntoStaging)
{
    std::map<uint32_t, uint32_t> blocks;
    for (uint32_t b = 0; b < 600; b += 7)
        blocks[b] = 2;
    const std::string gold = make_server_gold("c1", 600, blocks);
    restart();
    const std::string local = branch_copy("c1");
    ASSERT_EQ(system(("cp --sparse=always " + gold + " " + local).c_str()), 0);
    {
        MAVO::Raz3 img;
        ASSERT_EQ(img.open(local, MAVO::Raz3::MODE_READ_WRITE), 0);
        for (uint32_t b : {0u, 70u, 140u}) {
            uint32_t slot = img.header()[MAVO::Zur::WORD_MAP + b];
            ASSERT_EQ(img.write_block(b, block_data(b, 9).data(), slot, 9), 0);
        }
    }
    const std::string store = L;
    std::string out = on_device([&](Client& first) {
        // The device keeps the desktop in the store its image table names.
        pelor_test::write_file(pelor_test::service_home() + "/.mavo/imagetab", "c1=\"" + store + "\"\n");
        MAVO::Env::set_multi_tenant_separation(false);
        auto login = [](Client& c, const std::string& device) {
            MAVO::Composite_user u("alice", false);
            c.set("10.99.0.1", u, test_password, "");
            return c.connect(MAVO::Smart::TYPE_TEVO_WS, Mode::TEVO, device, nullptr, false, "pc", false, {});
        };
        auto upload = [&](Client& c, const std::string& device) {
            Upload_observer obs;
            MAVO::Smart::Image_upload up("raz3", *c.get_sock(), "c1", c, obs, device, "");
            int rv = up.run(store, store, "tevo-uuid", "tevo");
            return std::to_string(rv) + ":" + std::to_string(obs.blocks);
        };
        std::string r;
        if (login(first, "dev-1") != 0)
            return std::string("no login");
        // The first device holds its open while the second tries.
        MAVO::Raz3 img;
        if (img.open(store + "/c1/GUEST.IMG", MAVO::Raz3::MODE_READ) != 0)
            return std::string("no local image");
        std::ostringstream open;
        open << "mavo_cmd: open_desktop_for_write\ndesktop: c1\nclient_uuid: tevo-uuid\nop_id: tevo\n";
        img.serialize(open);
        Msg m(open.str());
        r += "open " + std::to_string(m.send_recv(*first.get_sock())) + "\n";
        Client second;
        if (login(second, "dev-2") != 0)
            return r + "no second login";
        {
            // The refused device's log says why.
            desktop_test::Log_capture cap(PELOR_LOG_INFO);
            r += "second " + upload(second, "dev-2") + "\n";
            r += "reason " +
                 std::to_string(cap.contains("the server refused the upload of c1 (-138): staging desktop c1 is being "
                                          "uploaded by another connection")) +
                 "\n";
        }
        Msg close("mavo_cmd: close_desktop\n");
        r += "close " + std::to_string(close.send_recv(*first.get_sock())) + "\n";
        Client again;
        if (login(again, "dev-2") != 0)
            return r + "no third login";
        r += "again " + upload(again, "dev-2") + "\n";
        return r;
    });
    EXPECT_EQ(out, "open 0\nsecond -138:0\nreason 1\nclose 0\nagain 0:3\n") << log();
    const std::string staging = H + "/.mavo-branches/tevo-uuid/c1";
    EXPECT_EQ(read_image(staging + "/GUEST.IMG"), read_image(local));
    EXPECT_NE(log().find("is being uploaded by another connection"), std::string::npos) << log();
    // The master is untouched: the upload waits in staging.
    EXPECT_NE(read_image(gold), read_image(local));
    // Each close of a device's RAZ3 upload reports the update, though its close names nothing:
    // the desktop is the one the connection opened for writing.
    ASSERT_TRUE(pelor_test::wait_until(
        [&] { return events().find("|peer_uuid=dev-2|desktop=c1") != std::string::npos; }, 20s, 20ms))
        << events();
    const std::string ev = events();
    EXPECT_NE(ev.find("TEVO Image Update|"), std::string::npos) << ev;
    EXPECT_NE(ev.find("user=alice|user_org="), std::string::npos) << ev;
    EXPECT_NE(ev.find("|peer_uuid=dev-1|desktop=c1"), std::string::npos) << ev;
}

// Every device uploads under the one "tevo-uuid", and every user of a gold has a desktop of its
// name: a finished upload that nothing has taken yet is kept from another user's, which is
// refused with its event. The same user's newer upload replaces their own, and once the staged
// one is taken the other user's goes through.
TEST_F(SmartBranch, ClientDeviceUploadKeepsAnotherUsersUntakenUpload)
{
    std::map<uint32_t, uint32_t> blocks;
    for (uint32_t b = 0; b < 300; b += 5)
        blocks[b] = 2;
    const std::string gold = make_server_gold("c2", 300, blocks);
    restart();
    const std::string local = branch_copy("c2");
    ASSERT_EQ(system(("cp --sparse=always " + gold + " " + local).c_str()), 0);
    // Each user's changed copy: a block of that user's own version.
    auto change = [&](uint32_t ver) {
        MAVO::Raz3 img;
        if (img.open(local, MAVO::Raz3::MODE_READ_WRITE) != 0)
            return false;
        uint32_t slot = img.header()[MAVO::Zur::WORD_MAP + 10];
        return img.write_block(10, block_data(10, ver).data(), slot, ver) == 0;
    };
    const std::string store = L;
    const std::string staging = H + "/.mavo-branches/tevo-uuid/c2";
    auto upload_as = [&](const std::string& user) {
        return on_device([&](Client& c) {
            pelor_test::write_file(pelor_test::service_home() + "/.mavo/imagetab", "c2=\"" + store + "\"\n");
            MAVO::Env::set_multi_tenant_separation(false);
            MAVO::Composite_user u(user, false);
            c.set("10.99.0.1", u, test_password, "");
            if (c.connect(MAVO::Smart::TYPE_TEVO_WS, Mode::TEVO, "dev-1", nullptr, false, "pc", false, {}) != 0)
                return std::string("no login");
            Upload_observer obs;
            MAVO::Smart::Image_upload up("raz3", *c.get_sock(), "c2", c, obs, "dev-1", "");
            return std::to_string(up.run(store, store, "tevo-uuid", "tevo"));
        });
    };
    ASSERT_TRUE(change(7));
    ASSERT_EQ(upload_as("alice"), "0") << log();
    const auto alices = read_image(staging + "/GUEST.IMG");
    EXPECT_EQ(alices, read_image(local));
    ASSERT_TRUE(pelor_test::wait_until([&] { return events().find("TEVO Image Update|") != std::string::npos; }, 20s, 20ms))
        << events();

    ASSERT_TRUE(change(8));
    EXPECT_EQ(upload_as("bob"), std::to_string(-PELOR_ERR_IMAGE_UPLOADING)) << log();
    EXPECT_EQ(read_image(staging + "/GUEST.IMG"), alices);
    EXPECT_NE(log().find("holds the upload of alice that nothing has taken yet, refusing the upload of bob"),
              std::string::npos)
        << log();
    ASSERT_TRUE(pelor_test::wait_until([&] { return events().find("upload refused") != std::string::npos; }, 20s, 20ms))
        << events();
    EXPECT_NE(events().find("MAVO Message|"), std::string::npos) << events();
    EXPECT_NE(events().find("user=bob|user_org=org-0|peer_uuid=dev-1|desktop=c2|upload refused: the staged upload of alice"),
              std::string::npos)
        << events();

    // Her own newer upload replaces hers.
    EXPECT_EQ(upload_as("alice"), "0") << log();
    EXPECT_EQ(read_image(staging + "/GUEST.IMG"), read_image(local));
    // Taken (its reader removes the staging desktop): bob's upload is the new one.
    MAVO::Sys::rmdir(staging);
    ASSERT_TRUE(change(9));
    EXPECT_EQ(upload_as("bob"), "0") << log();
    EXPECT_EQ(read_image(staging + "/GUEST.IMG"), read_image(local));
    EXPECT_EQ(pelor_test::read_file(staging + ".staged-by"), "bob\n");
}

// A device killed part-way through its upload (kill -9, the server's session meets the end of
// its connection) leaves a torn staging copy. Only a close writes whose upload it is: the torn
// copy is no finished upload to anyone after it. It is not reported, not finished, keeps no
// other user's upload out, and the next upload starts from a fresh checkout and arrives whole.
TEST_F(SmartBranch, ClientDeviceUploadKilledPartWayIsTakenByNothing)
{
    std::map<uint32_t, uint32_t> blocks;
    for (uint32_t b = 0; b < 400; b += 4)
        blocks[b] = 2;
    const std::string gold = make_server_gold("k1", 400, blocks);
    restart();
    const std::string local = branch_copy("k1");
    ASSERT_EQ(system(("cp --sparse=always " + gold + " " + local).c_str()), 0);
    // 40 changed blocks: the upload is killed after its tenth.
    {
        MAVO::Raz3 img;
        ASSERT_EQ(img.open(local, MAVO::Raz3::MODE_READ_WRITE), 0);
        for (uint32_t b = 0; b < 160; b += 4) {
            uint32_t slot = img.header()[MAVO::Zur::WORD_MAP + b];
            ASSERT_EQ(img.write_block(b, block_data(b, 11).data(), slot, 11), 0);
        }
    }
    struct Killing_observer : MAVO::Download_observer {
        bool post_download_progress(MAVO::Dl_monitor_state_t kind, unsigned long) override
        {
            if (kind == MAVO::DL_PROGRESS && ++blocks == 10)
                raise(SIGKILL);
            return true;
        }
        unsigned long blocks = 0;
    };
    const std::string store = L;
    const std::string ca = m_ca;
    auto device = [&](const std::string& user, bool killed) {
        return m_device.run([&] {
            setenv("SSL_CERT_FILE", ca.c_str(), 1);
            pelor_test::write_service_settings();
            MAVO::Smart::Socket::set_timeout_interval();
            pelor_test::write_file(pelor_test::service_home() + "/.mavo/imagetab", "k1=\"" + store + "\"\n");
            MAVO::Env::set_multi_tenant_separation(false);
            Client c;
            MAVO::Composite_user u(user, false);
            c.set("10.99.0.1", u, test_password, "");
            if (c.connect(MAVO::Smart::TYPE_TEVO_WS, Mode::TEVO, "dev-1", nullptr, false, "pc", false, {}) != 0)
                return 2;
            Killing_observer killing;
            Upload_observer plain;
            MAVO::Download_observer& obs = killed ? static_cast<MAVO::Download_observer&>(killing) : plain;
            MAVO::Smart::Image_upload up("raz3", *c.get_sock(), "k1", c, obs, "dev-1", "");
            return up.run(store, store, "tevo-uuid", "tevo") == 0 ? 0 : 3;
        });
    };
    const std::string staging = H + "/.mavo-branches/tevo-uuid/k1";
    auto finished = [&] {
        return on_device([&](Client& c) {
            MAVO::Composite_user u("alice", false);
            c.set("10.99.0.1", u, test_password, "");
            if (c.connect(MAVO::Smart::TYPE_TEVO_WS, Mode::TEVO, "dev-1", nullptr, false, "pc", false, {}) != 0)
                return std::string("no login");
            return ask(c, "mavo_cmd: is_upload_finished\nclient_uuid: tevo-uuid\ndesktop: k1\n");
        });
    };
    int st = device("alice", true);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st << log();
    // The server's session has ended on the cut connection (it let go of the staging desktop's
    // upload lock); what it wrote stays in staging.
    auto lock_free = [&] {
        int fd = ::open((staging + ".upload-lock").c_str(), O_RDWR | O_CLOEXEC);
        bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0)
            ::close(fd);
        return free;
    };
    ASSERT_TRUE(pelor_test::wait_until(lock_free, 20s, 20ms)) << log();
    ASSERT_TRUE(MAVO::is_directory(staging));
    const auto torn = read_image(staging + "/GUEST.IMG");
    EXPECT_NE(torn, read_image(local));
    EXPECT_FALSE(std::filesystem::exists(staging + ".staged-by"));
    EXPECT_NE(finished().find("is_upload_finished: false\n"), std::string::npos) << log();
    EXPECT_EQ(events().find("TEVO Image Update"), std::string::npos) << events();

    // Another user's upload of a desktop of that name is not refused by the torn copy, and
    // replaces it whole.
    st = device("bob", false);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << log();
    EXPECT_EQ(read_image(staging + "/GUEST.IMG"), read_image(local));
    EXPECT_EQ(pelor_test::read_file(staging + ".staged-by"), "bob\n");
    EXPECT_EQ(log().find("that nothing has taken yet, refusing"), std::string::npos) << log();
    // Once bob's is taken, alice's upload killed again and then done: hers arrives whole.
    MAVO::Sys::rmdir(staging);
    ::unlink((staging + ".staged-by").c_str());
    st = device("alice", true);
    ASSERT_TRUE(WIFSIGNALED(st)) << st << log();
    ASSERT_TRUE(pelor_test::wait_until(lock_free, 20s, 20ms)) << log();
    EXPECT_FALSE(std::filesystem::exists(staging + ".staged-by"));
    st = device("alice", false);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << log();
    EXPECT_EQ(read_image(staging + "/GUEST.IMG"), read_image(local));
    EXPECT_EQ(pelor_test::read_file(staging + ".staged-by"), "alice\n");
    // The master is untouched by all of it.
    EXPECT_NE(read_image(gold), read_image(local));
}

TEST_F(SmartBranch, Raz3UploadOfANewDesktopAndRefusals)
{
    make_server_gold("s1", 300, {{5, 2}});
    // The server makes a new desktop's RAZ3 image with the image tool's stand-in.
    pelor_test::install_fake("qemu-img");
    setenv("MAVO_KVM_VER", "999", 1);
    // The staging area of a new desktop lies at the storage location of its name.
    pelor_test::write_file(H + "/.mavo/imagetab",
                           pelor_test::read_file(H + "/.mavo/imagetab") + "n1=\"" + H + "\"\n");
    restart();
    std::map<uint32_t, uint32_t> blocks = {{0, 2}, {7, 1}, {100, 5}, {299, 3}};
    make_raz3(branch_copy("n1"), 300, blocks);
    make_raz3(branch_copy("s1"), 301, {{5, 2}});  // one block larger than the server's
    branch_copy("m1");
    make_raz3(L + "/m1/GUEST.IMG", 300, {});
    ::unlink((L + "/m1/settings.local").c_str());

    std::string out = on_branch(
        [&](Client& c) {
            std::string results;
            for (const char* name : {"n1", "s1", "m1"}) {
                Upload_observer obs;
                MAVO::Smart::Image_upload up("raz3", *c.get_sock(), name, c, obs, "", "");
                int rv = up.run(L, L, "branch-1", "op-n");
                results += std::string(name) + "=" + std::to_string(rv) + ":" + std::to_string(obs.blocks) + " ";
                if (std::string(name) == "s1")
                    break;  // a failed open ends a TLS session
            }
            return results;
        },
        {"n1", "s1", "m1"});
    EXPECT_EQ(out, "n1=0:3 s1=-85:0 ") << log();
    // Every block above version 1, at its slot and version; a version-1 block stays behind.
    smart_test::Image_state staged = read_image(H + "/.mavo-branches/branch-1/n1/GUEST.IMG");
    smart_test::Image_state sent = read_image(L + "/n1/GUEST.IMG");
    sent.blocks.erase(7);
    EXPECT_EQ(staged.blocks, sent.blocks);
    EXPECT_EQ(staged.size, 300u);
    EXPECT_EQ(staged.signature, sent.signature);

    // Without its settings nothing is sent at all.
    out = on_branch(
        [&](Client& c) {
            Upload_observer obs;
            MAVO::Smart::Image_upload up("raz3", *c.get_sock(), "m1", c, obs, "", "");
            return std::to_string(up.run(L, L, "branch-1", "op-m")) + "\n" + ask(c, "mavo_cmd: close_desktop\n");
        },
        {"m1"});
    EXPECT_EQ(out.substr(0, 4), "-41\n") << out;
    EXPECT_EQ(log().find("desktop: m1"), std::string::npos);
}

TEST_F(SmartBranch, CheckInAndRegistrationRefusals)
{
    struct Case {
        const char* what;
        Mode mode;
        std::string uuid, request, want;
    } cases[] = {
        {"never uploaded", Mode::BRANCH, "branch-1",
         "mavo_cmd: branch_checkin\ncluster: branch-1\nusername: bob\ndesktop: nope\nop_id: op-x\n", "-41\n"},
        {"another cluster's check-in", Mode::BRANCH, "branch-1",
         "mavo_cmd: branch_checkin\ncluster: branch-2\ndesktop: nope\n", "-97\n"},
        {"another cluster's channel", Mode::BRANCH_CTL, "branch-1", "mavo_cmd: branch_register\ncluster: branch-2\n",
         "-97\n"},
        {"a client device", Mode::TEVO, "branch-1", "mavo_cmd: branch_register\ncluster: branch-1\n", "-97\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = on_branch([&](Client& cl) { return ask(cl, c.request); }, {}, c.uuid, c.mode);
        EXPECT_EQ(out.substr(0, c.want.size()), c.want) << out << log();
    }
    EXPECT_NE(events().find("op_id=op-x|progress=100|error_code=41|"), std::string::npos) << events();
    EXPECT_NE(log().find("desktop branch-branch-1:nope does not exist"), std::string::npos);
}

// The node service's side of the channel: a request routed to the branch is the answer the
// branch's pending registration gets; a second host of the cluster takes the channel over.
TEST_F(SmartBranch, ControlChannelLongPollAndTakeOver)
{
    auto route_to_branch = [&](const std::string& text) {
        pid_t pid = fork();
        if (pid == 0) {
            if (MAVO::Svc::client.connect_instance("test-cm", MAVO::Svc::get_socket(0)) != 0)
                _exit(107);
            MAVO::Svc::Request r;
            r << text;
            _exit(r.send() == 0 ? 0 : 1);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    };
    pid_t first = m_device.spawn([&] {
        std::string out = on_branch_inline("hostA");
        pelor_test::write_file(m_dir / "first.out", out);
        return 0;
    });
    ASSERT_TRUE(m_svc->log_has("holds the control channel of branch cluster cl-1")) << m_svc->log();
    ASSERT_EQ(route_to_branch("mavo_route: branch\ncluster: cl-1\nmavo_cmd: branch_ping\nseq: 7\n"), 0);
    ASSERT_TRUE(pelor_test::wait_until([&] { return pelor_test::try_read_file(m_dir / "first.out").has_value(); },
                                       std::chrono::seconds(30)));
    int st = 0;
    waitpid(first, &st, 0);
    std::string got = pelor_test::read_file(m_dir / "first.out");
    EXPECT_NE(got.find("0\nmavo_route: branch\ncluster: cl-1\nmavo_cmd: branch_ping\nseq: 7\n"), std::string::npos)
        << got;

    // Host A registers again and waits; host B of the same cluster takes over.
    unlink((m_dir / "first.out").c_str());
    pid_t again = m_device.spawn([&] {
        pelor_test::write_file(m_dir / "first.out", on_branch_inline("hostA"));
        return 0;
    });
    ASSERT_TRUE(pelor_test::wait_until([&] {
        std::string l = m_svc->log();
        size_t a = l.find("holds the control channel of branch cluster cl-1");
        return a != std::string::npos && l.find("holds the control channel of branch cluster cl-1", a + 1) != std::string::npos;
    }));
    pid_t second = m_device.spawn([&] {
        pelor_test::write_file(m_dir / "second.out", on_branch_inline("hostB"));
        return 0;
    });
    ASSERT_TRUE(pelor_test::wait_until([&] { return pelor_test::try_read_file(m_dir / "first.out").has_value(); },
                                       std::chrono::seconds(30)));
    waitpid(again, &st, 0);
    // The preempted session closes without an answer.
    EXPECT_EQ(pelor_test::read_file(m_dir / "first.out").substr(0, 1), "-") << pelor_test::read_file(m_dir / "first.out");
    EXPECT_TRUE(pelor_test::wait_until([&] { return log().find("Control connection preempted by hostB") != std::string::npos; }))
        << log();
    ASSERT_EQ(route_to_branch("mavo_route: branch\ncluster: cl-1\nmavo_cmd: branch_ping\nseq: 8\n"), 0);
    ASSERT_TRUE(pelor_test::wait_until([&] { return pelor_test::try_read_file(m_dir / "second.out").has_value(); },
                                       std::chrono::seconds(30)));
    waitpid(second, &st, 0);
    EXPECT_NE(pelor_test::read_file(m_dir / "second.out").find("seq: 8\n"), std::string::npos);

    // A take-over that names no host.
    auto registrations = [&] {
        std::string l = m_svc->log();
        int n = 0;
        for (size_t a = l.find("holds the control channel of branch cluster cl-1"); a != std::string::npos;
             a = l.find("holds the control channel of branch cluster cl-1", a + 1))
            ++n;
        return n;
    };
    pid_t third = m_device.spawn([&] {
        pelor_test::write_file(m_dir / "third.out", on_branch_inline("hostB"));
        return 0;
    });
    ASSERT_TRUE(pelor_test::wait_until([&] { return registrations() == 4; })) << m_svc->log();
    pid_t nameless = m_device.spawn([&] {
        pelor_test::write_file(m_dir / "nameless.out", on_branch_inline(""));
        return 0;
    });
    EXPECT_TRUE(pelor_test::wait_until(
        [&] { return log().find("Control connection preempted by another host from same cluster") != std::string::npos; }))
        << log();
    waitpid(third, &st, 0);
    ASSERT_EQ(route_to_branch("mavo_route: branch\ncluster: cl-1\nmavo_cmd: branch_ping\nseq: 9\n"), 0);
    waitpid(nameless, &st, 0);
    EXPECT_NE(pelor_test::read_file(m_dir / "nameless.out").find("seq: 9\n"), std::string::npos);
}

}  // namespace

namespace {

// A line's value in a reply text ("" when absent).
std::string field(const std::string& text, const std::string& key)
{
    size_t at = text.find("\n" + key + ": ");
    if (at == std::string::npos)
        return "";
    at += key.size() + 3;
    return text.substr(at, text.find('\n', at) - at);
}

// A gold made while the server runs is served on the next connection, whether or not the
// organisation layout ("mavo-orgs") was there when the server started: the gold's publication
// may be what makes it.
TEST_F(SmartBranch, DesktopFilesOfAGoldMadeWhileTheServerRuns)
{
    struct Case {
        bool orgs_at_start;
        const char* reply;  // the start of the download_desktop_files reply
    };
    for (const Case& c : {Case{true, "0\n__DATA__\n__SPLIT__0\npath: "}, Case{false, "0\n__DATA__\n__SPLIT__0\npath: "}}) {
        SCOPED_TRACE(c.orgs_at_start);
        restart(c.orgs_at_start);
        ASSERT_FALSE(HasFatalFailure());
        make_server_gold("g2", 100, {{3, 2}});
        std::string out = on_branch(
            [&](Client& cl) {
                return ask(cl, "mavo_cmd: download_desktop_files\nname: g2\n") + "--\n" +
                       ask(cl, "mavo_cmd: get_gold_versions\n");
            },
            {});
        const std::string first = out.substr(0, out.find("--\n")), second = out.substr(out.find("--\n") + 3);
        EXPECT_EQ(first.substr(0, strlen(c.reply)), c.reply) << out << log();
        EXPECT_EQ(second.substr(0, 2), "0\n") << out;
        EXPECT_NE(first.find("path: mavo.gold\nsize: 20\n__DATA__\ntype=raz3\nversion=1\n"), std::string::npos)
            << first;
        ASSERT_EQ(MAVO::mkdir_p(H + "/mavo-orgs", nullptr), 0);
    }
}

TEST_F(SmartBranch, UpdateFeedThroughTheServer)
{
    const std::string M = H + "/.mavo";
    setenv("MAVO_SERVER_UUID", "srv-1", 1);
    make_server_gold("f1", 100, {{3, 2}});
    pelor_test::write_file(M + "/settings.server.srv-1", "MAVO_RESOURCE_TAGS=\"\"\n");
    pelor_test::write_file(M + "/settings.pol1", "PELOR_TITLE=\"policy\"\n");
    pelor_test::write_file(M + "/provtab", "*\tf1\tpol1\tvdi\n");
    pelor_test::write_file(M + "/provtab.branch-1", "*\tf1\tpol1\tvdi\n");
    pelor_test::write_file(M + "/pooltab", "");
    const std::string torrent("d4:info\0\xff", 9);
    pelor_test::write_file(H + "/torrent/f1.torrent", torrent);
    pelor_test::write_file(M + "/img_del", "branch-1,branch-9&f1:2");
    restart();
    unsetenv("MAVO_SERVER_UUID");

    std::string out = on_branch(
        [&](Client& c) {
            std::string first = ask(c, "mavo_cmd: get_update\nts: 0\nusername: admin\npassword: x\n");
            std::string all = first;
            for (const std::string& request :
                 {"mavo_cmd: get_update\nts: " + field(first, "ts") + "\n",
                  // Beyond 32 bits: read as such, nothing is newer.
                  std::string("mavo_cmd: get_update\nts: 5000000000\n"), std::string("mavo_cmd: get_gold_versions\n"),
                  std::string("mavo_cmd: download_desktop_files\nname: f1\n"),
                  std::string("mavo_cmd: download_torrent\nname: f1\n"),
                  std::string("mavo_cmd: download_torrent\nname: s2\n"),
                  std::string("mavo_cmd: download_desktop_files\nname: ../f1\n")})
                all += "--\n" + ask(c, request);
            return all;
        },
        {});
    std::vector<std::string> replies;
    for (size_t at = 0; at <= out.size();) {
        size_t next = out.find("--\n", at);
        replies.push_back(out.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos)
            break;
        at = next + 3;
    }
    ASSERT_EQ(replies.size(), 8u) << out << log();
    const std::string& first = replies[0];
    EXPECT_EQ(first.substr(0, 2), "0\n") << first << log();
    EXPECT_EQ(field(first, "changed"), "true");
    EXPECT_EQ(field(first, "settings_files"), "7") << first;
    EXPECT_EQ(field(first, "branch_uuid"), "branch-1,branch-9");
    EXPECT_EQ(field(first, "branch_del"), "f1:2");
    EXPECT_NE(first.find("__SPLIT__0\n__SPLIT__1\nname: f1\nversion: "), std::string::npos) << first;
    EXPECT_NE(first.find("path: provtab.branch-1\n"), std::string::npos);
    EXPECT_NE(first.find("path: settings.pol1\nsize: 21\n__DATA__\nPELOR_TITLE=\"policy\"\n"), std::string::npos);
    // Nothing changed since: the same or a later time stamp, and the notice is not sent again.
    EXPECT_EQ(field(replies[1], "changed"), "false") << replies[1] << log();
    EXPECT_GE(std::stoll(field(replies[1], "ts")), std::stoll(field(first, "ts")));
    EXPECT_EQ(field(replies[1], "branch_del"), "");
    EXPECT_NE(access((M + "/img_del").c_str(), F_OK), 0);
    EXPECT_EQ(field(replies[2], "changed"), "false") << replies[2];
    EXPECT_NE(replies[3].find("0\n__SPLIT__0\n__SPLIT__0\n__SPLIT__1\nname: f1\nversion: "), std::string::npos)
        << replies[3];
    EXPECT_NE(replies[4].find("0\n__DATA__\n__SPLIT__0\npath: "), std::string::npos) << replies[4];
    EXPECT_NE(replies[4].find("path: mavo.gold\nsize: 20\n__DATA__\ntype=raz3\nversion=1\n"), std::string::npos)
        << replies[4];
    EXPECT_NE(replies[4].find("path: f1.torrent\nsize: 9\n__DATA__\n" + torrent + "\n"), std::string::npos);
    EXPECT_EQ(replies[5], "0\n__DATA__\n__SPLIT__0\npath: f1.torrent\nsize: 9\n__DATA__\n" + torrent + "\n");
    EXPECT_EQ(replies[6], "0\n__DATA__\n");
    EXPECT_EQ(replies[7].substr(0, 4), "-85\n") << replies[7];
    // The console heard of the synchronisation, with the branch's credentials.
    std::string heard;
    for (const std::string& r : m_mc.requests())
        heard += r;
    EXPECT_NE(heard.find("/mc/mavo/doPreSync"), std::string::npos) << heard;
}

}  // namespace

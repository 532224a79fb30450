// RAZ3 images over a session: the library's block download against a real session in a child
// process over a socketpair (its login state set by a test subclass), and the write side with
// messages the test composes. Gold images are made with the qemu-img stand-in, written with the
// image library at scattered slots, and compared block by block on both ends afterwards.
#include "smart_session_fixture.h"

namespace {

TEST_F(SmartTransfer, NewDownloadThenUpdatesFetchOnlyChangedBlocks)
{
    std::map<uint32_t, uint32_t> written;
    for (uint32_t b = 0; b < 20000; b += 37)
        written[b] = 2 + b % 5;
    written[19999] = 9;  // the last block, in the second version-map chunk
    for (uint32_t b = 1000; b < 1300; ++b)
        written[b] = 3;
    const std::string gold = make_raz3_gold("g1", 20000, written);
    const std::string local = base + "/g1/GUEST.IMG";

    Counting_observer first;
    {
        desktop_test::Log_capture cap(PELOR_LOG_INFO);
        ASSERT_EQ(download("g1", first), 0) << cap.all();
        EXPECT_TRUE(cap.has(PELOR_LOG_NOTE, "Download raz3 g1 mode: new")) << cap.all();
    }
    EXPECT_EQ(first.started, written.size() * block_bytes);
    EXPECT_EQ(first.blocks, written.size());
    EXPECT_EQ(read_image(local), read_image(gold));

    // Nothing changed: nothing is fetched, and nothing is asked to be closed.
    {
        desktop_test::Log_capture cap(PELOR_LOG_INFO);
        Counting_observer again;
        EXPECT_EQ(download("g1", again, false), 0);
        EXPECT_TRUE(cap.has(PELOR_LOG_NOTE, "No need to download any blocks")) << cap.all();
        EXPECT_EQ(again.blocks, 0u);
    }

    // Ten changed blocks: exactly those, through a replica copied from the image.
    std::vector<uint32_t> ten = {0, 37, 74, 1000, 1001, 5032, 9990, 16354, 16391, 19999};
    bump(gold, ten, 20);
    Counting_observer update;
    ASSERT_EQ(download("g1", update), 0);
    EXPECT_TRUE(update.copied);
    EXPECT_EQ(update.started, 10u * block_bytes);
    EXPECT_EQ(update.blocks, 10u);
    EXPECT_EQ(read_image(local), read_image(gold));

    // 300 consecutive blocks go out as three runs.
    std::vector<uint32_t> run;
    for (uint32_t b = 1000; b < 1300; ++b)
        run.push_back(b);
    bump(gold, run, 30);
    desktop_test::Log_capture cap(PELOR_LOG_INFO);
    Counting_observer runs;
    ASSERT_EQ(download("g1", runs), 0);
    EXPECT_TRUE(cap.has(PELOR_LOG_INFO, "requesting 300 blocks using 3 entries")) << cap.all();
    EXPECT_EQ(read_image(local), read_image(gold));
}

TEST_F(SmartTransfer, InterruptedDownloadsResumeWithTheRestOnly)
{
    std::map<uint32_t, uint32_t> written;
    for (uint32_t b = 0; b < 400; b += 2)
        written[b] = 4;
    const std::string gold = make_raz3_gold("g2", 500, written);
    const std::string replica = base + "/g2/GUEST.IMG.dl";

    // An observer that refuses after half of the blocks.
    Counting_observer half;
    half.stop_after = 100;
    EXPECT_EQ(download("g2", half), -1);
    ASSERT_TRUE(MAVO::is_directory(base + "/g2"));
    ASSERT_EQ(access(replica.c_str(), F_OK), 0);

    // A client killed in the middle of the next run.
    end_session();
    serve(Mode::BRANCH);
    m_client->notify_fork(boost::asio::io_context::fork_prepare);
    pid_t killed = fork();
    m_client->notify_fork(killed == 0 ? boost::asio::io_context::fork_child : boost::asio::io_context::fork_parent);
    if (killed == 0) {
        struct Killer : Counting_observer {
            bool post_download_progress(MAVO::Dl_monitor_state_t kind, unsigned long) override
            {
                if (kind == MAVO::DL_PROGRESS && ++blocks == 30)
                    raise(SIGKILL);
                return true;
            }
        } observer;
        MAVO::Smart::Client client;
        MAVO::Smart::Raz3_download d(*m_client, "g2", client, observer, true);
        d.run(base, 0);
        _exit(3);
    }
    int st = 0;
    ASSERT_EQ(waitpid(killed, &st, 0), killed);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;

    desktop_test::Log_capture cap(PELOR_LOG_NOTE);
    Counting_observer rest;
    ASSERT_EQ(download("g2", rest), 0);
    EXPECT_TRUE(cap.has(PELOR_LOG_NOTE, "Download raz3 g2 mode: continue new " + replica)) << cap.all();
    EXPECT_EQ(rest.blocks, 200u - 100u - 30u);
    EXPECT_EQ(read_image(base + "/g2/GUEST.IMG"), read_image(gold));
}

TEST_F(SmartTransfer, EmptyGoldStillGivesAnImageToCommit)
{
    const std::string gold = make_raz3_gold("g3", 100, {});
    Counting_observer observer;
    ASSERT_EQ(download("g3", observer), 0);
    Image_state local = read_image(base + "/g3/GUEST.IMG");
    EXPECT_EQ(local, read_image(gold));
    EXPECT_EQ(local.versions, std::vector<uint32_t>(100, 1));
    // The open reply's files arrive beside it, never in place.
    EXPECT_EQ(pelor_test::read_file(base + "/g3/settings.local.policy.dl"), "PELOR_POLICY=\"\"\n");
    EXPECT_EQ(access((base + "/g3/mavo.gold.gpu.dl").c_str(), F_OK), 0);
    // A bulk connection gets no desktop settings.
    EXPECT_NE(access((base + "/g3/settings.local.dl").c_str(), F_OK), 0);
}

TEST_F(SmartTransfer, MismatchedSignatureDeletesTheLocalImage)
{
    make_raz3_gold("g4", 64, {{3, 5}});
    std::string dir = base + "/g4";
    ASSERT_EQ(MAVO::mkdir_p(dir, nullptr), 0);
    const unsigned char other[MAVO::Zur::RAZ3_SIGNATURE_LEN] = {'x'};
    ASSERT_EQ(MAVO::Raz3::create(dir + "/GUEST.IMG", 64, other, 1), 0);
    pelor_test::write_file(dir + "/.session-info", "info\n");
    desktop_test::Log_capture cap(PELOR_LOG_WARN);
    Counting_observer observer;
    EXPECT_EQ(download("g4", observer), -1);
    EXPECT_TRUE(cap.has(PELOR_LOG_ERR, dir + "/GUEST.IMG has a mismatched signature, deleting it")) << cap.all();
    EXPECT_NE(access((dir + "/GUEST.IMG").c_str(), F_OK), 0);
    EXPECT_NE(access((dir + "/.session-info").c_str(), F_OK), 0);
}

// A replica left by a transfer that failed before it took the server's signature (its
// qemu-img create reported as failed) is dropped, and the next cycle starts the copy anew.
TEST_F(SmartTransfer, MismatchedReplicaIsDroppedAndTheNextTransferStartsAnew)
{
    const std::string gold = make_raz3_gold("g5", 64, {{3, 5}});
    std::string dir = base + "/g5";
    ASSERT_EQ(MAVO::mkdir_p(dir, nullptr), 0);
    const unsigned char other[MAVO::Zur::RAZ3_SIGNATURE_LEN] = {'x'};
    ASSERT_EQ(MAVO::Raz3::create(dir + "/GUEST.IMG.dl", 64, other, 1), 0);
    {
        desktop_test::Log_capture cap(PELOR_LOG_WARN);
        Counting_observer observer;
        EXPECT_EQ(download("g5", observer), -1);
        EXPECT_TRUE(cap.has(PELOR_LOG_ERR, dir + "/GUEST.IMG.dl has a mismatched signature, deleting it")) << cap.all();
        EXPECT_NE(access((dir + "/GUEST.IMG.dl").c_str(), F_OK), 0);
    }
    desktop_test::Log_capture cap(PELOR_LOG_NOTE);
    Counting_observer observer;
    ASSERT_EQ(download("g5", observer), 0);
    EXPECT_TRUE(cap.has(PELOR_LOG_NOTE, "Download raz3 g5 mode: new")) << cap.all();
    EXPECT_EQ(read_image(dir + "/GUEST.IMG"), read_image(gold));
}

// Hand-made server answers: a client takes nothing from a peer that it could not place.
TEST_F(SmartTransfer, ClientRefusesBlocksItCannotPlace)
{
    const std::string sig(64, 'a');
    struct Case {
        const char* name;
        std::string size;
        std::string block_text;  // the block message's text; empty: none is sent
        size_t payload;
    } cases[] = {
        {"size above the limit", "4194305", "", 0},
        {"another block than the next", "64", "block: 6\nmap_offset: 0\nver: 2\n", block_bytes},
        {"slot beyond the map", "64", "block: 5\nmap_offset: 4194304\nver: 2\n", block_bytes},
        {"slot beyond the image", "64", "block: 5\nmap_offset: 64\nver: 2\n", block_bytes},
        {"no payload", "64", "block: 5\nmap_offset: 0\nver: 2\n", 0},
        {"short payload", "64", "block: 5\nmap_offset: 0\nver: 2\n", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = base + "/h";
        MAVO::Sys::rmdir(dir);
        smart_test::Pair pair;
        std::thread server([&] {
            Msg open;
            if (open.recv(*pair.b) < 0)
                return;
            Msg reply;
            reply << "type: raz3\nsize: " << c.size << "\nhighest_allocated: 1\ncarry: 0\nver: 1\n"
                  << "changed_since_ver: 0\nsignature: " << sig << "\n";
            reply.send(*pair.b);
            Msg map_request;
            if (map_request.recv(*pair.b) < 0)
                return;
            std::vector<uint32_t> versions(16384, 1);
            versions[5] = 2;
            Msg chunk;
            MAVO::Smart::Payload_out_data map(versions.data(), block_bytes);
            chunk.send(*pair.b, &map);
            Msg all;
            if (all.recv(*pair.b) < 0)
                return;
            std::string data(c.payload, 'z');
            Msg block(c.block_text);
            MAVO::Smart::Payload_out_data payload(data.data(), data.size());
            block.send(*pair.b, c.payload ? &payload : nullptr);
            Msg rest;
            rest.recv(*pair.b);  // until the client lets go
        });
        Counting_observer observer;
        MAVO::Smart::Client client;
        int rv;
        {
            MAVO::Smart::Raz3_download d(*pair.a, "h", client, observer, false);
            rv = d.run(base, 0);
        }
        pair.a->close();
        server.join();
        EXPECT_EQ(rv, -1);
        if (c.block_text.empty())
            continue;
        // The replica stays for the next run, and nothing of the refused block is in it.
        Image_state replica = read_image(dir + "/GUEST.IMG.dl");
        EXPECT_EQ(replica.size, 64u);
        EXPECT_TRUE(replica.blocks.empty());
        EXPECT_EQ(replica.versions, std::vector<uint32_t>(64, 1));
    }
}

TEST_F(SmartTransfer, BlockRequestsRefuseWhatTheImageDoesNotHold)
{
    make_raz3_gold("g5", 40, {{16, 2}, {17, 3}, {18, 4}, {20, 2}});
    struct Case {
        const char* name;
        std::string text;
        std::vector<uint32_t> runs;
        int rv;
    } cases[] = {
        {"map of another size", "mavo_cmd: download_version_map\nsize: 41\n", {}, -85},
        {"all blocks of another size", "mavo_cmd: download_all_blocks\nsize: 39\n", {}, -85},
        {"run past the image", "mavo_cmd: download_some_blocks\n", {(3u << 24) | 38}, -85},
        {"run of a free block", "mavo_cmd: download_some_blocks\n", {(1u << 24) | 19}, -85},
        {"upload on a read-only image", "mavo_cmd: upload_block\nblock: 1\nmap_offset: 1\nver: 2\n", {}, -85},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(Mode::BRANCH);
        ASSERT_EQ(ask("mavo_cmd: open_desktop_for_read\ndesktop: g5\ntype: raz3\n"), 0);
        std::string data(block_bytes, 'q');
        MAVO::Smart::Payload_out_data runs(c.runs.data(), c.runs.size() * 4);
        MAVO::Smart::Payload_out_data block(data.data(), data.size());
        bool upload = c.text.find("upload_block") != std::string::npos;
        EXPECT_EQ(ask(c.text, nullptr, upload ? &block : c.runs.empty() ? nullptr : &runs), c.rv);
    }
    // Runs of count 0 send nothing; a run of 3 from 16 sends 16, 17, 18 at their slots.
    serve(Mode::BRANCH);
    ASSERT_EQ(ask("mavo_cmd: open_desktop_for_read\ndesktop: g5\n"), 0);
    std::vector<uint32_t> words = {(0u << 24) | 5, (3u << 24) | 16};
    MAVO::Smart::Payload_out_data runs(words.data(), words.size() * 4);
    Msg request("mavo_cmd: download_some_blocks\n");
    ASSERT_EQ(request.send(*m_client, &runs), 0);
    std::string data(block_bytes, '\0');
    for (uint32_t b : {16u, 17u, 18u}) {
        MAVO::Smart::Payload_in_data in(data.data(), data.size());
        Msg m;
        ASSERT_EQ(m.recv(*m_client, &in), 0);
        EXPECT_EQ(m.as_uint("block"), b);
        EXPECT_EQ(m.as_uint("ver"), b - 14);
        EXPECT_EQ(data, block_data(b, b - 14));
    }
    // The next reply is that of the next request: nothing else was sent.
    EXPECT_EQ(ask("mavo_cmd: close_desktop\n"), 0);
}

TEST_F(SmartTransfer, UploadIntoANewStagingDesktop)
{
    list_storage({"up1"});
    serve(Mode::BRANCH, "", "branch-login");
    std::string reply;
    ASSERT_EQ(ask("mavo_cmd: open_desktop_for_write\ndesktop: up1\nclient_uuid: b-1\nop_id: op-7\n"
                  "size: 50\nhighest_allocated: 40\ncarry: 3\nver: 2\nchanged_since_ver: 0\nsignature: " +
                      std::string(64, 'c') +
                      "\n__SPLIT__0\npath: run.sh\nmode: 493\n__DATA__\n#!/bin/sh\n"
                      "__SPLIT__0\npath: note.txt\nsize: 3\n__DATA__\nabc\n",
                  &reply),
              0);
    EXPECT_EQ(reply, "is_new: true\nsize: 50\n");
    // Neither the set-up nor the blocks are answered: the client streams them.
    Msg setup("mavo_cmd: image_upload_setup\nop_id: op-7\nblocks: 40\n");
    ASSERT_EQ(setup.send(*m_client), 0);
    std::string data(block_bytes, '\0');
    for (uint32_t i = 0; i < 40; ++i) {
        data = block_data(i, 1);
        MAVO::Smart::Payload_out_data payload(data.data(), data.size());
        Msg m("mavo_cmd: upload_block\nblock: " + std::to_string(i) + "\nmap_offset: " + std::to_string(39 - i) +
              "\nver: " + std::to_string(2 + i) + "\n");
        ASSERT_EQ(m.send(*m_client, &payload), 0);
    }
    ASSERT_EQ(ask("mavo_cmd: close_desktop\n"), 0);
    end_session();

    const std::string dir = H + "/.mavo-branches/b-1/up1";
    Image_state img = read_image(dir + "/GUEST.IMG");
    EXPECT_EQ(img.size, 50u);
    EXPECT_EQ(img.carry, 3u);
    EXPECT_EQ(img.signature, std::string(64, 'C'));  // the header's bytes, read back in capitals
    ASSERT_EQ(img.blocks.size(), 40u);
    for (uint32_t i = 0; i < 40; ++i)
        EXPECT_EQ(img.blocks[i], std::make_tuple(block_data(i, 1), 39 - i, 2 + i)) << i;
    struct stat st;
    ASSERT_EQ(::stat((dir + "/run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(pelor_test::read_file(dir + "/note.txt"), "abc");

    std::string progress;
    for (size_t at = events().find("progress="); at != std::string::npos; at = events().find("progress=", at + 1))
        progress += events().substr(at + 9, events().find('|', at) - at - 9) + " ";
    std::string want;
    for (int p = 5; p < 100; p += 5)
        want += std::to_string(p == 100 ? 99 : p) + " ";
    EXPECT_EQ(progress, "5 10 15 20 25 30 35 40 45 50 55 60 65 70 75 80 85 90 95 99 ") << events();
    EXPECT_NE(events().find("op_id=op-7|progress=5|dbg.comment='uploading up1'|dbg.from=mavosmart"), std::string::npos)
        << events();
}

TEST_F(SmartTransfer, WriteRefusals)
{
    list_storage({"w1", "w2", "w3", "w4", "w5", "w6"});
    const std::string open = "mavo_cmd: open_desktop_for_write\ntype: raz3\nop_id: o\nsize: 8\nsignature: " +
                             std::string(64, 'd') + "\n";
    struct Case {
        const char* name;
        int mode;
        std::string text;
        int rv;
        std::string upload;  // then one upload_block text with a payload of `payload` bytes
        size_t payload = block_bytes;
    } cases[] = {
        {"desktop name with a slash", Mode::BRANCH, open + "desktop: a/b\nclient_uuid: b-2\n", -85, ""},
        {"desktop name ..", Mode::BRANCH, open + "desktop: ..\nclient_uuid: b-2\n", -85, ""},
        {"client uuid with a slash", Mode::BRANCH, open + "desktop: w1\nclient_uuid: ../x\n", -85, ""},
        {"no client uuid", Mode::BRANCH, open + "desktop: w1\n", -85, ""},
        {"file record outside", Mode::BRANCH,
         open + "desktop: w1\nclient_uuid: b-2\n__SPLIT__0\npath: ../evil\n__DATA__\nx\n", -85, ""},
        {"block beyond the size", Mode::BRANCH, open + "desktop: w2\nclient_uuid: b-2\n", 0,
         "block: 8\nmap_offset: 0\nver: 2\n"},
        {"slot beyond the map", Mode::BRANCH, open + "desktop: w3\nclient_uuid: b-2\n", 0,
         "block: 1\nmap_offset: 4194304\nver: 2\n"},
        {"negative block", Mode::BRANCH, open + "desktop: w4\nclient_uuid: b-2\n", 0,
         "block: -1\nmap_offset: 0\nver: 2\n"},
        {"short block", Mode::BRANCH, open + "desktop: w5\nclient_uuid: b-2\n", 0,
         "block: 1\nmap_offset: 0\nver: 2\n", 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.mode, c.mode == Mode::TEVO ? "alice" : "");
        EXPECT_EQ(ask(c.text), c.rv);
        if (c.upload.empty())
            continue;
        std::string data(c.payload, 'u');
        MAVO::Smart::Payload_out_data payload(data.data(), data.size());
        // Blocks are not answered: the refusal is the first reply the client sees.
        EXPECT_EQ(ask("mavo_cmd: upload_block\n" + c.upload, nullptr, &payload), -85);
    }
    EXPECT_NE(access((H + "/evil").c_str(), F_OK), 0);
    EXPECT_NE(access((H + "/.mavo-branches/evil").c_str(), F_OK), 0);

    // A second writer of one staging desktop is told it is being uploaded until the first
    // connection ends.
    serve(Mode::BRANCH);
    ASSERT_EQ(ask(open + "desktop: w6\nclient_uuid: b-3\n"), 0);
    auto first = std::move(m_client);
    pid_t first_child = m_child;
    m_child = -1;
    serve(Mode::BRANCH);
    EXPECT_EQ(ask(open + "desktop: w6\nclient_uuid: b-3\n"), -PELOR_ERR_IMAGE_UPLOADING);
    first.reset();
    ASSERT_EQ(waitpid(first_child, nullptr, 0), first_child);
    serve(Mode::BRANCH);
    std::string reply;
    EXPECT_EQ(ask(open + "desktop: w6\nclient_uuid: b-3\n", &reply), 0);
    // The staging image exists now: its description comes back.
    EXPECT_NE(reply.find("size: 8\n"), std::string::npos) << reply;
}

// A missing staging desktop at the close is only logged: the close succeeds and the update is
// reported.
TEST_F(SmartTransfer, ClientDeviceCloseWithoutItsStagingDesktop)
{
    list_storage({"win1"});
    serve(Mode::TEVO, "alice", "login-1");
    std::string reply;
    ASSERT_EQ(ask("mavo_cmd: open_desktop_for_write\ntype: qcow2\ndesktop: win1\nclient_uuid: a-tevo-uuid\n", &reply),
              0)
        << reply;
    // The staging area is named by the client's uuid alone.
    EXPECT_TRUE(MAVO::is_directory(H + "/.mavo-branches/a-tevo-uuid/win1"));
    EXPECT_EQ(ask("mavo_cmd: close_desktop\nupload: true\ntype: qcow2\nversion: 1\nclient_uuid: b-tevo-uuid\n"
                  "desktop: win1\n",
                  &reply),
              0)
        << reply;
    end_session();
    ASSERT_TRUE(pelor_test::wait_until([&] { return events().find("TEVO Image Update") != std::string::npos; },
                                       std::chrono::seconds(20), std::chrono::milliseconds(20)))
        << events();
    EXPECT_NE(events().find("|peer_uuid=login-1|desktop=win1"), std::string::npos) << events();
}

// The image-deletion notice goes to the branch it names as a whole identifier, and only once.
TEST_F(SmartTransfer, DeletionNoticeOnlyForTheNamedBranch)
{
    const std::string notice = H + "/.mavo/img_del";
    struct Case {
        const char* name;
        std::string peer;
        std::optional<std::string> file;
        int rv;
    } cases[] = {
        {"no notice", "ab", std::nullopt, -1},
        {"no separator", "ab", "ab data", 1},
        {"inside another uuid", "ab", "cab-1,ab-2&del", 1},
        {"empty login uuid", "", "ab&del", 1},
        {"nothing to delete", "ab", "ab&", 1},
        {"named", "ab", "x-1,ab&del-list", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(notice.c_str());
        if (c.file)
            pelor_test::write_file(notice, *c.file);
        smart_test::Pair pair;
        Test_session session(*pair.a, "10.99.0.2", false, "");
        session.log_in(Mode::BRANCH, MAVO::Mc_user::get(), c.peer);
        std::string uuid, data;
        EXPECT_EQ(session.analysis_img_del_file(uuid, data), c.rv);
        // Only a notice handed out is consumed.
        EXPECT_EQ(access(notice.c_str(), F_OK) == 0, c.file && c.rv != 0);
        if (c.rv == 0) {
            EXPECT_EQ(uuid, "x-1,ab");
            EXPECT_EQ(data, "del-list");
        }
    }
}

}  // namespace

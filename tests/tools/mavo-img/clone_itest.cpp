// Gold clones, server VM clones and disk placement on real qcow2 chains and disks made with
// qemu-img and qemu-io; torrents through the stand-in torrent maker, argument vectors through
// the logging qemu-img, ownership changes through the real set-uid runner.
#include <gtest/gtest.h>

#include <regex>

#include "../../image/chain_fixture.h"
#include "../tools_itest_util.h"
#include "img_fixture.h"
#include "mavo/disk_image.h"

namespace {

using namespace img_test;
using chain_fixture::run_ok;
using chain_fixture::size_of;

// Builds real disks below the service account's home, runs the image tool on them through img(),
// and checks the files, stderr and events it leaves. The fixtures stack up: Clone prepares gold
// directories, ServerClone adds alice's server VM as the source and bob as the receiver, and
// Placement adds a directory of disks to bring in. Each SetUp runs its base first, because it uses
// the home and users made there. Files a test writes into the home are handed over with chown_tree
// before the tool runs, unless the ownership is itself what the test is about.
const std::string NEW_UUID = "c1c1c1c1-0000-1111-2222-333333333333";

// Continues the search behind the inserted text, so a replacement that contains the searched text
// is not replaced again. The searched text must not be empty, or the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// -U lets qemu-img read an image without taking its lock, so an image in use elsewhere can be
// described as well.
std::string info(const std::string& path)
{
    return image_test::run_tool({"/usr/bin/qemu-img", "info", "-U", path}).out;
}

// A missing directory gives the same empty list as an empty one. The names are sorted because
// directory iteration has no fixed order, and dot files are included.
std::vector<std::string> files_of(const std::string& dir)
{
    std::vector<std::string> out;
    if (std::filesystem::exists(dir))
        for (auto& e : std::filesystem::directory_iterator(dir))
            out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// Fixture for gold clones. A gold name used by a test must be in the table written by SetUp, so a
// new test with a new name has to add it there.
class Clone : public Img_env {
protected:
    std::string golds;  // the service account's gold directories
    void SetUp() override
    {
        Img_env::SetUp();
        golds = H + "/mavo-orgs/org-0/gold";
        // Every gold of these tests, the clones included, lies in the home.
        std::string table;
        for (const char* g : {"g1", "g2", "c1", "c2", "c3", "c4", "taken", "left", "x"})
            table += std::string(g) + "=\"" + H + "\"\n";
        write_file(H + "/.mavo/imagetab", table);
        start_service();
        pelor_test::install_fake("create_torrent");
        // The fake torrent maker finds its log through the environment, which the tool and its
        // children inherit.
        setenv("PELOR_CREATE_TORRENT_LOG", (tmp / "torrent.log").c_str(), 1);
    }
    void TearDown() override
    {
        // The environment belongs to the whole test process, so the variable would otherwise reach
        // the tests that run later.
        unsetenv("PELOR_CREATE_TORRENT_LOG");
        Img_env::TearDown();
    }
    // The gold `name` of `layers` real qcow2 layers, published when asked.
    std::string make_gold(const std::string& name, int layers, bool voi, bool published)
    {
        const std::string dir = golds + "/" + name;
        std::filesystem::create_directories(dir);
        chain_fixture::make_gold(dir, layers, voi);
        write_file(dir + "/settings.local", "PELOR_TITLE=\"old\"\nMAVO_SESSION_UUID=\"0-old\"\n");
        write_file(dir + "/settings.local.policy", "PELOR_POLICY=\"p-old\"\n");
        write_file(dir + "/OVMF_VARS-pure-efi.fd", "uefi vars");
        MAVO::Session gold(MAVO::Mc_user::get(), name, false);
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(0, gold.update_gold_flags(PELOR_SFLG_GOLD | (published ? int(PELOR_SFLG_PUBLISHED) : 0), ""));
        // Comes last, so that it covers the layers, the settings and whatever the flag update
        // wrote.
        chown_tree(H);
        return dir;
    }
    Img_run clone(const std::string& from, const std::string& to, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"-o", "clone", "-d", from, "-D", to, "--title", "New title", "--value", NEW_UUID};
        args.insert(args.end(), extra.begin(), extra.end());
        return img(args);
    }
    // "mavo.parent"'s first line for the gold in `dir`, as the clone must write it.
    static std::string parent_line(const std::string& name, const std::string& dir, int version)
    {
        // mtime holds one time per layer, joined by dashes, and the last is the top layer's:
        // "100-200" gives 200. Without a dash rfind returns npos, npos + 1 wraps to 0, and the
        // whole value is taken. For version 1 both sizes are those of the same file.
        const std::string mtimes = MAVO::Env::File(dir + "/mavo.gold").get_str("mtime");
        return "name=" + name + "\tversion=" + std::to_string(version) + "\tsize=" +
               std::to_string(size_of(chain_fixture::layer(dir, 1))) + "\tlast_img_time=" +
               mtimes.substr(mtimes.rfind('-') + 1) + "\tlast_img_size=" +
               std::to_string(size_of(chain_fixture::layer(dir, version))) + "\n";
    }
};

// The source has three layers, an ancestor of its own and an extra distro line, so the test covers
// flattening, the ancestry and the copied gold fields in one run.
TEST_F(Clone, ThreeLayerChainBecomesOneFlatVoiGold)
{
    const std::string src = make_gold("g1", 3, true, true);
    write_file(src + "/mavo.parent", "name=g0\tversion=7\tsize=1\tlast_img_time=2\tlast_img_size=3\n");
    write_file(src + "/mavo.gold", read_file(src + "/mavo.gold") + "distro=debian\n");
    chown_tree(H);
    // Taken before the run; together with the time after it, this brackets the mtime the clone may
    // carry.
    const long before = time(nullptr);
    Img_run r = clone("g1", "c1");
    ASSERT_EQ(0, r.status) << r.err;
    const std::string dst = golds + "/c1";
    // The complete list, so a layer or temporary file left in the new gold fails here as well.
    EXPECT_EQ((std::vector<std::string>{".session-info", "GUEST.IMG", "OVMF_VARS-pure-efi.fd", "mavo.gold",
                                        "mavo.gold.gpu", "mavo.parent", "settings.local", "settings.local.policy"}),
              files_of(dst));
    const std::string guest = dst + "/GUEST.IMG";
    EXPECT_EQ(std::string::npos, info(guest).find("backing file")) << info(guest);
    EXPECT_EQ(0, image_test::run_tool({"/usr/bin/qemu-img", "check", "-q", guest}).status);
    // Layer 3 is read through its backing chain, so equal data means that all three layers were
    // merged into the one file.
    EXPECT_TRUE(chain_fixture::same_data(chain_fixture::layer(src, 3), guest));
    const std::string pair = chain_fixture::pair_bytes(guest);
    // Two random (version 4) UUIDs joined by an underscore: the third group starts with 4 and the
    // fourth with 8, 9, a or b. regex_match wants the whole text to fit, so no stray bytes may
    // surround the pair.
    const std::regex uuid_pair("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}_"
                               "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(pair, uuid_pair)) << pair;

    // "mavo.gold": the size right after the conversion (the pair does not change it) and a
    // time of this run.
    const std::string gold = read_file(dst + "/mavo.gold");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(gold, m, std::regex("mtime=([0-9]+)\n"))) << gold;
    EXPECT_GE(std::stol(m[1]), before);
    EXPECT_LE(std::stol(m[1]), time(nullptr));
    // Size and time differ from run to run and are replaced by marks before the comparison. The
    // "=" and the newline around each number keep it from matching inside a longer one.
    expect_golden("clone-mavo.gold",
                  replace_all(replace_all(gold, "=" + std::to_string(size_of(guest)) + "\n", "=@SIZE@\n"),
                              "=" + m[1].str() + "\n", "=@MTIME@\n"));
    const std::string parent = read_file(dst + "/mavo.parent");
    // The clone's direct source comes first and the source's own ancestry follows unchanged.
    EXPECT_EQ(parent_line("g1", src, 3) + "name=g0\tversion=7\tsize=1\tlast_img_time=2\tlast_img_size=3\n", parent);
    expect_golden("clone-mavo.parent",
                  replace_all(parent, parent_line("g1", src, 3),
                              "name=g1\tversion=3\tsize=@L1@\tlast_img_time=@T3@\tlast_img_size=@L3@\n"));

    const std::string settings = read_file(dst + "/settings.local");
    EXPECT_NE(std::string::npos, settings.find("PELOR_TITLE=\"New title\"")) << settings;
    EXPECT_NE(std::string::npos, settings.find("MAVO_SESSION_UUID=\"" + NEW_UUID + "\"")) << settings;
    // The source is published, its clone a gold alone.
    EXPECT_NE(std::string::npos, read_file(dst + "/.session-info").find("PELOR_SI_TYPE=\"0001\""))
        << read_file(dst + "/.session-info");
    EXPECT_EQ("uefi vars", read_file(dst + "/OVMF_VARS-pure-efi.fd"));

    // The torrent names uuid A's first group.
    const std::string torrent = H + "/torrent/c1/1_" + pair.substr(0, 8) + ".torrent";
    EXPECT_TRUE(exists(torrent)) << read_file(tmp / "torrent.log");
    // The fake logs one argument per line, so this text fixes the order of the options as well as
    // their values.
    EXPECT_NE(std::string::npos, read_file(tmp / "torrent.log").find("-i\n" + guest + "\n-o\n" + torrent + "\n-n\n127.0.0.2\n"));

    // A clone of the clone puts its line in front of the whole ancestry.
    r = clone("c1", "c2");
    ASSERT_EQ(0, r.status) << r.err;
    // The result has three lines, for c1, g1 and g0 in that order. c1 counts as version 1 although
    // its source was at version 3, because a flat clone has a single layer.
    EXPECT_EQ(parent_line("c1", dst, 1) + parent, read_file(golds + "/c2/mavo.parent"));
}

// Each case breaks one thing and clones to a name of its own, so a leftover of one case cannot
// hide or cause the failure of another.
TEST_F(Clone, FailuresLeaveNothingBehind)
{
    make_gold("g1", 2, true, false);
    make_gold("taken", 1, false, false);
    // The whole tree is kept, to show at the end that the refused clone changed nothing in the
    // existing gold.
    const auto taken_before = tree(golds + "/taken");
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string to;
        int status;
        const char* err;
    } cases[] = {
        {"no management node for the tracker", [&] { write_file("/etc/hosts", "127.0.0.1 localhost\n"); }, "c1", 85,
         "tracker is null"},
        {"no mavo.gold.gpu", [&] { std::filesystem::remove(golds + "/g1/mavo.gold.gpu"); }, "c2", 85, ""},
        {"a torrent maker that fails", [&] { setenv("PELOR_CREATE_TORRENT_FAIL", "1", 1); }, "c3", 85,
         "create torrent for ver 1 failed"},
        {"onto an existing gold", [] {}, "taken", 50, "already exists"},
        {"a running source", [&] { set_running(svc_name, "g1"); }, "c4", 43, "cannot operate on running desktop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes what the previous case broke: the hosts file with the management node, the gpu
        // file of g1 and the mark of a running desktop. Only then does arrange() break the next
        // thing.
        write_file("/etc/hosts", "127.0.0.1 localhost pelor-test\n127.0.0.2 managenode1\n");
        write_file(golds + "/g1/mavo.gold.gpu", "is_rud=\"no\"\nis_voi=\"yes\"\n");
        std::filesystem::remove_all(tmp / "sessions");
        std::filesystem::create_directories(tmp / "sessions");
        c.arrange();
        chown_tree(H);
        Img_run r = clone("g1", c.to);
        // Cleared right after the run, or the cases after this one would fail in the torrent maker
        // too.
        unsetenv("PELOR_CREATE_TORRENT_FAIL");
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
        // "taken" existed before the clone, so it is left out here and compared with its saved
        // tree after the loop.
        if (c.to != "taken") {
            EXPECT_FALSE(exists(golds + "/" + c.to)) << c.to;
        }
    }
    EXPECT_TRUE(std::filesystem::is_directory(H + "/torrent/c1")) << "made before the tracker check";
    EXPECT_EQ(files_of(H + "/torrent/c3"), std::vector<std::string>{});
    EXPECT_EQ(taken_before, tree(golds + "/taken"));

    // A directory that is no gold image is a failed clone's leftover: it is replaced.
    make_gold("g2", 1, false, false);
    write_file(golds + "/left/junk", "x");
    chown_tree(H);
    Img_run r = clone("g2", "left");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_FALSE(exists(golds + "/left/junk"));
    // Without --value the clone has no UUID to give, and the call ends with the usage status 20.
    r = img({"-o", "clone", "-d", "g2", "-D", "x", "--title", "t"});
    EXPECT_EQ(20, r.status);
    EXPECT_NE(std::string::npos, r.err.find("error: operation requires --val\n")) << r.err;
}

// Fixture for server VM clones from alice to bob. SRC and NEW_UUID name the settings files that
// list the disks of the source and of the clone, and those lists are matched by position.
class ServerClone : public Clone {
protected:
    const std::string SRC = "5e5e5e5e-0000-1111-2222-333333333333";
    std::unique_ptr<MAVO::Composite_user> alice, bob;
    std::string sdir;

    void SetUp() override
    {
        Clone::SetUp();
        alice = std::make_unique<MAVO::Composite_user>("alice", false);
        bob = std::make_unique<MAVO::Composite_user>("bob", false);
        sdir = make_desktop(*alice, "s1", PELOR_SFLG_SERVER, "", SRC);
        // Clears the way for the real qcow2 disk made under the same name below.
        std::filesystem::remove(sdir + "/GUEST.IMG");
        int pattern = 1;
        // Each disk gets a pattern of its own, 1, 2 and 3, so that two disks swapped by a clone
        // would show in the data.
        for (const char* disk : {"GUEST.IMG", "DISK2.IMG", "DISK10.IMG"}) {
            run_ok({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", sdir + "/" + disk, "4M"});
            chain_fixture::write_pattern(sdir + "/" + disk, pattern++);
        }
        write_file(sdir + "/mavo.gold", "type=qcow2\nversion=1\ndetails=1\nmtime=100-200\n");
        write_file(sdir + "/settings.local.policy", "PELOR_POLICY=\"p-old\"\n");
        write_file(sdir + "/.session-info", read_file(sdir + "/.session-info") + "PELOR_POLICY=\"p-old\"\n");
        // Index 0 is GUEST.IMG and index n is DISKn.IMG. The third mode is neither thin nor thick,
        // to cover a word the tool does not know.
        write_file(H + "/.mavo/settings." + SRC, "DISK_INDEX=\"0,2,10\"\nDISK_MAKE_MODE=\"thin,thick,other\"\n");
        // By position, 0,2,10 to 0,5,7 makes DISK2.IMG become DISK5.IMG and DISK10.IMG become
        // DISK7.IMG.
        write_file(H + "/.mavo/settings." + NEW_UUID, "DISK_INDEX=\"0,5,7\"\n");
        chown_tree(H);
        pelor_test::install_fake("qemu-img-log", "qemu-img");
        setenv("MAVO_KVM_VER", "999", 1);
        setenv("PELOR_QEMU_IMG_LOG", (tmp / "qemu-img.log").c_str(), 1);
    }
    void TearDown() override
    {
        // Unset before the base's TearDown, so that the gold tests, which share this process, run
        // without the logging settings.
        unsetenv("MAVO_KVM_VER");
        unsetenv("PELOR_QEMU_IMG_LOG");
        Clone::TearDown();
    }
    Img_run clone_server(const std::string& from_user, const std::string& from, const std::string& to,
                         const std::string& type, const std::string& id)
    {
        std::vector<std::string> args = {"-o", "clone_server", "-u", from_user, "-d", from, "-U", "bob", "-D", to,
                                         "--title", "Server 2", "--value", NEW_UUID, "--op-id", id};
        // An empty type leaves the option out altogether, which is a case of its own: the clone is
        // then a full copy without a .cloneinfo file. Type 1 makes a linked clone and type 2 a
        // full copy.
        if (!type.empty())
            args.insert(args.end(), {"--clone-type", type});
        return img(args);
    }
    std::string dir_of(const std::string& name) { return MAVO::Session(*bob, name, false).dir(); }
    // The events of task `id`, kinds and the fields after the time.
    std::vector<std::string> events_of(const std::string& id, size_t count)
    {
        // Polls until `count` events of the task have come or the wait runs out. It may therefore
        // return fewer, and callers check the size before they index, or use at().
        std::vector<std::string> out;
        pelor_test::wait_until([&] {
            // Each round reads the whole event list again, so what the last round found must go,
            // or events would be counted twice.
            out.clear();
            // The bar after the id keeps task 1 from matching task 12. The second field, the time,
            // is cut out: "Task Status|<time>|info|..." becomes "Task Status|info|...".
            for (const auto& e : events())
                if (e.find("task_id=" + id + "|") != std::string::npos || e.find("op_id=" + id + "|") != std::string::npos)
                    out.push_back(e.substr(0, e.find('|')) + e.substr(e.find('|', e.find('|') + 1)));
            return out.size() >= count;
        });
        return out;
    }
};

TEST_F(ServerClone, FullCopiesInDiskOrderWithTheirAllocation)
{
    Img_run r = clone_server("alice", "s1", "s2", "2", "9");
    ASSERT_EQ(0, r.status) << r.err;
    const std::string dst = dir_of("s2");
    MAVO::Session copy(*bob, "s2", false);
    // The disks are looked for in imgdir(), the settings and records of the clone in dir().
    const std::string img_dir = copy.imgdir();
    const std::pair<const char*, const char*> disks[] = {
        {"GUEST.IMG", "GUEST.IMG"}, {"DISK2.IMG", "DISK5.IMG"}, {"DISK10.IMG", "DISK7.IMG"}};
    for (const auto& [from, to] : disks) {
        EXPECT_TRUE(chain_fixture::same_data(sdir + "/" + from, img_dir + "/" + to)) << to;
        EXPECT_EQ(std::string::npos, info(img_dir + "/" + to).find("backing file")) << to;
    }
    // The disks in DISK_INDEX order, each with its allocation mode.
    const std::string calls = read_file(tmp / "qemu-img.log");
    // The log has one argument per line and an empty line after each call. Thin adds no option,
    // thick asks for full preallocation, and the unknown mode falls to metadata.
    const std::string g = "convert\n--force-share\n" + sdir + "/GUEST.IMG\n-O\nqcow2\n" + img_dir + "/GUEST.IMG\n\n";
    const std::string d5 = "convert\n--force-share\n" + sdir + "/DISK2.IMG\n-O\nqcow2\n" + img_dir +
                           "/DISK5.IMG\n-o\npreallocation=full\n\n";
    const std::string d7 = "convert\n--force-share\n" + sdir + "/DISK10.IMG\n-O\nqcow2\n" + img_dir +
                           "/DISK7.IMG\n-o\npreallocation=metadata\n\n";
    // The three calls are searched as one text, which proves their order and that no other call
    // came between them.
    ASSERT_NE(std::string::npos, calls.find(g + d5 + d7)) << calls;
    struct stat st;
    ASSERT_EQ(0, ::stat((img_dir + "/DISK5.IMG").c_str(), &st));
    // st_blocks counts units of 512 bytes, so a fully allocated 4 MiB disk has at least 8192 of
    // them. A sparse file would have far fewer.
    EXPECT_GE(st.st_blocks * 512, 4 << 20) << "thick is allocated in full";

    expect_golden("cloneinfo.txt", replace_all(read_file(dst + "/.cloneinfo"), SRC, "@SRC@"));
    const std::string settings = read_file(dst + "/settings.local");
    EXPECT_NE(std::string::npos, settings.find("PELOR_TITLE=\"Server 2\"")) << settings;
    EXPECT_NE(std::string::npos, settings.find("MAVO_SESSION_UUID=\"" + NEW_UUID + "\"")) << settings;
    // The clone gets a policy named by its own UUID. The source's p-old must not remain, either
    // here or in the session info.
    EXPECT_EQ("PELOR_POLICY=\"" + NEW_UUID + "\"\n", read_file(dst + "/settings.local.policy"));
    EXPECT_NE(std::string::npos, read_file(dst + "/.session-info").find("PELOR_POLICY=\"" + NEW_UUID + "\""));
    // 200 is the last part of the source's mtime 100-200. The source has one version, so both
    // sizes are those of its GUEST.IMG.
    EXPECT_EQ("name=s1\tversion=1\tsize=" + std::to_string(size_of(sdir + "/GUEST.IMG")) +
                  "\tlast_img_time=200\tlast_img_size=" + std::to_string(size_of(sdir + "/GUEST.IMG")) + "\n",
              read_file(dst + "/mavo.parent"));
    // Two events are awaited: the task's result and then the progress at 100.
    const auto got = events_of("9", 2);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(0u, got[0].rfind("Task Status|info|task_id=9|", 0)) << got[0];
    EXPECT_NE(std::string::npos, got[0].find("task_result=success")) << got[0];
    EXPECT_EQ(0u, got[1].rfind("Server Image Clone|info|op_id=9|progress=100|error_code=0|", 0)) << got[1];

    // Every disk thin when the modes do not match the disks one to one.
    write_file(H + "/.mavo/settings." + SRC, "DISK_INDEX=\"0,2,10\"\nDISK_MAKE_MODE=\"thick\"\n");
    // The log only grows, so the first clone's preallocation options would otherwise be found by
    // the check below.
    std::filesystem::remove(tmp / "qemu-img.log");
    r = clone_server("alice", "s1", "s3", "", "10");
    ASSERT_EQ(0, r.status) << r.err;
    // One mode for three disks does not match, so not even the first disk is made thick.
    EXPECT_EQ(std::string::npos, read_file(tmp / "qemu-img.log").find("preallocation"));
    EXPECT_FALSE(exists(dir_of("s3") + "/.cloneinfo"));
}

// Covers what a linked clone is made of, the refusal to link to a linked clone, and the cleanup
// after a disk that cannot be read.
TEST_F(ServerClone, LinkedClonesAndTheirLimits)
{
    Img_run r = clone_server("alice", "s1", "l1", "1", "11");
    ASSERT_EQ(0, r.status) << r.err;
    const std::string img_dir = MAVO::Session(*bob, "l1", false).imgdir();
    // DISK5.IMG is second in the clone's list, so its backing file must be the source's second
    // disk, DISK2.IMG, given by its full path.
    const std::string overlay = info(img_dir + "/DISK5.IMG");
    EXPECT_NE(std::string::npos, overlay.find("backing file: " + sdir + "/DISK2.IMG")) << overlay;
    EXPECT_NE(std::string::npos, overlay.find("backing file format: qcow2")) << overlay;
    EXPECT_TRUE(chain_fixture::same_data(sdir + "/DISK10.IMG", img_dir + "/DISK7.IMG"));

    // A linked clone of a linked clone is refused; a full copy of it is not.
    write_file(H + "/.mavo/settings." + NEW_UUID, "DISK_INDEX=\"0,5,7\"\n");
    // Here the source is bob's own linked clone l1, and type 1 asks for a second link on top of
    // it.
    r = img({"-o", "clone_server", "-u", "bob", "-d", "l1", "-U", "bob", "-D", "l2", "--title", "t", "--value",
             "d2d2d2d2-0000-1111-2222-333333333333", "--op-id", "12", "--clone-type", "1"});
    EXPECT_EQ(1, r.status) << r.err;
    const auto got = events_of("12", 1);
    // ASSERT, because got[0] below must not be read when no event came.
    ASSERT_EQ(1u, got.size());
    EXPECT_NE(std::string::npos, got[0].find("task_detail=this src server vm is link cloned,can not link clone|"
                                             "error_code=1252"))
        << got[0];
    EXPECT_FALSE(exists(dir_of("l2")));

    // Without a policy file the clone still succeeds; an unreadable disk undoes the clone.
    std::filesystem::remove(sdir + "/settings.local.policy");
    r = clone_server("alice", "s1", "nopol", "", "13");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_FALSE(exists(dir_of("nopol") + "/settings.local.policy"));
    // With owner root and mode 0600 the service account cannot read this disk. It is the last in
    // the index list, so disks handled before it have to be undone too.
    chown((sdir + "/DISK10.IMG").c_str(), 0, 0);
    chmod((sdir + "/DISK10.IMG").c_str(), 0600);
    r = clone_server("alice", "s1", "broken", "", "14");
    EXPECT_EQ(85, r.status) << r.err;
    // at(0) throws when no event came within the wait, and gtest reports that as a failure of this
    // test.
    EXPECT_NE(std::string::npos, events_of("14", 1).at(0).find("error_code=1207"));
    EXPECT_FALSE(exists(dir_of("broken")));
    // The clone's directory and its image directory are checked separately, since the cleanup has
    // to cover both.
    EXPECT_FALSE(exists(MAVO::Session(*bob, "broken", false).imgdir()));
}

// Fixture for placing existing disks into alice's server VM. The real set-uid runner is installed
// because the incoming disks belong to root and only a change of owner made as root can hand them
// over.
class Placement : public ServerClone {
protected:
    std::string in;  // where the disks to place lie
    void SetUp() override
    {
        ServerClone::SetUp();
        tools_test::install_setuid_runner();
        pelor_test::write_file("/usr/lib/mavo/bin/mavo-mc-runas",
                               pelor_test::read_file(tools_test::tool("mavo-mc-runas")), 0755);
        in = H + "/incoming";
        std::filesystem::create_directories(in);
        // Done while the directory is still empty: the directory changes its owner, but disks made
        // in it later stay root's.
        chown_tree(in);
    }
    // A disk owned by root, with one internal snapshot.
    void make_disk(const std::string& name, int pattern)
    {
        run_ok({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", in + "/" + name, "4M"});
        chain_fixture::write_pattern(in + "/" + name, pattern);
        // Taken after the pattern is written, so the snapshot holds data. Its tag "old" later
        // shows which placed disks kept their snapshots.
        run_ok({"/usr/bin/qemu-img", "snapshot", "-c", "old", in + "/" + name});
    }
    // Paths, indexes, modes and delete flags are comma-separated lists matched by position. The
    // list of flags may be shorter than the others.
    Img_run place(const std::string& paths, const std::string& indexes, const std::string& modes,
                  const std::string& flags, const std::string& id)
    {
        return img({"-o", "servervm-exists-disk-create", "-u", "alice", "-d", "s1", "--disk-path", paths, "--disk-index",
                    indexes, "--op-file-type", modes, "--delete-flag", flags, "--op-id", id});
    }
    std::vector<std::string> tags(const std::string& path)
    {
        std::vector<std::string> out;
        std::string listing = image_test::run_tool({"/usr/bin/qemu-img", "snapshot", "-l", "-U", path}).out;
        std::istringstream lines(listing);
        std::string line;
        // The first two lines of the listing are headings and are skipped. After them a line such
        // as "1 old ..." gives the tag "old".
        for (int n = 0; std::getline(lines, line); ++n) {
            std::istringstream f(line);
            std::string id, tag;
            if (n >= 2 && f >> id >> tag)
                out.push_back(tag);
        }
        return out;
    }
};

TEST_F(Placement, CopiedAndMovedDisksBecomeTheVmsOwn)
{
    make_disk("a.qcow2", 7);
    make_disk("b.qcow2", 8);
    make_disk("c.qcow2", 9);
    // a goes to index 0 as a copy whose original is deleted, b is moved to 3, and c is copied to 4
    // without a flag of its own.
    Img_run r = place(in + "/a.qcow2," + in + "/b.qcow2," + in + "/c.qcow2", "0,3,4", "cp,mv,cp", "1", "20");
    ASSERT_EQ(0, r.status) << r.err;
    // All three disks are handed over in one call of the runner, and the logged command shows its
    // exact arguments.
    EXPECT_NE(std::string::npos, r.err.find(": /usr/lib/mavo/bin/mavo-mc-runas root chown " + svc_name + ":" + svc_name +
                                            " " + in + "/a.qcow2 " + in + "/b.qcow2 " + in + "/c.qcow2"))
        << r.err;
    // The pattern also sets the offset: pattern 7 is looked for at 7 * 65536 = 458752. A disk
    // placed under the wrong name would fail the read.
    for (const auto& [name, pattern] : {std::pair{"GUEST.IMG", 7}, std::pair{"DISK3.IMG", 8}, std::pair{"DISK4.IMG", 9}}) {
        const std::string p = sdir + "/" + name;
        struct stat st;
        ASSERT_EQ(0, ::stat(p.c_str(), &st)) << name;
        EXPECT_EQ(pelor_test::service_uid(), st.st_uid) << name << ": chowned as root through the runner";
        EXPECT_EQ(0, image_test::run_tool({"/usr/bin/qemu-io", "-f", "qcow2", "-c",
                                           "read -P " + std::to_string(pattern) + " " + std::to_string(pattern * 65536) +
                                               " 64k",
                                           p})
                         .status)
            << name;
    }
    EXPECT_FALSE(exists(in + "/a.qcow2")) << "copied, delete flag 1";
    EXPECT_FALSE(exists(in + "/b.qcow2")) << "moved";
    EXPECT_TRUE(exists(in + "/c.qcow2")) << "copied, no delete flag";
    // Only the disk placed last loses its snapshots; the copied GUEST.IMG and the moved DISK3.IMG
    // keep theirs.
    EXPECT_EQ(std::vector<std::string>{"old"}, tags(sdir + "/GUEST.IMG"));
    EXPECT_EQ(std::vector<std::string>{}, tags(sdir + "/DISK4.IMG")) << "the last placed disk";
    EXPECT_EQ(std::vector<std::string>{"old"}, tags(sdir + "/DISK3.IMG"));
    // A disk is first brought in under a name ending in -tmp and then renamed, so such a name must
    // not be left after a success.
    for (const auto& f : files_of(sdir))
        EXPECT_EQ(std::string::npos, f.find("-tmp")) << f;
    EXPECT_NE(std::string::npos, events_of("20", 1).at(0).find("task_result=success|dbg.from=mavo-img|task_detail=success"));
}

// A refused path must be left exactly as it was. The owner matters as much as the content, since
// the chown runs as root and would change even a system file.
TEST_F(Placement, RefusedDisksStayUntouched)
{
    make_disk("a.qcow2", 7);
    // The link points to a disk that would be accepted by its own name, so the refusal is due to
    // the link alone.
    std::filesystem::create_symlink(in + "/a.qcow2", in + "/link.qcow2");
    const auto shadow_before = read_file("/etc/shadow");
    struct stat shadow_st;
    ASSERT_EQ(0, ::stat("/etc/shadow", &shadow_st));
    const auto guest_before = read_file(sdir + "/GUEST.IMG");
    // In the mixed case a good path comes before a bad one: all paths have to be checked before
    // the first disk is touched. The malformed index is the one case that ends with the usage
    // status 20 instead of 1.
    struct Case {
        const char* what;
        std::string paths, indexes;
        int status;
        const char* detail;
    } cases[] = {
        {"a system file", "/etc/shadow", "0", 1, "error_code=1212"},
        {"a link", in + "/link.qcow2", "0", 1, "error_code=1212"},
        {"a relative path", "incoming/a.qcow2", "0", 1, "error_code=1212"},
        {"one good, one outside", in + "/a.qcow2,/etc/shadow", "0,2", 1, "error_code=1212"},
        {"a missing file", in + "/none.qcow2", "0", 1, " is not exists|error_code=1212"},
        {"an index that is no number", in + "/a.qcow2", "../x", 20, "is not decimal"},
        {"more paths than indexes", in + "/a.qcow2,/x", "0", 1, "diskpath and diskindex size is not equal"},
    };
    int id = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A separate id for each case keeps events_of() from returning the event of an earlier
        // one.
        const std::string op_id = std::to_string(id++);
        Img_run r = place(c.paths, c.indexes, "mv", "1", op_id);
        EXPECT_EQ(c.status, r.status) << r.err;
        const auto got = events_of(op_id, 1);
        ASSERT_EQ(1u, got.size());
        EXPECT_NE(std::string::npos, got[0].find(c.detail)) << got[0];
        EXPECT_NE(std::string::npos, got[0].find("task_result=failed")) << got[0];
    }
    struct stat st;
    ASSERT_EQ(0, ::stat("/etc/shadow", &st));
    EXPECT_EQ(shadow_st.st_uid, st.st_uid);
    EXPECT_EQ(shadow_st.st_mode, st.st_mode);
    EXPECT_EQ(shadow_before, read_file("/etc/shadow"));
    // lstat looks at the name itself and would not follow a link. An owner of 0 shows that the
    // good disk of the mixed case was not handed over either.
    ASSERT_EQ(0, ::lstat((in + "/a.qcow2").c_str(), &st));
    EXPECT_EQ(0u, st.st_uid) << "nothing chowned";
    EXPECT_TRUE(std::filesystem::is_symlink(in + "/link.qcow2"));
    EXPECT_EQ(guest_before, read_file(sdir + "/GUEST.IMG"));

    // A move whose last step fails puts the disk back where it was.
    std::filesystem::create_directories(sdir + "/DISK6.IMG/taken");
    chown_tree(sdir);
    const std::string disk_before = read_file(in + "/a.qcow2");
    Img_run r = place(in + "/a.qcow2", "6", "mv", "", "40");
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, events_of("40", 1).at(0).find("-tmp to " + sdir + "/DISK6.IMG failed|error_code=1212"));
    // The move had already taken the disk out of the incoming directory, so finding the same bytes
    // there shows that it was brought back.
    EXPECT_EQ(disk_before, read_file(in + "/a.qcow2"));
    EXPECT_FALSE(exists(sdir + "/DISK6.IMG-tmp"));

    // A desktop that does not exist has its own status, 41, and its own event, unlike a refused
    // disk, which gives 1 and error 1212.
    r = img({"-o", "servervm-exists-disk-create", "-u", "alice", "-d", "gone", "--disk-path", in + "/a.qcow2",
                     "--disk-index", "0", "--op-id", "50"});
    EXPECT_EQ(41, r.status) << r.err;
    EXPECT_NE(std::string::npos, events_of("50", 1).at(0).find("this server vm is not exists|error_code=1204"));
}

}  // namespace

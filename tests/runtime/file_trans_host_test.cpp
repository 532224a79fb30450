// Files between the runtime and the classic user agent, through the agent's connection as the
// select loop serves it: requests answered from the desktop's files and the virtual-application
// definitions, files from the guest turned into events, the application list and its icons,
// and what a broken or hostile transfer does to the connection.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "file_trans_host.h"
#include "guest_fixture.h"
#include "mavo/file.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"
#include "sandbox.h"

using namespace guest_test;

namespace {

class FileTransfer : public Guest_channel_test {
protected:
    User_agent agent{"/home/alice"};
    int guest_end = -1;
    pelor_test::Temp_dir tmp{"file-trans"};
    std::string apps;

    void SetUp() override
    {
        Guest_channel_test::SetUp();
        pelor_test::write_service_settings("");
        apps = MAVO::Mc_user::get().home() + "/.mavo-apps/virtual_app/";
        MAVO::Sys::rmdir(MAVO::Mc_user::get().home() + "/.mavo-apps");
        state.user_agent = &agent;
        state.user_agent_port = 0;
        state.user_name = "alice#org2";
        state.report.desktop = "d1";
        cfg.dir = tmp / "desktop";
        ASSERT_EQ(MAVO::mkdir_p_helper(cfg.dir.str(), false, nullptr), 0);
        connect();
    }
    void TearDown() override
    {
        MAVO::Sys::rmdir(MAVO::Mc_user::get().home() + "/.mavo-apps");
        state.user_agent = nullptr;
        state.user_name.clear();
        if (guest_end >= 0)
            ::close(guest_end);
        Guest_channel_test::TearDown();
    }
    void connect()
    {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        if (guest_end >= 0)
            ::close(guest_end);
        guest_end = pair[1];
        agent.new_fd(pair[0]);
    }
    static std::string header(uint8_t type, uint8_t file_type, uint64_t length = 0, uint8_t crc = 0)
    {
        std::string h(36, '\0');
        h[0] = static_cast<char>(type);
        h[4] = static_cast<char>(file_type);
        h[5] = static_cast<char>(crc);
        memcpy(h.data() + 6, &length, sizeof length);
        return h;
    }
    static uint8_t sum(const std::string& bytes)
    {
        unsigned s = 0;
        for (unsigned char c : bytes)
            s += c;
        return static_cast<uint8_t>(s);
    }
    // A whole file from the guest: header, title block, content.
    static std::string file_from_guest(uint8_t file_type, const std::string& title, const std::string& content)
    {
        std::string block(64, '\0');
        block.replace(0, title.size(), title);
        const std::string body = block + content;
        return header(21, file_type, body.size(), sum(body)) + body;
    }
    void send_bytes(const std::string& bytes)
    {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(guest_end, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << strerror(errno);
            at += size_t(n);
        }
    }
    void deliver(const std::string& bytes)
    {
        send_bytes(bytes);
        agent.handle_io();
    }
    std::string from_agent_side() { return waiting(guest_end); }
    struct Sent {
        uint8_t type = 0, file_type = 0, crc = 0;
        uint64_t length = 0;
        std::string title, content;
    };
    // The files that the runtime sent, read as the agent reads them.
    std::vector<Sent> sent_files()
    {
        const std::string bytes = from_agent_side();
        std::vector<Sent> out;
        size_t at = 0;
        while (at + 36 + 64 <= bytes.size()) {
            Sent s;
            s.type = static_cast<uint8_t>(bytes[at]);
            s.file_type = static_cast<uint8_t>(bytes[at + 4]);
            s.crc = static_cast<uint8_t>(bytes[at + 5]);
            memcpy(&s.length, bytes.data() + at + 6, 8);
            EXPECT_EQ(bytes.substr(at + 14, 22), std::string(22, '\0'));
            s.title = bytes.substr(at + 36, 64);
            EXPECT_GE(s.length, 64u);
            s.content = bytes.substr(at + 100, s.length - 64);
            EXPECT_EQ(s.crc, sum(s.title + s.content));
            at += 36 + s.length;
            out.push_back(s);
        }
        EXPECT_EQ(at, bytes.size()) << "nothing but whole files";
        return out;
    }
    static std::string title_of(const std::string& name)
    {
        std::string t(64, '\0');
        t.replace(0, name.size(), name);
        return t;
    }
    std::vector<std::string> events_of(const std::string& type)
    {
        std::vector<std::string> out;
        for (const auto& e : sink.events)
            if (e.find(type) != std::string::npos)
                out.push_back(e);
        return out;
    }
    static bool ends_with(const std::string& text, const std::string& tail)
    {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    }
    // The connection still serves records.
    bool still_served()
    {
        std::string ping(36, '\0');
        ping[0] = static_cast<char>(255);
        deliver(ping);
        const std::string back = from_agent_side();
        return back.size() == 36 && static_cast<uint8_t>(back[0]) == 255;
    }
    // A virtual-application entry with its icon.
    static std::string app_entry(const std::string& a, const std::string& b, const std::string& c,
                                 const std::string& icon, uint8_t number, const std::string& data)
    {
        // Each text fills its field at most: one without a NUL is cut at its width.
        std::string e(709, '\0');
        e.replace(0, a.size(), a);
        e.replace(64, b.size(), b);
        e.replace(128, c.size(), c);
        e.replace(640, icon.size(), icon);
        e[704] = static_cast<char>(number);
        const uint32_t size = static_cast<uint32_t>(data.size());
        memcpy(e.data() + 705, &size, 4);
        return e + data;
    }
    static std::string app_list(uint32_t count, const std::string& entries)
    {
        return std::string(reinterpret_cast<const char*>(&count), 4) + entries;
    }
};

TEST_F(FileTransfer, TheDesktopsFilesAreSentOnRequest)
{
    // Missing: an empty file, and nothing else.
    deliver(header(19, 1));
    std::vector<Sent> files = sent_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].type, 20);
    EXPECT_EQ(files[0].file_type, 1);
    EXPECT_EQ(files[0].length, 64u);
    EXPECT_EQ(files[0].crc, 0);
    EXPECT_EQ(files[0].title, std::string(64, '\0'));

    pelor_test::write_file(cfg.dir.str() + "/appctrl/remote.xml", "<apps><app id=\"7\"/></apps>\n");
    pelor_test::write_file(cfg.dir.str() + "/appdisp/remote.csv", "a,b\n");
    deliver(header(19, 1));
    deliver(header(19, 2));
    deliver(header(19, 9));  // no such file: ignored
    files = sent_files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].title, title_of("remote.xml"));
    EXPECT_EQ(files[0].content, "<apps><app id=\"7\"/></apps>\n");
    EXPECT_EQ(files[1].file_type, 2);
    EXPECT_EQ(files[1].title, title_of("remote.csv"));
    EXPECT_EQ(files[1].content, "a,b\n");
    EXPECT_TRUE(still_served());
}

TEST_F(FileTransfer, VirtualApplicationDefinitionsAreSentWhenNew)
{
    deliver(header(19, 4));
    EXPECT_TRUE(sent_files().empty()) << "no group_app: no answer";

    const std::string group_app = apps + "group_app";
    pelor_test::write_file(group_app, "  D1#org2,app1,x  \r\nd2#org2,app2\nd1#ORG2,app3\nd1#org,app4\n#d1#org2\n");
    utimbuf old{1700000000, 1700000000};
    ASSERT_EQ(utime(group_app.c_str(), &old), 0);
    deliver(header(19, 4));
    std::vector<Sent> files = sent_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].type, 20);
    EXPECT_EQ(files[0].file_type, 4);
    EXPECT_EQ(files[0].title, title_of("d1#org2"));
    EXPECT_EQ(files[0].content, "D1#org2,app1,x\nd1#ORG2,app3\n");

    // The same file again: nothing; a newer one: sent.
    deliver(header(19, 4));
    EXPECT_TRUE(sent_files().empty());
    utimbuf newer{1700000100, 1700000100};
    ASSERT_EQ(utime(group_app.c_str(), &newer), 0);
    deliver(header(19, 4));
    EXPECT_EQ(sent_files().size(), 1u);
}

TEST_F(FileTransfer, InstallRecordsAndAuditsBecomeEvents)
{
    // Field 7 of 0 (or no number) marks an application not installed; "|", CR and LF of the
    // guest's fields never reach the event's own fields.
    deliver(file_from_guest(3, "instlrcd.csv",
                            "name,v,title,x,state,version,installed\n"
                            "app1,1,App One,x,ok,1.0,1\n"
                            "app2,1,App Two,x,ok,2.0,0\n"
                            "short,line\n"
                            "ev|il,1,T,x,st\rate,9.9|res=1,yes\n"));
    std::vector<std::string> events = events_of("Session App install");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(ends_with(events[0], "|username=alice|desktop_name=d1|org_id=org2|result=app1,1.0,ok##app2,2.0,-##"
                                     "evil,9.9res=1,-"))
        << events[0];
    EXPECT_EQ(logs.count(PELOR_LOG_NOTE, "App Two NOT install"), 1);

    sink.events.clear();
    deliver(file_from_guest(3, "instlrcd.csv", "name,v,title,x,state,version,installed\n"));
    EXPECT_TRUE(sink.events.empty()) << "a header alone files nothing";

    struct Case {
        const char* what;
        std::string content;
        std::string details;
    };
    const Case cases[] = {
        {"JSON, written back compactly", "{ \"copies\" : [ {\"file\": \"a.txt\", \"bytes\": 12} ] }\n",
         "{\"copies\":[{\"bytes\":12,\"file\":\"a.txt\"}]}"},
        {"not JSON: kept as a string", "x\"},\"userName\":\"root", "\"x\\\"},\\\"userName\\\":\\\"root\""},
        {"a comment is not JSON", "// x\n{\"a\": 1}", "\"// x\\n{\\\"a\\\": 1}\""},
        {"nor is text after the value", "0r|0", "\"0r|0\""},
        {"nesting past the reader's limit", std::string(1200, '['), "\"" + std::string(1200, '[') + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sink.events.clear();
        deliver(file_from_guest(3, "usbinfo.json", c.content));
        events = events_of("Data copy audit");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_TRUE(ends_with(events[0], "{\"desktopName\":\"d1\",\"userName\":\"alice\",\"details\":" + c.details + "}\n"))
            << events[0];
    }
    EXPECT_TRUE(still_served());
}

TEST_F(FileTransfer, TheGuestsApplicationListIsStoredWithItsIcons)
{
    const std::string list =
        app_list(3, app_entry("Editor", "editor.exe", "C:\\Apps\\editor.exe", "shared.png", 1, "ICON-ONE") +
                        app_entry("Viewer", "viewer.exe", std::string(512, 'p'), "shared.png", 2, "ICON-TWO") +
                        app_entry("Evil", "evil.exe", "x", "../x", 3, "ESCAPE"));
    deliver(file_from_guest(5, "virtapps", list));
    EXPECT_EQ(pelor_test::read_file(apps + "shared.png"), "ICON-ONE") << "the first of two same names is kept";
    EXPECT_FALSE(MAVO::file_exists(MAVO::Mc_user::get().home() + "/.mavo-apps/x"));
    EXPECT_FALSE(MAVO::file_exists(apps + "x"));
    const std::string path = cfg.dir.str() + "/virtapplist.dat";
    EXPECT_EQ(pelor_test::read_file(path), "Editor,editor.exe,C:\\Apps\\editor.exe,shared.png,1\n"
                                           "Viewer,viewer.exe," + std::string(512, 'p') + ",shared.png,2\n"
                                           "Evil,evil.exe,x,,3");
    const std::vector<std::string> events = events_of("Session App image");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(ends_with(events[0], "imageMavoName=d1#org2|result=" + path)) << events[0];

    // An empty list writes and files nothing; a list that claims more than it holds stops.
    ::unlink(path.c_str());
    sink.events.clear();
    deliver(file_from_guest(5, "virtapps", app_list(0, "")));
    EXPECT_FALSE(MAVO::file_exists(path));
    EXPECT_TRUE(sink.events.empty());
    deliver(file_from_guest(5, "virtapps", app_list(9, app_entry("One", "1", "1", "one.png", 1, "1"))));
    EXPECT_EQ(pelor_test::read_file(path), "One,1,1,one.png,1");
    EXPECT_TRUE(still_served());
}

TEST_F(FileTransfer, TheApplicationListIsNotWrittenThroughALink)
{
    // The desktop's directory is the service account's and the list's text is the guest's: a
    // link planted at the list's name is replaced, the file it points at left as it was.
    const std::string path = cfg.dir.str() + "/virtapplist.dat", secret = cfg.dir.str() + "/secret";
    pelor_test::write_file(secret, "root only\n", 0600);
    ::unlink(path.c_str());
    ASSERT_EQ(symlink(secret.c_str(), path.c_str()), 0);
    deliver(file_from_guest(5, "virtapps", app_list(1, app_entry("One", "1", "1", "one.png", 1, "1"))));
    EXPECT_EQ(pelor_test::read_file(secret), "root only\n");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(pelor_test::read_file(path), "One,1,1,one.png,1");
    EXPECT_TRUE(still_served());
}

TEST_F(FileTransfer, IconsNeverLandWhereALinkOnTheirWayPoints)
{
    // The service account's home is its own to change: a link at either directory on the way
    // to the icons must not take the guest's files, by names of its choosing, elsewhere.
    const std::string home = MAVO::Mc_user::get().home(), elsewhere = tmp / "elsewhere";
    ASSERT_EQ(MAVO::mkdir_p_helper(elsewhere + "/virtual_app", false, nullptr), 0);
    const struct {
        const char* what;
        std::string link, target;
    } cases[] = {
        {"the icons' directory", home + "/.mavo-apps/virtual_app", elsewhere + "/virtual_app"},
        {"the directory above it", home + "/.mavo-apps", elsewhere},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MAVO::Sys::rmdir_no_follow(home + "/.mavo-apps");
        ASSERT_EQ(MAVO::mkdir_p_helper(home + "/.mavo-apps", false, nullptr), 0);
        MAVO::Sys::rmdir_no_follow(c.link);
        ASSERT_EQ(symlink(c.target.c_str(), c.link.c_str()), 0);
        deliver(file_from_guest(5, "virtapps", app_list(1, app_entry("One", "1", "1", "cron-job", 1, "ICON"))));
        EXPECT_FALSE(MAVO::file_exists(elsewhere + "/virtual_app/cron-job"));
        EXPECT_EQ(pelor_test::read_file(cfg.dir.str() + "/virtapplist.dat"), "One,1,1,,1") << "no icon saved";
        EXPECT_TRUE(still_served());
    }
    // Without the links the icon is saved where it belongs.
    MAVO::Sys::rmdir_no_follow(home + "/.mavo-apps");
    deliver(file_from_guest(5, "virtapps", app_list(1, app_entry("One", "1", "1", "one.png", 1, "ICON"))));
    EXPECT_EQ(pelor_test::read_file(apps + "one.png"), "ICON");
}

TEST_F(FileTransfer, BadFilesAreDropped)
{
    // A wrong checksum: nothing written or filed, the stream is still in step.
    std::string file = file_from_guest(5, "virtapps", app_list(1, app_entry("A", "a", "a", "a.png", 1, "I")));
    file[5] = static_cast<char>(file[5] + 1);
    deliver(file);
    EXPECT_FALSE(MAVO::file_exists(cfg.dir.str() + "/virtapplist.dat"));
    EXPECT_FALSE(MAVO::file_exists(apps + "a.png"));
    EXPECT_TRUE(sink.events.empty());
    EXPECT_EQ(logs.count("the Crc is NOT equel"), 1);
    EXPECT_TRUE(still_served());

    // A length beyond the limit is refused before anything is read or allocated, and the
    // connection goes: what follows would be read as records.
    deliver(header(21, 5, uint64_t(1) << 40) + std::string(100, 'x'));
    EXPECT_EQ(agent.fd(), -1);
    EXPECT_EQ(logs.count(PELOR_LOG_WARN, "above the limit"), 1);

    // A guest that stops in the middle: the read gives up and the connection goes.
    connect();
    deliver(header(21, 3, 1000, 0) + std::string(10, 'x'));
    EXPECT_EQ(agent.fd(), -1);
    EXPECT_EQ(logs.count(PELOR_LOG_WARN, "nothing from the guest for 300 ms"), 1);

    // Other file types and lengths below the title block are refused without reading.
    connect();
    deliver(header(21, 4, 64));
    deliver(header(21, 3, 10));
    EXPECT_TRUE(still_served());
}

TEST(FileTransHostHelpers, FileNamesAndChecksums)
{
    struct Case {
        const char* path;
        size_t len;
        std::string name;
    };
    const Case cases[] = {
        {"/a/b/remote.xml", 64, "remote.xml"},
        {"C:\\Apps\\x.csv", 64, "x.csv"},
        {"mixed/dir\\name", 64, "name"},
        {"plain", 64, "plain"},
        {"/dir/", 64, ""},
        {"/d/abcdefgh", 4, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char out[64];
        memset(out, 'z', sizeof out);
        FileTransHost::find_file_name(c.path, out, c.len);
        EXPECT_EQ(std::string(out), c.name);
    }
    char out[8];
    memset(out, 'z', sizeof out);
    FileTransHost::find_file_name(nullptr, out, sizeof out);
    EXPECT_EQ(std::string(out, sizeof out), std::string(8, '\0'));
    EXPECT_EQ(FileTransHost::crc("\xff\x02", 2, "\x01", 1), 2);
}

}  // namespace

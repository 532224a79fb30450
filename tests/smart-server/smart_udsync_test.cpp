// The manifest a completed user-data sync run leaves behind, from a run opened and closed by
// hand with chosen time stamps (no peer: nothing is sent).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mavo/smart.h"
#include "mavo/smart_socket.h"
#include "sandbox.h"
#include "ud_server.h"

namespace {

// Runs in the documents directory of `dir` and goes back where it was.
class In_documents {
public:
    explicit In_documents(const std::string& dir)
    {
        char* here = getcwd(nullptr, 0);
        m_back = here ? here : "/";
        free(here);
        mkdir((dir + "/Shares").c_str(), 0755);
        mkdir((dir + "/mavosmart-manifest").c_str(), 0755);
        m_ok = chdir((dir + "/Shares").c_str()) == 0;
    }
    ~In_documents() { (void)!chdir(m_back.c_str()); }
    bool ok() const { return m_ok; }

private:
    std::string m_back;
    bool m_ok = false;
};

TEST(UdManifest, KeepsTheEarlierRecordsThatAreNotOlderThanTheStamps)
{
    pelor_test::write_service_settings();
    pelor_test::Temp_dir dir{"ud-manifest"};
    In_documents in(dir.path());
    ASSERT_TRUE(in.ok());
    const std::string manifest = dir.path() + "/mavosmart-manifest/manifest.dev-1";
    // The last completed run's records; this run's stamps are 300 (client) and 400 (server).
    pelor_test::write_file(manifest,
                           "client_ts=100 server_ts=200\n"
                           "C 150 250 renewed.doc\n"        // recorded again by this run
                           "S 300 390 client-second.doc\n"  // synced in this run's client second
                           "C 290 400 server-second.doc\n"  // ... and in its server second
                           "C 299 399 older.doc\n"          // older than both stamps
                           "S 301 401 beyond.doc\n"         // after both
                           "C 500 600 client-second.doc\n"  // a later record of a path does not count
                           "C 0 405 not-stored.doc\n");     // a refused upload: sent again next run
    MAVO::Smart::Socket socket;
    Ud_server ud(socket);
    ud.set_user_context("../mavosmart-manifest/manifest.dev-1", dir.path() + "/Shares", false);
    ASSERT_EQ(ud.init_manifest(), 0);
    ud.set_timestamps(300, 400);
    ud.audit(310, 410, Ud_server::CLIENT, "renewed.doc");
    ud.audit(320, 420, Ud_server::SERVER, "new.doc");
    ASSERT_EQ(ud.user_data_sync_done(MAVO::Smart::Msg()), 0);
    EXPECT_EQ(pelor_test::read_file(manifest),
              "client_ts=300 server_ts=400\n"
              "C 310 410 renewed.doc\n"
              "S 320 420 new.doc\n"
              "S 301 401 beyond.doc\n"
              "S 300 390 client-second.doc\n"
              "C 0 405 not-stored.doc\n"
              "C 290 400 server-second.doc\n");
    EXPECT_EQ(access((manifest + ".bak").c_str(), F_OK), -1);
}

// How a record line is read: white space of any kind and length between its fields, signed
// figures, a kind the run does not know skipped; a line without both figures and a path makes
// the manifest unreadable.
TEST(UdManifest, RecordsAreReadAsWrittenAndBrokenOnesRefused)
{
    pelor_test::write_service_settings();
    struct Case {
        std::string records;
        bool readable;
        std::string kept;  // the records a run with stamps 0 keeps of them
    };
    const Case cases[] = {
        {"C  -5\t 7   spaced name.doc\nX 1 2 other.doc\nS +3 4 b/c.doc\n", true,
         "S 3 4 b/c.doc\nC -5 7 spaced name.doc\n"},
        {"C 1 2\n", false, ""},
        {"C 1 2 \n", false, ""},
        {"C 1 x.doc\n", false, ""},
        {"C - 2 x.doc\n", false, ""},
        {"C\n", false, ""},
    };
    for (const Case& c : cases) {
        pelor_test::Temp_dir dir{"ud-manifest"};
        In_documents in(dir.path());
        ASSERT_TRUE(in.ok());
        const std::string manifest = dir.path() + "/mavosmart-manifest/manifest.dev-1";
        pelor_test::write_file(manifest, "client_ts=1 server_ts=2\n" + c.records);
        MAVO::Smart::Socket socket;
        Ud_server ud(socket);
        ud.set_user_context("../mavosmart-manifest/manifest.dev-1", dir.path() + "/Shares", false);
        ASSERT_EQ(ud.init_manifest(), c.readable ? 0 : -1) << c.records;
        if (!c.readable)
            continue;
        ud.set_timestamps(0, 0);
        ASSERT_EQ(ud.user_data_sync_done(MAVO::Smart::Msg()), 0);
        EXPECT_EQ(pelor_test::read_file(manifest), "client_ts=0 server_ts=0\n" + c.kept) << c.records;
    }
}

}  // namespace

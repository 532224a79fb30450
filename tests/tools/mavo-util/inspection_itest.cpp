// Inspection commands: the event ring beside a writer, an organisation file, a subnet test,
// image directories and the node service's dump.
#include <gtest/gtest.h>

#include "../../libpelorpro/svc_test_util.h"
#include "mavo/events.h"
#include "mavo/pubaddr.h"
#include "util_fixture.h"

using namespace util_test;

namespace {

class Inspection : public Util_test {};

// The texts queued in a ring, oldest first.
std::vector<std::string> ring_texts(const std::string& path)
{
    // A ring that cannot be opened gives the same empty vector as one without events, so callers
    // must check the count before indexing.
    std::vector<std::string> out;
    MAVO::Events::File f(path);
    if (f.open() < 0)
        return out;
    const MAVO::Events::storage_t* s = f.storage();
    // The walk covers n slots from front and wraps: with front at ring_slots - 1 and n = 2 it
    // reads the last slot, then slot 0. A slot with uid 0 uses up one of the n steps but adds no
    // text, so the result can be shorter than n.
    for (uint32_t i = 0, slot = s->front; i < s->n; ++i, slot = (slot + 1) % MAVO::Events::ring_slots)
        if (s->slots[slot].uid != 0)
            out.push_back(s->slots[slot].text);
    return out;
}

TEST_F(Inspection, EventsWorkOnARealRingBesideAWriter)
{
    const std::string ring = "/var/log/mavo/q.dat";
    // Starting without a file lets the check below prove that ack created it, and makes the later
    // counts of 2, 5 and 4 exact.
    unlink(ring.c_str());

    // ack without --result: the ring is opened (created) first, then the option is missing.
    Util_run ack = util({"--events", "--op", "ack", "--path", ring});
    EXPECT_EQ(ack.status, 20);
    EXPECT_TRUE(has(ack.err, "error: operation requires --result"));
    ASSERT_TRUE(try_read_file(ring)) << "created at its fixed size";

    // The writer: this process files an event of its own beside the tool.
    MAVO::Events::File writer(ring);
    // The writer stays open until the test ends, so the tool's put, send and get all work on a
    // ring that another process has open.
    ASSERT_EQ(writer.open_write(), 0);
    ASSERT_EQ(writer.put("Writer Kind", "info", "from-the-writer"), 0);

    EXPECT_EQ(util({"--events", "--op", "put", "--value", "0", "--path", ring}).status, 0);
    auto texts = ring_texts(ring);
    ASSERT_EQ(texts.size(), 2u) << "--value 0 files one event";
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(texts[1].rfind("Image Op Status|", 0), 0u);
    EXPECT_TRUE(has(texts[1], "|info|op_id=0-")) << texts[1];
    EXPECT_TRUE(has(texts[1], "|progress=0|error_code=0|dbg.from=mavo-util")) << texts[1];

    // Three more events join the two present, 2 + 3 = 5. Their op_id counts from 0, so the last
    // one, texts[4], carries 2.
    EXPECT_EQ(util({"--events", "--op", "put", "--val", "3", "--path", ring}).status, 0);
    texts = ring_texts(ring);
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_TRUE(has(texts[4], "|op_id=2-"));

    Util_run show = util({"--events", "--path", ring});
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_FALSE(show.out.empty());

    // send reports all five events but takes none out: the get below still finds the writer's
    // event as the oldest.
    Util_run send = util({"--events", "--op", "send", "--path", ring});
    EXPECT_EQ(send.status, 0) << send.err;
    EXPECT_TRUE(has(send.out, "from-the-writer")) << send.out;
    EXPECT_TRUE(has(send.err, "events in this report: 5 highest: ")) << send.err;

    Util_run get = util({"--events", "--op", "get", "--path", ring});
    EXPECT_EQ(get.status, 0);
    EXPECT_TRUE(has(get.err, "got: Writer Kind|")) << get.err;
    // get removes what it prints, 5 - 1 = 4.
    EXPECT_EQ(ring_texts(ring).size(), 4u) << "the oldest event was taken";

    // The node's own ring needs root; another user is told so and the file is not touched.
    Util_run user = util({"--events"}, false);
    // The refusal also exits with 0, so only the message and the absent file tell it from success.
    EXPECT_EQ(user.status, 0);
    EXPECT_TRUE(has(user.err, "must run as root"));
    EXPECT_FALSE(try_read_file("/var/log/mavo/sysevents1.dat"));
    // A missing ring cannot be shown.
    EXPECT_NE(util({"--events", "--path", "/var/log/mavo/none.dat"}).status, 0);
}

TEST_F(Inspection, XmlParseReadsAnOrganisation)
{
    const std::string good = "/var/lib/mavo/org.xml", bad = "/var/lib/mavo/org-bad.xml";
    write_file(good,
               "<organization id=\"7\" name=\"Acme\" mavoId=\"org-7\" webName=\"acme\">"
               "<maxConcurrentSessions>12</maxConcurrentSessions>"
               "<auth><authProvider name=\"ad1\" upnSuffix=\"acme.com\"><nt4DomainName>ACME</nt4DomainName>"
               "</authProvider><authProvider name=\"ad2\" upnSuffix=\"b.acme.com\"/></auth>"
               "</organization>");
    // This file is well-formed XML but lacks webName, the session limit and the auth section that
    // the good one has.
    write_file(bad, "<organization id=\"7\" name=\"Acme\" mavoId=\"org-7\"/>");
    Util_run r = util({"--xml-parse", "--path", good});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.err, "Org: id = 7, name = Acme, mavo_id = org-7, webname = acme, max_sessions = 12")) << r.err;
    EXPECT_TRUE(has(r.err, "ad1 --> acme.com"));
    EXPECT_TRUE(has(r.err, "NT4 domain name: ACME"));
    // The second provider has no NT4 domain name and must still be listed.
    EXPECT_TRUE(has(r.err, "ad2 --> b.acme.com"));

    Util_run b = util({"--xml-parse", "--path", bad});
    EXPECT_EQ(b.status, 0) << "a malformed file only logs";
    EXPECT_TRUE(has(b.err, "caught when parsing " + bad + ": ")) << b.err;

    Util_run missing = util({"--xml-parse", "--path", "/var/lib/mavo/none.xml"});
    // An unreadable file gives 35 and a missing option 20, whereas a file that was read but not
    // parsed gives 0.
    EXPECT_EQ(missing.status, 35);
    EXPECT_TRUE(has(missing.err, "failed to read from /var/lib/mavo/none.xml"));
    EXPECT_EQ(util({"--xml-parse"}).status, 20);
}

TEST_F(Inspection, SubnetMatchesFromStandardInput)
{
    struct Case {
        const char* input;
        int status;
        const char* in_err;
    } cases[] = {
        {"10.1.0.0/16 10.1.200.7\n", 0, "Spec: 10.1.0.0/16, ipaddr: 10.1.200.7 - matches"},
        {"10.1.0.0/16 10.2.0.1\n", 0, "Spec: 10.1.0.0/16, ipaddr: 10.2.0.1 - does not match"},
        {"10.1.0.0 10.1.0.1\n", 1, "enter subnet (address/prefix) and ipaddress"},
    };
    for (const auto& c : cases) {
        Util_run r = util({"--subnet"}, true, c.input);
        EXPECT_EQ(r.status, c.status) << c.input << r.err;
        EXPECT_TRUE(has(r.err, c.in_err)) << c.input << r.err;
    }
}

TEST_F(Inspection, DiskInfoAndChecksumStopAtTheFirstBadPath)
{
    // The directory exists but is empty, so the refusal is about its content and not about a
    // missing path.
    mkdir("/var/lib/mavo/not-an-image", 0755);
    Util_run r = util({"--disk-info", "--path", "/var/lib/mavo/not-an-image", "--path", "/var/lib/mavo/other"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.err, "/var/lib/mavo/not-an-image is not a valid disk image directory"));
    EXPECT_FALSE(has(r.err, "/var/lib/mavo/other")) << "later paths are not examined";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(util({"--disk-info"}).status, 20);

    // The readable file comes second, so the absence of its checksum shows that the run ended at
    // the first path.
    write_file("/var/lib/mavo/c.txt", "abc");
    Util_run c = util({"--checksum", "--path", "/var/lib/mavo/none", "--path", "/var/lib/mavo/c.txt"});
    EXPECT_EQ(c.status, 1);
    EXPECT_TRUE(has(c.err, "failed to compute checksum on /var/lib/mavo/none"));
    EXPECT_FALSE(has(c.err, "c.txt checksum"));
}

TEST_F(Inspection, SvcDumpAndLogFilesAskTheNodeService)
{
    // Declared before the service, so it is destroyed after it and the fixture outlives its user.
    pelor_test::Temp_dir dir("svc-dump");
    // The dump travels as the answer's data section; it is printed unchanged.
    const std::string dump_text = "svc state:\n  key: value | with: colons\n\ttabbed line\n";
    write_file(dir / "fixture/show.reply", "__DATA__\n" + dump_text);
    // The empty directory is what makes --log-files answer that no sessions are running.
    mkdir((dir / "sessions").c_str(), 0755);
    // The socket number must equal the --test-instance given to the tool below.
    svc_test::Fake_service svc(MAVO::Svc::get_socket(9),
                               {"-fixture", dir / "fixture", "-sessions", dir / "sessions"},
                               "/var/log/mavo/fake-svc9.txt");
    ASSERT_TRUE(svc.ready());
    Util_run dump = util({"--svc-dump", "--test-instance", "9"});
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(dump.out, dump_text);
    Util_run logs = util({"--log-files", "--test-instance", "9"});
    EXPECT_EQ(logs.status, 0) << logs.err;
    EXPECT_EQ(logs.out, "\nno sessions are running\n");
}

TEST_F(Inspection, FuncTestDoesNothing) { EXPECT_EQ(util({"--func-test"}).status, 0); }

}  // namespace

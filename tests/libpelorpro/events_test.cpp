// The event ring file: its byte layout, the ring's put/get/export/ack rules, and its sharing
// between processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "mavo/debug.h"
#include "mavo/events.h"
#include "sandbox.h"

using MAVO::Events::File;
using testing::HasSubstr;

namespace {

const char ring_path[] = "/var/log/mavo/sysevents1.dat";

// Collects log lines for as long as it lives. It registers itself as the observer and sets the
// observer to null at the end, so captures don't nest: the inner one's end would also silence the
// outer. The mutex lets lines arrive from one thread while another reads them.
struct Log_capture : MAVO::Log::Observer {
    Log_capture() { MAVO::log.set_observer(this); }
    ~Log_capture() override { MAVO::log.set_observer(nullptr); }
    void line(pelor_log_level_t level, const char* message) override {
        std::lock_guard<std::mutex> hold(mutex);
        // The level is an index into the seven letters, so it must lie between 0 and 6. Level 0
        // gives 'E', and the stored line then reads like "E too long, discarding: ...".
        lines.push_back(std::string(1, "EWNIDXV"[level]) + " " + message);
    }
    std::string all() {
        std::lock_guard<std::mutex> hold(mutex);
        std::string out;
        for (auto& l : lines)
            out += l + "\n";
        return out;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Reads with pread from the file instead of through the ring's own structures, so a change of
// field order or size shows up. A short read fails the test but still returns a value.
template <typename T>
T read_raw(int fd, off_t offset) {
    T value{};
    EXPECT_EQ(pread(fd, &value, sizeof(value), offset), static_cast<ssize_t>(sizeof(value)));
    return value;
}

// Reads the whole 4096-byte text field of a slot and cuts it at the first NUL, or keeps all of it
// if there is none.
std::string read_raw_text(int fd, off_t offset) {
    char buf[4096] = {};
    EXPECT_EQ(pread(fd, buf, sizeof(buf), offset), 4096);
    return std::string(buf, strnlen(buf, sizeof(buf)));
}

// A 32-byte header comes first, then slots of 4104 bytes: an 8-byte uid and 4096 bytes of text.
// Slot 2 starts at 32 + 2 * 4104 = 8240, and 8192 slots end at 33620000, the file size the tests
// expect.
off_t slot_offset(int slot) { return 32 + static_cast<off_t>(slot) * 4104; }

// Returns the exported text and hands back the number of events in count. last is passed on by
// reference, so a test that needs an earlier value must copy it before the next export.
std::string export_text(File& f, bool xml, bool resend, int max, std::uint64_t& last,
                        int& count) {
    std::ostringstream out;
    count = f.serialize(xml, out, resend, max, last);
    return out.str();
}

// Gives each test a ring opened for writing, which the tests expect to start empty. put_n numbers
// its events from 0, so in a fresh ring "Kind|i" gets the id initial + 1 + i. A failed ASSERT in
// put_n leaves only that helper, and the test body goes on.
class EventRing : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ring.open_write(), 0); }
    void put_n(int count, const std::string& kind = "Kind") {
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(ring.put_event(kind + "|" + std::to_string(i) + "|info|m"), 0);
    }
    File ring{ring_path};
};

}  // namespace

TEST_F(EventRing, FileHasTheFixedLayoutReadRawAtTheDocumentedOffsets) {
    struct stat st;
    ASSERT_EQ(stat(ring_path, &st), 0);
    EXPECT_EQ(st.st_size, 33620000);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // next_id holds the id given out last, not the one to come: the first event gets initial + 1.
    // A new ring starts at a multiple of 1000, at most 29000.
    const std::uint64_t initial = ring.storage()->next_id;
    EXPECT_EQ(initial % 1000, 0u);
    EXPECT_LE(initial, 29000u);

    ASSERT_EQ(ring.put_event("First|1|info|one"), 0);
    ASSERT_EQ(ring.put_event("Second|2|warn|two"), 0);
    std::string taken;
    ASSERT_TRUE(ring.get(taken));  // front moves to slot 1
    EXPECT_EQ(taken, "First|1|info|one");
    ring.set_last_sent(initial + 2);
    ring.close();

    int fd = open(ring_path, O_RDONLY);
    ASSERT_GE(fd, 0);
    // The three 4-byte counters end at byte 12, while the 8-byte next_id starts at 16. With two
    // events put and one taken, n is 1, front 1 and rear 2.
    EXPECT_EQ(read_raw<std::uint32_t>(fd, 0), 1u);  // n
    EXPECT_EQ(read_raw<std::uint32_t>(fd, 4), 1u);  // front
    EXPECT_EQ(read_raw<std::uint32_t>(fd, 8), 2u);  // rear
    EXPECT_EQ(read_raw<std::uint64_t>(fd, 16), initial + 2);  // next_id
    EXPECT_EQ(read_raw<std::uint64_t>(fd, 24), initial + 2);  // last_sent
    // Taking an event only moves front: slot 0 still holds its uid and text. An acknowledgement,
    // by contrast, clears the slot.
    EXPECT_EQ(read_raw<std::int64_t>(fd, slot_offset(0)), static_cast<std::int64_t>(initial + 1));
    EXPECT_EQ(read_raw_text(fd, slot_offset(0) + 8), "First|1|info|one");
    EXPECT_EQ(read_raw<std::int64_t>(fd, slot_offset(1)), static_cast<std::int64_t>(initial + 2));
    EXPECT_EQ(read_raw_text(fd, slot_offset(1) + 8), "Second|2|warn|two");
    // A uid of 0 is what a slot holds that has not been written yet.
    EXPECT_EQ(read_raw<std::int64_t>(fd, slot_offset(2)), 0);
    close(fd);
}

TEST_F(EventRing, TextLengthLimit) {
    Log_capture logs;
    // 4095 characters and the closing NUL fill the 4096-byte field exactly. One character more is
    // refused whole, not cut, and n stays at 1.
    EXPECT_EQ(ring.put_event(std::string(4095, 'a')), 0);
    EXPECT_EQ(ring.put_event(std::string(4096, 'b')), -1);
    EXPECT_THAT(logs.all(), HasSubstr("E too long, discarding: bbbb"));
    EXPECT_EQ(ring.storage()->n, 1u);
    std::string text;
    ASSERT_TRUE(ring.get(text));
    EXPECT_EQ(text, std::string(4095, 'a'));
}

TEST_F(EventRing, FullRingDropsTheOldestAndIdsKeepIncreasing) {
    Log_capture logs;
    const std::uint64_t initial = ring.storage()->next_id;
    // Exactly 8192 events fit without a warning. In a full ring front and rear are equal, as they
    // are in an empty one, so n is what tells the two apart.
    put_n(8192);
    EXPECT_TRUE(ring.storage()->is_full());
    EXPECT_EQ(logs.all().find("queue is full"), std::string::npos);
    // The new event takes slot 0, where the oldest one was. Front and rear both move to 1, n stays
    // 8192, and the uid goes on to initial + 8193 even though the slot is reused.
    ASSERT_EQ(ring.put_event("Kind|8192|info|m"), 0);  // the 8193rd
    EXPECT_THAT(logs.all(), HasSubstr("W queue is full, discarding: Kind|0|info|m"));

    const MAVO::Events::storage_t* s = ring.storage();
    EXPECT_EQ(s->n, 8192u);
    EXPECT_EQ(s->front, 1u);
    EXPECT_EQ(s->rear, 1u);
    EXPECT_EQ(s->slots[0].uid, static_cast<std::int64_t>(initial + 8193));
    EXPECT_STREQ(s->slots[0].text, "Kind|8192|info|m");

    std::string text;
    // Event 0 was dropped, so the oldest one left is number 1.
    ASSERT_TRUE(ring.get(text));
    EXPECT_EQ(text, "Kind|1|info|m");
}

TEST_F(EventRing, GetTakesInOrderAndAnEmptyRingRewinds) {
    EXPECT_TRUE(ring.is_empty());
    std::string text = "untouched";
    // An empty ring returns false and leaves the caller's string as it was.
    EXPECT_FALSE(ring.get(text));
    EXPECT_EQ(text, "untouched");
    put_n(3);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(ring.get(text));
        EXPECT_EQ(text, "Kind|" + std::to_string(i) + "|info|m");
    }
    EXPECT_TRUE(ring.is_empty());
    // After three puts and three gets both indexes would stand at 3; taking the last event sets
    // them back to 0.
    EXPECT_EQ(ring.storage()->front, 0u);
    EXPECT_EQ(ring.storage()->rear, 0u);
}

TEST_F(EventRing, ExportFormsAndEscaping) {
    const std::uint64_t initial = ring.storage()->next_id;
    ASSERT_EQ(ring.put_event("Odd <kind>|1|info|a&b 'q' \"d\""), 0);
    // Together with the odd event this makes 25, with the ids initial + 1 to initial + 25.
    put_n(24);
    std::uint64_t last = 0;
    int count = 0;

    // The limit of 10 is reached, so last is the uid of the tenth event, initial + 10. The five
    // XML special characters are escaped in this form only.
    std::string xml = export_text(ring, true, false, 10, last, count);
    EXPECT_EQ(count, 10);
    EXPECT_EQ(last, initial + 10);
    EXPECT_THAT(xml, testing::StartsWith("<list>\n  <event uid='" + std::to_string(initial + 1) +
                                         "'>Odd &lt;kind&gt;|1|info|a&amp;b &apos;q&apos; "
                                         "&quot;d&quot;</event>\n  <event uid='"));
    EXPECT_THAT(xml, testing::EndsWith("|info|m</event>\n</list>\n"));

    // An export removes nothing: the plain form starts again at the first event and gives all 25,
    // one per line, unescaped.
    std::string plain = export_text(ring, false, false, 10, last, count);
    EXPECT_EQ(count, 25);  // max applies to the XML form only
    EXPECT_EQ(last, initial + 25);
    EXPECT_THAT(plain, testing::StartsWith("Odd <kind>|1|info|a&b 'q' \"d\"\nKind|0|info|m\n"));
    EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 25);

    // A maximum of 0 means no limit, so the XML form gives all 25 too.
    std::ostringstream wrapped;
    EXPECT_EQ(ring.to_xml(wrapped, false, 0, last), 25);
}

TEST_F(EventRing, AwaitedAckBlocksExportsUntilAckOrResend) {
    Log_capture logs;
    put_n(5);
    std::uint64_t last = 0;
    int count = 0;
    export_text(ring, true, false, 3, last, count);
    ASSERT_EQ(count, 3);
    // Keeps the uid of the third event apart, because last is handed to every later export by
    // reference.
    const std::uint64_t batch = last;
    // From here on the ring waits for an acknowledgement of this uid, and exports without the
    // resend flag give nothing until it comes.
    ring.set_last_sent(batch);
    // The batch ends at initial + 3 and the ring now holds six events. This one must survive the
    // acknowledgement of the batch.
    ASSERT_EQ(ring.put_event("Newer|9|info|after the batch"), 0);

    EXPECT_EQ(export_text(ring, true, false, 0, last, count), "");
    EXPECT_EQ(count, 0);
    EXPECT_EQ(export_text(ring, false, false, 0, last, count), "");
    std::ostringstream one;
    // The export of single events is held back in the same way as the two list forms.
    EXPECT_EQ(ring.get_event_map(one, false, last, {}), 0);
    EXPECT_EQ(one.str(), "");

    // batch + 1 is the uid of an event that is really queued, but not the awaited one. The ack
    // must match exactly; otherwise it is logged and dropped, and the wait goes on.
    ring.ack(batch + 1);  // not the awaited batch
    EXPECT_THAT(logs.all(), HasSubstr("N discarding event ack " + std::to_string(batch + 1) +
                                      ", expecting " + std::to_string(batch)));
    EXPECT_EQ(ring.storage()->n, 6u);
    EXPECT_EQ(ring.storage()->last_sent, batch);

    // A resend export hands the same events out again.
    export_text(ring, true, true, 3, last, count);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(last, batch);
    ring.set_last_sent(last);

    // The matching ack removes the three events up to batch: n goes from 6 to 3, front moves to
    // slot 3, and last_sent returns to 0, which means that nothing is awaited.
    ring.ack(batch);
    const MAVO::Events::storage_t* s = ring.storage();
    EXPECT_EQ(s->n, 3u);
    EXPECT_EQ(s->last_sent, 0u);
    EXPECT_EQ(s->front, 3u);
    EXPECT_EQ(s->slots[0].uid, 0);  // acknowledged slots are cleared
    EXPECT_THAT(logs.all(), HasSubstr("N acked: Kind|0|info|m (0:"));
    std::string text;
    ASSERT_TRUE(ring.get(text));
    EXPECT_EQ(text, "Kind|3|info|m");  // the newer events stay queued

    // With last_sent at 0 even a uid that was valid before is an error. n is 2 here because the
    // get above took one of the three remaining events, not because of this ack.
    ring.ack(batch);  // nothing awaited any more
    EXPECT_THAT(logs.all(), HasSubstr("E got unexpected event ack " + std::to_string(batch)));
    EXPECT_EQ(ring.storage()->n, 2u);
}

TEST_F(EventRing, AckOfEverythingEmptiesAndRewinds) {
    put_n(4);
    std::uint64_t last = 0;
    int count = 0;
    export_text(ring, false, false, 0, last, count);
    ring.set_last_sent(last);
    // When the ack covers the whole ring, both indexes go back to 0, just as when get takes the
    // last event.
    ring.ack(last);
    EXPECT_TRUE(ring.is_empty());
    EXPECT_EQ(ring.storage()->front, 0u);
    EXPECT_EQ(ring.storage()->rear, 0u);
}

TEST_F(EventRing, SingleEventExportByKind) {
    const std::map<std::string, int> kinds = {{"Server Offline", 1}, {"CM Active", 2}};
    std::uint64_t last = 77;
    std::ostringstream empty;
    // With nothing to export the call returns 0, writes no empty list and leaves last at 77.
    EXPECT_EQ(ring.get_event_map(empty, false, last, kinds), 0);
    EXPECT_EQ(empty.str(), "");
    EXPECT_EQ(last, 77u);

    const std::uint64_t initial = ring.storage()->next_id;
    ASSERT_EQ(ring.put_event("Server Offline|5|info|host_uuid=u|message=a<b"), 0);
    ASSERT_EQ(ring.put_event("Unlisted|6|info|x"), 0);
    // The return value tells the kind: the number from the map for a listed one, and 3 for the
    // unlisted kind here, where the map uses 1 and 2. A single event is indented with a tab, not
    // with the two spaces of the list export.
    struct Case {
        int expected;
        std::string xml;
    } cases[] = {
        {1, "<list>\n\t<event uid='" + std::to_string(initial + 1) +
                "'>Server Offline|5|info|host_uuid=u|message=a&lt;b</event>\n</list>\n"},
        {3, "<list>\n\t<event uid='" + std::to_string(initial + 2) +
                "'>Unlisted|6|info|x</event>\n</list>\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        EXPECT_EQ(ring.to_map(out, false, last, kinds), c.expected);
        EXPECT_EQ(out.str(), c.xml);
        // The export leaves the event at the front, so it has to be marked as sent and
        // acknowledged before the next round can reach the second event.
        ring.set_last_sent(last);
        ring.ack(last);
    }
    EXPECT_TRUE(ring.is_empty());
}

TEST_F(EventRing, SinkPutFormatsAndKeepsMessagesVerbatim) {
    ASSERT_EQ(ring.put("Kind A", "info", "disk %d%% full", 93), 0);
    // The std::string form takes the message as it is, so "%s %n" must not be read as conversions.
    // The form above it formats "%d%%" to "93%".
    ASSERT_EQ(ring.put(std::string("Kind B"), std::string("warn"), std::string("100% %s %n")), 0);
    // A null format gives an empty message, and the event is still stored.
    ASSERT_EQ(ring.put("Kind C", "info", nullptr), 0);
    // put_event would refuse a text of this length; put cuts it and succeeds.
    ASSERT_EQ(ring.put(std::string("Kind D"), std::string("info"), std::string(5000, 'x')), 0);

    std::string text;
    // The last entry is only a filler: the fourth event is checked by its length below.
    const std::string expected[] = {"|info|disk 93% full", "|warn|100% %s %n", "|info|", ""};
    const std::string kinds[] = {"Kind A", "Kind B", "Kind C", "Kind D"};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(ring.get(text));
        ASSERT_THAT(text, testing::StartsWith(kinds[i] + "|"));
        // An event reads kind|time|severity|message. The kind and its bar are cut off, the digits
        // up to the next bar are the time, and the rest from that bar on can be compared because
        // it doesn't change between runs.
        std::string rest = text.substr(kinds[i].size() + 1);
        std::size_t bar = rest.find('|');
        ASSERT_NE(bar, std::string::npos);
        unsigned long long usec = std::stoull(rest.substr(0, bar));
        // The bound is 1.6e15. A time in seconds or milliseconds would be far below it, so this
        // also checks the unit.
        EXPECT_GT(usec, 1600000000ULL * 1000000ULL) << "microseconds since the epoch";
        // The limit of 4094 covers the whole stored text, including kind, time and severity, not
        // just the message.
        if (i < 3)
            EXPECT_EQ(rest.substr(bar), expected[i]);
        else
            EXPECT_EQ(text.size(), 4094u) << "a long message is cut to 4094 characters";
    }
}

TEST_F(EventRing, ShowDump) {
    std::ostringstream empty;
    ring.show(empty);
    EXPECT_THAT(empty.str(), testing::EndsWith("\nthe queue is empty\n"));
    const std::uint64_t initial = ring.storage()->next_id;
    put_n(2);
    std::ostringstream out;
    ring.show(out);
    // The whole dump is compared, so the column widths count as well. The next id equals the uid
    // of the last event, because next_id holds the id given out last.
    EXPECT_EQ(out.str(), "n:                2 of 8192\n"
                         "front:            0\n"
                         "rear:             2\n"
                         "next id:          " + std::to_string(initial + 2) + "\n"
                         "last sent:        0\n"
                         "\n"
                         "   0 uid: " + std::to_string(initial + 1) + " Kind|0|info|m\n"
                         "   1 uid: " + std::to_string(initial + 2) + " Kind|1|info|m\n");
}

TEST(EventRingFile, WrongSizeIsRefusedByViewersAndRecreatedByTheWriter) {
    pelor_test::write_file(ring_path, "short", 0644);
    Log_capture logs;
    File viewer(ring_path);
    // A viewer refuses a file of the wrong size and must not repair it; only open_write does that
    // below.
    EXPECT_EQ(viewer.open(), -1);
    EXPECT_THAT(logs.all(), HasSubstr("E size of /var/log/mavo/sysevents1.dat is 5, should be 33620000"));

    File missing("/var/log/mavo/none.dat");
    // A missing file is logged as a note, while a wrong size is logged as an error.
    EXPECT_EQ(missing.open(), -1);
    EXPECT_THAT(logs.all(), HasSubstr("N stat /var/log/mavo/none.dat failed: "));

    File writer(ring_path);
    // The writer replaces the 5-byte file with an empty ring of full size.
    ASSERT_EQ(writer.open_write(), 0);
    EXPECT_TRUE(writer.is_empty());
    struct stat st;
    ASSERT_EQ(stat(ring_path, &st), 0);
    EXPECT_EQ(st.st_size, 33620000);
    // The same viewer object that failed above can be opened again once the file is right.
    EXPECT_EQ(viewer.open(), 0);

    File unwritable("/nonexistent-dir/ring.dat");
    // The directory doesn't exist, so the file can't be created, and the writer gets -85 where the
    // failed viewer opens got -1.
    EXPECT_EQ(unwritable.open_write(), -85);
    EXPECT_THAT(logs.all(), HasSubstr("E open /nonexistent-dir/ring.dat failed: "));
}

TEST(EventRingFile, InsaneContentsAreReinitialisedSaneOnesKept) {
    {
        File w(ring_path);
        ASSERT_EQ(w.open_write(), 0);
        ASSERT_EQ(w.put_event("Keep|1|info|me"), 0);
    }
    {
        File w(ring_path);
        // The first File went out of scope, so this is a real reopening. The event must still be
        // there, since open_write resets a ring only when its size or contents are wrong.
        ASSERT_EQ(w.open_write(), 0);
        EXPECT_EQ(w.storage()->n, 1u) << "a sane ring survives reopening";
    }
    int fd = open(ring_path, O_WRONLY);
    ASSERT_GE(fd, 0);
    // 9000 is more than the 8192 slots, so it can't be a real count. It is written at offset 0,
    // where n is stored, and the file size stays right, so only the check of the contents can
    // catch it.
    std::uint32_t bad_n = 9000;
    ASSERT_EQ(pwrite(fd, &bad_n, 4, 0), 4);
    close(fd);

    Log_capture logs;
    File w(ring_path);
    ASSERT_EQ(w.open_write(), 0);
    EXPECT_THAT(logs.all(), HasSubstr("E storage contains insane values, will reinitialize"));
    EXPECT_TRUE(w.is_empty());
    // The reset also picks a new starting id, again a multiple of 1000.
    EXPECT_EQ(w.storage()->next_id % 1000, 0u);
}

TEST(EventRingFile, ViewerIsReadOnly) {
    File w(ring_path);
    ASSERT_EQ(w.open_write(), 0);
    ASSERT_EQ(w.put_event("A|1|info|x"), 0);
    File v(ring_path);
    ASSERT_EQ(v.open(), 0);
    // A viewer can neither add nor take events, and both calls report failure instead of touching
    // the ring. Exporting only reads, so it still works, and the writer's count stays at 1.
    EXPECT_EQ(v.put_event("B|2|info|y"), -1);
    std::string text;
    EXPECT_FALSE(v.get(text));
    std::uint64_t last = 0;
    std::ostringstream out;
    EXPECT_EQ(v.serialize(false, out, true, 0, last), 1);
    EXPECT_EQ(out.str(), "A|1|info|x\n");
    EXPECT_EQ(w.storage()->n, 1u);
}

TEST(EventRingFile, ASecondProcessSeesWhatTheFirstWrote) {
    // The object is made before the ring file is; the file has to exist only by the time open() is
    // called.
    File viewer(ring_path);
    {
        File creator(ring_path);
        ASSERT_EQ(creator.open_write(), 0);
    }
    ASSERT_EQ(viewer.open(), 0);
    // The lambda's result becomes the child's exit status, so 1 means that the open failed and 2
    // that the put failed.
    int status = pelor_test::run_in_child([] {
        File w(ring_path);
        if (w.open_write() != 0)
            return 1;
        return w.put_event("From child|1|info|hello") == 0 ? 0 : 2;
    });
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The viewer's mapping is shared: the child's event is visible without reopening.
    EXPECT_EQ(viewer.storage()->n, 1u);
    std::ostringstream out;
    viewer.show(out);
    EXPECT_THAT(out.str(), HasSubstr(" From child|1|info|hello\n"));
}

TEST(EventRingFile, KilledWriterLosesNothingUnacknowledgedAndRevivesNothingAcknowledged) {
    int status = pelor_test::run_in_child([] {
        File w(ring_path);
        if (w.open_write() != 0)
            return 1;
        for (int i = 0; i < 10; ++i)
            w.put_event("Ev|" + std::to_string(i) + "|info|m");
        std::uint64_t last = 0;
        std::ostringstream out;
        // Six of the ten events are exported and acknowledged, which leaves numbers 6 to 9. Two of
        // those are then sent but never acknowledged.
        if (w.to_xml(out, false, 6, last) != 6)
            return 2;
        w.set_last_sent(last);
        w.ack(last);
        std::ostringstream more;
        if (w.to_xml(more, false, 2, last) != 2)
            return 3;
        w.set_last_sent(last);  // sent, never acknowledged
        // SIGKILL can't be caught and runs no destructors, so what the parent finds is just what
        // was already in the shared ring.
        raise(SIGKILL);
        return 4;
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(WTERMSIG(status), SIGKILL);

    File w(ring_path);
    ASSERT_EQ(w.open_write(), 0);
    std::uint64_t last = 0;
    std::ostringstream out;
    // The resend flag overrides the wait that the dead process left behind. All four remaining
    // events come out, not just the two that had been sent, and none of the six acknowledged ones.
    EXPECT_EQ(w.serialize(false, out, true, 0, last), 4);  // the restart resends
    EXPECT_EQ(out.str(), "Ev|6|info|m\nEv|7|info|m\nEv|8|info|m\nEv|9|info|m\n");
    // next_id survived as well: it equals the uid of the last exported event, and the next put
    // goes on from there, so no id is given out twice.
    const std::uint64_t before = w.storage()->next_id;
    ASSERT_EQ(w.put_event("After|1|info|restart"), 0);
    EXPECT_EQ(w.storage()->next_id, before + 1);
    EXPECT_EQ(last, before);
}

TEST(EventRingFile, FailedMappingKeepsTheFile) {
    {
        File w(ring_path);
        ASSERT_EQ(w.open_write(), 0);
        ASSERT_EQ(w.put_event("Unacked|1|info|precious"), 0);
    }
    // A child without room for another mapping: open_write must fail without removing the
    // file that holds unacknowledged events.
    int status = pelor_test::run_in_child([] {
        File w(ring_path);
        struct rlimit lim;
        getrlimit(RLIMIT_AS, &lim);
        FILE* f = fopen("/proc/self/statm", "r");
        unsigned long pages = 0;
        if (!f || fscanf(f, "%lu", &pages) != 1)
            return 10;
        fclose(f);
        // The first number in statm is the size of the address space in pages. The limit leaves 8
        // MiB above it, while the ring needs a mapping of about 32 MiB, so mapping fails but small
        // allocations still work.
        lim.rlim_cur = pages * sysconf(_SC_PAGESIZE) + (8 << 20);
        if (setrlimit(RLIMIT_AS, &lim) != 0)
            return 11;
        // An exit status can't be negative, so the error is turned round: -85 arrives in the
        // parent as 85. The values 10 and 11 mean that the setup failed.
        return -w.open_write();
    });
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 85);
    File w(ring_path);
    // Opened as a viewer on purpose, because open_write could create a fresh ring and hide the
    // loss of the old file.
    ASSERT_EQ(w.open(), 0);
    EXPECT_EQ(w.storage()->n, 1u);
    EXPECT_STREQ(w.storage()->slots[0].text, "Unacked|1|info|precious");
}

// Two writers of one ring (the node service and the branch synchroniser share a ring file):
// every event of both arrives once, with its own id.
TEST_F(EventRing, TwoProcessesWritingTheSameRingLoseNothing) {
    // Two times 3000 events fit into the 8192 slots, so a missing event can't be explained by the
    // rule that a full ring drops its oldest.
    constexpr int each = 3000;
    const std::uint64_t first = ring.storage()->next_id;
    ASSERT_EQ(ring.storage()->n, 0u);
    auto writer = [&](const char* who) {
        // Each process opens the ring for itself and writes through its own File, as two separate
        // programs would.
        File mine(ring_path);
        if (mine.open_write() != 0)
            return 1;
        for (int i = 0; i < each; ++i)
            if (mine.put_event(std::string(who) + "|" + std::to_string(i) + "|info|m") != 0)
                return 2;
        return 0;
    };
    // The parent writes the B events while the child writes the A events. The child leaves with
    // _exit, so it doesn't run the fixture's teardown or the remaining tests.
    pid_t a = fork();
    if (a == 0)
        _exit(writer("A"));
    int rc_b = writer("B");
    int st = 0;
    ASSERT_EQ(waitpid(a, &st, 0), a);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    ASSERT_EQ(rc_b, 0);
    const auto* s = ring.storage();
    ASSERT_EQ(s->n, 2u * each);
    // next_id must have moved by exactly 6000: two writers that took the same id would leave it
    // lower.
    EXPECT_EQ(s->next_id - first, 2u * each);
    std::map<std::string, int> seen;
    std::set<std::int64_t> ids;
    std::string text;
    // Starts at front and wraps at the end of the ring. Since each text names its writer and
    // number, 6000 different texts and 6000 different ids together show that nothing was lost,
    // doubled or overwritten.
    for (std::uint32_t i = 0, slot = s->front; i < s->n; ++i, slot = (slot + 1) % MAVO::Events::ring_slots) {
        ids.insert(s->slots[slot].uid);
        seen[s->slots[slot].text]++;
    }
    EXPECT_EQ(ids.size(), 2u * each);
    EXPECT_EQ(seen.size(), 2u * each);
}

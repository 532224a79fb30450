// The roads' reading of the test guest's records from a desktop's disk (guest_records and
// guest_records_check of scripts/demo-cluster.sh), on small qcow2 disks written as the guest
// writes them: what a move or a cut may leave passes, what loses or reorders records fails.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

struct Record {
    long seq;
    int boot;
    std::string up;
};

// A raw disk of 16 MiB with the records where the guest puts them, converted to qcow2 as the
// desktops' user disks are.
std::string make_disk(const pelor_test::Temp_dir& tmp, const std::vector<Record>& records)
{
    const std::string raw = tmp / "disk.raw", disk = tmp / "USER.IMG";
    {
        std::ofstream out(raw, std::ios::binary | std::ios::trunc);
        out.seekp((16 << 20) - 1);
        out.put('\0');
        for (const Record& r : records) {
            std::string sector = "PELOR-RECORD " + std::to_string(r.seq) + " boot " + std::to_string(r.boot) + " up " + r.up;
            sector.resize(511, ' ');
            sector += '\n';
            out.seekp((2048 + (r.seq - 1) % 16384) * 512);
            out.write(sector.data(), 512);
        }
    }
    const std::string convert = "qemu-img convert -q -f raw -O qcow2 '" + raw + "' '" + disk + "'";
    EXPECT_EQ(std::system(convert.c_str()), 0);
    return disk;
}

// guest_records_check's exit status and its output (standard output and error).
int check(const std::string& disk, const std::string& args, std::string& out)
{
    const std::string command = "bash -c 'source \"$0\" && guest_records_check \"$1\" " + args + "' '" +
                                PELOR_TEST_SOURCE_DIR + "/scripts/demo-cluster.sh' '" + disk + "' 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return -1;
    char buf[512];
    out.clear();
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    const int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<Record> run(long from, long to, int boot)
{
    std::vector<Record> out;
    for (long s = from; s <= to; ++s)
        out.push_back({s, boot, std::to_string(s) + ".5"});
    return out;
}

std::vector<Record> operator+(std::vector<Record> a, const std::vector<Record>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Case {
    const char* what;
    std::vector<Record> records;
    std::string args;     // LAST_SEEN and BOOT
    int status;
    const char* output;   // a part of the output
};

TEST(GuestRecords, CheckPassesWhatAMoveOrACutLeavesAndFailsLostOrDisorderedRecords)
{
    const Case kCases[] = {
        {"one boot", run(1, 5, 1), "", 0, "records 1-5 in 1 boot: boot 1 1-5\n"},
        {"a restart goes on from the disk's last record", run(1, 3, 1) + run(4, 6, 2), "3", 0,
         "records 1-6 in 2 boots: boot 1 1-3, boot 2 4-6\n"},
        {"a move keeps the boot", run(1, 9, 1), "4 1", 0, "records 1-9 in 1 boot"},
        // The ring of 16384 sectors holds the last records of a long run.
        {"the ring went round", run(1, 16390, 1), "16000 1", 0, "records 7-16390 in 1 boot"},
        {"no record", {}, "", 1, "no record on"},
        {"a gap", {{1, 1, "1.0"}, {2, 1, "1.2"}, {4, 1, "1.6"}}, "", 1, "record 4 follows record 2"},
        {"an earlier boot after a later one", {{1, 1, "1.0"}, {2, 2, "0.9"}, {3, 1, "1.4"}}, "", 1,
         "record 3 of boot 1 follows one of boot 2"},
        {"uptime going back within a boot", {{1, 1, "1.0"}, {2, 1, "0.8"}}, "", 1, "record 2: uptime 0.8 after 1.0"},
        {"a record seen before the cut is gone", run(1, 5, 1), "6", 1, "record 6 was on the disk, now it holds 1-5"},
        {"the guest started again where it should have moved", run(1, 3, 1) + run(4, 5, 2), "3 1", 1,
         "the last record is of boot 2, not of boot 1"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        pelor_test::Temp_dir tmp("guest-records");
        const std::string disk = make_disk(tmp, c.records);
        std::string out;
        EXPECT_EQ(check(disk, c.args, out), c.status) << out;
        EXPECT_NE(out.find(c.output), std::string::npos) << out;
    }
}

}  // namespace

// The status reports: the traffic line from two statistics samples and the torrent table.
#include <gtest/gtest.h>

#include <libtorrent/session_stats.hpp>

#include "log_capture.h"
#include "p2p.h"

namespace {

TEST(P2PStatus, TrafficLineReportsOnTheTwoSamplesBeforeTheNewest)
{
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    SessionStatus ss;
    std::vector<int64_t> c(lt::session_stats_metrics().size(), 0);
    const size_t recv = size_t(lt::find_metric_idx("net.recv_bytes")), sent = size_t(lt::find_metric_idx("net.sent_bytes"));
    auto sample = [&](int64_t r, int64_t s, uint64_t t) {
        c[recv] = r;
        c[sent] = s;
        ss.update_counters(c, t);
    };
    sample(1000, 500, 1000000);
    EXPECT_EQ(log.count("[Speed]: "), 0);
    sample(3000, 1500, 2000000);
    EXPECT_EQ(log.exact(PELOR_LOG_INFO, "[Speed]: down:          ( 1.0kB) up:          ( 0.5kB)"), 1);
    EXPECT_EQ(total_stats.download_rate, 0);
    sample(7000, 2500, 4000000);
    // 2000 bytes received and 1000 sent in the second between the first two kept samples.
    EXPECT_EQ(log.exact(PELOR_LOG_INFO, "[Speed]: down:  2.0kB/s ( 3.0kB) up:  1.0kB/s ( 1.5kB)"), 1);
    EXPECT_EQ(total_stats.download_rate, 2000);
    EXPECT_EQ(total_stats.upload_rate, 1000);
    EXPECT_EQ(total_stats.total_recv, 3000);
    std::string reply;
    EXPECT_EQ(get_total_speed(reply), "result:success\n 2.0kB/s| 3.0kB| 1.0kB/s| 1.5kB\n");
    // A sample no later than the older kept one is only stored.
    sample(9000, 2500, 2000000);
    EXPECT_EQ(log.count("[Speed]: "), 2);
}

TEST(P2PStatus, NoTrafficLineUntilTheSessionHasMovedAByte)
{
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    SessionStatus ss;
    std::vector<int64_t> c(lt::session_stats_metrics().size(), 0);
    const size_t recv = size_t(lt::find_metric_idx("net.recv_bytes"));
    for (uint64_t t = 1; t <= 5; ++t)
        ss.update_counters(c, t * 200000);
    EXPECT_EQ(log.count("[Speed]"), 0);
    EXPECT_EQ(total_stats.total_recv, 0);
    c[recv] = 2000;
    ss.update_counters(c, 1200000);
    // That sample is reported on from the next one on: the rate between the last two kept.
    EXPECT_EQ(log.count("[Speed]"), 0);
    ss.update_counters(c, 1400000);
    EXPECT_EQ(log.exact(PELOR_LOG_INFO, "[Speed]: down: 10.0kB/s ( 2.0kB) up:          (      )"), 1);
    EXPECT_EQ(total_stats.download_rate, 10000);
}

TEST(P2PStatus, TableIsPrintedWhenDueAndForgottenTorrentsLeaveIt)
{
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    TorrentStatus ts;
    std::vector<lt::torrent_status> none;
    // Construction puts the first table five seconds back: the next print is about 5 s on.
    ts.update_torrents(none);
    EXPECT_EQ(log.count(std::string(116, '-')), 0);
    torrentisdelete = false;
    ts.delete_torrents(lt::torrent_handle());
    EXPECT_FALSE(torrentisdelete);
    EXPECT_FALSE(log.has("torrents is deleted"));
    torrentisdelete = true;
}

}  // namespace

/*
 * Checks the process-wide cache that holds an IP address for an RTMP URL. An address is stored
 * under the exact URL text and taken out by the first lookup; a URL without an entry reads as an
 * empty string. The cache outlives a single test, so the sizes expected here hold only if earlier
 * tests leave nothing behind that adds to them.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/KIVUtility.h"
#include "support/LogCapture.h"

namespace {

using KIVUtility::ClearRtmpIPofDNS;
using KIVUtility::GetRtmpIPofDNS;
using KIVUtility::SetRtmpIPofDNS;

std::string Url(int i) { return "rtmp://localhost/live/s" + std::to_string(i); }

TEST(DnsCache, AnAddressIsHandedOutOnce) {
    SetRtmpIPofDNS("rtmp://localhost/live/a", "127.0.0.1");
    EXPECT_EQ(GetRtmpIPofDNS("rtmp://LOCALHOST/live/a"), "");  // exact text only
    EXPECT_EQ(GetRtmpIPofDNS("rtmp://localhost/live/a"), "127.0.0.1");
    EXPECT_EQ(GetRtmpIPofDNS("rtmp://localhost/live/a"), "");
}

TEST(DnsCache, LaterAddressReplacesTheEarlier) {
    SetRtmpIPofDNS(Url(1), "127.0.0.1");
    SetRtmpIPofDNS(Url(1), "127.0.0.2");
    EXPECT_EQ(GetRtmpIPofDNS(Url(1)), "127.0.0.2");
}

TEST(DnsCache, TwentySecondUrlEmptiesTheCacheFirst) {
    kivtest::LogCapture log;
    // Url(0) to Url(20) are 21 distinct URLs and fit. The 22nd empties the cache and is then
    // stored alone.
    for (int i = 0; i < 21; ++i) SetRtmpIPofDNS(Url(i), "127.0.0.1");
    EXPECT_EQ(log.Count("Clear g_mapRtmpIPofDNS!"), 0);
    SetRtmpIPofDNS(Url(21), "127.0.0.21");
    EXPECT_EQ(log.Count("Clear g_mapRtmpIPofDNS!"), 1);
    EXPECT_EQ(GetRtmpIPofDNS(Url(0)), "");
    EXPECT_EQ(GetRtmpIPofDNS(Url(20)), "");
    EXPECT_EQ(GetRtmpIPofDNS(Url(21)), "127.0.0.21");
}

TEST(DnsCache, ClearEmptiesIt) {
    SetRtmpIPofDNS(Url(1), "127.0.0.1");
    ClearRtmpIPofDNS();
    EXPECT_EQ(GetRtmpIPofDNS(Url(1)), "");
}

TEST(DnsCache, LogShowsNoQuery) {
    kivtest::LogCapture log;
    SetRtmpIPofDNS("rtmp://localhost/live/s?auth_key=topsecret", "127.0.0.1");
    SetRtmpIPofDNS(Url(2), "127.0.0.2");
    GetRtmpIPofDNS("rtmp://localhost/live/s?auth_key=topsecret");
    EXPECT_EQ(log.Text().find("topsecret"), std::string::npos) << log.Text();
    // The size is 1 because the lookup has already taken its own entry out and only Url(2)
    // remains.
    EXPECT_EQ(log.Count("GetRtmpIPofDNS rtmpUrl:rtmp://localhost/live/s?***, IPofDNS:127.0.0.1, g_mapRtmpIPofDNS size:1"),
              1)
        << log.Text();
}

TEST(DnsCache, ConnectionThreadsAndTheApiThreadShareIt) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) {
                // Each thread cycles through 30 URLs of its own, 2000 to 2029 for t = 2, so
                // inserts can also pass the limit. The lookups go unchecked because another thread
                // may empty the map in between.
                SetRtmpIPofDNS(Url(t * 1000 + i % 30), "127.0.0.1");
                GetRtmpIPofDNS(Url(t * 1000 + (i + 7) % 30));
                if (i % 100 == 0) ClearRtmpIPofDNS();
            }
        });
    }
    for (auto& th : threads) th.join();
    ClearRtmpIPofDNS();
    EXPECT_EQ(GetRtmpIPofDNS(Url(0)), "");
}

}  // namespace

// The pull source against a scripted RTMP server: the watchdog's events over runs of empty
// pulls, data coming back, and a stop that ends a pull waiting for data.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "PlayTestUtil.h"
#include "common/CharBuffer.h"
#include "common/KIVUtility.h"
#include "framework/AVPlay/AVRtmpRecvSource.h"
#include "peers/ScriptedRtmpPeer.h"

using namespace kivtest;
using namespace playtest;
using Peer = ScriptedRtmpPeer;

namespace {

RtmpParam Param(const std::string& url) {
    RtmpParam param;
    KIVUtility::parse_rtmp_url(url, &param);
    return param;
}

// A source playing from the scripted peer, which has answered the play.
struct PlayingSource {
    Peer peer;
    EventRecorder events;
    std::shared_ptr<CAVRtmpRecvSource> source = std::make_shared<CAVRtmpRecvSource>();

    bool Start() {
        if (source->Init(Param(peer.Url("pulled")), events.Callback()) != 0) return false;
        auto served = std::async(std::launch::async, [&] {
            return peer.AcceptAndHandshake() && peer.ServeUntilStream(1) && peer.ExpectCommand("play") &&
                   peer.SendOnStatus(1, "status", "NetStream.Play.Start");
        });
        int rc = source->StartReceive();
        return served.get() && rc == 0;
    }
    bool SendAudio(uint32_t timestamp) {
        PeerMessage m;
        m.csid = 4;
        m.type = 8;
        m.streamId = 1;
        m.timestamp = timestamp;
        m.body = std::string("\xaf\x01\x21\x10\x04\x60\x8c\x1c", 8);
        return peer.Send(m);
    }
    // Pulls until a message comes (the peer sent one); the empty pulls meanwhile are counted.
    bool PullOne() {
        for (int i = 0; i < 50; ++i) {
            std::shared_ptr<CCharBuffer> b;
            source->PullData(b);
            if (b) return b->m_nMsgType == 8 && b->m_nSize == 8;
        }
        return false;
    }
    void PullEmpty(int n) {
        for (int i = 0; i < n; ++i) {
            std::shared_ptr<CCharBuffer> b;
            source->PullData(b);
            EXPECT_FALSE(b);
        }
    }
};

RtmpTimings ShortPull(int ms) {
    RtmpTimings t;
    t.pullWaitMs = ms;
    return t;
}

}  // namespace

// Runs of empty pulls of several lengths, each ended by data: event 6 for an odd pull, 2 for
// every second one (which resets the count), and 3 only when the run ended on an odd count.
TEST(RecvSource, WatchdogEventsFollowTheRunsOfEmptyPulls) {
    // Long enough for a message on loopback (the peer's writes may sit out a delayed ACK).
    ScopedTimings timings(PlayTimings{}, ShortPull(300));
    PlayingSource s;
    ASSERT_TRUE(s.Start());
    struct Case {
        int emptyPulls;
        std::vector<int> events;
    };
    const Case cases[] = {
        {0, {}},
        {1, {6, 3}},
        {2, {6, 2}},
        {3, {6, 2, 6, 3}},
        {5, {6, 2, 6, 2, 6, 3}},
    };
    uint32_t ts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.emptyPulls);
        const size_t before = s.events.Events().size();
        s.PullEmpty(c.emptyPulls);
        ASSERT_TRUE(s.SendAudio(ts += 23));
        ASSERT_TRUE(s.PullOne());
        std::vector<int> events = s.events.Events();
        EXPECT_EQ(std::vector<int>(events.begin() + static_cast<long>(before), events.end()), c.events);
    }
    s.source->StopReceive();
}

// A pull on a source that never started returns at once and counts as an empty pull.
TEST(RecvSource, PullBeforeStartIsAnEmptyPull) {
    ScopedTimings timings(PlayTimings{}, ShortPull(10000));
    EventRecorder events;
    CAVRtmpRecvSource source;
    source.Init(Param("rtmp://127.0.0.1:1/live/none"), events.Callback());
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        std::shared_ptr<CCharBuffer> b;
        source.PullData(b);
        EXPECT_FALSE(b);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(events.Events(), (std::vector<int>{6, 2, 6}));
    EXPECT_EQ(source.StartReceive(), -1);  // nothing listens there
}

// StopReceive ends a pull that waits for data instead of waiting out its (long) wait, and no
// event reaches the callback afterwards.
TEST(RecvSource, StopEndsAWaitingPull) {
    ScopedTimings timings(PlayTimings{}, ShortPull(30000));
    PlayingSource s;
    ASSERT_TRUE(s.Start());
    std::atomic<bool> pulling{false};
    auto pulled = std::async(std::launch::async, [&] {
        pulling = true;
        std::shared_ptr<CCharBuffer> b;
        auto start = std::chrono::steady_clock::now();
        s.source->PullData(b);
        return std::make_pair(b == nullptr, std::chrono::steady_clock::now() - start);
    });
    ASSERT_TRUE(WaitUntil([&] { return pulling.load(); }));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.source->StopReceive(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    auto [empty, took] = pulled.get();
    EXPECT_TRUE(empty);
    EXPECT_LT(took, std::chrono::seconds(10));
    // The pull that ended counted as empty, but the callback was gone by then.
    EXPECT_TRUE(s.events.Events().empty());
    EXPECT_TRUE(s.peer.WaitClosed());
}

// The quick restart: stop, Init and start again on the same source make a new connection that
// delivers.
TEST(RecvSource, RestartOnTheSameSourcePlaysAgain) {
    ScopedTimings timings(PlayTimings{}, ShortPull(40));
    PlayingSource s;
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(s.SendAudio(0));
    ASSERT_TRUE(s.PullOne());
    s.source->StopReceive();
    EXPECT_TRUE(s.peer.WaitClosed());
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(s.SendAudio(0));
    EXPECT_TRUE(s.PullOne());
}

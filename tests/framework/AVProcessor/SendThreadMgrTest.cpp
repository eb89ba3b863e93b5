/*
 * Runs the publish manager against a scripted fake network and checks it from three sides: the
 * (id, event) pairs the host receives, the bit mask and sender counts the manager reports, and the
 * connections and tries the network recorded. A test scripts its streams first, then publishes,
 * then breaks or stops connections, because a sender may connect as soon as its URL is queued.
 * Work happens on other threads, so results are polled for with a wait and the counts of events
 * that must not occur are read last. Manager, network and timings are shared by the whole process,
 * so each run ends by stopping the manager and waiting for zero senders.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "FakePublisher.h"
#include "common/KIVInstance.h"
#include "framework/AVProcessor/PublishTimings.h"
#include "framework/AVProcessor/RTMPSender.h"
#include "framework/AVProcessor/SendThreadMgr.h"
#include "framework/LiveNearMgr.h"
#include "support/TestSupport.h"

namespace {

using kivtest::FakeNetwork;
using kivtest::LiveEvents;
using kivtest::StreamScript;
using kivtest::WaitUntil;

// The last path part is the name under which the fake network files scripts, tries and
// connections, so "b" here and Script("b", ...) must match.
std::string UrlOf(const std::string& stream) { return "rtmp://127.0.0.1:1935/live/" + stream; }

class SendThreadMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeNetwork::Get().Install();
        PublishTimings timings;
        timings.retryPauseUnitMs = 1;
        timings.queueWaitMs = 5;
        timings.reconnectDelayMs = 50;
        timings.managerIdleMs = 2;
        timings.publishRefuseWindowMs = 0;  // breaks come after the stream settled unless a test says
        PublishTimings::SetForTest(timings);
        mgr = CSendThreadMgr::GetInstance();
    }
    // The order matters: stop, wait for the senders to go, drop the fixture's own reference, and
    // only then release the singleton. A reference still held here would keep the manager alive
    // past UnInstance.
    void TearDown() override {
        // A test may already have released the manager itself, as LateEventsAfterStopReachNobody
        // does.
        if (mgr) {
            mgr->StopSendMgr();
            EXPECT_TRUE(WaitUntil([&] { return mgr->GetSendThreadCount() == 0; }));
            mgr.reset();
        }
        CSendThreadMgr::UnInstance();
        EXPECT_FALSE(CSendThreadMgr::Peek()) << "the manager is released once no sender is left";
        // Timings are global, so the shortened values would otherwise carry over into tests
        // outside this fixture.
        PublishTimings::SetForTest(PublishTimings{});
        FakeNetwork::Get().Reset();
        EXPECT_FALSE(KIVInstance<CLiveNearMgr>::Peek()) << "the manager reports to its owner, not to the publish manager";
    }

    // Starts the manager and queues one URL per stream name, ids 10000 up.
    void Publish(const std::vector<std::string>& streams) {
        mgr->StartSendMgr(nullptr, owner);
        for (size_t i = 0; i < streams.size(); ++i) mgr->AddEvent(10000 + static_cast<int>(i), UrlOf(streams[i]));
    }

    // The status is recomputed on each poll, so the wait sees changes made by the senders in the
    // meantime. Bit i stands for id 10000 + i, and the whole mask has to match: with "a" and "c"
    // sending and "b" not, only 0b101 ends the wait.
    bool WaitForMask(int mask) {
        return WaitUntil([&] {
            mgr->ComputeMultiPublishStatus();
            return mgr->GetMultiPublishStatus() == mask;
        });
    }

    std::shared_ptr<kivtest::FakePublishOwner> owner = std::make_shared<kivtest::FakePublishOwner>();
    std::shared_ptr<CSendThreadMgr> mgr;
    LiveEvents events;
};

TEST_F(SendThreadMgrTest, ThreeUrlsWithTheSecondUnreachable) {
    StreamScript unreachable;
    // One result for each of the four tries a URL gets; the last failure is what the host sees as
    // (10001, -3).
    unreachable.connectResults = {-3, -3, -3, -3};
    FakeNetwork::Get().Script("b", unreachable);
    Publish({"a", "b", "c"});

    EXPECT_TRUE(events.WaitFor(10000, 100)) << events.Describe();
    EXPECT_TRUE(events.WaitFor(10001, -3)) << events.Describe();
    EXPECT_TRUE(events.WaitFor(10002, 100)) << events.Describe();
    // Bits follow the id and not the position among the remaining senders: "c" keeps bit 2 after
    // "b" is gone.
    EXPECT_TRUE(WaitForMask(0b101));
    EXPECT_TRUE(WaitUntil([&] { return mgr->GetSendThreadCount() == 2; })) << "the failed URL is dropped";
    EXPECT_EQ(mgr->GetFirstSendingId(), 10000);
    EXPECT_EQ(mgr->GetSendingCount(), 2);
    EXPECT_EQ(FakeNetwork::Get().TotalTries("b"), 4);
    EXPECT_GE(owner->notified.load(), 1);
    events.Collect();
    EXPECT_EQ(events.Count(10000, 101), 0);
}

// Each URL reports its own connect error under its own id, while the final 101 is posted once,
// under 10000, when no URL is left.
TEST_F(SendThreadMgrTest, AllUrlsUnreachable) {
    StreamScript refused;
    refused.connectResults = {-2, -2, -2, -2};
    FakeNetwork::Get().Script("a", refused);
    refused.connectResults = {-4, -4, -4, -4};
    FakeNetwork::Get().Script("b", refused);
    Publish({"a", "b"});

    EXPECT_TRUE(events.WaitFor(10000, -2)) << events.Describe();
    EXPECT_TRUE(events.WaitFor(10001, -4)) << events.Describe();
    EXPECT_TRUE(events.WaitFor(10000, 101)) << events.Describe();
    EXPECT_TRUE(WaitUntil([&] { return mgr->GetSendThreadCount() == 0; }));
    EXPECT_GE(owner->notified.load(), 1);
    EXPECT_EQ(mgr->GetFirstSendingId(), -1);
    events.Collect();
    EXPECT_EQ(events.Count(10000, 101), 1) << "posted once per emptying";
}

TEST_F(SendThreadMgrTest, BadUrlFailsWithMinusOne) {
    mgr->StartSendMgr(nullptr, owner);
    mgr->AddEvent(10000, "not a url");
    EXPECT_TRUE(events.WaitFor(10000, -1)) << events.Describe();
    EXPECT_TRUE(events.WaitFor(10000, 101)) << events.Describe();
}

// Id 10033 has index 33, which folds onto bit 33 - 32 = 1. Together with bit 0 from id 10000 that
// gives 0b11.
TEST_F(SendThreadMgrTest, MaskFoldsIndexesFrom32On) {
    mgr->StartSendMgr(nullptr, owner);
    mgr->AddEvent(10000, UrlOf("a"));
    mgr->AddEvent(10033, UrlOf("b"));
    EXPECT_TRUE(events.WaitFor(10033, 100));
    EXPECT_TRUE(WaitForMask(0b11));
}

// How a sender that was sending reacts to a break reported by its connection.
struct BreakCase {
    const char* name;
    int urls;           // URLs publishing (the first one breaks)
    int event;          // the connection's event
    int times;          // how often it breaks (each time once it sends again)
    int captureStatus;  // what the publish manager answers
    int reconnects;     // new connections made for the first URL
    bool removed;       // the first URL is dropped for good
    bool allFailed;     // (10000, 101) is posted
};

// In the removal row three closes give two reconnects, and the third close drops the URL. In the
// lone-URL row 101 is posted although removed is false: the sender stays in the manager without
// sending.
const BreakCase kBreakCases[] = {
    {"server close with another URL sending reconnects", 2, 1, 1, 2, 1, false, false},
    {"the third server close removes the URL", 2, 1, 3, 2, 2, true, false},
    {"protocol errors reconnect without limit", 2, 4, 3, 2, 3, false, false},
    {"send failures reconnect without limit", 2, 5, 3, 2, 3, false, false},
    {"a local close does not reconnect", 2, 0, 1, 2, 0, false, false},
    {"a lone URL that breaks posts 101 and stays idle", 1, 1, 1, 2, 0, false, true},
    {"no reconnect while the capture is not publishing", 2, 1, 1, 0, 0, false, false},
};

TEST_F(SendThreadMgrTest, BreakWhileSending) {
    const std::vector<std::string> streams = {"a", "b"};
    for (const BreakCase& c : kBreakCases) {
        SCOPED_TRACE(c.name);
        // The cases reuse the same ids, so events left from the previous case would spoil the
        // counts below.
        events = LiveEvents();
        owner->audioStatus = c.captureStatus;
        Publish(std::vector<std::string>(streams.begin(), streams.begin() + c.urls));
        ASSERT_TRUE(WaitForMask(c.urls == 2 ? 0b11 : 0b1));
        ASSERT_TRUE(events.WaitFor(10000, 100));

        for (int i = 0; i < c.times; ++i) {
            // Looked up anew for each break, since every reconnect makes another connection and
            // the break has to hit the current one.
            auto connection = FakeNetwork::Get().Latest("a");
            connection->Fire(c.event);  // returns after the reconnect delay, as on a reader thread
            // Reconnects expected so far. With three breaks and two reconnects it runs 1, 2, 2;
            // the first publish adds one more, hence made + 1 events and connections.
            int made = std::min(i + 1, c.reconnects);
            // A break without a reconnect has nothing to wait for here; the connection count after
            // the loop shows that none was made.
            if (i < c.reconnects) {
                ASSERT_TRUE(events.WaitFor(10000, 100, made + 1)) << events.Describe();
                ASSERT_TRUE(WaitUntil([&] { return FakeNetwork::Get().Connections("a").size() == size_t(made + 1); }));
            }
        }
        if (c.removed) {
            EXPECT_TRUE(WaitUntil([&] { return mgr->GetSendThreadCount() == size_t(c.urls - 1); }));
            EXPECT_TRUE(WaitUntil([&] { return FakeNetwork::Get().Latest("a")->stops.load() > 0; }))
                << "the removed URL's connection is closed";
        }
        // The first URL's bit is set only if it reconnected and was not removed. Otherwise just
        // the second URL's bit remains, 0b10, or 0 when the first was alone.
        EXPECT_TRUE(WaitForMask(c.reconnects > 0 && !c.removed ? (c.urls == 2 ? 0b11 : 0b1) : (c.urls == 2 ? 0b10 : 0)));
        EXPECT_EQ(FakeNetwork::Get().Connections("a").size(), size_t(1 + c.reconnects));
        events.Collect();
        EXPECT_EQ(events.Count(10000, 101), c.allFailed ? 1 : 0) << events.Describe();
        EXPECT_EQ(events.Count(10000, -1), c.removed ? 1 : 0) << "a URL given up on is a failed connect for the host"
                                                              << events.Describe();

        // Every sender must be gone before the network is reset, or one from this case could still
        // be using it when the next case begins.
        mgr->StopSendMgr();
        ASSERT_TRUE(WaitUntil([&] { return mgr->GetSendThreadCount() == 0; }));
        FakeNetwork::Get().Reset();
        FakeNetwork::Get().Install();
    }
}

// A server that accepts the publish and closes the connection within the refuse window refused
// the stream: the URL fails as a connect does (-1), is dropped and not connected again.
struct RefusedCase {
    const char* name;
    int urls;        // URLs publishing (the first one is refused)
    int mask;        // the mask afterwards
    bool allFailed;  // (10000, 101) is posted
};

const RefusedCase kRefusedCases[] = {
    {"with another URL sending", 2, 0b10, false},
    {"the only URL", 1, 0, true},
};

TEST_F(SendThreadMgrTest, CloseRightAfterPublishingIsAFailedConnect) {
    // Copies the fixture's short timings and changes only the window, so the waits stay quick. It
    // is set before publishing; TearDown restores the defaults.
    PublishTimings timings = PublishTimings::Get();
    timings.publishRefuseWindowMs = 600000;  // every close in this test comes within the window
    PublishTimings::SetForTest(timings);
    const std::vector<std::string> streams = {"a", "b"};
    for (const RefusedCase& c : kRefusedCases) {
        SCOPED_TRACE(c.name);
        events = LiveEvents();
        owner->audioStatus = 2;
        Publish(std::vector<std::string>(streams.begin(), streams.begin() + c.urls));
        ASSERT_TRUE(WaitForMask(c.urls == 2 ? 0b11 : 0b1));
        // The URL is announced as sending before it is refused, so the host sees 100 first and
        // then -1 for the same id.
        ASSERT_TRUE(events.WaitFor(10000, 100));

        FakeNetwork::Get().Latest("a")->Fire(1);
        EXPECT_TRUE(events.WaitFor(10000, -1)) << events.Describe();
        EXPECT_TRUE(WaitUntil([&] { return mgr->GetSendThreadCount() == size_t(c.urls - 1); }));
        EXPECT_TRUE(WaitUntil([&] { return FakeNetwork::Get().Latest("a")->stops.load() > 0; }))
            << "the refused URL's connection is closed";
        if (c.allFailed) {
            EXPECT_TRUE(events.WaitFor(10000, 101)) << events.Describe();
        }
        EXPECT_TRUE(WaitForMask(c.mask));
        EXPECT_EQ(FakeNetwork::Get().Connections("a").size(), 1u) << "a refused URL is not connected again";
        events.Collect();
        // Exactly one 100 means the refused URL never got back to sending.
        EXPECT_EQ(events.Count(10000, 100), 1) << events.Describe();
        EXPECT_EQ(events.Count(10000, 101), c.allFailed ? 1 : 0) << events.Describe();

        mgr->StopSendMgr();
        ASSERT_TRUE(WaitUntil([&] { return mgr->GetSendThreadCount() == 0; }));
        FakeNetwork::Get().Reset();
        FakeNetwork::Get().Install();
    }
}

// Stopping while a URL is still connecting: the others stop at once; the connecting one fails
// as soon as its socket is closed, and the manager thread then finds every URL gone.
TEST_F(SendThreadMgrTest, StopWhileAUrlIsConnecting) {
    StreamScript hanging;
    hanging.hangUntilClosed = true;
    FakeNetwork::Get().Script("b", hanging);
    Publish({"a", "b"});
    ASSERT_TRUE(events.WaitFor(10000, 100));
    // Makes sure the stop lands in the middle of a connect; stopping earlier could end the sender
    // before it had tried at all.
    ASSERT_TRUE(WaitUntil([&] { return FakeNetwork::Get().TotalTries("b") == 1; }));

    mgr->StopSendMgr();
    EXPECT_GE(FakeNetwork::Get().Latest("a")->stops.load(), 1);
    EXPECT_TRUE(events.WaitFor(10001, -3)) << events.Describe();
    EXPECT_TRUE(events.WaitFor(10000, 101)) << events.Describe();
    EXPECT_TRUE(WaitUntil([&] { return mgr->GetSendThreadCount() == 0; }));
    // A failing URL otherwise gets four tries, as in ThreeUrlsWithTheSecondUnreachable.
    EXPECT_EQ(FakeNetwork::Get().TotalTries("b"), 1) << "a stopped manager ends the tries";
}

// Events of a connection whose sender was stopped, or whose manager is gone, reach nobody.
TEST_F(SendThreadMgrTest, LateEventsAfterStopReachNobody) {
    Publish({"a", "b"});
    ASSERT_TRUE(WaitForMask(0b11));
    // This reference keeps the connection object alive, so it can still fire after its sender and
    // the manager are gone.
    auto old = FakeNetwork::Get().Latest("a");
    mgr->StopSendMgr();
    // Fired right after the stop, possibly while senders are still winding down; the last Fire
    // below comes when no manager exists.
    old->Fire(1);
    old->Fire(5);
    ASSERT_TRUE(WaitUntil([&] { return mgr->GetSendThreadCount() == 0; }));
    mgr.reset();
    CSendThreadMgr::UnInstance();
    ASSERT_FALSE(CSendThreadMgr::Peek());
    old->Fire(1);
    EXPECT_FALSE(CSendThreadMgr::Peek()) << "a late event must not bring the manager back";
    EXPECT_EQ(FakeNetwork::Get().Connections("a").size(), 1u);
}

// Publishes started and stopped back to back while one URL flaps between failing and
// succeeding: nothing hangs, and every stop leaves no sender behind.
TEST_F(SendThreadMgrTest, RepeatedStartAndStop) {
    for (int round = 0; round < 30; ++round) {
        StreamScript flapping;
        // Odd rounds let "b" use up its four tries, even rounds leave it without scripted
        // failures.
        if (round % 2) flapping.connectResults = {-3, -3, -3, -3};
        FakeNetwork::Get().Script("b", flapping);
        Publish({"a", "b", "c"});
        // Waits only for the first try of "c", so the stop can catch the senders at different
        // stages.
        ASSERT_TRUE(WaitUntil([&] { return FakeNetwork::Get().TotalTries("c") > 0; }));
        // Rounds 0, 3, 6 and so on also break "a" first, which covers both the even and the odd
        // scripts of "b".
        if (round % 3 == 0) {
            auto a = FakeNetwork::Get().Latest("a");
            // The wait above was for "c", so "a" may have no connection yet.
            if (a) a->Fire(1);
        }
        mgr->StopSendMgr();
        ASSERT_TRUE(WaitUntil([&] { return mgr->GetSendThreadCount() == 0; })) << round;
        events.Collect();
    }
}

}  // namespace

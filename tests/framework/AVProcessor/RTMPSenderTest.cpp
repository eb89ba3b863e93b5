#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakePublisher.h"
#include "framework/AVProcessor/PublishTimings.h"
#include "framework/AVProcessor/RTMPSender.h"
#include "common/TickTime.h"
#include "framework/AVProcessor/SendThreadMgr.h"
#include "support/TestSupport.h"

namespace {

using kivtest::FakeNetwork;
using kivtest::MakeBuffer;
using kivtest::StreamScript;
using kivtest::WaitUntil;

std::atomic<uint32_t> g_now{1000};
uint32_t FakeNow() { return g_now.load(); }

// What an owner's callback received.
struct Owner {
    std::mutex mutex;
    std::vector<int> events;
    std::function<void(int)> onEvent;

    static void Callback(int event, void* user) {
        auto* self = static_cast<Owner*>(user);
        if (self->onEvent) self->onEvent(event);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->events.push_back(event);
    }
    int Count(int event) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(std::count(events.begin(), events.end(), event));
    }
};

const std::string kStartCode("\0\0\0\1", 4);
const std::string kSps1 = kStartCode + std::string("\x67\x42\x00\x1e\x11", 5);
const std::string kSps2 = kStartCode + std::string("\x67\x42\x00\x1f\x22", 5);
const std::string kPps = kStartCode + std::string("\x68\xce\x38\x80", 4);
const std::string kIdr = kStartCode + std::string("\x65\x88\x84\x00", 4);
const std::string kSlice = kStartCode + std::string("\x41\x9a\x02\x03", 4);
const std::string kAacFrame("\xaf\x01\x21\x10", 4);

class RTMPSenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeNetwork::Get().Install();
        webrtc::TickTime::SetSourceForTest(&FakeNow);
        g_now = 1000;
        PublishTimings timings;
        timings.retryPauseUnitMs = 5;
        timings.queueWaitMs = 5;
        PublishTimings::SetForTest(timings);
    }
    void TearDown() override {
        if (sender) sender->StopSink();
        sender.reset();
        CSendThreadMgr::UnInstance();
        webrtc::TickTime::SetSourceForTest(nullptr);
        PublishTimings::SetForTest(PublishTimings{});
        FakeNetwork::Get().Reset();
    }

    // A stand-alone sender of stream `stream`, connected.
    void Connect(const std::string& stream = "s", int standAlone = 1) {
        sender = std::make_shared<CRTMPSender>();
        RtmpParam param;
        param.strHost = "127.0.0.1";
        param.strStream = stream;
        ASSERT_EQ(sender->SetParam(standAlone, param, &Owner::Callback, &owner), 0);
        ASSERT_EQ(sender->StartSink(), 0);
        connection = FakeNetwork::Get().Latest(stream);
        ASSERT_TRUE(connection);
    }

    // Pushes one buffer at clock `now` and waits until the connection has `sent` messages.
    void PushAt(int64_t now, const std::shared_ptr<CCharBuffer>& buffer, size_t sent) {
        g_now = static_cast<uint32_t>(now);
        sender->PushData(buffer);
        ASSERT_TRUE(WaitUntil([&] { return connection->Sent().size() >= sent; })) << "waiting for " << sent;
    }

    Owner owner;
    std::shared_ptr<CRTMPSender> sender;
    std::shared_ptr<kivtest::FakePublisher> connection;
};

// The encoder repeats SPS and PPS before every key frame. The SPS is only kept; each PPS becomes
// an AVC sequence header built from the latest SPS and stamped with the sender clock like the
// frames around it, so the stream's time never goes back.
TEST_F(RTMPSenderTest, ParameterSetsBecomeSequenceHeadersOnTheSenderClock) {
    Connect();
    PushAt(1000, MakeBuffer(kSps1, 9, 7), 0);
    PushAt(1000, MakeBuffer(kPps, 9, 8), 1);
    PushAt(1040, MakeBuffer(kIdr, 9, 5), 2);
    PushAt(1080, MakeBuffer(kSlice, 9, 1), 3);
    sender->PushData(MakeBuffer(kSps2, 9, 7));
    PushAt(2000, MakeBuffer(kPps, 9, 8), 4);
    PushAt(2000, MakeBuffer(kIdr, 9, 5), 5);

    auto sent = connection->Sent();
    ASSERT_EQ(sent.size(), 5u);
    const struct {
        unsigned char frameByte;
        unsigned char packetType;
        int timestamp;
    } expected[] = {{0x17, 0, 0}, {0x17, 1, 40}, {0x27, 1, 80}, {0x17, 0, 1000}, {0x17, 1, 1000}};
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_GE(sent[i].body.size(), 5u);
        EXPECT_EQ(sent[i].type, 9) << i;
        EXPECT_EQ(static_cast<unsigned char>(sent[i].body[0]), expected[i].frameByte) << i;
        EXPECT_EQ(static_cast<unsigned char>(sent[i].body[1]), expected[i].packetType) << i;
        EXPECT_EQ(sent[i].timestamp, expected[i].timestamp) << i;
    }
    EXPECT_NE(sent[0].body.find(kSps1.substr(4)), std::string::npos);
    EXPECT_NE(sent[3].body.find(kSps2.substr(4)), std::string::npos) << "the second header uses the latest SPS";
    EXPECT_NE(sent[1].body.find(kIdr.substr(4)), std::string::npos);
}

TEST_F(RTMPSenderTest, PpsBeforeAnySpsSendsNothing) {
    Connect();
    sender->PushData(MakeBuffer(kPps, 9, 8));
    PushAt(1000, MakeBuffer(kIdr, 9, 5), 1);
    auto sent = connection->Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(static_cast<unsigned char>(sent[0].body[1]), 1) << "only the picture was sent";
}

// A picture of several units (slices) goes as one tag body holding each unit after its length,
// as the recorder writes it: one unit with start codes inside is not a unit a player can decode.
TEST_F(RTMPSenderTest, PictureOfSeveralUnitsIsSentAsLengthPrefixedUnits) {
    Connect();
    const std::string twoSlices("\0\0\0\1\x65\x88\x01\0\0\1\x65\x88\x02\x03", 14);
    PushAt(1040, MakeBuffer(twoSlices, 9, 5), 1);
    auto sent = connection->Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, std::string("\x17\x01\0\0\x28" "\0\0\0\3\x65\x88\x01" "\0\0\0\4\x65\x88\x02\x03", 20));
}

// The clock restarts at 0xFFF000 ms so that timestamps never need the extended field.
TEST_F(RTMPSenderTest, ClockRestartsAt0xFFF000) {
    Connect();
    const int64_t base = 1000;  // the send thread took its base when it started
    const struct {
        int64_t sinceBase;
        int expected;
    } steps[] = {
        {16773119, 16773119},
        {16773120, 0},          // reset: the base moves here
        {16773120 + 7, 7},
        {16773120 + 16773120, 0},
    };
    PushAt(base, MakeBuffer(kAacFrame, 8), 1);  // the thread has taken its base once this is sent
    size_t sent = 1;
    for (const auto& step : steps) {
        PushAt(base + step.sinceBase, MakeBuffer(kAacFrame, 8), ++sent);
        EXPECT_EQ(connection->Sent().back().timestamp, step.expected) << step.sinceBase;
    }
}

// Five send failures in a row end the send thread and report event 5 once; a success in between
// starts the count again.
TEST_F(RTMPSenderTest, FiveConsecutiveSendFailuresEndTheThread) {
    const struct {
        const char* results;  // s succeeds, f fails, one per send
        int expectedEvents;
    } cases[] = {
        {"fffff", 1},
        {"ffffsffff", 0},
        {"ffffsfffff", 1},
        {"sfffffs", 1},
    };
    for (const auto& c : cases) {
        std::string pattern = c.results;
        StreamScript script;
        script.sendResult = [pattern](int n) { return n > static_cast<int>(pattern.size()) || pattern[n - 1] == 's'; };
        FakeNetwork::Get().Script(c.results, script);
        Owner localOwner;
        auto s = std::make_shared<CRTMPSender>();
        RtmpParam param;
        param.strStream = c.results;
        s->SetParam(1, param, &Owner::Callback, &localOwner);
        ASSERT_EQ(s->StartSink(), 0);
        auto conn = FakeNetwork::Get().Latest(c.results);
        // Where the thread gives up, it sends nothing more.
        size_t lastFailure = c.expectedEvents ? pattern.rfind("fffff") + 5 : pattern.size();
        for (size_t i = 0; i < pattern.size(); ++i) s->PushData(MakeBuffer(kAacFrame, 8));
        ASSERT_TRUE(WaitUntil([&] { return conn->sendCalls.load() >= static_cast<int>(lastFailure); })) << c.results;
        if (c.expectedEvents) {
            ASSERT_TRUE(WaitUntil([&] { return localOwner.Count(5) == 1; })) << c.results;
        }
        s->StopSink();
        EXPECT_EQ(conn->sendCalls.load(), static_cast<int>(lastFailure)) << c.results;
        EXPECT_EQ(localOwner.Count(5), c.expectedEvents) << c.results;
    }
}

TEST_F(RTMPSenderTest, ConnectIsTriedFourTimesWithGrowingPauses) {
    StreamScript script;
    script.connectResults = {-3, -2, -4, -1};
    FakeNetwork::Get().Script("s", script);
    sender = std::make_shared<CRTMPSender>();
    RtmpParam param;
    param.strStream = "s";
    sender->SetParam(1, param, &Owner::Callback, &owner);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(sender->StartSink(), -1) << "the last try's result";
    auto elapsed = std::chrono::steady_clock::now() - started;
    auto conn = FakeNetwork::Get().Latest("s");
    EXPECT_EQ(conn->tries.load(), 4);
    EXPECT_EQ(conn->stops.load(), 4) << "each failed try is stopped";
    EXPECT_GE(elapsed, std::chrono::milliseconds(5 * (1 + 2 + 3 + 4)));
}

TEST_F(RTMPSenderTest, ConnectSucceedingOnALaterTryStartsSending) {
    StreamScript script;
    script.connectResults = {-3, -3};
    FakeNetwork::Get().Script("s", script);
    sender = std::make_shared<CRTMPSender>();
    RtmpParam param;
    param.strStream = "s";
    sender->SetParam(1, param, &Owner::Callback, &owner);
    ASSERT_EQ(sender->StartSink(), 0);
    connection = FakeNetwork::Get().Latest("s");
    EXPECT_EQ(connection->tries.load(), 3);
    PushAt(1000, MakeBuffer(kAacFrame, 8), 1);
}

// A managed sender stops trying once its owner says the publish stopped, and never tries
// without an owner to ask.
TEST_F(RTMPSenderTest, ManagedSenderStopsTryingWhenItsManagerStops) {
    RtmpParam param;
    param.strStream = "m";
    {
        sender = std::make_shared<CRTMPSender>();
        sender->SetParam(0, param, &Owner::Callback, &owner);
        EXPECT_EQ(sender->StartSink(), -1);
        EXPECT_EQ(FakeNetwork::Get().TotalTries("m"), 0) << "no owner, no try";
    }
    std::atomic<bool> started{true};
    StreamScript script;
    script.connectResults = {-3, -4, -3, -3};
    script.onTry = [&](int n) {
        if (n == 2) started = false;
    };
    FakeNetwork::Get().Script("m", script);
    sender = std::make_shared<CRTMPSender>([&] { return started.load(); });
    sender->SetParam(0, param, &Owner::Callback, &owner);
    EXPECT_EQ(sender->StartSink(), -4);
    EXPECT_EQ(FakeNetwork::Get().TotalTries("m"), 2);
}

// A connection outlives its sender's stop (its reader thread may still report). Once StopSink
// has returned, nothing reaches the owner, and StopSink waits for an event being delivered.
TEST_F(RTMPSenderTest, NoEventReachesTheOwnerAfterStopSink) {
    std::atomic<bool> entered{false};
    std::atomic<bool> stopCalled{false};
    std::atomic<bool> finished{false};
    owner.onEvent = [&](int event) {
        if (event != 4) return;
        entered = true;
        WaitUntil([&] { return stopCalled.load(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // widen the window for a premature return
        finished = true;
    };
    Connect();
    std::thread reader([&] { connection->Fire(4); });
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    stopCalled = true;
    sender->StopSink();
    EXPECT_TRUE(finished.load()) << "StopSink returned while the owner was still handling an event";
    reader.join();

    connection->Fire(1);
    connection->Fire(0);
    EXPECT_EQ(owner.Count(1), 0);
    EXPECT_EQ(owner.Count(0), 0);
    sender.reset();
    connection->Fire(1);  // the sender is gone too
    EXPECT_EQ(owner.Count(1), 0);
}

// The AAC sequence header is one buffer pushed to every sender; each stamps a copy of its own.
TEST_F(RTMPSenderTest, SharedBufferIsNotStampedInPlace) {
    Connect();
    PushAt(1000, MakeBuffer(kAacFrame, 8), 1);
    auto header = MakeBuffer(std::string("\xaf\x00\x14\x08", 4), 8);
    header->m_nTimestamp = 123;
    PushAt(1500, header, 2);
    EXPECT_EQ(connection->Sent()[1].timestamp, 500);
    EXPECT_EQ(header->m_nTimestamp, 123);
}

}  // namespace

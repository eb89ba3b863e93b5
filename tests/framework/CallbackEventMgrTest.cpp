// The event dispatcher: what reaches which host callback, in which order, and how fast the loop
// goes through a full queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/KIVLog.h"
#include "common/ThreadPool.h"
#include "framework/CallbackEventMgr.h"
#include "framework/LiveFarMgr.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using kivtest::Fmt;
using kivtest::WaitUntil;

// What the host's callbacks saw, with the dispatcher pass each delivery happened in and the
// number of idle passes before it.
struct Delivery {
    std::string what;
    uint64_t pass;
    uint64_t idle;
};

// Guards g_deliveries, which the dispatcher's thread appends to while the test thread polls it.
std::mutex g_mutex;
std::vector<Delivery> g_deliveries;

// Called from inside the host callbacks. Both counters are read before the lock is taken, so
// g_mutex is not held during a call into the dispatcher.
void Record(std::string what) {
    auto dispatcher = CCallbackEventMgr::GetInstance();
    uint64_t pass = dispatcher->GetPassCount();
    uint64_t idle = dispatcher->GetIdlePassCount();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_deliveries.push_back({std::move(what), pass, idle});
}

// Returns a copy, so that a test can walk the list without the lock while deliveries go on being
// appended.
std::vector<Delivery> Deliveries() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_deliveries;
}

std::size_t DeliveryCount() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_deliveries.size();
}

// Compares the whole text, so a delivery with one wrong argument counts as not delivered.
bool Delivered(const std::string& what) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& d : g_deliveries) {
        if (d.what == what) return true;
    }
    return false;
}

// The callbacks turn their arguments into one text, such as "device(2,10001,user)". The user
// pointer is printed as a C string, so what is registered with them must be a terminated string.
void DeviceCb(kiv::enumDeviceType type, unsigned eventId, void* user) {
    Record(Fmt("device(%d,%u,%s)", type, eventId, static_cast<const char*>(user)));
}
void LiveCb(unsigned id, unsigned eventId, void* user) {
    Record(Fmt("live(%u,%u,%s)", id, eventId, static_cast<const char*>(user)));
}
void VodCb(unsigned id, unsigned eventId, void* user) {
    Record(Fmt("vod(%u,%u,%s)", id, eventId, static_cast<const char*>(user)));
}
void MediaCb(unsigned id, unsigned eventId, void* user) {
    Record(Fmt("media(%u,%u,%s)", id, eventId, static_cast<const char*>(user)));
}
void MiracastCb(unsigned id, unsigned eventId, const char* text, void* user) {
    Record(Fmt("miracast(%u,%u,%s,%s)", id, eventId, text, static_cast<const char*>(user)));
}
void RtcCb(kiv::enumSdkVersion version, kiv::enumRtcCode code, unsigned long long uid, std::string json,
           void* user) {
    Record(Fmt("rtc(%d,%d,%llu,%s,%s)", version, code, uid, json.c_str(), static_cast<const char*>(user)));
}

// A writable array, because the callbacks take a plain void*. Having static storage, it stays
// valid for as long as the dispatcher may hold the pointer.
char kUser[] = "user";

KIVRtcEvent RtcEvent(int version, int code, unsigned long long uid, std::string json) {
    KIVRtcEvent event;
    event.m_iVersion = version;
    event.m_iCode = code;
    event.m_uUid = uid;
    event.m_strJson = std::move(json);
    return event;
}

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dispatcher = CCallbackEventMgr::GetInstance();
    }
    void TearDown() override {
        // The order matters: the loop is told to stop and has up to 10 s to end before the thread
        // pool it was started in and the live manager are released.
        m_dispatcher->Stop();
        EXPECT_TRUE(m_dispatcher->WaitRunEnd(10s));
        CThreadPool::UnInstance();
        CLiveFarMgr::UnInstance();
    }
    void StartDispatcher() { ASSERT_EQ(m_dispatcher->StartInPool(m_dispatcher), 0); }
    // Posts a VOD event and waits for it: everything posted to the event queue before it has
    // been handled by then.
    void Drain() {
        // Static, so that each call waits for a text of its own: "vod(1,999,user)", then
        // "vod(2,999,user)". A reused number would be found among the earlier deliveries and end
        // the wait at once.
        static int marker = 0;
        std::string what = Fmt("vod(%d,999,user)", ++marker);
        // Replaces whatever VOD callback the test had set. Without a callback the marker would be
        // dropped and the wait would time out.
        m_dispatcher->SetVodCallback(VodCb, kUser);
        // The marker goes through the event queue only. RTC events have their own queue, so a test
        // that needs those handled has to wait for them separately.
        KIV_PUSH_EVENT(kVodCbPtrType, kiv::kDeviceNone, marker, 999);
        ASSERT_TRUE(WaitUntil([&] { return Delivered(what); }));
    }
    std::string Log() { return m_log.Text(); }

    // Declared before the dispatcher pointer and therefore destroyed after it.
    kivtest::LogCapture m_log;
    std::shared_ptr<CCallbackEventMgr> m_dispatcher;
};

TEST_F(DispatcherTest, EachKindReachesItsCallbackWithItsArguments) {
    m_dispatcher->SetDeviceCallback(DeviceCb, kUser);
    m_dispatcher->SetVodCallback(VodCb, kUser);
    m_dispatcher->SetMediaCallback(MediaCb, kUser);
    m_dispatcher->SetMiracastCallback(MiracastCb, kUser);
    m_dispatcher->SetRtcCallback(RtcCb, kUser);
    StartDispatcher();

    // The device callback gets the type where the others get an id: the camera shows up as 2 in
    // the text, and the id 0 does not appear.
    KIV_PUSH_EVENT(kDeviceCbPtrType, kiv::kDeviceCamera, 0, 10001);
    KIV_PUSH_EVENT(kVodCbPtrType, kiv::kDeviceNone, 7, 3);
    KIV_PUSH_EVENT(kMediaCbPtrType, kiv::kDeviceNone, 8, 4);
    KIV_PUSH_EVENT(kMiracastCbPtrType, kiv::kDeviceNone, 9, 201, "user42");
    KIV_PUSH_EVENT(4, kiv::kDeviceNone, 1, 1);  // a kind without a callback
    KIV_PUSH_EVENT(9, kiv::kDeviceNone, 1, 1);  // an unknown kind
    // The uid does not fit in 32 bits, so a narrowing anywhere on the way would change the
    // delivered text.
    m_dispatcher->PushRtcEvent(RtcEvent(kiv::kSdkPano, kiv::kRtcUserJoined, 1234567890123ull, "{\"a\":1}"));

    // Device, VOD, media, mirroring and RTC make five. This wait comes first because Drain() does
    // not cover the RTC queue.
    ASSERT_TRUE(WaitUntil([&] { return DeliveryCount() == 5; }));
    // Kinds 4 and 9 have certainly been handled after this, so their absence below means
    // something. The marker itself becomes the sixth delivery.
    Drain();
    // A set, because the place of the RTC event among the others is not part of this test.
    std::set<std::string> seen;
    for (const auto& d : Deliveries()) seen.insert(d.what);
    for (const char* expected : {"device(2,10001,user)", "vod(7,3,user)", "media(8,4,user)", "miracast(9,201,user42,user)",
                                 "rtc(1,4,1234567890123,{\"a\":1},user)"}) {
        EXPECT_TRUE(seen.count(expected)) << expected;
    }
    EXPECT_EQ(seen.size(), 6u) << "the kinds without a callback are dropped";
}

TEST_F(DispatcherTest, AnEventWithoutARegisteredCallbackIsDropped) {
    StartDispatcher();
    KIV_PUSH_EVENT(kDeviceCbPtrType, kiv::kDeviceMic, 0, 10003);
    // The event has to be handled before the callback is registered on the next line; otherwise it
    // might still be waiting and be delivered after all.
    Drain();
    m_dispatcher->SetDeviceCallback(DeviceCb, kUser);
    KIV_PUSH_EVENT(kDeviceCbPtrType, kiv::kDeviceMic, 0, 10004);
    Drain();
    EXPECT_FALSE(Delivered("device(0,10003,user)"));
    EXPECT_TRUE(Delivered("device(0,10004,user)"));
    // Unregistering drops again.
    m_dispatcher->SetDeviceCallback(nullptr, nullptr);
    KIV_PUSH_EVENT(kDeviceCbPtrType, kiv::kDeviceMic, 0, 10002);
    // A missing delivery proves nothing until the event has been taken from the queue, hence the
    // drain before the check.
    Drain();
    EXPECT_FALSE(Delivered("device(0,10002,user)"));
}

TEST_F(DispatcherTest, OnlyLiveEventsOfPlayingIdsReachTheHost) {
    m_dispatcher->SetLiveCallback(LiveCb, kUser);
    StartDispatcher();

    // Before the library wires its play manager in, no id counts as playing.
    KIV_PUSH_EVENT(kLiveCbPtrType, kiv::kDeviceNone, 5, 100);
    // Makes sure the event is judged while no playing test is set, not by the one installed below.
    Drain();
    EXPECT_FALSE(Delivered("live(5,100,user)"));

    const std::set<int> playing{5};
    // The set is captured by value: the dispatcher calls this from its own thread and may hold it
    // longer than the local variable lives.
    m_dispatcher->SetLivePlayingTest([playing](int id) { return playing.count(id) != 0; });
    KIV_PUSH_EVENT(kLiveCbPtrType, kiv::kDeviceNone, 5, 101);
    KIV_PUSH_EVENT(kLiveCbPtrType, kiv::kDeviceNone, 6, 102);
    // Publish ids are not play ids: their live events are dropped as well.
    KIV_PUSH_EVENT(kLiveCbPtrType, kiv::kDeviceNone, 10000, 100);
    Drain();
    EXPECT_TRUE(Delivered("live(5,101,user)"));
    EXPECT_FALSE(Delivered("live(6,102,user)"));
    EXPECT_FALSE(Delivered("live(10000,100,user)"));

    std::string log = Log();
    for (const char* line : {"Audio id:5, event_id:100 is discarded, because the play has been stopped!",
                             "Audio id:6, event_id:102 is discarded, because the play has been stopped!",
                             "Audio id:10000, event_id:100 is discarded, because the play has been stopped!"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    // The event of the playing id must not leave a discard line. Its id and event number together
    // tell it from the earlier event 100 of the same id.
    EXPECT_EQ(log.find("Audio id:5, event_id:101"), std::string::npos);
}

TEST_F(DispatcherTest, MirroringEventsAreLoggedExceptTheFrequent204) {
    m_dispatcher->SetMiracastCallback(MiracastCb, kUser);
    StartDispatcher();
    KIV_PUSH_EVENT(kMiracastCbPtrType, kiv::kDeviceNone, 1, 204, "u1");
    KIV_PUSH_EVENT(kMiracastCbPtrType, kiv::kDeviceNone, 1, 203, "u1");
    Drain();
    EXPECT_TRUE(Delivered("miracast(1,204,u1,user)"));
    EXPECT_TRUE(Delivered("miracast(1,203,u1,user)"));
    std::string log = Log();
    EXPECT_NE(log.find("MiracastCb::event_id:203, usrid:u1"), std::string::npos) << log;
    // Event 204 was delivered above, so only its log line is left out.
    EXPECT_EQ(log.find("event_id:204"), std::string::npos) << log;

    // Without a mirroring callback nothing is logged either.
    m_dispatcher->SetMiracastCallback(nullptr, nullptr);
    KIV_PUSH_EVENT(kMiracastCbPtrType, kiv::kDeviceNone, 1, 205, "u2");
    Drain();
    EXPECT_EQ(Log().find("event_id:205"), std::string::npos);
}

// A full queue goes out back to back: one record of each queue per pass, in posting order, and
// no idle sleep until both queues are empty.
TEST_F(DispatcherTest, FullQueuesAreDrainedOneRecordOfEachPerPassWithoutPauses) {
    constexpr int kEvents = 100;
    constexpr int kRtcEvents = 3;
    m_dispatcher->SetMediaCallback(MediaCb, kUser);
    m_dispatcher->SetRtcCallback(RtcCb, kUser);
    // Everything is posted before the loop starts. With the loop already running it could catch up
    // with the posting and go idle in between, and the pass numbers below would not be
    // consecutive.
    for (int i = 0; i < kEvents; ++i) KIV_PUSH_EVENT(kMediaCbPtrType, kiv::kDeviceNone, i, 1);
    for (int i = 0; i < kRtcEvents; ++i) m_dispatcher->PushRtcEvent(RtcEvent(0, 10, i, ""));
    StartDispatcher();
    ASSERT_TRUE(WaitUntil([&] { return DeliveryCount() == kEvents + kRtcEvents; }));

    std::vector<uint64_t> mediaPass, rtcPass;
    for (const auto& d : Deliveries()) {
        if (d.what.rfind("media(", 0) == 0) {
            // The number of media events seen so far is the id the next one must have, so a lost,
            // repeated or reordered event fails here.
            EXPECT_EQ(d.what, Fmt("media(%zu,1,user)", mediaPass.size()));
            mediaPass.push_back(d.pass);
        } else {
            // The empty JSON leaves two commas in a row: the first event reads
            // "rtc(0,10,0,,user)".
            EXPECT_EQ(d.what, Fmt("rtc(0,10,%zu,,user)", rtcPass.size()));
            rtcPass.push_back(d.pass);
        }
    }
    // Guards the indexing below. With 103 deliveries in all and 100 of them media, rtcPass holds
    // the other 3.
    ASSERT_EQ(mediaPass.size(), static_cast<std::size_t>(kEvents));
    // One media event per pass: if event 0 goes out in pass n, event 99 goes out in pass n + 99.
    for (int i = 1; i < kEvents; ++i) EXPECT_EQ(mediaPass[i], mediaPass[i - 1] + 1) << "event " << i;
    // The first three passes each take one record from both queues, so RTC event i shares its pass
    // with media event i.
    for (int i = 0; i < kRtcEvents; ++i) EXPECT_EQ(rtcPass[i], mediaPass[i]) << "rtc event " << i;
    auto all = Deliveries();
    // Equal idle counts at the first and the last delivery mean that no idle pass came between
    // them.
    EXPECT_EQ(all.front().idle, all.back().idle) << "the loop slept while records waited";
}

TEST_F(DispatcherTest, EventsOfManyProducersKeepTheirOrder) {
    constexpr int kProducers = 8;
    constexpr int kPerProducer = 200;
    m_dispatcher->SetMediaCallback(MediaCb, kUser);
    StartDispatcher();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // The producer number is captured by value, as p changes while the threads run. It travels
        // as the event's id, and the sequence number as the event id.
        producers.emplace_back([p] {
            for (int i = 0; i < kPerProducer; ++i) KIV_PUSH_EVENT(kMediaCbPtrType, kiv::kDeviceNone, p, i);
        });
    }
    for (auto& t : producers) t.join();
    ASSERT_TRUE(WaitUntil([&] { return DeliveryCount() == kProducers * kPerProducer; }, 30s));
    // The sequence number expected next from each producer. How the producers interleave is left
    // open; only the order within each one is checked. For "media(3,17,user)" next[3] must be 17
    // and then becomes 18.
    std::vector<int> next(kProducers, 0);
    for (const auto& d : Deliveries()) {
        unsigned producer = 0, seq = 0;
        ASSERT_EQ(sscanf(d.what.c_str(), "media(%u,%u,", &producer, &seq), 2);
        // Keeps the index into next within its bounds.
        ASSERT_LT(producer, static_cast<unsigned>(kProducers));
        EXPECT_EQ(seq, static_cast<unsigned>(next[producer]++)) << "producer " << producer;
    }
}

// A callback and its user pointer are registered and read as one pair.
std::atomic<int> g_mismatches{0};
char kUserA[] = "a";
char kUserB[] = "b";
// Compares addresses, not text. If callback and pointer were read separately, a change between the
// two reads could bring kUserB here.
void PairCbA(unsigned, unsigned, void* user) {
    if (user != kUserA) ++g_mismatches;
    Record("pair");
}
void PairCbB(unsigned, unsigned, void* user) {
    if (user != kUserB) ++g_mismatches;
    Record("pair");
}

TEST_F(DispatcherTest, ACallbackIsNeverPairedWithAnotherCallbacksUserPointer) {
    constexpr int kEvents = 2000;
    m_dispatcher->SetMediaCallback(PairCbA, kUserA);
    StartDispatcher();
    std::atomic<bool> done{false};
    std::thread registrar([&] {
        // The bound ends the thread even if done is never set. A million rounds of at least 50 µs
        // take 50 s or more, longer than the 30 s wait below, so the switching lasts for the whole
        // delivery.
        for (int i = 0; !done && i < 1000000; ++i) {
            // Callback A is already registered, so round 0 switches to B and every round after it
            // changes the pair again.
            if (i % 2) {
                m_dispatcher->SetMediaCallback(PairCbA, kUserA);
            } else {
                m_dispatcher->SetMediaCallback(PairCbB, kUserB);
            }
            std::this_thread::sleep_for(50us);  // lets the dispatcher get the lock
        }
    });
    for (int i = 0; i < kEvents; ++i) KIV_PUSH_EVENT(kMediaCbPtrType, kiv::kDeviceNone, i, 0);
    // The result is kept and asserted only after the join: a failing ASSERT returns at once, and
    // destroying a thread that is still joinable terminates the process.
    bool delivered = WaitUntil([&] { return DeliveryCount() == kEvents; }, 30s);
    done = true;
    registrar.join();
    ASSERT_TRUE(delivered) << DeliveryCount() << " of " << kEvents;
    EXPECT_EQ(g_mismatches, 0);
}

// Covers both sorts of throw: id 1 a standard exception with a text, id 2 an int, which a handler
// for std::exception does not catch. Other ids are delivered as usual.
void ThrowingMediaCb(unsigned id, unsigned eventId, void* user) {
    if (id == 1) throw std::runtime_error("host failure");
    if (id == 2) throw 42;
    MediaCb(id, eventId, user);
}

TEST_F(DispatcherTest, AThrowingCallbackIsLoggedAndDeliveryGoesOn) {
    m_dispatcher->SetMediaCallback(ThrowingMediaCb, kUser);
    StartDispatcher();
    for (int id = 1; id <= 3; ++id) KIV_PUSH_EVENT(kMediaCbPtrType, kiv::kDeviceNone, id, 5);
    // The queue keeps posting order, so once id 3 arrives the two throwing calls are over.
    ASSERT_TRUE(WaitUntil([&] { return Delivered("media(3,5,user)"); }));
    std::string log = Log();
    EXPECT_NE(log.find("---Exception--- the media callback threw: host failure"), std::string::npos) << log;
    int logged = 0;
    // Counts the occurrences, restarting one character past each match.
    for (std::size_t at = log.find("the media callback threw"); at != std::string::npos;
         at = log.find("the media callback threw", at + 1)) {
        ++logged;
    }
    // One line each for ids 1 and 2: the int is logged too, though it carries no message.
    EXPECT_EQ(logged, 2) << log;
    EXPECT_TRUE(m_dispatcher->IsRunning());
}

TEST(DispatcherQueues, PopAnswersEmptyAndPushTheLength) {
    // An instance of its own rather than the shared one, with no loop started, so nothing but this
    // test takes records out.
    CCallbackEventMgr dispatcher;
    KIVEvent event;
    KIVRtcEvent rtcEvent;
    EXPECT_EQ(dispatcher.PopEvent(event), CCallbackEventMgr::kQueueEmpty);
    EXPECT_EQ(dispatcher.PopRtcEvent(rtcEvent), CCallbackEventMgr::kQueueEmpty);
    // Push answers the queue's length including the new record: 1, then 2. The RTC queue counts
    // separately and starts at 1 again.
    EXPECT_EQ(dispatcher.PushEvent(KIVEvent::Make(kMediaCbPtrType, -1, 1, 2)), 1);
    EXPECT_EQ(dispatcher.PushEvent(KIVEvent::Make(kMiracastCbPtrType, -1, 3, 4, "t")), 2);
    EXPECT_EQ(dispatcher.PushRtcEvent(RtcEvent(1, 2, 3, "{}")), 1);
    ASSERT_EQ(dispatcher.PopEvent(event), 0);
    EXPECT_EQ(event.m_iId, 1);
    // The -1 given to Make reads back as "no device".
    EXPECT_EQ(event.m_iDeviceType, kiv::kDeviceNone);
    ASSERT_EQ(dispatcher.PopEvent(event), 0);
    EXPECT_EQ(event.m_strText, "t");
    EXPECT_EQ(dispatcher.PopEvent(event), CCallbackEventMgr::kQueueEmpty);
    ASSERT_EQ(dispatcher.PopRtcEvent(rtcEvent), 0);
    EXPECT_EQ(rtcEvent.m_strJson, "{}");
}

}  // namespace

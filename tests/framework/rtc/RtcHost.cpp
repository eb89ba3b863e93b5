/*
 * Runs the library against two simulated RTC engines and gathers the events its RTC callback
 * delivers into one list guarded by a mutex. Construction resets the engines and shortens the
 * delays before Init; destruction shuts the library down, then drops the callback and restores the
 * default timings. Tests read copies of the list, wait for a number of events, or call Settle,
 * which drains both engines and follows a marker through the event queue. ExpectOnlyEvent builds
 * on Settle to pin down what a single action caused.
 */
#include "RtcHost.h"

#include "framework/CallbackEventMgr.h"
#include "framework/rtc/RtcTimings.h"

namespace rtctest {

RtcHost::RtcHost() {
    kivsim::agsdk::Reset();
    kivsim::pnsdk::Reset();
    RtcTimings timings;
    timings.joinPollMs = 20;
    timings.joinTimeoutMs = 60000;  // a test that wants the timeout shortens it
    timings.pnLeaveSleepMs = 30;
    timings.playbackSettleMs = 5;
    timings.videoPumpIntervalMs = 5;
    RtcTimings::SetForTest(timings);
    kiv::Init();
    kiv::rtc::SetCallback(&RtcHost::OnEvent, this);
}

RtcHost::~RtcHost() {
    kiv::UnInit();
    // The registration holds a raw pointer to this host, so it goes before the members are
    // destroyed.
    kiv::rtc::SetCallback(nullptr, nullptr);
    RtcTimings::SetForTest(RtcTimings{});
}

void RtcHost::OnEvent(kiv::enumSdkVersion version, kiv::enumRtcCode code, unsigned long long uid, std::string json,
                      void* user) {
    auto* host = static_cast<RtcHost*>(user);
    std::lock_guard<std::mutex> lock(host->m_mutex);
    host->m_events.push_back(Event{version, code, uid, json});
}

std::vector<Event> RtcHost::Events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

std::vector<Event> RtcHost::EventsOf(int code) {
    std::vector<Event> out;
    // Events() locks the non-recursive mutex and returns a copy, so this function must not hold
    // the lock itself.
    for (const auto& e : Events()) {
        if (e.code == code) out.push_back(e);
    }
    return out;
}

bool RtcHost::WaitFor(int code, size_t n, std::chrono::milliseconds timeout) {
    return kivtest::WaitUntil([&] { return EventsOf(code).size() >= n; }, timeout);
}

bool RtcHost::Settle() {
    kivsim::agsdk::Drain();
    kivsim::pnsdk::Drain();
    // A marker through the same queue: once it arrived, everything before it did too.
    KIVRtcEvent marker;
    marker.m_iVersion = 99;
    marker.m_iCode = 999;
    CCallbackEventMgr::GetInstance()->PushRtcEvent(marker);
    bool ok = kivtest::WaitUntil([&] { return !EventsOf(999).empty(); });
    // Locked only after the wait, because the predicate takes the same mutex through EventsOf.
    // Erasing the marker keeps the next Settle from taking it for its own.
    std::lock_guard<std::mutex> lock(m_mutex);
    std::erase_if(m_events, [](const Event& e) { return e.code == 999; });
    return ok;
}

void RtcHost::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
}

void RtcHost::ExpectOnlyEvent(const std::function<bool()>& emit, int version, int code, unsigned long long uid,
                              const std::string& members) {
    // Flushes late events of earlier actions, which would otherwise be counted against emit.
    Settle();
    Clear();
    ASSERT_TRUE(emit());
    ASSERT_TRUE(Settle());
    auto events = Events();
    if (code == 0) {
        EXPECT_TRUE(events.empty());
        return;
    }
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(version, events[0].version);
    EXPECT_EQ(code, events[0].code);
    EXPECT_EQ(uid, events[0].uid);
    EXPECT_EQ(members, PythonMembers(events[0].json));
}

std::string PythonMembers(const std::string& json) {
    if (json.empty()) return "";
    kivtest::RunResult r = kivtest::Run(
        {"python3", "-c",
         "import json,sys\nd=json.loads(sys.argv[1])\nassert isinstance(d, dict)\n"
         "print('\\n'.join('%s=%s' % (k, json.dumps(d[k])) for k in sorted(d)))",
         json});
    return r.exitCode == 0 ? r.output : "python3 failed: " + r.output;
}

std::vector<std::string> Ops(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    // Without a parenthesis find gives npos and the entry is kept whole.
    for (const auto& e : entries) out.push_back(e.substr(0, e.find('(')));
    return out;
}

}  // namespace rtctest

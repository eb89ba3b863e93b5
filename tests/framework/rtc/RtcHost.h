// A host for the RTC tests: the library initialised through the exports, the RTC callback
// registered, every RTC event collected; both simulated engines reset and the RTC delays
// shortened.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kiv/kiv.h"
#include "platform/rtc/ag/AgRtcSim.h"
#include "platform/rtc/pn/PnRtcSim.h"
#include "support/TestSupport.h"

namespace rtctest {

struct Event {
    int version = -1;
    int code = 0;
    unsigned long long uid = 0;
    std::string json;
};

class RtcHost {
public:
    RtcHost();
    ~RtcHost();

    std::vector<Event> Events();
    // The events of `code` so far.
    std::vector<Event> EventsOf(int code);
    // Waits for the `n`-th event of `code`; false on timeout.
    bool WaitFor(int code, size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits until every event posted so far was delivered.
    bool Settle();
    void Clear();
    // Runs `emit` on a settled host and checks that it led to exactly the one event described,
    // its JSON read back by python3 (code 0: to no event).
    void ExpectOnlyEvent(const std::function<bool()>& emit, int version, int code, unsigned long long uid,
                         const std::string& members);

private:
    static void OnEvent(kiv::enumSdkVersion version, kiv::enumRtcCode code, unsigned long long uid, std::string json,
                        void* user);
    std::mutex m_mutex;
    std::vector<Event> m_events;
};

// The members of a JSON object text as python3's json module reads them: "key=value" lines in
// key order; "" for the empty text.
std::string PythonMembers(const std::string& json);

// The journal entries of the named operations, in order.
std::vector<std::string> Ops(const std::vector<std::string>& entries);

}  // namespace rtctest

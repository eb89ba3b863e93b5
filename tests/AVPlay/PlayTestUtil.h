// Pieces shared by the play road's tests: an event recorder for owner callbacks and restoring
// the shortened timings after a case.
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

#include "framework/AVPlay/PlayTimings.h"
#include "rtmp/RtmpTimings.h"
#include "support/TestSupport.h"

namespace playtest {

class EventRecorder {
public:
    static void Callback(int event, void* user) { static_cast<EventRecorder*>(user)->Add(event); }
    void Add(int event) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(event);
    }
    std::vector<int> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<int> m_events;
};

// Sets the timings for the life of the object, then restores the production values.
struct ScopedTimings {
    explicit ScopedTimings(const PlayTimings& play, const RtmpTimings& rtmp = RtmpTimings{}) {
        PlayTimings::SetForTest(play);
        RtmpTimings::SetForTest(rtmp);
    }
    ~ScopedTimings() {
        PlayTimings::SetForTest(PlayTimings{});
        RtmpTimings::SetForTest(RtmpTimings{});
    }
};

}  // namespace playtest

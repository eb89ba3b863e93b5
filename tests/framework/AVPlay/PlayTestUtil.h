// Pieces shared by the play road's tests: the event recorder of the RTMP tests for owner
// callbacks, and restoring the shortened timings after a case.
#pragma once

#include <algorithm>

#include "framework/AVPlay/PlayTimings.h"
#include "rtmp/RtmpTestUtil.h"
#include "rtmp/RtmpTimings.h"
#include "support/TestSupport.h"

namespace playtest {

using EventRecorder = rtmptest::EventLog;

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

// Delays of the RTC bridge; tests shorten them.
#pragma once

#include "common/TestableSettings.h"

struct RtcTimings : TestableSettings<RtcTimings> {
    int joinPollMs = 500;         // the join-state thread's poll
    int joinTimeoutMs = 30000;    // no join result by then: code 2
    int pnLeaveSleepMs = 300;   // the second engine's own leave event comes this much later
    int playbackSettleMs = 50;    // local audio playback waits this long after re-sending mutes
    int videoPumpIntervalMs = 66; // the external video source hands a frame this often (15 per s)
};

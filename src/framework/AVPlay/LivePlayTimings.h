// The delays of the live play pipelines and their manager, named once. Production uses these
// values; tests shorten them through SetForTest.
#pragma once

#include "common/TestableSettings.h"

struct LivePlayTimings : TestableSettings<LivePlayTimings> {
    int quickRestartWindowMs = 10000;  // audio: a close this soon after the start reconnects at once
    int quickRestartSleepMs = 800;     // the pause before that reconnect
    int quickRestartSliceMs = 20;      // the pause is slept in slices, so that a stop cuts it short
    int recentLineMs = 10000;          // a line started this recently and asked for again counts as broken
};

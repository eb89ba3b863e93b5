// The pauses of the live video road (decoder and display sink), named once. Production uses
// these values; tests may change them through SetForTest.
#pragma once

#include "common/TestableSettings.h"

struct VideoPlayTimings : TestableSettings<VideoPlayTimings> {
    int decodeNoSourceMs = 20;   // the decoder's pause while it has no source
    int decodeNoDataMs = 10;     // its pause after a pull that brought nothing
    int displayIdleMs = 20;      // the display's pass while holding, paused or without frames
    int pacingSliceMs = 20;      // the longest single sleep of the pacing wait (Stop is seen between)
    int pacingMaxWaitMs = 3000;  // a frame further ahead than this re-bases the pacing clock
};

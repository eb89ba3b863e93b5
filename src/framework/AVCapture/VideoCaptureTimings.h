// The pauses of the video capture callbacks, named once. Production uses these values; tests
// shorten them through SetForTest.
#pragma once

#include "common/TestableSettings.h"

struct VideoCaptureTimings : TestableSettings<VideoCaptureTimings> {
    int firstDesktopFrameDelayMs = 100;  // the first desktop frame is dropped after this pause
};

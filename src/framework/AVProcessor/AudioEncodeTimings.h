// Delays of the microphone's encoder; tests shorten them.
#pragma once

#include "common/TestableSettings.h"

struct AudioEncodeTimings : TestableSettings<AudioEncodeTimings> {
    int unInitDelayMs = 100;   // UnInit waits this long before it releases the encoder
    int seqHeaderDelayMs = 10; // pause after a sequence header is handed to a sink
};

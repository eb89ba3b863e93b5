// The pauses and waits of the publish senders and the send-thread manager, named once.
// Production uses these values; tests shorten them through SetForTest.
#pragma once

#include "common/TestableSettings.h"

struct PublishTimings : TestableSettings<PublishTimings> {
    int retryPauseUnitMs = 200;   // a failed connect try n (1..4) is followed by n times this
    int queueWaitMs = 100;        // the sender thread's longest wait for a buffer
    int reconnectDelayMs = 2000;  // a broken URL is queued for reconnection after this
    int managerIdleMs = 20;       // the manager thread's pause when no event is queued
};

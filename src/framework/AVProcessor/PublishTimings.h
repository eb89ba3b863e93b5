// The pauses and waits of the publish senders and the send-thread manager, named once, and the
// hooks that tests put in place of the RTMP client. Production uses these values; tests shorten
// or replace them through SetForTest.
#pragma once

#include <memory>

#include "common/TestableSettings.h"
#include "framework/AVProcessor/RtmpPublisher.h"

struct PublishTimings : TestableSettings<PublishTimings> {
    int retryPauseUnitMs = 200;   // a failed connect try n (1..4) is followed by n times this
    int queueWaitMs = 100;        // the sender thread's longest wait for a buffer
    int reconnectDelayMs = 2000;  // a broken URL is queued for reconnection after this
    int managerIdleMs = 20;       // the manager thread's pause when no event is queued
    int publishWaitMs = 10000;    // the audio publish's longest wait for a first result
    // A server close this soon after the publish status (before the stream settled) means the
    // server refused the stream after accepting it: the URL failed to connect.
    int publishRefuseWindowMs = 1000;
};

struct PublishHooks : TestableSettings<PublishHooks> {
    // Makes the connection of each sender's SetParam; null: the RTMP client (MakeRtmpPublisher).
    using PublisherFactory = std::shared_ptr<IRtmpPublisher> (*)(std::shared_ptr<IRtmpPublisher::Events> events);
    PublisherFactory makePublisher = nullptr;
};

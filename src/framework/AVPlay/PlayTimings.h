// The delays of the play road's audio half (pull source, live decoder, live player, DirectSound
// renderer), named once. Production uses these values; tests shorten them through SetForTest.
// The pull source's wait for a message is the RTMP client's (RtmpTimings::pullWaitMs).
#pragma once

#include "common/TestableSettings.h"

struct PlayTimings : TestableSettings<PlayTimings> {
    int liveDiscardMs = 500;       // live player: pushed audio dropped after the first push
    int liveFillWaitMs = 20;       // live player's callback: longest wait for a chunk
    int decoderIdleMs = 20;        // live decoder: sleep while not running or without a source
    int decoderPauseMs = 10;       // live decoder: sleep after an empty pull or a full player
    int vodOpenPollMs = 100;       // DirectSound renderer: poll for the open
    int vodNotifyWaitMs = 500;     // DirectSound renderer: longest wait for one notification
    int vodWaitFailedSleepMs = 10; // DirectSound renderer: pause after a failed wait
};

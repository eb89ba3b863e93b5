// Delays, time-outs and the first port of the mirroring receiver's network side. Production keeps
// these values; tests shorten the delays and move the ports (MiracastNetTimings::SetForTest).
#pragma once

#include <string>

#include "common/TestableSettings.h"

struct MiracastNetTimings : TestableSettings<MiracastNetTimings> {
    int firstListenPort = 12919;   // TCP listen port, the first one tried
    int commandTryMs = 200;        // pause after every try of a command write
    int frameStallMs = 5000;       // a started frame that gets no further byte for this long
    int videoTimeoutMs = 20000;    // no video datagram for this long ends the registration
    int congestionWindowMs = 60000;// window of the slow-read count
    int slowReadMs = 499;          // a frame that took longer than this to arrive is a slow read
    int udpWaitMs = 500;           // one wait for a datagram
    int pollTickMs = 100;          // the server loop looks at stalled frames this often
    std::string bindAddress;       // "" binds every local address; tests give "127.0.0.1"
};

// Waits of the mirroring receivers, the heartbeat and the display. Production keeps these values.
struct MiracastMediaTimings : TestableSettings<MiracastMediaTimings> {
    int videoRetransmitWaitMs = 200;      // a missing packet at a frame boundary
    int videoRetransmitInFrameWaitMs = 50;// a missing packet inside a frame
    int audioRetransmitWaitMs = 1500;     // a missing audio packet
    int heartbeatMs = 3000;               // heartbeat period
};

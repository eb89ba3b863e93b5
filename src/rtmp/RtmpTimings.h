// The delays and time-outs of the RTMP client, named once. Production uses these values; tests
// shorten them through SetForTest so that a case does not wait seconds.
#pragma once

#include "common/TestableSettings.h"

struct RtmpTimings : TestableSettings<RtmpTimings> {
    int ioTimeoutMs = 8000;            // send and receive while connecting; send in the reader
    int readerRecvTimeoutMs = 3600000; // receive in the reader thread (one hour)
    int closeSettleMs = 40;            // Close: pause before stopping the reader
    int socketCloseSettleMs = 5;       // CloseRTMPSocket: pause after the shutdown
    int readerStopTimeoutMs = 10000;   // Close: longest wait for the reader thread to end
    int pullWaitMs = 4000;             // NetStream::GetMessageData: wait for a message
};

// What a publish sender needs of one RTMP connection. The production form is a CRtmpHelper;
// tests put a scripted connection in its place (PublishHooks::makePublisher).
#pragma once

#include <memory>

#include "common/CharBuffer.h"
#include "common/RtmpParam.h"
#include "common/SyncCallback.h"

class IRtmpPublisher {
public:
    // Where the connection's events (0, 1, 4, 5) go: the sender's owner, until the sender resets
    // it. Shared, so that a connection reporting late still finds it (and drops the event).
    using Events = SyncCallback<void(int event)>;

    virtual ~IRtmpPublisher() = default;
    virtual int SetParam(const RtmpParam& param) = 0;
    // 0 when connected and publishing; otherwise the connect result (-1..-4).
    virtual int StartPushRtmp() = 0;
    virtual bool SendData(std::shared_ptr<CCharBuffer> data) = 0;
    // After Stop no event of this connection arrives any more.
    virtual void Stop() = 0;
    virtual void CloseRTMPSocket() = 0;
};

// A publisher over a new CRtmpHelper whose connection reports to `events`.
std::shared_ptr<IRtmpPublisher> MakeRtmpPublisher(std::shared_ptr<IRtmpPublisher::Events> events);

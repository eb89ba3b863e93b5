// What a publish sender needs of one RTMP connection. The production form is a CRtmpHelper;
// tests put a scripted connection in its place (CRTMPSender::SetPublisherFactoryForTest).
#pragma once

#include <memory>

#include "common/CharBuffer.h"
#include "common/RtmpParam.h"

class IRtmpPublisher {
public:
    // Connection events (0, 1, 4, 5) and the user pointer they carry.
    using EventCallback = void (*)(int event, void* user);

    virtual ~IRtmpPublisher() = default;
    virtual int SetParam(const RtmpParam& param) = 0;
    // 0 when connected and publishing; otherwise the connect result (-1..-4).
    virtual int StartPushRtmp() = 0;
    virtual bool SendData(std::shared_ptr<CCharBuffer> data) = 0;
    virtual void Stop() = 0;
    virtual void CloseRTMPSocket() = 0;
};

// A publisher over a new CRtmpHelper whose connection reports to (callback, user).
std::shared_ptr<IRtmpPublisher> MakeRtmpPublisher(IRtmpPublisher::EventCallback callback, void* user);

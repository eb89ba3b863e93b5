// The RTMP client as the rest of the library sees it: one object per connection attempt,
// hiding the connection and its stream.
#pragma once

#include <functional>
#include <memory>

#include "common/RtmpParam.h"
#include "rtmp/RtmpExitReason.h"

class CCharBuffer;

class CRtmpHelper {
public:
    using EventCallback = std::function<void(int event)>;

    // The connection's events (RtmpExitReason 0, 1, 4, 5) go to `callback` (may be empty), held
    // behind the connection's SyncCallback: none arrives once Stop or the destructor returned,
    // and a callback may stop this helper from inside itself.
    explicit CRtmpHelper(EventCallback callback);
    virtual ~CRtmpHelper();
    CRtmpHelper(const CRtmpHelper&) = delete;
    CRtmpHelper& operator=(const CRtmpHelper&) = delete;

    int SetParam(RtmpParam param);
    // Connect, create the stream, publish (or play) and start the reader: 0, the connect code
    // (-1..-4), or -1 (no stream, or the server refused the publish or play).
    int StartPushRtmp();
    int StartPullRtmp();
    bool SendData(std::shared_ptr<CCharBuffer> buffer);
    void RecvData(std::shared_ptr<CCharBuffer>& out);
    void ResetStream();
    void Stop();
    // Closes the socket only, so that a thread blocked in connecting gives up at once.
    void CloseRTMPSocket();

    class internal;

private:
    std::unique_ptr<internal> m_pInternal;
};

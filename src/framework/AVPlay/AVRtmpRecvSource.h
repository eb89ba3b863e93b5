// The source end of a live play pipeline: plays one RTMP stream through a CRtmpHelper and hands
// each received audio or video message to the decoder thread that pulls it. A small watchdog
// around the pull reports missing and returning data to the owner's callback.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/RtmpParam.h"
#include "common/SyncCallback.h"
#include "framework/AVPlay/MediaPullSource.h"

class CCharBuffer;
class CRtmpHelper;

class CAVRtmpRecvSource : public IMediaPullSource {
public:
    using EventCallback = std::function<void(int event)>;

    // Besides the connection's own events (0, 1, 4, 5, which reach the same callback through
    // the CRtmpHelper), the source reports kPlayEventNoData for an odd-numbered empty pull in a
    // row, kPlayEventNoDataLong for every second one, and kPlayEventRecovered when data comes
    // back after empty pulls (framework/LiveCodes.h).

    CAVRtmpRecvSource() = default;
    ~CAVRtmpRecvSource() override;
    CAVRtmpRecvSource(const CAVRtmpRecvSource&) = delete;
    CAVRtmpRecvSource& operator=(const CAVRtmpRecvSource&) = delete;

    // Makes a new CRtmpHelper with the callback (may be empty); SetParam's result, -1 without a
    // helper.
    int Init(RtmpParam param, EventCallback callback);
    // 0 once playing, -1 when the pull did not start.
    int StartReceive();
    // Stops the connection (a pull waiting for data returns at once) and clears the callback;
    // once it returns no event of this source reaches the callback.
    int StopReceive();
    // One received media message (m_nMsgType 8 or 9), or `out` left empty.
    void PullData(std::shared_ptr<CCharBuffer>& out) override;
    // Sends play again in its reset form.
    int ResetStream() override;

private:
    void Notify(int event);
    // The stream as the logs print it.
    std::string LogName();

    std::shared_ptr<CRtmpHelper> m_spHelper;
    std::mutex m_mutex;            // guards the helper pointer, the started flag and the parameters
    bool m_bStarted = false;
    bool m_bStopRequested = false; // a stop came while the pull was starting
    SyncCallback<void(int)> m_onEvent;
    int m_iEmptyPulls = 0;         // touched only by the pulling thread
    RtmpParam m_param;
    std::string m_strLogName;      // m_param's stream for the logs, made where m_param is set
};

#include "framework/AVPlay/AVRtmpRecvSource.h"

#include "common/CharBuffer.h"
#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "framework/LiveCodes.h"
#include "rtmp/RtmpHelper.h"

CAVRtmpRecvSource::~CAVRtmpRecvSource() {
    StopReceive();
}

int CAVRtmpRecvSource::Init(RtmpParam param, EventCallback callback) {
    if (callback) {
        m_onEvent.Set(callback);
    } else {
        m_onEvent.Reset();
    }
    std::shared_ptr<CRtmpHelper> helper;
    try {
        helper = std::make_shared<CRtmpHelper>(std::move(callback));
    } catch (...) {
        KIV_LOG(0, "CAVRtmpRecvSource::Init catch ...!");
    }
    std::shared_ptr<CRtmpHelper> previous;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_param = param;
        m_strLogName = KIVUtility::UrlForLog(m_param.strStream);
        previous = std::move(m_spHelper);  // stopped already; released outside the lock
        m_spHelper = helper;
        m_bStarted = false;
        m_bStopRequested = false;
    }
    if (previous) previous->Stop();
    if (!helper) return -1;
    return helper->SetParam(param);
}

int CAVRtmpRecvSource::StartReceive() {
    std::shared_ptr<CRtmpHelper> helper;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        helper = m_spHelper;
    }
    // Connecting takes a while; the lock stays free so that a stop meanwhile is not held up.
    if (!helper || helper->StartPullRtmp() < 0) return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bStopRequested || helper != m_spHelper) return -1;
    m_bStarted = true;
    return 0;
}

int CAVRtmpRecvSource::StopReceive() {
    std::shared_ptr<CRtmpHelper> helper;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStarted = false;
        m_bStopRequested = true;
        helper = m_spHelper;
    }
    // The callback goes first: the pull that the stop ends must not report an empty pull.
    m_onEvent.Reset();
    // Closing the stream wakes a pull that is waiting for data.
    if (helper) helper->Stop();
    return 0;
}

void CAVRtmpRecvSource::PullData(std::shared_ptr<CCharBuffer>& out) {
    std::shared_ptr<CRtmpHelper> helper;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bStarted) helper = m_spHelper;
    }
    // The wait for data runs outside the lock: StopReceive closes the stream and so ends it.
    if (helper) helper->RecvData(out);

    if (out && out->m_nSize > 0) {
        if (m_iEmptyPulls > 0 && m_onEvent.IsSet()) {
            KIV_LOG(1, "Rtmp:%s stream data recover...", LogName().c_str());
            Notify(kPlayEventRecovered);
        }
        m_iEmptyPulls = 0;
        return;
    }
    out.reset();
    ++m_iEmptyPulls;
    const std::string name = LogName();
    KIV_LOG(1, "Rtmp:%s has no audio data coming...", name.c_str());
    if (m_iEmptyPulls != 2) {
        Notify(kPlayEventNoData);
        return;
    }
    KIV_LOG(0, "--Error---Rtmp:%s has no audio data coming for long time, notify the caller!", name.c_str());
    // The owner refreshes the lines' last-success times when it hears this event.
    Notify(kPlayEventNoDataLong);
    m_iEmptyPulls = 0;
}

int CAVRtmpRecvSource::ResetStream() {
    std::shared_ptr<CRtmpHelper> helper;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bStarted) helper = m_spHelper;
    }
    if (helper) helper->ResetStream();
    return 0;
}

std::string CAVRtmpRecvSource::LogName() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strLogName;
}

void CAVRtmpRecvSource::Notify(int event) {
    m_onEvent(event);
}

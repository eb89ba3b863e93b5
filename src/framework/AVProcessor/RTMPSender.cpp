#include "framework/AVProcessor/RTMPSender.h"

#include <utility>

#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "common/TickTime.h"
#include "framework/AVProcessor/FlvMuxer.h"
#include "framework/AVProcessor/MediaConstants.h"
#include "framework/AVProcessor/PublishTimings.h"
#include "framework/LiveCodes.h"

namespace {

constexpr int kFrameLogInterval = 1000;

}  // namespace

CRTMPSender::CRTMPSender(KeepTrying keepTrying) : m_keepTrying(std::move(keepTrying)) {}

CRTMPSender::~CRTMPSender() { StopSink(); }

int CRTMPSender::SetParam(int standAlone, const RtmpParam& param, EventCallback callback, void* user) {
    m_iStandAlone = standAlone;
    m_strLogName = KIVUtility::UrlForLog(param.strStream);  // a stream name may carry a token
    auto events = std::make_shared<IRtmpPublisher::Events>();
    // The close is noted before the owner hears of it: an owner not yet counting this sender as
    // sending asks ClosedSincePublish instead.
    events->Set([this, callback, user](int event) {
        if (event == kLiveEventServerClosed) m_bServerClosed.store(true);
        if (callback) callback(event, user);
    });
    PublishHooks::PublisherFactory factory = PublishHooks::Get().makePublisher;
    std::shared_ptr<IRtmpPublisher> publisher = factory ? factory(events) : MakeRtmpPublisher(events);
    std::shared_ptr<IRtmpPublisher::Events> oldEvents;
    std::shared_ptr<IRtmpPublisher> old;
    {
        std::lock_guard<std::mutex> lock(m_mutexPublisher);
        oldEvents = std::exchange(m_spEvents, events);
        old = std::exchange(m_spRtmpHelper, publisher);
    }
    if (oldEvents) oldEvents->Reset();
    if (old) old->Stop();
    if (!publisher) return -1;
    return publisher->SetParam(param);
}

std::shared_ptr<IRtmpPublisher> CRTMPSender::Publisher() {
    std::lock_guard<std::mutex> lock(m_mutexPublisher);
    return m_spRtmpHelper;
}

// A managed sender gives up as soon as its manager has been stopped, so that stopping a
// publish does not wait for all tries.
bool CRTMPSender::MayTry() {
    if (m_iStandAlone) return true;
    return m_keepTrying && m_keepTrying();
}

int CRTMPSender::StartSink() {
    if (m_llClockBase.load() == 0) m_llClockBase.store(webrtc::TickTime::Now());
    if (!m_spFlvMuxer) m_spFlvMuxer = std::make_shared<CFlvMuxer>();
    int result = -1;
    std::shared_ptr<IRtmpPublisher> publisher = Publisher();
    if (!publisher) return result;
    for (int i = 0; i < kConnectTries; ++i) {
        if (!MayTry()) break;
        m_bServerClosed.store(false);
        result = publisher->StartPushRtmp();
        if (result == 0) {
            m_llPublishedAt.store(webrtc::TickTime::Now());
            m_bStarted.store(true);
            Start();
            break;
        }
        publisher->Stop();
        CKIVThread::Sleep(PublishTimings::Get().retryPauseUnitMs * (i + 1));
        KIV_LOG(1, "CAudioSender::StartSink() path:%s, retry:%d times!", m_strLogName.c_str(), i + 1);
    }
    return result;
}

bool CRTMPSender::JustPublished() const {
    const int64_t publishedAt = m_llPublishedAt.load();
    if (publishedAt == 0) return false;
    return webrtc::TickTime::Now() - publishedAt < PublishTimings::Get().publishRefuseWindowMs;
}

int CRTMPSender::StopSink() {
    m_llClockBase.store(0);
    m_bStarted.store(false);
    std::shared_ptr<IRtmpPublisher::Events> events;
    std::shared_ptr<IRtmpPublisher> publisher;
    {
        std::lock_guard<std::mutex> lock(m_mutexPublisher);
        events = std::exchange(m_spEvents, nullptr);
        publisher = m_spRtmpHelper;
    }
    // First the owner is cut off (waiting for an event being delivered on another thread), then
    // the connection is closed: the close's own event (and any later one from the reader thread)
    // is dropped instead of reaching an owner that may be gone.
    if (events) events->Reset();
    // A write to a peer that stopped reading blocks for the whole send time-out; closing the
    // socket wakes it, so that stopping does not wait that long for the thread.
    if (publisher && IsRunning()) publisher->CloseRTMPSocket();
    StopWait();
    if (publisher) publisher->Stop();
    m_queue.Clear();
    return 0;
}

int CRTMPSender::PushData(std::shared_ptr<CCharBuffer> data) {
    m_queue.Push(std::move(data));
    return 0;
}

void CRTMPSender::CloseRTMPSocket() {
    if (std::shared_ptr<IRtmpPublisher> publisher = Publisher()) publisher->CloseRTMPSocket();
}

void CRTMPSender::ReportToOwner(int event) {
    std::shared_ptr<IRtmpPublisher::Events> events;
    {
        std::lock_guard<std::mutex> lock(m_mutexPublisher);
        events = m_spEvents;
    }
    if (events) (*events)(event);
}

std::shared_ptr<CCharBuffer> CRTMPSender::Prepare(std::shared_ptr<CCharBuffer> buffer, int timestamp) {
    if (buffer->m_nMsgType != kFlvTagVideo) {
        // The same buffer may have been pushed to several senders (the AAC sequence header is);
        // each stamps a copy of its own then.
        if (buffer.use_count() > 1) buffer = CloneCharBuffer(*buffer);
        if (buffer) buffer->m_nTimestamp = timestamp;
        return buffer;
    }
    std::shared_ptr<CCharBuffer> out;
    switch (buffer->m_nParam) {
        case kNalSps:
            m_spFlvMuxer->KeepSps(buffer);
            return nullptr;
        case kNalPps:
            out = m_spFlvMuxer->MakeAVCSequenceHeader(buffer);
            if (!out) KIV_LOG(0, "---Error---CAudioSender PPS without a usable SPS, no sequence header sent");
            break;
        default:
            out = m_spFlvMuxer->MakeAVCPictureData(buffer);
    }
    // A sequence header repeated at a key frame is stamped like the frame: stamping it 0 would
    // send the stream's time back mid-stream. Only a stream's very first message carries 0.
    if (out) out->m_nTimestamp = timestamp;
    return out;
}

void CRTMPSender::run() {
    m_llClockBase.store(webrtc::TickTime::Now());
    int failures = 0;
    int frames = 0;
    const std::string& stream = m_strLogName;
    while (!IsStop()) {
        std::shared_ptr<CCharBuffer> buffer = m_queue.Pop(std::chrono::milliseconds(PublishTimings::Get().queueWaitMs));
        std::shared_ptr<IRtmpPublisher> publisher = Publisher();
        if (!buffer || !publisher || !m_bStarted.load()) continue;

        if (++frames % kFrameLogInterval == 1) {
            KIV_LOG(1, "%s:%s send frame:%d, len:%d", buffer->m_nMsgType == kFlvTagVideo ? "Video" : "Audio",
                    stream.c_str(), frames, buffer->m_nSize);
        }
        const int64_t now = webrtc::TickTime::Now();
        if (m_llClockBase.load() == 0) m_llClockBase.store(now);
        int64_t timestamp = now - m_llClockBase.load();
        if (timestamp >= kTimestampReset) {
            KIV_LOG(1, "------------------m_enTimestamp:%ld  >= 0xfff000, Reset!!!\n", static_cast<long>(timestamp));
            m_llClockBase.store(now);
            timestamp = 0;
        }
        std::shared_ptr<CCharBuffer> message = Prepare(std::move(buffer), static_cast<int>(timestamp));
        if (!message) continue;

        if (publisher->SendData(std::move(message))) {
            failures = 0;
        } else if (++failures >= kMaxSendFailures) {
            KIV_LOG(0, "Audio rob push data failed, stop rtmp connection!");
            ReportToOwner(kLiveEventSendFailed);
            break;
        }
    }
}

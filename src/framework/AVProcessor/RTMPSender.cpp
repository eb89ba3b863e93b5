#include "framework/AVProcessor/RTMPSender.h"

#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "common/TickTime.h"
#include "framework/AVProcessor/FlvMuxer.h"
#include "framework/AVProcessor/PublishTimings.h"
#include "framework/AVProcessor/SendThreadMgr.h"

namespace {

constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr int kFrameLogInterval = 1000;

// Connections outlive their senders (a reader thread holds its connection until it ends), so a
// connection does not carry a pointer to its sender: it carries a key into this table. Closing
// a key waits for the events being delivered under it, so that once a sender has stopped, no
// event of its connection reaches the owner any more.
class EventRoutes {
public:
    uintptr_t Open(CRTMPSender::EventCallback callback, void* user) {
        std::lock_guard<std::mutex> lock(m_mutex);
        uintptr_t key = m_nextKey++;
        m_routes[key] = Route{callback, user, {}, false};
        return key;
    }

    // After Close, events under the key are dropped. Deliveries on other threads are awaited;
    // one on the calling thread (an owner stopping its sender from the event itself) is not.
    void Close(uintptr_t key) {
        if (key == 0) return;
        std::unique_lock<std::mutex> lock(m_mutex);
        auto it = m_routes.find(key);
        if (it == m_routes.end()) return;
        it->second.callback = nullptr;
        const std::thread::id self = std::this_thread::get_id();
        m_cv.wait(lock, [&] {
            for (const std::thread::id& caller : it->second.callers) {
                if (caller != self) return false;
            }
            return true;
        });
        // A delivery on this thread is still inside the route: it erases it when it returns.
        if (it->second.callers.empty()) {
            m_routes.erase(it);
        } else {
            it->second.orphaned = true;
        }
    }

    // False when the key is closed (the event was dropped).
    bool Deliver(uintptr_t key, int event) {
        CRTMPSender::EventCallback callback = nullptr;
        void* user = nullptr;
        const std::thread::id self = std::this_thread::get_id();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_routes.find(key);
            if (it == m_routes.end() || !it->second.callback) return false;
            callback = it->second.callback;
            user = it->second.user;
            it->second.callers.push_back(self);
        }
        callback(event, user);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_routes.find(key);
            if (it != m_routes.end()) {
                auto& callers = it->second.callers;
                for (auto c = callers.begin(); c != callers.end(); ++c) {
                    if (*c == self) {
                        callers.erase(c);
                        break;
                    }
                }
                if (callers.empty() && it->second.orphaned) m_routes.erase(it);
            }
        }
        m_cv.notify_all();
        return true;
    }

private:
    struct Route {
        CRTMPSender::EventCallback callback;
        void* user;
        std::vector<std::thread::id> callers;  // threads delivering an event right now
        bool orphaned;                         // closed while its own thread delivered
    };
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<uintptr_t, Route> m_routes;
    uintptr_t m_nextKey = 1;
};

// Never destroyed: a connection's reader thread may deliver while the process exits.
EventRoutes& Routes() {
    static EventRoutes* routes = new EventRoutes();
    return *routes;
}

std::atomic<CRTMPSender::ClockFn> g_clock{nullptr};
std::atomic<CRTMPSender::PublisherFactory> g_publisherFactory{nullptr};

std::shared_ptr<CCharBuffer> CopyOf(const CCharBuffer& source) {
    auto copy = std::make_shared<CCharBuffer>(source.m_nSize);
    if (!copy->m_pData) return nullptr;
    std::memcpy(copy->m_pData, source.m_pData, static_cast<size_t>(source.m_nSize));
    copy->m_nMsgType = source.m_nMsgType;
    copy->m_nParam = source.m_nParam;
    copy->m_nTimestamp = source.m_nTimestamp;
    return copy;
}

}  // namespace

void CRTMPSender::SetClockForTest(ClockFn clock) { g_clock.store(clock); }
void CRTMPSender::SetPublisherFactoryForTest(PublisherFactory factory) { g_publisherFactory.store(factory); }

int64_t CRTMPSender::Now() {
    ClockFn clock = g_clock.load();
    return clock ? clock() : webrtc::TickTime::Now();
}

CRTMPSender::~CRTMPSender() { StopSink(); }

void CRTMPSender::ConnectionEvent(int event, void* user) {
    if (!Routes().Deliver(reinterpret_cast<uintptr_t>(user), event)) {
        KIV_LOG(1, "CAudioSender event:%d of a stopped sender dropped", event);
    }
}

int CRTMPSender::SetParam(int standAlone, const RtmpParam& param, EventCallback callback, void* user) {
    m_iStandAlone = standAlone;
    m_rtmpParam = param;
    m_strLogName = KIVUtility::UrlForLog(param.strStream);  // a stream name may carry a token
    uintptr_t route = Routes().Open(callback, user);
    PublisherFactory factory = g_publisherFactory.load();
    void* key = reinterpret_cast<void*>(route);
    std::shared_ptr<IRtmpPublisher> publisher =
        factory ? factory(&CRTMPSender::ConnectionEvent, key) : MakeRtmpPublisher(&CRTMPSender::ConnectionEvent, key);
    uintptr_t oldRoute = 0;
    std::shared_ptr<IRtmpPublisher> old;
    {
        std::lock_guard<std::mutex> lock(m_mutexPublisher);
        oldRoute = std::exchange(m_route, route);
        old = std::exchange(m_spRtmpHelper, publisher);
    }
    Routes().Close(oldRoute);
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
    std::shared_ptr<CSendThreadMgr> mgr = CSendThreadMgr::Peek();
    return mgr && mgr->IsStarted();
}

int CRTMPSender::StartSink() {
    if (m_llClockBase.load() == 0) m_llClockBase.store(Now());
    if (!m_spFlvMuxer) m_spFlvMuxer = std::make_shared<CFlvMuxer>();
    int result = -1;
    std::shared_ptr<IRtmpPublisher> publisher = Publisher();
    if (!publisher) return result;
    for (int i = 0; i < kConnectTries; ++i) {
        if (!MayTry()) break;
        result = publisher->StartPushRtmp();
        if (result == 0) {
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

int CRTMPSender::StopSink() {
    m_llClockBase.store(0);
    m_bStarted.store(false);
    uintptr_t route = 0;
    std::shared_ptr<IRtmpPublisher> publisher;
    {
        std::lock_guard<std::mutex> lock(m_mutexPublisher);
        route = std::exchange(m_route, 0);
        publisher = m_spRtmpHelper;
    }
    // First the owner is cut off, then the connection is closed: the close's own event (and any
    // later one from the reader thread) is dropped instead of reaching an owner that may be gone.
    Routes().Close(route);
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
    uintptr_t route = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutexPublisher);
        route = m_route;
    }
    if (route) Routes().Deliver(route, event);
}

std::shared_ptr<CCharBuffer> CRTMPSender::Prepare(std::shared_ptr<CCharBuffer> buffer, int timestamp) {
    if (buffer->m_nMsgType != kFlvTagVideo) {
        // The same buffer may have been pushed to several senders (the AAC sequence header is);
        // each stamps a copy of its own then.
        if (buffer.use_count() > 1) buffer = CopyOf(*buffer);
        if (buffer) buffer->m_nTimestamp = timestamp;
        return buffer;
    }
    std::shared_ptr<CCharBuffer> out;
    switch (buffer->m_nParam) {
        case kNalSps:
            m_spSps = CopyOf(*buffer);
            return nullptr;
        case kNalPps:
            out = m_spFlvMuxer->MakeAVCSequenceHeader(m_spSps, buffer);
            if (!out) KIV_LOG(0, "---Error---CAudioSender PPS without a usable SPS, no sequence header sent");
            break;
        default:
            out = m_spFlvMuxer->MakeAVCVideoData(buffer);
    }
    // A sequence header repeated at a key frame is stamped like the frame: stamping it 0 would
    // send the stream's time back mid-stream. Only a stream's very first message carries 0.
    if (out) out->m_nTimestamp = timestamp;
    return out;
}

void CRTMPSender::run() {
    m_llClockBase.store(Now());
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
        const int64_t now = Now();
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
            ReportToOwner(kEventSendFailed);
            break;
        }
    }
}

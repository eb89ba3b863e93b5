/*
 * Connects one publish URL on a thread of its own and reports the outcome. The thread ends once
 * the result is known; after a success the sender's own thread does the sending, fed as a sink of
 * the processor. Status, sender, and the URL with its observer each have their own mutex, because
 * the owner reads and changes them while the connect is running. Init has to come before the
 * thread starts, and UnInit does nothing while the status is preparing.
 */
#include "framework/AVProcessor/SendThread.h"

#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "common/RtmpParam.h"
#include "framework/AVProcessor/RTMPSender.h"
#include "framework/CallbackEventMgr.h"
#include "framework/LiveCodes.h"
#include "framework/Processor.h"

CSendThread::CSendThread(std::weak_ptr<ISendThreadOwner> owner) : m_owner(std::move(owner)) {}

// The connect thread ends first, as it may still create or start the sender. The processor can
// hold the sender too, so it is stopped explicitly: its events carry a pointer to this object.
CSendThread::~CSendThread() {
    StopWait();
    if (std::shared_ptr<CRTMPSender> sender = GetSender()) sender->StopSink();
}

void CSendThread::Init(int id, const std::string& url, std::shared_ptr<CProcessor> observer) {
    std::lock_guard<std::mutex> lock(m_mutexInit);
    m_id.store(id);
    {
        std::lock_guard<std::mutex> dataLock(m_mutexData);
        m_strRtmpUrl = url;
        m_spObserver = std::move(observer);
    }
    m_bInited = true;
}

int CSendThread::UnInit() {
    std::lock_guard<std::mutex> lock(m_mutexInit);
    if (!m_bInited) return 0;
    // The object stays initialised here, so UnInit must be called again later; the result is 0
    // either way and does not tell.
    if (GetStatus() == SENDER_PREPARING_STATUS) {
        KIV_LOG(1, "CSendThread::UnInit() m_id:%d is SENDER_PREPARING_STATUS!", m_id.load());
        return 0;
    }
    std::shared_ptr<CRTMPSender> sender;
    {
        std::lock_guard<std::mutex> senderLock(m_mutexSender);
        // The pointer is taken out under the lock but stopped outside it, so GetSender callers do
        // not wait while StopSink joins the sending thread.
        sender = std::move(m_spSender);
    }
    if (sender) sender->StopSink();
    sender.reset();
    std::shared_ptr<CProcessor> observer;
    {
        std::lock_guard<std::mutex> dataLock(m_mutexData);
        observer = m_spObserver;
    }
    if (observer) observer->RemoveSink(m_id.load());
    SetStatus(SENDER_IDLE_STATUS);
    StopWait();
    m_bInited = false;
    KIV_LOG(1, "CSendThread::UnInit() m_id:%d succeed!", m_id.load());
    return 0;
}

int CSendThread::GetStatus() {
    std::lock_guard<std::mutex> lock(m_mutexStatus);
    return m_iStatus;
}

void CSendThread::SetStatus(int status) {
    std::lock_guard<std::mutex> lock(m_mutexStatus);
    m_iStatus = status;
}

// Test and change share one lock, so of two callers trying the same transition only one succeeds.
bool CSendThread::ChangeStatus(int from, int to) {
    std::lock_guard<std::mutex> lock(m_mutexStatus);
    if (m_iStatus != from) return false;
    m_iStatus = to;
    return true;
}

// The sender notes a server close before reporting it, so a close that arrived before this status
// change is found here instead of leaving a dead connection marked as sending.
bool CSendThread::SetSendingUnlessClosed() {
    std::shared_ptr<CRTMPSender> sender = GetSender();
    std::lock_guard<std::mutex> lock(m_mutexStatus);
    if (sender && sender->ClosedSincePublish()) return false;
    m_iStatus = SENDER_SENDING_STATUS;
    return true;
}

std::string CSendThread::GetUrl() {
    std::lock_guard<std::mutex> lock(m_mutexData);
    return m_strRtmpUrl;
}

std::shared_ptr<CRTMPSender> CSendThread::GetSender() {
    std::lock_guard<std::mutex> lock(m_mutexSender);
    return m_spSender;
}

// This fails only the try in progress; the sender goes on to its next try unless OwnerStarted
// returns false.
void CSendThread::CloseRTMPSocket() {
    if (std::shared_ptr<CRTMPSender> sender = GetSender()) sender->CloseRTMPSocket();
}

bool CSendThread::JustPublished() {
    std::shared_ptr<CRTMPSender> sender = GetSender();
    return sender && sender->JustPublished();
}

// Records and reports the failure only; the sender is not stopped here.
void CSendThread::FailPublished(int code) { Fail(m_id.load(), GetUrl(), code); }

// The sender wraps (this function, the send thread) in its event route and resets it before
// the send thread can go, so `user` is alive for every delivery. The owner may be gone already:
// a late event then reaches nobody.
void CSendThread::SenderCallback(int event, void* user) {
    auto* self = static_cast<CSendThread*>(user);
    if (!self) return;
    if (std::shared_ptr<ISendThreadOwner> owner = self->m_owner.lock()) owner->Callback(self->GetId(), event);
}

// The sender asks this before each connect try, so an owner that is gone or stopped ends the
// retries.
bool CSendThread::OwnerStarted() {
    std::shared_ptr<ISendThreadOwner> owner = m_owner.lock();
    return owner && owner->IsStarted();
}

void CSendThread::Fail(int id, const std::string& url, int code) {
    KIV_LOG(0, "m_strRtmpUrl:%s connect failed!", KIVUtility::UrlForLog(url).c_str());
    // The code is stored before the status, so whoever sees the failed status finds the matching
    // error.
    m_iLastError.store(code);
    SetStatus(SENDER_FAILED_STATUS);
    KIV_PUSH_EVENT(kLiveCbPtrType, kiv::kDeviceNone, id, code);
}

void CSendThread::run() {
    SetStatus(SENDER_PREPARING_STATUS);
    const int id = m_id.load();
    std::shared_ptr<CProcessor> observer;
    std::string url;
    {
        // One copy of both is used throughout, so a later Init cannot mix two URLs within this
        // run.
        std::lock_guard<std::mutex> lock(m_mutexData);
        observer = m_spObserver;
        url = m_strRtmpUrl;
    }

    RtmpParam param;
    if (KIVUtility::parse_rtmp_url(url, &param) != 0) {
        KIV_LOG(0, "CSendThread parse_rtmp_url:%s failed!", KIVUtility::UrlForLog(url).c_str());
        Fail(id, url, -1);
        return;
    }
    std::shared_ptr<CRTMPSender> sender;
    {
        std::lock_guard<std::mutex> lock(m_mutexSender);
        // An existing sender is reused, and SetParam gives it a new connection. It is stored
        // before connecting so that CloseRTMPSocket can reach a blocked try.
        if (!m_spSender) m_spSender = std::make_shared<CRTMPSender>([this] { return OwnerStarted(); });
        sender = m_spSender;
    }
    int code = sender->SetParam(0, param, &CSendThread::SenderCallback, this);
    if (code == 0) {
        // This blocks through all tries: with the default pauses, four failures sleep 200 + 400 +
        // 600 + 800 = 2000 ms in total. If the last try gave -3, that is the code reported.
        int result = sender->StartSink();
        if (result < 0) code = result;
    }
    if (code != 0) {
        Fail(id, url, code);
        return;
    }

    // The id is set before AddSink because RemoveSink later names the sink by it alone.
    sender->m_sinkInfo.m_iId = id;
    sender->m_sinkInfo.m_strUrl = url;
    if (observer) observer->AddSink(sender);
    std::shared_ptr<ISendThreadOwner> owner = m_owner.lock();
    // A publish stopped while this URL was connecting must not find it sending afterwards.
    if (!owner || !owner->SetSendingIfStarted(*this)) {
        if (observer) observer->RemoveSink(id);
        sender->StopSink();
        // The connect itself gave 0, so -1 is passed to keep the event from carrying a success
        // code.
        Fail(id, url, -1);
        return;
    }
    KIV_PUSH_EVENT(kLiveCbPtrType, kiv::kDeviceNone, id, kLiveEventConnected);
    KIV_LOG(1, "m_strRtmpUrl:%s send succeed, publish_status:%d", KIVUtility::UrlForLog(url).c_str(),
            owner->GetMultiPublishStatus());
    owner->NotifyPublishResult();
}

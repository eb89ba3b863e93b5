/*
 * Connect requests wait in a queue; the manager thread pops them, and handleEvent makes or reuses
 * the sender of that id and starts its connecting thread. Senders report back through Callback and
 * SetSendingIfStarted, so a broken URL goes from Callback, after a delay, back into the queue. The
 * loop in run() also stops failed and retired senders and refreshes the mask of sending URLs.
 * StopSendMgr first clears the started flag, which makes callbacks, delays and late connects give
 * up, and only then takes the senders apart. Where locks nest, m_mutexControl is taken before the
 * map or the started lock.
 */
#include "framework/AVProcessor/SendThreadMgr.h"

#include <utility>
#include <vector>

#include "common/KIVInstance.h"
#include "common/KIVLog.h"
#include "framework/AVProcessor/PublishTimings.h"
#include "framework/AVProcessor/SendThread.h"
#include "framework/CallbackEventMgr.h"
#include "framework/LiveCodes.h"

namespace {

// The count is raised before it is compared with >, so the first and second server close lead to a
// reconnect and the third retires the sender.
constexpr int kMaxServerCloseRetries = 2;
constexpr int kCapturePublishing = 2;  // the owner's publishing status
// What the host gets for a URL refused after its publish status and for a URL given up on: the
// code of a connect whose publish the server refused.
constexpr int kRefusedConnect = -1;

void PostLiveEvent(int id, int eventId) { KIV_PUSH_EVENT(kLiveCbPtrType, kiv::kDeviceNone, id, eventId); }

// The media whose capture status decides about a reconnect: 0 audio, 1 video, -1 none.
int MediaOfId(int id) {
    if (id >= kPublishAudioIdBase && id < kPublishAudioIdBase + kPublishIdRange) return 0;
    if (id >= kPublishVideoIdBase && id < kPublishVideoIdBase + kPublishIdRange) return 1;
    return -1;
}

}  // namespace

std::shared_ptr<CSendThreadMgr> CSendThreadMgr::GetInstance() {
    bool made = false;
    // Started before anyone else gets it.
    std::shared_ptr<CSendThreadMgr> instance = KIVInstance<CSendThreadMgr>::Get([&made] {
        auto mgr = std::make_shared<CSendThreadMgr>();
        mgr->Start();
        made = true;
        return mgr;
    });
    // The flag is set only in the call whose factory ran, so a caller that finds an existing
    // instance logs nothing.
    if (made) KIV_LOG(1, "CSendThreadMgr::GetInstance() init!");
    return instance;
}

std::shared_ptr<CSendThreadMgr> CSendThreadMgr::Peek() { return KIVInstance<CSendThreadMgr>::Peek(); }

void CSendThreadMgr::UnInstance() {
    KIV_LOG(1, "CSendThreadMgr::UnInstance() unInit begin!");
    std::shared_ptr<CSendThreadMgr> instance = Peek();
    if (!instance) return;
    // The loop is stopped before the count is read, because handleEvent on that thread is what
    // inserts senders.
    instance->StopWait();
    // With senders left the singleton stays, its thread stopped; StartSendMgr starts that thread
    // again.
    if (instance->GetSendThreadCount() != 0) {
        KIV_LOG(1, "CSendThreadMgr::UnInstance() unInit m_sendThreadMap is not empty!");
        return;
    }
    KIVInstance<CSendThreadMgr>::ReleaseIf(instance);
    instance.reset();
    KIV_LOG(1, "CSendThreadMgr::UnInstance() unInit succeed!");
}

CSendThreadMgr::~CSendThreadMgr() { StopWait(); }

int CSendThreadMgr::StartSendMgr(std::shared_ptr<CProcessor> observer, std::weak_ptr<ISendThreadMgrOwner> owner) {
    KIV_LOG(1, "CSendThreadMgr StartSendMgr begin...");
    if (IsStop()) {
        KIV_LOG(1, "CSendThreadMgr thread is stopped, restart it!");
        Start();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutexStarted);
        // Observer, owner and flag change under one lock, so a reader that sees the flag set also
        // finds the observer and owner of the same publish.
        m_spObserver = std::move(observer);
        m_wpOwner = std::move(owner);
        m_bStarted = true;
    }
    KIV_LOG(1, "CSendThreadMgr StartSendMgr succeed!");
    return 0;
}

int CSendThreadMgr::StopSendMgr() {
    // Held for the whole call, so the manager thread can neither sweep nor start a sender in
    // between. An event still queued is handled afterwards, finds the flag cleared and is dropped.
    std::lock_guard<std::mutex> control(m_mutexControl);
    std::shared_ptr<CProcessor> observer;
    {
        std::lock_guard<std::mutex> lock(m_mutexStarted);
        if (!m_bStarted) KIV_LOG(1, "CSendThreadMgr StopSendMgr has stopped!");
        KIV_LOG(1, "CSendThreadMgr StopSendMgr begin...");
        m_bStarted = false;
        // Moved out rather than reset here, so that this reference goes at the end of the call,
        // after the senders have stopped and outside m_mutexStarted.
        observer = std::move(m_spObserver);
        m_wpOwner.reset();
    }
    // Without this a reconnect delay in Callback would sit out its full time before noticing the
    // stop.
    m_cvStarted.notify_all();

    // The senders are taken out under the map lock and stopped outside it: stopping joins a
    // sender thread that may itself be waiting for that lock in Callback.
    std::vector<std::shared_ptr<CSendThread>> stopping;
    std::vector<std::shared_ptr<CSendThread>> preparing;
    {
        std::lock_guard<std::mutex> lock(m_mutexMap);
        if (m_sendThreadMap.empty()) KIV_LOG(1, "CSendThreadMgr StopSendMgr m_sendThreadMap is empty!");
        for (auto it = m_sendThreadMap.begin(); it != m_sendThreadMap.end();) {
            // Connecting senders stay in the map because UnInit leaves them alone. Only their
            // sockets are closed below, and run() removes them once they reach
            // SENDER_FAILED_STATUS.
            if (it->second->GetStatus() == SENDER_PREPARING_STATUS) {
                preparing.push_back(it->second);
                ++it;
            } else {
                stopping.push_back(it->second);
                it = m_sendThreadMap.erase(it);
            }
        }
    }
    for (const auto& thread : preparing) {
        KIV_LOG(1, "CSendThreadMgr StopSendMgr id:%d is SENDER_PREPARING_STATUS, CloseRTMPSocket first!",
                thread->GetId());
        thread->CloseRTMPSocket();
    }
    for (const auto& thread : stopping) thread->UnInit();
    observer.reset();
    KIV_LOG(1, "CSendThreadMgr StopSendMgr end!");
    return 0;
}

int CSendThreadMgr::AddEvent(int id, const std::string& url) {
    m_queueEvent.Push(SendEvent{id, url});
    // The size is read in a separate step after the push, so the manager thread may already have
    // taken the event and the result can be 0.
    return static_cast<int>(m_queueEvent.Size());
}

int CSendThreadMgr::GetFirstSendingId() {
    std::lock_guard<std::mutex> lock(m_mutexMap);
    // The map iterates in ascending order of id, so the first match is the smallest.
    for (const auto& [id, thread] : m_sendThreadMap) {
        if (thread->GetStatus() == SENDER_SENDING_STATUS) return id;
    }
    return -1;
}

int CSendThreadMgr::GetFirstSettledSendingId() {
    std::lock_guard<std::mutex> lock(m_mutexMap);
    for (const auto& [id, thread] : m_sendThreadMap) {
        if (thread->GetStatus() == SENDER_SENDING_STATUS && !thread->JustPublished()) return id;
    }
    return -1;
}

bool CSendThreadMgr::HasUndecidedSenders() {
    // A queued URL may have no map entry yet, so looking at the map alone would miss it.
    if (!m_queueEvent.Empty()) return true;
    std::lock_guard<std::mutex> lock(m_mutexMap);
    for (const auto& entry : m_sendThreadMap) {
        const int status = entry.second->GetStatus();
        if (status == SENDER_PREPARING_STATUS) return true;
        if (status == SENDER_SENDING_STATUS && entry.second->JustPublished()) return true;
    }
    return false;
}

int CSendThreadMgr::GetSendingCount() {
    std::lock_guard<std::mutex> lock(m_mutexMap);
    int count = 0;
    for (const auto& entry : m_sendThreadMap) {
        if (entry.second->GetStatus() == SENDER_SENDING_STATUS) ++count;
    }
    return count;
}

void CSendThreadMgr::RemoveSendThread(int id) {
    std::lock_guard<std::mutex> lock(m_mutexMap);
    // Only drops the map's reference and does not stop the sender; handleEvent calls UnInit before
    // it gets here.
    m_sendThreadMap.erase(id);
}

bool CSendThreadMgr::IsStarted() {
    std::lock_guard<std::mutex> lock(m_mutexStarted);
    return m_bStarted;
}

std::size_t CSendThreadMgr::GetSendThreadCount() {
    std::lock_guard<std::mutex> lock(m_mutexMap);
    return m_sendThreadMap.size();
}

void CSendThreadMgr::ComputeMultiPublishStatus() {
    unsigned mask = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutexMap);
        for (const auto& [id, thread] : m_sendThreadMap) {
            if (thread->GetStatus() != SENDER_SENDING_STATUS) continue;
            // An id below the base would give a negative shift count, which is undefined, so it is
            // logged and left out.
            if (id < kPublishAudioIdBase) {
                KIV_LOG(0, "---Error---CSendThreadMgr::GetMultiPublishStatus() index:%d", id);
                continue;
            }
            // Ids 10000 and 10002 sending give 1 | 4 = 5. The remainder keeps the shift below 32,
            // so ids 32 apart share a bit: 10033 sets the same one as 10001.
            mask |= 1u << ((id - kPublishAudioIdBase) % 32);
        }
    }
    // The finished mask is stored after the map lock is released, so GetMultiPublishStatus never
    // has to wait for a walk over the map.
    std::lock_guard<std::mutex> lock(m_mutexPublishStatus);
    m_iPublishStatus = static_cast<int>(mask);
}

int CSendThreadMgr::GetMultiPublishStatus() {
    std::lock_guard<std::mutex> lock(m_mutexPublishStatus);
    KIV_LOG(1, "CSendThreadMgr::GetMultiPublishStatus:%d", m_iPublishStatus);
    return m_iPublishStatus;
}

std::shared_ptr<ISendThreadMgrOwner> CSendThreadMgr::Owner() {
    std::lock_guard<std::mutex> lock(m_mutexStarted);
    // Callers get a strong reference and use it after the lock is released, so the owner lives
    // through the call and may call back into the manager.
    return m_wpOwner.lock();
}

void CSendThreadMgr::NotifyPublishResult() {
    if (std::shared_ptr<ISendThreadMgrOwner> owner = Owner()) owner->NotifyPublishResult();
}

bool CSendThreadMgr::SetSendingIfStarted(CSendThread& thread) {
    std::lock_guard<std::mutex> lock(m_mutexStarted);
    // The lock covers both the test and the status change. Released in between, StopSendMgr could
    // run past and a URL would turn to sending after the stop.
    if (!m_bStarted) return false;
    // A server that closed right after the publish status refused the stream.
    return thread.SetSendingUnlessClosed();
}

int CSendThreadMgr::Callback(int id, int event) {
    if (!IsStarted()) {
        KIV_LOG(1, "CSendThreadMgr::Callback SendMgr has been stopped!");
        return 0;
    }
    KIV_LOG(1, "CSendThreadMgr::Callback id:%d, event_id:%d", id, event);
    std::shared_ptr<CSendThread> thread;
    {
        std::lock_guard<std::mutex> lock(m_mutexMap);
        auto it = m_sendThreadMap.find(id);
        if (it == m_sendThreadMap.end()) return -1;
        // The copied reference keeps the sender alive once the map lock is gone, even if another
        // thread erases the entry.
        thread = it->second;
    }
    // Only a sending sender reacts; its connection and its send thread may both report the
    // same break, and only the first one counts.
    if (!thread->ChangeStatus(SENDER_SENDING_STATUS, SENDER_IDLE_STATUS)) return -1;
    // The sender is already idle at this point, so any other event leaves it idle in the map
    // without a reconnect.
    if (event != kLiveEventServerClosed && event != kLiveEventProtocolError && event != kLiveEventSendFailed) return 0;
    if (event == kLiveEventServerClosed && thread->JustPublished()) {
        // Accepted, then closed at once: the server refused the stream. A failed connect, swept
        // (and reported 101 when it was the last URL) by the manager thread.
        KIV_LOG(0, "---Error---CSendThreadMgr::Callback id:%d closed right after publishing, connect failed!", id);
        thread->ResetRetry();
        thread->FailPublished(kRefusedConnect);
        return -1;
    }
    const int media = MediaOfId(id);
    if (media < 0) return 0;
    {
        // The strong reference ends with this block, so the delay further down does not keep the
        // owner alive.
        std::shared_ptr<ISendThreadMgrOwner> owner = Owner();
        if (!owner || owner->GetCaptureStatus(media) != kCapturePublishing) return 0;
    }

    // This sender was set idle above and no longer counts. With two URLs sending and one broken
    // the count is 1 and the reconnect goes on; with a single URL it is 0 and the failure is
    // posted instead.
    if (GetSendingCount() == 0) {
        PostLiveEvent(id, kLiveEventAllFailed);
        return 0;
    }
    if (event == kLiveEventServerClosed) {
        // Only server closes are counted; protocol errors and send failures go to the delay
        // without touching the limit.
        int retries = thread->AddRetry();
        if (retries > kMaxServerCloseRetries) {
            KIV_LOG(0, "---Error---CSendThreadMgr::Callback CSendThread id:%d, retry:%d times failed, remove this sink!",
                    id, retries);
            thread->ResetRetry();
            std::lock_guard<std::mutex> lock(m_mutexMap);
            auto it = m_sendThreadMap.find(id);
            // The id may be gone from the map by now or belong to another sender, so the entry is
            // erased only if it is still this object.
            if (it != m_sendThreadMap.end() && it->second == thread) m_sendThreadMap.erase(it);
            m_listRetired.push_back(thread);
            PostLiveEvent(id, kRefusedConnect);
            return -1;
        }
    }
    {
        // The delay runs on the reporting thread without holding any lock the others need;
        // stopping the manager ends it at once, and a stopped manager queues nothing.
        std::unique_lock<std::mutex> lock(m_mutexStarted);
        const auto delay = std::chrono::milliseconds(PublishTimings::Get().reconnectDelayMs);
        // The wait returns the predicate's last value: true means the manager was stopped, false
        // that the delay ran out with the publish still on.
        if (m_cvStarted.wait_for(lock, delay, [this] { return !m_bStarted; })) return 0;
    }
    // Queued under the same id, so handleEvent finds this same object again and its retry count
    // carries on.
    AddEvent(id, thread->GetUrl());
    return 0;
}

void CSendThreadMgr::handleEvent(const SendEvent& record) {
    std::lock_guard<std::mutex> control(m_mutexControl);
    std::shared_ptr<CSendThread> thread;
    {
        std::lock_guard<std::mutex> lock(m_mutexMap);
        // Indexing makes an empty slot for a new id, which is filled at once; a reconnect finds
        // its old sender here. The sender gets a weak reference, so it does not keep the manager
        // alive.
        std::shared_ptr<CSendThread>& slot = m_sendThreadMap[record.id];
        if (!slot) slot = std::make_shared<CSendThread>(weak_from_this());
        thread = slot;
    }
    if (thread->GetStatus() == SENDER_PREPARING_STATUS) {
        KIV_LOG(1, "CSendThreadMgr::handleEvent id:%d is preparing, return!", record.id);
        return;
    }
    // A reused sender may still hold its broken connection, which has to go before Init. The map
    // lock is not held, since this may wait for a callback that needs it.
    thread->UnInit();
    std::shared_ptr<CProcessor> observer;
    {
        std::lock_guard<std::mutex> lock(m_mutexStarted);
        // An empty pointer marks the stopped case for the check below; the map still holds the
        // sender until RemoveSendThread.
        if (m_bStarted) observer = m_spObserver;
        else thread.reset();
    }
    if (!thread) {
        KIV_LOG(1, "CSendThreadMgr StopSendMgr has stopped, id:%d leave handleEvent", record.id);
        RemoveSendThread(record.id);
        return;
    }
    thread->Init(record.id, record.url, std::move(observer));
    // Preparing from here on, so that a second event for the id does not tear it down before
    // its thread has begun.
    thread->SetStatus(SENDER_PREPARING_STATUS);
    // Comes last, because a status set after the start could overwrite the failed or sending
    // status of a thread that was quick to finish its connect.
    thread->Start();
}

void CSendThreadMgr::run() {
    KIV_LOG(1, "Enter CSendThreadMgr thread!");
    while (!IsStop()) {
        bool allFailed = false;
        {
            // Released at the end of this block, since handleEvent locks the same non-recursive
            // mutex later in the pass.
            std::lock_guard<std::mutex> control(m_mutexControl);
            std::vector<std::shared_ptr<CSendThread>> finished;
            {
                std::lock_guard<std::mutex> lock(m_mutexMap);
                for (auto it = m_sendThreadMap.begin(); it != m_sendThreadMap.end();) {
                    if (it->second->GetStatus() == SENDER_FAILED_STATUS) {
                        finished.push_back(it->second);
                        it = m_sendThreadMap.erase(it);
                        // Set only when removing a failed sender empties the map, so a map that
                        // was empty anyway reports nothing. If two last URLs fail in one pass, the
                        // first removal leaves one entry and the second sets the flag, giving one
                        // report.
                        if (m_sendThreadMap.empty()) allFailed = true;
                    } else {
                        ++it;
                    }
                }
                finished.insert(finished.end(), m_listRetired.begin(), m_listRetired.end());
                m_listRetired.clear();
            }
            // Done outside the map lock, because UnInit may wait for an event whose Callback needs
            // that lock.
            for (const auto& thread : finished) thread->UnInit();
        }
        if (allFailed) {
            KIV_LOG(0, "---Error---All sinks publish failed!");
            NotifyPublishResult();
            // Carries the audio base id, whichever URL failed last.
            PostLiveEvent(kPublishAudioIdBase, kLiveEventAllFailed);
        }
        // Refreshed once a pass, so a status change shows in the mask only from the next pass on.
        ComputeMultiPublishStatus();
        // Waits for an event at most the idle pause, so failed senders are still swept.
        const auto idle = std::chrono::milliseconds(PublishTimings::Get().managerIdleMs);
        if (std::optional<SendEvent> record = m_queueEvent.Pop(idle)) handleEvent(*record);
    }
    KIV_LOG(1, "Leave CSendThreadMgr thread!");
}

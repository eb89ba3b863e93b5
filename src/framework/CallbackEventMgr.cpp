/*
 * Keeps one callback and one user pointer per kind, and turns queued records into calls on the
 * host. Any thread may register a callback or push a record; run pops the records and passes them
 * to handleEvent or handleRtcEvent, which look up the slot and make the call. The mutex covers
 * only the copying of a callback pair, so it is not held while host code runs and a callback may
 * register another one. Each call into the host goes through CallHost, so a throwing callback
 * costs its own event and the loop carries on.
 */
#include "framework/CallbackEventMgr.h"

#include <exception>
#include <type_traits>

#include "common/KIVInstance.h"
#include "common/KIVLog.h"

namespace {

// A host callback that throws must not end the host's process, nor the dispatcher.
template <class F>
void CallHost(const char* kind, F&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        KIV_LOG(0, "---Exception--- the %s callback threw: %s", kind, e.what());
    } catch (...) {
        // Reached by thrown values not derived from std::exception, which carry no what() text to
        // log.
        KIV_LOG(0, "---Exception--- the %s callback threw", kind);
    }
}

// The live, VOD and media callbacks share one form: id, event id, user.
using IdCallback = void (*)(unsigned id, unsigned eventId, void* user);
// CallIdCallback casts the stored pointer to IdCallback for all three kinds. Calling through a
// different function type is undefined, so a changed signature has to stop the build here.
static_assert(std::is_same_v<IdCallback, kiv::live::Callback> && std::is_same_v<IdCallback, kiv::vod::Callback> &&
              std::is_same_v<IdCallback, kiv::media::Callback>);

void CallIdCallback(const char* kind, void* callback, const KIVEvent& event, void* user) {
    if (!callback) return;
    CallHost(kind, [&] { reinterpret_cast<IdCallback>(callback)(event.m_iId, event.m_iEventId, user); });
}

// On an empty queue the record stays as it was, so the caller must test for 0 before using it.
template <class T>
int PopFront(BlockingQueue<T>& queue, T& record) {
    std::optional<T> item = queue.TryPop();
    if (!item) return CCallbackEventMgr::kQueueEmpty;
    record = std::move(*item);
    return 0;
}

}  // namespace

// Never released: the dispatcher and the callbacks registered with it outlive kiv::UnInit.
std::shared_ptr<CCallbackEventMgr> CCallbackEventMgr::GetInstance() { return KIVInstance<CCallbackEventMgr>::Get(); }

int CCallbackEventMgr::UnInstance() {
    KIV_LOG(1, "CCallbackEventMgr::UnInstance() begin...");
    GetInstance()->StopWait();
    KIV_LOG(1, "CCallbackEventMgr::UnInstance() succeed!");
    return 0;
}

// The stop request has to come first: run ends only once IsStop answers true. The wait that
// follows is bounded at one second.
CCallbackEventMgr::~CCallbackEventMgr() {
    Stop();
    WaitRunEnd(std::chrono::milliseconds(1000));
}

// The kind is not range-checked here; the setters pass constants of at most 6, within the seven
// slots. Both halves change under one lock, so a reader never gets a new callback with the old
// user pointer. A null callback unregisters the kind.
void CCallbackEventMgr::SetSlot(int kind, void* cb, void* user) {
    std::lock_guard<std::mutex> lock(m_mutexCallback);
    m_pCallback[kind] = cb;
    m_pUserData[kind] = user;
}

void CCallbackEventMgr::GetCallback(int kind, void*& callback, void*& user) {
    std::lock_guard<std::mutex> lock(m_mutexCallback);
    // The kind comes from the record's m_iType, which can be any int, so it is checked before
    // indexing. Slot 4 is in range but no setter fills it, so it reads as null like an
    // unregistered kind.
    bool valid = kind >= 0 && kind < kCallbackSlots;
    callback = valid ? m_pCallback[kind] : nullptr;
    user = valid ? m_pUserData[kind] : nullptr;
}

// The slots hold plain void pointers, so each setter's callback type must match the cast made for
// that kind on delivery.
int CCallbackEventMgr::SetDeviceCallback(kiv::device::Callback cb, void* user) {
    SetSlot(kDeviceCbPtrType, reinterpret_cast<void*>(cb), user);
    return 0;
}
int CCallbackEventMgr::SetLiveCallback(kiv::live::Callback cb, void* user) {
    SetSlot(kLiveCbPtrType, reinterpret_cast<void*>(cb), user);
    return 0;
}
int CCallbackEventMgr::SetVodCallback(kiv::vod::Callback cb, void* user) {
    SetSlot(kVodCbPtrType, reinterpret_cast<void*>(cb), user);
    return 0;
}
int CCallbackEventMgr::SetMediaCallback(kiv::media::Callback cb, void* user) {
    SetSlot(kMediaCbPtrType, reinterpret_cast<void*>(cb), user);
    return 0;
}
int CCallbackEventMgr::SetMiracastCallback(kiv::Miracast::Callback cb, void* user) {
    SetSlot(kMiracastCbPtrType, reinterpret_cast<void*>(cb), user);
    return 0;
}
int CCallbackEventMgr::SetRtcCallback(kiv::rtc::Callback cb, void* user) {
    SetSlot(kRtcCbPtrType, reinterpret_cast<void*>(cb), user);
    return 0;
}

// The length answered is read just after the append (another producer's record may be in it).
int CCallbackEventMgr::PushEvent(const KIVEvent& event) {
    m_queueEvent.Push(event);
    return static_cast<int>(m_queueEvent.Size());
}
int CCallbackEventMgr::PushRtcEvent(const KIVRtcEvent& event) {
    m_queueRtcEvent.Push(event);
    return static_cast<int>(m_queueRtcEvent.Size());
}
int CCallbackEventMgr::PopEvent(KIVEvent& event) { return PopFront(m_queueEvent, event); }
int CCallbackEventMgr::PopRtcEvent(KIVRtcEvent& event) { return PopFront(m_queueRtcEvent, event); }

// One pass takes at most one record from each queue, so a burst in one cannot hold up the other.
// With events E1, E2, E3 and RTC record R1 queued, the calls are E1, R1, E2, E3; posting order
// across the two queues is not kept. The loop sleeps only after a pass that delivered nothing, so
// a backlog drains without pauses.
void CCallbackEventMgr::run() {
    while (!IsStop()) {
        m_uPasses.fetch_add(1, std::memory_order_acq_rel);
        bool delivered = false;
        KIVEvent event;
        if (PopEvent(event) == 0) {
            delivered = true;
            handleEvent(event);
        }
        // A stop requested by the first delivery (UnInit from inside a callback) leaves the
        // RTC record queued for the next start instead of reaching the host after UnInit.
        KIVRtcEvent rtcEvent;
        if (!IsStop() && PopRtcEvent(rtcEvent) == 0) {
            delivered = true;
            handleRtcEvent(rtcEvent);
        }
        if (!delivered) {
            m_uIdlePasses.fetch_add(1, std::memory_order_acq_rel);
            Sleep(kIdleSleepMs);
        }
    }
}

void CCallbackEventMgr::handleEvent(const KIVEvent& event) {
    void* callback = nullptr;
    void* user = nullptr;
    GetCallback(event.m_iType, callback, user);
    switch (event.m_iType) {
        case kDeviceCbPtrType:
            if (callback) {
                CallHost("device", [&] {
                    // The device callback gets the device type in place of an id; m_iId is not
                    // passed on.
                    reinterpret_cast<kiv::device::Callback>(callback)(
                        static_cast<kiv::enumDeviceType>(event.m_iDeviceType), event.m_iEventId, user);
                });
            }
            break;
        case kLiveCbPtrType: {
            // A live event reaches the host only while its id is a playing stream.
            bool playing = false;
            // The test runs at delivery, not at posting, so events still queued when their stream
            // stops are dropped as well. If the test throws, CallHost swallows it, playing stays
            // false and the event is discarded.
            CallHost("play manager", [&] { playing = m_livePlaying(event.m_iId); });
            if (!playing) {
                KIV_LOG(0, "Audio id:%d, event_id:%d is discarded, because the play has been stopped!",
                        event.m_iId, event.m_iEventId);
                break;
            }
            CallIdCallback("live", callback, event, user);
            break;
        }
        case kVodCbPtrType:
            CallIdCallback("vod", callback, event, user);
            break;
        case kMediaCbPtrType:
            CallIdCallback("media", callback, event, user);
            break;
        case kMiracastCbPtrType:
            // Tested before the log line, so nothing is logged for events that have no receiver.
            if (!callback) break;
            // 204 comes very often; it is not written to the log.
            if (event.m_iEventId != 204) {
                KIV_LOG(1, "MiracastCb::event_id:%d, usrid:%s", event.m_iEventId, event.m_strText.c_str());
            }
            CallHost("Miracast", [&] {
                // The text pointer refers to the record held by run and is valid only until the
                // callback returns; a host that needs it longer must copy it.
                reinterpret_cast<kiv::Miracast::Callback>(callback)(event.m_iId, event.m_iEventId,
                                                                    event.m_strText.c_str(), user);
            });
            break;
        // Kinds without a case are dropped silently, among them kRtcCbPtrType when it is posted
        // through PushEvent.
        default:
            break;
    }
}

void CCallbackEventMgr::handleRtcEvent(const KIVRtcEvent& event) {
    void* callback = nullptr;
    void* user = nullptr;
    // RTC records carry no kind of their own, as their queue already implies the slot.
    GetCallback(kRtcCbPtrType, callback, user);
    if (!callback) return;
    CallHost("rtc", [&] {
        reinterpret_cast<kiv::rtc::Callback>(callback)(static_cast<kiv::enumSdkVersion>(event.m_iVersion),
                                                       static_cast<kiv::enumRtcCode>(event.m_iCode), event.m_uUid,
                                                       event.m_strJson, user);
    });
}

// The event dispatcher: the only component that calls the host's callbacks. Producers on any
// thread append records to one of two queues; one worker loop delivers them, in posting order per
// queue, on the dispatcher's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/BlockingQueue.h"
#include "common/KIVThread.h"
#include "common/SyncCallback.h"
#include "kiv/kiv.h"

// Kinds of events, and the index of the callback each goes to.
enum enumCbPtrType {
    kDeviceCbPtrType = 0,
    kLiveCbPtrType = 1,
    kVodCbPtrType = 2,
    kMediaCbPtrType = 3,
    kMiracastCbPtrType = 5,
    kRtcCbPtrType = 6,
};

// One media, device or mirroring event.
struct KIVEvent {
    int m_iType = 0;                     // enumCbPtrType
    int m_iDeviceType = kiv::kDeviceNone;
    int m_iId = 0;
    int m_iEventId = 0;
    std::string m_strText;               // the mirroring callback's text; empty otherwise

    static KIVEvent Make(int type, int deviceType, int id, int eventId, std::string text = std::string()) {
        KIVEvent event;
        event.m_iType = type;
        event.m_iDeviceType = deviceType;
        event.m_iId = id;
        event.m_iEventId = eventId;
        event.m_strText = std::move(text);
        return event;
    }
};

// One RTC event.
struct KIVRtcEvent {
    int m_iVersion = 0;                  // enumSdkVersion
    unsigned long long m_uUid = 0;
    int m_iCode = 0;                     // enumRtcCode
    std::string m_strJson;
};

static_assert(sizeof(KIVEvent) == 48, "KIVEvent is a 48-byte record");
static_assert(sizeof(KIVRtcEvent) == 56, "KIVRtcEvent is a 56-byte record");

class CCallbackEventMgr : public CKIVThread {
public:
    // What PopEvent and PopRtcEvent answer when the queue is empty.
    static constexpr int kQueueEmpty = 772;
    // The loop sleeps this long after a pass that found both queues empty.
    static constexpr int kIdleSleepMs = 20;

    static std::shared_ptr<CCallbackEventMgr> GetInstance();
    // Asks the loop to stop. The object and its registered callbacks remain; a later kiv::Init
    // starts the loop again. Use WaitRunEnd to await the loop.
    static int UnInstance();

    CCallbackEventMgr() = default;
    ~CCallbackEventMgr() override;

    int SetDeviceCallback(kiv::device::Callback cb, void* user);
    int SetLiveCallback(kiv::live::Callback cb, void* user);
    int SetVodCallback(kiv::vod::Callback cb, void* user);
    int SetMediaCallback(kiv::media::Callback cb, void* user);
    int SetMiracastCallback(kiv::Miracast::Callback cb, void* user);
    int SetRtcCallback(kiv::rtc::Callback cb, void* user);

    // The registered pair of one kind, read together.
    void GetCallback(int kind, void*& callback, void*& user);

    // Whether a live id is a playing stream: a live event reaches the host only then. The library
    // wires the play manager's answer in at start-up; until then no live event is delivered.
    void SetLivePlayingTest(std::function<bool(int id)> test) { m_livePlaying.Set(std::move(test)); }

    // Appends a copy; answers the queue's length after the append.
    int PushEvent(const KIVEvent& event);
    int PushRtcEvent(const KIVRtcEvent& event);
    // Moves the oldest record out: 0, or kQueueEmpty.
    int PopEvent(KIVEvent& event);
    int PopRtcEvent(KIVRtcEvent& event);

    void run() override;

    // Passes of the loop begun so far, and those that found both queues empty (diagnostics).
    uint64_t GetPassCount() const { return m_uPasses.load(std::memory_order_acquire); }
    uint64_t GetIdlePassCount() const { return m_uIdlePasses.load(std::memory_order_acquire); }

private:
    static constexpr int kCallbackSlots = 7;
    void SetSlot(int kind, void* cb, void* user);
    void handleEvent(const KIVEvent& event);
    void handleRtcEvent(const KIVRtcEvent& event);

    void* m_pCallback[kCallbackSlots] = {};
    void* m_pUserData[kCallbackSlots] = {};
    std::mutex m_mutexCallback;
    // Unbounded: no event of the host's is dropped. The loop takes from them without waiting,
    // one record of each per pass.
    BlockingQueue<KIVEvent> m_queueEvent;
    BlockingQueue<KIVRtcEvent> m_queueRtcEvent;

    SyncCallback<bool(int)> m_livePlaying;

    std::atomic<uint64_t> m_uPasses{0};
    std::atomic<uint64_t> m_uIdlePasses{0};
};

// KIV_PUSH_EVENT(kind, deviceType, id, eventId [, text]): posts one event to the dispatcher.
#define KIV_PUSH_EVENT(kind, deviceType, id, eventId, ...) \
    CCallbackEventMgr::GetInstance()->PushEvent(           \
        KIVEvent::Make((kind), (deviceType), (id), (eventId) __VA_OPT__(, ) __VA_ARGS__))

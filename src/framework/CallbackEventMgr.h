// The event dispatcher: the only component that calls the host's callbacks.
#pragma once

#include <memory>
#include <mutex>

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

class CCallbackEventMgr {
public:
    static std::shared_ptr<CCallbackEventMgr> GetInstance();
    static int UnInstance();

    // Starts the dispatcher loop (kiv::Init).
    int Start();

    int SetDeviceCallback(kiv::device::Callback cb, void* user);
    int SetLiveCallback(kiv::live::Callback cb, void* user);
    int SetVodCallback(kiv::vod::Callback cb, void* user);
    int SetMediaCallback(kiv::media::Callback cb, void* user);
    int SetMiracastCallback(kiv::Miracast::Callback cb, void* user);
    int SetRtcCallback(kiv::rtc::Callback cb, void* user);

    // The registered pair of one kind, read together.
    void GetCallback(int kind, void*& callback, void*& user);

private:
    static constexpr int kCallbackSlots = 7;
    void SetSlot(int kind, void* cb, void* user);

    void* m_pCallback[kCallbackSlots] = {};
    void* m_pUserData[kCallbackSlots] = {};
    std::mutex m_mutexCallback;
};

#include "framework/CallbackEventMgr.h"

#include "common/KIVLog.h"

std::shared_ptr<CCallbackEventMgr> CCallbackEventMgr::GetInstance() {
    static std::shared_ptr<CCallbackEventMgr> instance = std::make_shared<CCallbackEventMgr>();
    return instance;
}

int CCallbackEventMgr::UnInstance() {
    KIV_LOG(1, "CCallbackEventMgr::UnInstance() begin...");
    KIV_LOG(1, "CCallbackEventMgr::UnInstance() succeed!");
    return 0;
}

int CCallbackEventMgr::Start() { return 0; }

void CCallbackEventMgr::SetSlot(int kind, void* cb, void* user) {
    std::lock_guard<std::mutex> lock(m_mutexCallback);
    m_pCallback[kind] = cb;
    m_pUserData[kind] = user;
}

void CCallbackEventMgr::GetCallback(int kind, void*& callback, void*& user) {
    std::lock_guard<std::mutex> lock(m_mutexCallback);
    callback = (kind >= 0 && kind < kCallbackSlots) ? m_pCallback[kind] : nullptr;
    user = (kind >= 0 && kind < kCallbackSlots) ? m_pUserData[kind] : nullptr;
}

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

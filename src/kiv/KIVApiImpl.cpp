/*
 * Passes each library call to the manager that does the work and returns that manager's answer.
 * What is decided here is small: the choice by device type, and the order in which the library
 * starts and ends. Init starts the event dispatcher, through which host callbacks are delivered,
 * and then the devices. UnInit stops the sources of events, waits for the dispatcher and only then
 * releases managers that its loop may still use. UnInit must be entered with the API mutex held
 * and returns with it held, though it is free during the wait.
 */
#include "kiv/KIVApiImpl.h"

#include <SDL.h>

#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "common/ThreadPool.h"
#include "framework/AVDevice/AVDeviceHelper.h"
#include "framework/CallbackEventMgr.h"
#include "framework/LiveFarMgr.h"
#include "framework/LiveNearMgr.h"
#include "framework/LocalMediaMgr.h"
#include "framework/LocalRecordMgr.h"
#include "framework/MiracastRecv/MiracastMgr.h"
#include "framework/VodMgr.h"
#include "framework/rtc/LiveRtcMgr.h"
#include "platform/D3D9.h"
#include "platform/MicrophoneSim.h"
#include "platform/rtc/RtcSimEnvironment.h"
#include "platform/SdlAudio.h"

using webrtc::CAVDeviceHelper;

// Releasing the pool stops and joins every pooled worker. The dispatcher has returned by now
// (UnInit awaited it), unless UnInit runs inside a host callback: that worker is let go and
// ends once the callback has returned.
CKIVApiImpl::~CKIVApiImpl() { CThreadPool::UnInstance(); }

// Reports 0 in every case; the results of the steps are not looked at. The environment settings
// are applied first, so the dispatcher and the device helper start with them in place.
int CKIVApiImpl::Init() {
    // The simulated machine's settings a host gives through the environment.
    kivsim::ApplyDisplayEnvironment();
    kivsim::ApplyHostEnvironment();
    kivsim::rtcsim::ApplyHostEnvironment();
    std::shared_ptr<CCallbackEventMgr> dispatcher = CCallbackEventMgr::GetInstance();
    // Set before the loop starts, so it is there for the first event. The test fetches the play
    // manager anew at each call and keeps no pointer, which is why the loop must have ended before
    // UnInit releases that manager.
    dispatcher->SetLivePlayingTest([](int id) { return CLiveFarMgr::GetInstance()->IsPlaying(id); });
    dispatcher->StartInPool(dispatcher);
    CAVDeviceHelper::GetInstance()->Init();
    return 0;
}

namespace {

// Waits for the dispatcher's loop to return, without the API mutex: a host callback in progress
// may call an export, which must get through (it answers its default while UnInit runs).
void AwaitDispatcher(std::unique_lock<std::mutex>& apiLock) {
    std::shared_ptr<CCallbackEventMgr> dispatcher = CCallbackEventMgr::GetInstance();
    // Inside a host callback: the loop is this thread, and it returns once the callback does.
    // It touches no manager after that.
    if (dispatcher->InRunThread()) return;
    // The caller must own the lock here, since unlocking one that is not held throws. The early
    // return above leaves it held throughout.
    apiLock.unlock();
    // Takes the mutex back on every way out of this function, an exception included, so the caller
    // can go on as if it had never been released.
    struct Relock {
        std::unique_lock<std::mutex>& lock;
        ~Relock() { lock.lock(); }
    } relock{apiLock};
    // The managers go next and the loop may be inside one (the play manager's id test) or in a
    // host callback: there is no safe point to give up, so the wait lasts until the loop returns.
    constexpr auto kSlice = std::chrono::milliseconds(1000);
    // With slices of 1000 ms the warning comes after about 5 seconds. The test is for equality, so
    // it is written once and the wait then goes on without further messages.
    constexpr int kSlicesBeforeWarning = 5;
    // WaitRunEnd answers false when a slice passes and the loop is still running, and true ends
    // the wait. Slicing the wait changes nothing about its length; it only gives a place to log
    // from.
    for (int slice = 1; !dispatcher->WaitRunEnd(kSlice); ++slice) {
        if (slice == kSlicesBeforeWarning) {
            KIV_LOG(0, "---Error--- the event dispatcher is still inside a host callback, UnInit waits for it");
        }
    }
}

}  // namespace

// The order is the point of this method: recordings, devices, dispatcher, wait, managers, SDL.
// Moving a manager's release above the wait would take it away while the loop may still call it.
// The lock is passed by reference because it has to be opened for the wait.
int CKIVApiImpl::UnInit(std::unique_lock<std::mutex>& apiLock) {
    // Recordings end with the library: their files are finished and no capture runs on. The
    // manager itself stays, as it always has.
    if (std::shared_ptr<CLocalRecordMgr> recorder = CLocalRecordMgr::Peek()) recorder->StopAll();
    // Stopping the helper and releasing it are separate steps: it is stopped here, while the
    // dispatcher may still be running, and released only after the wait.
    CAVDeviceHelper::GetInstance()->UnInit();
    CCallbackEventMgr::UnInstance();
    // Other threads can enter the API while this waits, so nothing read under the mutex before
    // this line may be relied on after it.
    AwaitDispatcher(apiLock);
    CAVDeviceHelper::UnInstance();
    CLiveNearMgr::UnInstance();
    CLiveFarMgr::UnInstance();
    CVodMgr::UnInstance();
    CLocalMediaMgr::UnInstance();
    KIVUtility::ClearRtmpIPofDNS();
    {
        // SDL_Quit shuts down every SDL subsystem at once, so it comes after the managers are
        // gone. The mutex keeps it from running in the middle of an audio setup that holds the
        // same lock, and the inner block frees it before the return.
        std::lock_guard<std::mutex> sdl(kivsdl::AudioSetupMutex());
        SDL_Quit();
    }
    return 0;
}

// ---- kiv::device ----------------------------------------------------------------------------

int CKIVApiImpl::DeviceSetCallback(kiv::device::Callback cb, void* user) {
    // The callback is given to the dispatcher and not to the device helper, and the setters of the
    // other areas do the same. The user pointer is passed along untouched, and the host has to
    // keep what it points to alive.
    return CCallbackEventMgr::GetInstance()->SetDeviceCallback(cb, user);
}

// A type other than the three answers -1 and leaves the list as the caller passed it.
int CKIVApiImpl::GetDevices(kiv::enumDeviceType type, std::vector<tagKIVDEVICE>& list) {
    switch (type) {
        case kiv::kDeviceMic: return CAVDeviceHelper::GetInstance()->GetMicList(list);
        case kiv::kDeviceSpeaker: return CAVDeviceHelper::GetInstance()->GetSpeakerList(list);
        case kiv::kDeviceCamera: return CAVDeviceHelper::GetInstance()->GetCameraList(list);
        default: return -1;
    }
}

// The type decides which of three separate current devices is replaced; the other two stay as they
// are. An unknown type changes nothing and answers -1.
int CKIVApiImpl::SetDevice(kiv::enumDeviceType type, const std::string& id) {
    switch (type) {
        case kiv::kDeviceMic: return CAVDeviceHelper::GetInstance()->SetCurrMicDeviceId(id);
        case kiv::kDeviceSpeaker: return CAVDeviceHelper::GetInstance()->SetCurrSpeakerDeviceId(id);
        case kiv::kDeviceCamera: return CAVDeviceHelper::GetInstance()->SetCurrCameraDeviceId(id);
        default: return -1;
    }
}

std::string CKIVApiImpl::GetCurrentDeviceId(kiv::enumDeviceType type) {
    switch (type) {
        case kiv::kDeviceMic: return CAVDeviceHelper::GetInstance()->GetCurrMicDeviceId();
        case kiv::kDeviceSpeaker: return CAVDeviceHelper::GetInstance()->GetCurrSpeakerDeviceId();
        case kiv::kDeviceCamera: return CAVDeviceHelper::GetInstance()->GetCurrCameraDeviceId();
        // This function has no error code to give, so an unknown type is answered with an empty
        // id.
        default: return "";
    }
}

// Only microphone and speaker have a volume here; a camera is ignored and the answer is still 0.
// The volume must not be negative, because the cast to unsigned turns -1 into 4294967295.
int CKIVApiImpl::SetVolume(kiv::enumDeviceType type, int volume) {
    if (type == kiv::kDeviceMic) CAVDeviceHelper::GetInstance()->SetMicVolume(static_cast<unsigned>(volume));
    else if (type == kiv::kDeviceSpeaker) CAVDeviceHelper::GetInstance()->SetSpeakerVolume(static_cast<unsigned>(volume));
    return 0;
}

// Reads one of two things: kVolumeValue asks for the volume, and any other mode for the level. The
// helper writes into value and its own result is not used, so a caller cannot tell a failed read
// from a real number.
int CKIVApiImpl::GetVolume(kiv::enumDeviceType type, kiv::enumVolumeMode mode) {
    // Also the answer for a camera, which neither branch below handles.
    int value = 0;
    // Held in a local so that the helper stays alive for the whole call.
    std::shared_ptr<CAVDeviceHelper> helper = CAVDeviceHelper::GetInstance();
    if (type == kiv::kDeviceMic) {
        if (mode == kiv::kVolumeValue) helper->GetMicVolume(value);
        else helper->GetMicLevel(value);
    } else if (type == kiv::kDeviceSpeaker) {
        if (mode == kiv::kVolumeValue) helper->GetSpeakerVolume(value);
        else helper->GetSpeakerLevel(value);
    }
    return value;
}

// ---- kiv::live ------------------------------------------------------------------------------

int CKIVApiImpl::LiveSetCallback(kiv::live::Callback cb, void* user) {
    return CCallbackEventMgr::GetInstance()->SetLiveCallback(cb, user);
}
// The parameter block is passed on as a plain pointer and is not freed here, so it stays the
// caller's.
int CKIVApiImpl::StartMultiPublish(kiv::enumMediaType type, const Json::Value& value, AVParam* param) {
    return CLiveNearMgr::GetInstance()->StartMultiPublish(type, value, param);
}
int CKIVApiImpl::StopMultiPublish(int id) { return CLiveNearMgr::GetInstance()->StopMultiPublish(id); }
int CKIVApiImpl::GetMultiPublishStatus() { return CLiveNearMgr::GetInstance()->GetMultiPublishStatus(); }
// Playing goes to CLiveFarMgr and publishing to CLiveNearMgr. StopMultiPlay wants the media type
// along with the id, where StopMultiPublish needs the id alone.
int CKIVApiImpl::StartMultiPlay(kiv::enumMediaType type, const Json::Value& value, long long window) {
    return CLiveFarMgr::GetInstance()->StartMultiPlay(type, value, window);
}
int CKIVApiImpl::StopMultiPlay(kiv::enumMediaType type, int id) { return CLiveFarMgr::GetInstance()->StopMultiPlay(type, id); }
int CKIVApiImpl::GetMultiPlayIndex(int id) { return CLiveFarMgr::GetInstance()->GetMultiPlayIndex(id); }
// The record manager takes the type as a plain int, hence the cast. A recording that is still
// running at UnInit is ended there by StopAll, so a host need not stop each one first.
int CKIVApiImpl::StartRecord(kiv::enumMediaType type, const std::string& path, AVParam* param) {
    return CLocalRecordMgr::GetInstance()->StartRecord(static_cast<int>(type), path, param);
}
int CKIVApiImpl::StopRecord(int id) { return CLocalRecordMgr::GetInstance()->StopRecord(id); }
int CKIVApiImpl::GrabOneFrame(int id, const std::string& path) { return CLocalRecordMgr::GetInstance()->GrabOneFrame(id, path); }
int CKIVApiImpl::GetCurrFileDuration(int id) { return CLocalRecordMgr::GetInstance()->GetCurrFileDuration(id); }
// Handled by the publishing manager, not by the one behind StartMultiPlay. An id from here
// therefore belongs to StopPlayback and not to StopMultiPlay.
int CKIVApiImpl::StartPlayback(kiv::enumMediaType type, long long window, AUDIO_CODECID codec) {
    return CLiveNearMgr::GetInstance()->StartPlayback(type, window, codec);
}
int CKIVApiImpl::StopPlayback(int id) { return CLiveNearMgr::GetInstance()->StopPlayback(id); }

// ---- kiv::vod -------------------------------------------------------------------------------

int CKIVApiImpl::VodSetCallback(kiv::vod::Callback cb, void* user) {
    return CCallbackEventMgr::GetInstance()->SetVodCallback(cb, user);
}
// The functions of this group and those of kiv::media look alike but reach different managers. An
// id must go back to the group that gave it out: one from PlayRemote is for VodPause or VodSeek,
// never for MediaPause.
int CKIVApiImpl::PlayRemote(const std::string& url, long long window) { return CVodMgr::GetInstance()->PlayRemote(url, window); }
int CKIVApiImpl::SetHidePlay(bool hide) { return CVodMgr::GetInstance()->SetHidePlay(hide); }
long long CKIVApiImpl::VodQueryPosition(int id) { return CVodMgr::GetInstance()->QueryPosition(id); }
long long CKIVApiImpl::VodQueryLength(int id) { return CVodMgr::GetInstance()->QueryLength(id); }
int CKIVApiImpl::VodStopPlay(int id) { return CVodMgr::GetInstance()->StopPlay(id); }
int CKIVApiImpl::VodPause(int id) { return CVodMgr::GetInstance()->Pause(id); }
int CKIVApiImpl::VodResume(int id) { return CVodMgr::GetInstance()->Resume(id); }
int CKIVApiImpl::VodSeek(int id, long long ms) { return CVodMgr::GetInstance()->Seek(id, ms); }

// ---- kiv::media -----------------------------------------------------------------------------

int CKIVApiImpl::MediaSetCallback(kiv::media::Callback cb, void* user) {
    return CCallbackEventMgr::GetInstance()->SetMediaCallback(cb, user);
}
// Gives an id for the Media functions below; the file is named by path where PlayRemote takes a
// URL.
int CKIVApiImpl::PlayLocal(const std::string& path, long long window) {
    return CLocalMediaMgr::GetInstance()->PlayLocal(path, window);
}
long long CKIVApiImpl::MediaQueryPosition(int id) { return CLocalMediaMgr::GetInstance()->QueryPosition(id); }
long long CKIVApiImpl::MediaQueryLength(int id) { return CLocalMediaMgr::GetInstance()->QueryLength(id); }
int CKIVApiImpl::MediaStopPlay(int id) { return CLocalMediaMgr::GetInstance()->StopPlay(id); }
int CKIVApiImpl::MediaPause(int id) { return CLocalMediaMgr::GetInstance()->Pause(id); }
int CKIVApiImpl::MediaResume(int id) { return CLocalMediaMgr::GetInstance()->Resume(id); }
int CKIVApiImpl::MediaSeek(int id, long long ms) { return CLocalMediaMgr::GetInstance()->Seek(id, ms); }
// Asks by path and not by id, so the caller does not have to start the file through PlayLocal
// first.
long long CKIVApiImpl::QueryMediaFileDuration(const std::string& path) {
    return CLocalMediaMgr::GetInstance()->QueryMediaFileDuration(path);
}

// ---- kiv::Miracast --------------------------------------------------------------------------

int CKIVApiImpl::MiracastSetCallback(kiv::Miracast::Callback cb, void* user) {
    return CCallbackEventMgr::GetInstance()->SetMiracastCallback(cb, user);
}
// The port is passed by reference, so the manager can write to the caller's variable and not just
// read it.
int CKIVApiImpl::InitMiracast(int& port) { return CMiracastMgr::GetInstance()->Init(port); }
// Miracast has its own start and end. The library's UnInit does not make this call, so a host that
// started the receiver ends it here.
int CKIVApiImpl::UnInitMiracast() { return CMiracastMgr::GetInstance()->UnInit(); }
int CKIVApiImpl::StartMiracastPlayer(long long window) { return CMiracastMgr::GetInstance()->StartMiracastPlayer(window); }
int CKIVApiImpl::StopMiracastPlayer() { return CMiracastMgr::GetInstance()->StopMiracastPlayer(); }
int CKIVApiImpl::StopMiracastPublishConn() { return CMiracastMgr::GetInstance()->StopMiracastPublishConn(); }
int CKIVApiImpl::PauseMiracast(kiv::emPAUSE_STATUS status) { return CMiracastMgr::GetInstance()->PauseMiracast(status); }
int CKIVApiImpl::ResumeMiracast(kiv::emPAUSE_STATUS status) { return CMiracastMgr::GetInstance()->ResumeMiracast(status); }

// ---- kiv::Utility ---------------------------------------------------------------------------

std::string CKIVApiImpl::GetRtmpIPofDNS(const std::string& url) { return KIVUtility::GetRtmpIPofDNS(url); }

// ---- kiv::rtc -------------------------------------------------------------------------------

int CKIVApiImpl::RtcSetCallback(kiv::rtc::Callback cb, void* user) {
    return CCallbackEventMgr::GetInstance()->SetRtcCallback(cb, user);
}
// The version comes first in every call of this group and tells the manager which engine is meant;
// version 1 is the one CPNInterface serves. The observer is passed on as an untyped pointer, so
// its real type is an agreement between host and manager.
int CKIVApiImpl::RTC_Init(kiv::enumSdkVersion version, const std::string& appId, const std::string& channelId,
                          unsigned long long uid, const std::string& token, bool flag, void* observer) {
    return CLiveRtcMgr::GetInstance()->Init(version, appId, channelId, uid, token, "", flag, observer);
}
// Ends one engine, named by its version. The library's UnInit does not do this, so each version
// started with RTC_Init needs its own call.
int CKIVApiImpl::RTC_UnInit(kiv::enumSdkVersion version) { return CLiveRtcMgr::GetInstance()->UnInit(version); }
int CKIVApiImpl::RTC_StartAVPublish(kiv::enumSdkVersion version, kiv::enumMediaType type, kiv::enumVideoRes res) {
    return CLiveRtcMgr::GetInstance()->StartAVPublish(version, type, res);
}
int CKIVApiImpl::RTC_StartScreenShare(kiv::enumSdkVersion version, int a, int b, kiv::enumVideoRes res) {
    return CLiveRtcMgr::GetInstance()->StartScreenShare(version, a, b, res);
}
int CKIVApiImpl::RTC_StopAVPublish(kiv::enumSdkVersion version, kiv::enumMediaType type) {
    return CLiveRtcMgr::GetInstance()->StopAVPublish(version, type);
}
// The manager takes the resolution before the window, the reverse of this signature.
// RTC_StartAVPlay turns them round in the same way. Their types differ, so a mix-up does not
// compile.
int CKIVApiImpl::RTC_StartPlayback(kiv::enumSdkVersion version, kiv::enumMediaType type, void* window,
                                   kiv::enumVideoRes res) {
    return CLiveRtcMgr::GetInstance()->StartPlayback(version, type, res, window);
}
int CKIVApiImpl::RTC_StopPlayback(kiv::enumSdkVersion version, kiv::enumMediaType type) {
    return CLiveRtcMgr::GetInstance()->StopPlayback(version, type);
}
int CKIVApiImpl::RTC_StartRtmpStreamPublish(kiv::enumSdkVersion version, const std::string& url) {
    return CLiveRtcMgr::GetInstance()->StartRtmpStreamPublish(version, url);
}
// The URL is the only handle for a stream, as no id is passed: stop it with the text it was
// started with.
int CKIVApiImpl::RTC_StopRtmpStreamPublish(kiv::enumSdkVersion version, const std::string& url) {
    return CLiveRtcMgr::GetInstance()->StopRtmpStreamPublish(version, url);
}
int CKIVApiImpl::RTC_RegisterRTCVideoFrameObserver(kiv::enumSdkVersion version, void* observer) {
    return CLiveRtcMgr::GetInstance()->RegisterRTCVideoFrameObserver(version, observer);
}
// Takes no observer, so the version alone says which registration ends.
int CKIVApiImpl::RTC_UnregisterRTCVideoFrameObserver(kiv::enumSdkVersion version) {
    return CLiveRtcMgr::GetInstance()->UnregisterRTCVideoFrameObserver(version);
}
// The uid names the remote user to play. The local user's own picture goes through
// RTC_StartPlayback, which has no uid.
int CKIVApiImpl::RTC_StartAVPlay(kiv::enumSdkVersion version, kiv::enumMediaType type, unsigned long long uid,
                                 void* window, kiv::enumVideoRes res) {
    return CLiveRtcMgr::GetInstance()->StartAVPlay(version, type, uid, res, window);
}
// Type and uid together pick what to stop, so one user's video can end while the same user's other
// media goes on.
int CKIVApiImpl::RTC_StopAVPlay(kiv::enumSdkVersion version, kiv::enumMediaType type, unsigned long long uid) {
    return CLiveRtcMgr::GetInstance()->StopAVPlay(version, type, uid);
}
int CKIVApiImpl::RTC_ChangeVoice(kiv::enumSdkVersion version, kiv::enumVoiceChanger voice) {
    return CLiveRtcMgr::GetInstance()->ChangeVoice(version, voice);
}
// Takes a device type but no mode, unlike GetVolume above, and asks the engine's side instead of
// the device helper.
int CKIVApiImpl::RTC_GetVolume(kiv::enumSdkVersion version, kiv::enumDeviceType type) {
    return CLiveRtcMgr::GetInstance()->GetVolume(version, type);
}

// The dispatch object: one method per export, each forwarding to one manager operation.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "kiv/kiv.h"

// kiv.cpp keeps one instance, makes it in kiv::Init and destroys it in kiv::UnInit. Its calls into
// the object run with the API mutex held, so they arrive one at a time and a slow method holds up
// the other exports. Null text from the host has become an empty string, or has been rejected,
// before it reaches a std::string parameter here.
class CKIVApiImpl {
public:
    // Construction starts nothing; that is left to Init(), so the object can be stored before the
    // managers run.
    CKIVApiImpl() = default;
    ~CKIVApiImpl();

    // Starts the event dispatcher on the worker pool and the device manager.
    int Init();
    // Shuts the managers down. `apiLock` holds the API mutex; it is released while the
    // dispatcher's loop is awaited and held again on return.
    int UnInit(std::unique_lock<std::mutex>& apiLock);

    int DeviceSetCallback(kiv::device::Callback cb, void* user);
    // The export takes its count from the size of `list` and passes the result on separately, so
    // entries put in `list` reach the host whatever the result is.
    int GetDevices(kiv::enumDeviceType type, std::vector<tagKIVDEVICE>& list);
    int SetDevice(kiv::enumDeviceType type, const std::string& id);
    // The export turns an empty string into -1.
    std::string GetCurrentDeviceId(kiv::enumDeviceType type);
    // The export drops this result and answers 0.
    int SetVolume(kiv::enumDeviceType type, int volume);
    int GetVolume(kiv::enumDeviceType type, kiv::enumVolumeMode mode);

    int LiveSetCallback(kiv::live::Callback cb, void* user);
    // `param` points to a record on the export's stack that is gone once the call returns, so
    // anything needed longer has to be copied. It is not null, even if the host passed none.
    int StartMultiPublish(kiv::enumMediaType type, const Json::Value& value, AVParam* param);
    int StopMultiPublish(int id);
    int GetMultiPublishStatus();
    int StartMultiPlay(kiv::enumMediaType type, const Json::Value& value, long long window);
    int StopMultiPlay(kiv::enumMediaType type, int id);
    int GetMultiPlayIndex(int id);
    // `param` lives as briefly as in StartMultiPublish.
    int StartRecord(kiv::enumMediaType type, const std::string& path, AVParam* param);
    int StopRecord(int id);
    int GrabOneFrame(int id, const std::string& path);
    int GetCurrFileDuration(int id);
    int StartPlayback(kiv::enumMediaType type, long long window, AUDIO_CODECID codec);
    int StopPlayback(int id);

    int VodSetCallback(kiv::vod::Callback cb, void* user);
    // The export lets only kVODProtocolHLS through, so the protocol is not passed on.
    int PlayRemote(const std::string& url, long long window);
    int SetHidePlay(bool hide);
    long long VodQueryPosition(int id);
    long long VodQueryLength(int id);
    int VodStopPlay(int id);
    int VodPause(int id);
    int VodResume(int id);
    int VodSeek(int id, long long ms);

    int MediaSetCallback(kiv::media::Callback cb, void* user);
    int PlayLocal(const std::string& path, long long window);
    long long MediaQueryPosition(int id);
    long long MediaQueryLength(int id);
    int MediaStopPlay(int id);
    int MediaPause(int id);
    int MediaResume(int id);
    int MediaSeek(int id, long long ms);
    long long QueryMediaFileDuration(const std::string& path);

    int MiracastSetCallback(kiv::Miracast::Callback cb, void* user);
    // `port` is the host's own variable, handed through by reference.
    int InitMiracast(int& port);
    int UnInitMiracast();
    int StartMiracastPlayer(long long window);
    int StopMiracastPlayer();
    int StopMiracastPublishConn();
    // The export ignores this result and that of ResumeMiracast.
    int PauseMiracast(kiv::emPAUSE_STATUS status);
    int ResumeMiracast(kiv::emPAUSE_STATUS status);

    // The export copies the text into a new array that it hands to the host.
    std::string GetRtmpIPofDNS(const std::string& url);

    int RtcSetCallback(kiv::rtc::Callback cb, void* user);
    int RTC_Init(kiv::enumSdkVersion version, const std::string& appId, const std::string& channelId,
                 unsigned long long uid, const std::string& token, bool flag, void* observer);
    int RTC_UnInit(kiv::enumSdkVersion version);
    int RTC_StartAVPublish(kiv::enumSdkVersion version, kiv::enumMediaType type, kiv::enumVideoRes res);
    int RTC_StartScreenShare(kiv::enumSdkVersion version, int a, int b, kiv::enumVideoRes res);
    int RTC_StopAVPublish(kiv::enumSdkVersion version, kiv::enumMediaType type);
    int RTC_StartPlayback(kiv::enumSdkVersion version, kiv::enumMediaType type, void* window, kiv::enumVideoRes res);
    int RTC_StopPlayback(kiv::enumSdkVersion version, kiv::enumMediaType type);
    int RTC_StartRtmpStreamPublish(kiv::enumSdkVersion version, const std::string& url);
    int RTC_StopRtmpStreamPublish(kiv::enumSdkVersion version, const std::string& url);
    int RTC_RegisterRTCVideoFrameObserver(kiv::enumSdkVersion version, void* observer);
    int RTC_UnregisterRTCVideoFrameObserver(kiv::enumSdkVersion version);
    int RTC_StartAVPlay(kiv::enumSdkVersion version, kiv::enumMediaType type, unsigned long long uid, void* window,
                        kiv::enumVideoRes res);
    int RTC_StopAVPlay(kiv::enumSdkVersion version, kiv::enumMediaType type, unsigned long long uid);
    int RTC_ChangeVoice(kiv::enumSdkVersion version, kiv::enumVoiceChanger voice);
    int RTC_GetVolume(kiv::enumSdkVersion version, kiv::enumDeviceType type);
};

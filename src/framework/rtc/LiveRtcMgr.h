// RTC manager behind kiv::rtc: bridges calls through the two RTC engines.
#pragma once

#include <memory>
#include <string>

#include "kiv/kiv.h"

class CLiveRtcMgr {
public:
    static std::shared_ptr<CLiveRtcMgr> GetInstance();
    static void SetInstanceForTest(std::unique_ptr<CLiveRtcMgr> instance);

    virtual ~CLiveRtcMgr() = default;

    virtual int Init(kiv::enumSdkVersion version, std::string appId, std::string channelId,
                     unsigned long long uid, std::string token, std::string extra, bool flag, void* observer);
    virtual int UnInit(kiv::enumSdkVersion version);
    virtual int StartAVPublish(kiv::enumSdkVersion version, kiv::enumMediaType type, kiv::enumVideoRes res);
    virtual int StartScreenShare(kiv::enumSdkVersion version, int a, int b, kiv::enumVideoRes res);
    virtual int StopAVPublish(kiv::enumSdkVersion version, kiv::enumMediaType type);
    virtual int StartPlayback(kiv::enumSdkVersion version, kiv::enumMediaType type, kiv::enumVideoRes res, void* window);
    virtual int StopPlayback(kiv::enumSdkVersion version, kiv::enumMediaType type);
    virtual int StartRtmpStreamPublish(kiv::enumSdkVersion version, std::string url);
    virtual int StopRtmpStreamPublish(kiv::enumSdkVersion version, std::string url);
    virtual int RegisterRTCVideoFrameObserver(kiv::enumSdkVersion version, void* observer);
    virtual int UnregisterRTCVideoFrameObserver(kiv::enumSdkVersion version);
    virtual int StartAVPlay(kiv::enumSdkVersion version, kiv::enumMediaType type, unsigned long long uid,
                            kiv::enumVideoRes res, void* window);
    virtual int StopAVPlay(kiv::enumSdkVersion version, kiv::enumMediaType type, unsigned long long uid);
    virtual int ChangeVoice(kiv::enumSdkVersion version, kiv::enumVoiceChanger voice);
    virtual int GetVolume(kiv::enumSdkVersion version, kiv::enumDeviceType type);
};

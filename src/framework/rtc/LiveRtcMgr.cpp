#include "framework/rtc/LiveRtcMgr.h"

#include "common/KIVInstance.h"

// The RTC manager survives kiv::UnInit, so it has no UnInstance.
std::shared_ptr<CLiveRtcMgr> CLiveRtcMgr::GetInstance() { return KIVInstance<CLiveRtcMgr>::Get(); }
void CLiveRtcMgr::SetInstanceForTest(std::unique_ptr<CLiveRtcMgr> instance) {
    KIVInstance<CLiveRtcMgr>::Replace(std::move(instance));
}

// The RTC bridge is not built yet: every operation fails.
int CLiveRtcMgr::Init(kiv::enumSdkVersion, std::string, std::string, unsigned long long, std::string, std::string,
                      bool, void*) {
    return -1;
}
int CLiveRtcMgr::UnInit(kiv::enumSdkVersion) { return -1; }
int CLiveRtcMgr::StartAVPublish(kiv::enumSdkVersion, kiv::enumMediaType, kiv::enumVideoRes) { return -1; }
int CLiveRtcMgr::StartScreenShare(kiv::enumSdkVersion, int, int, kiv::enumVideoRes) { return -1; }
int CLiveRtcMgr::StopAVPublish(kiv::enumSdkVersion, kiv::enumMediaType) { return -1; }
int CLiveRtcMgr::StartPlayback(kiv::enumSdkVersion, kiv::enumMediaType, kiv::enumVideoRes, void*) { return -1; }
int CLiveRtcMgr::StopPlayback(kiv::enumSdkVersion, kiv::enumMediaType) { return -1; }
int CLiveRtcMgr::StartRtmpStreamPublish(kiv::enumSdkVersion, std::string) { return -1; }
int CLiveRtcMgr::StopRtmpStreamPublish(kiv::enumSdkVersion, std::string) { return -1; }
int CLiveRtcMgr::RegisterRTCVideoFrameObserver(kiv::enumSdkVersion, void*) { return -1; }
int CLiveRtcMgr::UnregisterRTCVideoFrameObserver(kiv::enumSdkVersion) { return -1; }
int CLiveRtcMgr::StartAVPlay(kiv::enumSdkVersion, kiv::enumMediaType, unsigned long long, kiv::enumVideoRes, void*) {
    return -1;
}
int CLiveRtcMgr::StopAVPlay(kiv::enumSdkVersion, kiv::enumMediaType, unsigned long long) { return -1; }
int CLiveRtcMgr::ChangeVoice(kiv::enumSdkVersion, kiv::enumVoiceChanger) { return -1; }
int CLiveRtcMgr::GetVolume(kiv::enumSdkVersion, kiv::enumDeviceType) { return -1; }

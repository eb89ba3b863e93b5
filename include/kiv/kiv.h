// Public interface of the kiv media framework.
//
// A host program includes this header, links libkiv.so and drives the library through the
// functions below. Every function answers with a result code; none throws. Events reach the
// host through the callbacks it registers, always on the library's one dispatcher thread.
//
// The records are part of the binary interface: their layouts are fixed (64-bit, natural
// alignment) and asserted below. Json::Value and std::string travel by value, so host and
// library must be built with the same jsoncpp and the same C++ standard library.
#pragma once

#include <cstddef>
#include <string>

#include <json/value.h>

#if defined(KIV_BUILDING_LIBRARY)
#define KIV_API __attribute__((visibility("default")))
#else
#define KIV_API
#endif

// ---------------------------------------------------------------------------------------------
// Records (global namespace)
// ---------------------------------------------------------------------------------------------

// FLV sound-format numbers of the audio codecs the library publishes and plays.
enum AUDIO_CODECID : int {
    AUDIO_CODECID_AAC = 10,
    AUDIO_CODECID_SPEEX = 11,
};

// Describes PCM samples: a publish parameter block, and the header of every audio buffer.
struct AudioParam {
    int iReserved = 0;
    int iSampleRate = 16000;
    int iBitsPerSample = 16;
    int iChannels = 1;
    int iSamplesPerFrame = 160;  // per channel in one 10 ms frame
    int iAudioCodecId = AUDIO_CODECID_SPEEX;
};

// Describes a video frame or the desktop capture region.
struct VideoParam {
    int iReserved0 = 0;
    int iReserved1 = 0;
    int iReserved2 = 0;
    int iX = 0;
    int iY = 0;
    int iWidth = 640;
    int iHeight = 480;
    int iReserved3 = 0;
    int iReserved4 = 0;
    int iFps = 20;
    int iBitRate = 0;  // 0 means iWidth * iHeight * 2
    int iVideoCodecId = 7;  // FLV video codec id, 7 = AVC
    int iDesktopSourceId = 0;
};

// Publish and record parameters.
struct AVParam {
    AudioParam audio;
    VideoParam video;
    int iAdts = 0;  // 1: the AAC encoder emits bare ADTS frames
    bool bHasAudio = false;
    bool bHasVideo = false;
    bool bIsDesktop = false;
};

// One audio or video device.
struct tagKIVDEVICE {
    char id[256];
    char name[256];
    int isDefault;

    tagKIVDEVICE() : id{}, name{}, isDefault(0) {}
};

static_assert(sizeof(AudioParam) == 24, "AudioParam layout");
static_assert(offsetof(AudioParam, iSampleRate) == 4 && offsetof(AudioParam, iAudioCodecId) == 20,
              "AudioParam layout");
static_assert(sizeof(VideoParam) == 52, "VideoParam layout");
static_assert(offsetof(VideoParam, iX) == 12 && offsetof(VideoParam, iWidth) == 20 &&
                  offsetof(VideoParam, iFps) == 36 && offsetof(VideoParam, iBitRate) == 40 &&
                  offsetof(VideoParam, iVideoCodecId) == 44 &&
                  offsetof(VideoParam, iDesktopSourceId) == 48,
              "VideoParam layout");
static_assert(sizeof(AVParam) == 84, "AVParam layout");
static_assert(offsetof(AVParam, video) == 24 && offsetof(AVParam, iAdts) == 76 &&
                  offsetof(AVParam, bHasAudio) == 80 && offsetof(AVParam, bHasVideo) == 81 &&
                  offsetof(AVParam, bIsDesktop) == 82,
              "AVParam layout");
static_assert(sizeof(tagKIVDEVICE) == 516, "tagKIVDEVICE layout");
static_assert(offsetof(tagKIVDEVICE, name) == 256 && offsetof(tagKIVDEVICE, isDefault) == 512,
              "tagKIVDEVICE layout");

namespace kiv {

// ---------------------------------------------------------------------------------------------
// Enumerations (32-bit; any value of the int range is a valid argument)
// ---------------------------------------------------------------------------------------------

enum enumDeviceType : int {
    kDeviceNone = -1,
    kDeviceMic = 0,
    kDeviceSpeaker = 1,
    kDeviceCamera = 2,
};

enum enumVolumeMode : int {
    kVolumeValue = 0,  // device volume 0..255
    kVolumeLevel = 1,  // current signal level 0..9 (any value but 0 reads the level)
};

enum enumMediaType : int {
    kMediaAudio = 0,
    kMediaVideo = 1,
    kMediaDesktop = 2,
    kMediaAudioVideo = 3,
};

enum enumVideoRes : int {
    kVideoRes160x120 = 0,
    kVideoRes320x240 = 1,
    kVideoRes640x480 = 2,
    kVideoRes1280x720 = 3,
    kVideoRes1920x1080 = 4,
};

enum enumSdkVersion : int {
    kSdkAgora = 0,
    kSdkPano = 1,
};

enum enumVoiceChanger : int {
    kVoiceChangerOff = 0,
    kVoiceChanger1 = 1,
    kVoiceChanger2 = 2,
    kVoiceChanger3 = 3,
    kVoiceChanger4 = 4,
};

enum enumRtcCode : int {
    kRtcJoined = 1,
    kRtcJoinFailed = 2,
    kRtcLeft = 3,
    kRtcUserJoined = 4,
    kRtcUserOffline = 5,
    kRtcRemoteVideoStarted = 6,
    kRtcRemoteAudioStarted = 7,
    kRtcRemoteAudioStopped = 8,
    kRtcRemoteVideoStopped = 9,
    kRtcSendStats = 10,
    kRtcRecvStats = 11,
    kRtcFirstLocalVideoPublished = 12,
    kRtcFirstLocalAudioPublished = 13,
    kRtcLocalState2Failed = 14,
    kRtcLocalState1Failed = 15,
    kRtcLocalState1 = 16,
    kRtcLocalState2 = 17,
    kRtcRtmpPublishStarted = 18,
    kRtcRtmpPublishStopped = 19,
    kRtcRtmpPublishFailed = 20,
};

enum enumVODProtocolType : int {
    kVODProtocolHLS = 0,
};

// Pause and resume modes of the mirroring receiver. 0 flushes the receive queues; 3 and 4 are
// only recorded by the server; every other value is accepted and ignored.
enum emPAUSE_STATUS : int {
    kPauseFlush = 0,
    kPauseMark3 = 3,
    kPauseMark4 = 4,
};

// ---------------------------------------------------------------------------------------------
// Exported functions
// ---------------------------------------------------------------------------------------------

KIV_API int Init();
KIV_API int UnInit();
KIV_API int ResetLog();

namespace device {
using Callback = void (*)(enumDeviceType type, unsigned eventId, void* user);
KIV_API int SetCallback(Callback cb, void* user);
KIV_API int GetDevices(enumDeviceType type, tagKIVDEVICE** out, int& count);
KIV_API int SetDevice(enumDeviceType type, const char* id);
KIV_API int GetCurrentDeviceId(enumDeviceType type, char* buffer, int length);
KIV_API int SetVolume(enumDeviceType type, int volume);
KIV_API int GetVolume(enumDeviceType type, enumVolumeMode mode);
}  // namespace device

namespace live {
using Callback = void (*)(unsigned id, unsigned eventId, void* user);
KIV_API int SetCallback(Callback cb, void* user);
KIV_API int OpenTencentAV(int a, int b, const char* s1, const char* s2, const char* s3, const char* s4);
KIV_API int CloseTencentAV();
KIV_API int StartMultiPublish(enumMediaType type, Json::Value value, AVParam* param);
KIV_API int StopMultiPublish(int id);
KIV_API int GetMultiPublishStatus();
KIV_API int StartMultiPlay(enumMediaType type, Json::Value value, long long window);
KIV_API int StopMultiPlay(enumMediaType type, int id);
KIV_API int GetMultiPlayIndex(int id);
KIV_API int StartRecord(enumMediaType type, const char* path, const char* second, AVParam* param);
KIV_API int StopRecord(int id);
KIV_API int GrabOneFrame(int id, std::string jpegPath);
KIV_API int GetCurrFileDuration(int id);
KIV_API int StartPlayback(enumMediaType type, long long window, AUDIO_CODECID codec);
KIV_API int StopPlayback(int id);
}  // namespace live

namespace vod {
using Callback = void (*)(unsigned id, unsigned eventId, void* user);
KIV_API int SetCallback(Callback cb, void* user);
KIV_API int PlayRemote(enumVODProtocolType protocol, const char* url, long long window);
KIV_API int SetHidePlay(bool hide);
KIV_API long long QueryPosition(int id);
KIV_API long long QueryLength(int id);
KIV_API int StopPlay(int id);
KIV_API int Pause(int id);
KIV_API int Resume(int id);
KIV_API int Seek(int id, long long ms);
}  // namespace vod

namespace media {
using Callback = void (*)(unsigned id, unsigned eventId, void* user);
KIV_API int SetCallback(Callback cb, void* user);
KIV_API int PlayLocal(const char* path, long long window);
KIV_API long long QueryPosition(int id);
KIV_API long long QueryLength(int id);
KIV_API int StopPlay(int id);
KIV_API int Pause(int id);
KIV_API int Resume(int id);
KIV_API int Seek(int id, long long ms);
KIV_API long long QueryMediaFileDuration(const char* path);
}  // namespace media

namespace Miracast {
using Callback = void (*)(unsigned id, unsigned eventId, const char* text, void* user);
KIV_API int SetCallback(Callback cb, void* user);
KIV_API int InitMiracast(int& port);
KIV_API int UnInitMiracast();
KIV_API int StartMiracastPlayer(long long window);
KIV_API int StopMiracastPlayer();
KIV_API int StopMiracastPublishConn();
KIV_API int PauseMiracast(emPAUSE_STATUS status);
KIV_API int ResumeMiracast(emPAUSE_STATUS status);
}  // namespace Miracast

namespace Utility {
// The answer is allocated with new[] and belongs to the caller.
KIV_API char* GetRtmpIPofDNS(const char* url);
}  // namespace Utility

namespace rtc {
using Callback = void (*)(enumSdkVersion version, enumRtcCode code, unsigned long long uid,
                          std::string json, void* user);
KIV_API int SetCallback(Callback cb, void* user);
KIV_API int RTC_Init(enumSdkVersion version, const char* appId, const char* channelId,
                     unsigned long long uid, const char* token, bool flag, void* frameObserver);
KIV_API int RTC_UnInit(enumSdkVersion version);
KIV_API int RTC_StartAVPublish(enumSdkVersion version, enumMediaType type, enumVideoRes res);
KIV_API int RTC_StartScreenShare(enumSdkVersion version, int a, int b, enumVideoRes res);
KIV_API int RTC_StopAVPublish(enumSdkVersion version, enumMediaType type);
KIV_API int RTC_StartPlayback(enumSdkVersion version, enumMediaType type, void* window, enumVideoRes res);
KIV_API int RTC_StopPlayback(enumSdkVersion version, enumMediaType type);
KIV_API int RTC_StartRtmpStreamPublish(enumSdkVersion version, const char* url);
KIV_API int RTC_StopRtmpStreamPublish(enumSdkVersion version, const char* url);
KIV_API int RTC_RegisterRTCVideoFrameObserver(enumSdkVersion version, void* observer);
KIV_API int RTC_UnregisterRTCVideoFrameObserver(enumSdkVersion version);
KIV_API int RTC_StartAVPlay(enumSdkVersion version, enumMediaType type, unsigned long long uid,
                            void* window, enumVideoRes res);
KIV_API int RTC_StopAVPlay(enumSdkVersion version, enumMediaType type, unsigned long long uid);
KIV_API int RTC_ChangeVoice(enumSdkVersion version, enumVoiceChanger voice);
KIV_API int RTC_GetVolume(enumSdkVersion version, enumDeviceType type);
}  // namespace rtc

}  // namespace kiv

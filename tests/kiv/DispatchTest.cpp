// The exports seen from the host: defaults while the library is not initialised, and what each
// export passes on to its manager once it is.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "MockManagers.h"
#include "framework/CallbackEventMgr.h"
#include "kiv/kiv.h"
#include "platform/Winsock.h"

using kivtest::kFakeResult;
using kivtest::ParamIs;
using kivtest::PlayUrl;
using kivtest::PublishUrl;
using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgReferee;
using M = kivtest::MockManagers;

namespace {

// The four callbacks do nothing; the tests need only their addresses. IdCb serves live, vod and
// media alike, since those three take the same signature.
void DeviceCb(kiv::enumDeviceType, unsigned, void*) {}
void IdCb(unsigned, unsigned, void*) {}
void MiracastCb(unsigned, unsigned, const char*, void*) {}
void RtcCb(kiv::enumSdkVersion, kiv::enumRtcCode, unsigned long long, std::string, void*) {}

// The two URLs differ in their last segment, so a publish call that was handed the play URL, or
// the reverse, does not match.
const char* const kPublishUrl = "rtmp://127.0.0.1/live/a";
const char* const kPlayUrl = "rtmp://127.0.0.1/live/b";

// The publish JSON carries its URL inside an array: append on the still missing member "rtmpUrl"
// turns it into an array with one element. The play JSON below holds a plain string instead.
Json::Value PublishJson() {
    Json::Value v;
    v["rtmpUrl"].append(kPublishUrl);
    return v;
}

Json::Value PlayJson() {
    Json::Value v;
    v["url"] = kPlayUrl;
    return v;
}

// Builds the expected value for window, context and observer arguments. Such a pointer is compared
// by address only and must not be dereferenced, as nothing lives at 0x10 or 0x20.
void* Ptr(uintptr_t value) { return reinterpret_cast<void*>(value); }

// One row of the export table: a call with fixed arguments, its answer without the library, the
// manager operation it leads to and its answer with the mocks installed. The same row serves three
// passes: before Init, after UnInit and with mocks.
struct ExportCase {
    const char* name;
    // Runs once in each pass, so it has to build its arguments afresh and leave nothing behind
    // that changes a later answer. The long long return type lets int results and 64-bit positions
    // share one table.
    std::function<long long()> call;
    // In the table this is -1 for most exports. It is 0 for the SetCallback and SetVolume exports,
    // for pausing and resuming Miracast, for the position and length queries and for
    // GetCurrFileDuration.
    long long uninitialised;  // the default before Init and after UnInit
    // The one manager operation the export must reach, with its arguments; none when the export
    // answers by itself.
    std::function<void(M&)> expect;
    // kFakeResult here shows that the manager's answer was passed through. A 0 beside a set
    // expectation shows that the export drops the answer, and a row without an expectation gives
    // the export's own verdict, such as -1 for a refused argument.
    long long initialised;    // the export's answer with the mock managers
};

// The table is a function-local static, built on first use and shared by both tests that walk it.
// Its rows also fix how null text is treated: SetDevice, PlayRemote, StartRecord and
// RTC_StopRtmpStreamPublish pass it on as an empty string, while QueryMediaFileDuration answers -1
// without reaching the manager. Some 64-bit arguments are chosen above 32 bits so that narrowing
// would show: 0x1234567890 must arrive as 78187493520, and cut to 32 bits it would be 878082192.
const std::vector<ExportCase>& Cases() {
    // The GetVolume rows take the answer from the reference argument, not from the manager's
    // result: the microphone row sets 201, returns kFakeResult and expects 201. With a null
    // parameter, the publish and record exports build a default one and derive its flags from the
    // media type. Type 3 gives a=1 v=1 d=0 and type 2 gives d=1 alone. Type 7 gives no flag
    // although it contains the bits of 3, so the type is compared as a value and not read as a bit
    // mask.
    static const std::vector<ExportCase> cases = {
        {"device::SetCallback", [] { return kiv::device::SetCallback(DeviceCb, nullptr); }, 0, nullptr, 0},
        {"device::SetDevice mic", [] { return kiv::device::SetDevice(kiv::kDeviceMic, "m1"); }, -1,
         [](M& m) { EXPECT_CALL(*m.devices, SetCurrMicDeviceId("m1")); }, kFakeResult},
        {"device::SetDevice speaker", [] { return kiv::device::SetDevice(kiv::kDeviceSpeaker, "s1"); }, -1,
         [](M& m) { EXPECT_CALL(*m.devices, SetCurrSpeakerDeviceId("s1")); }, kFakeResult},
        {"device::SetDevice camera null id", [] { return kiv::device::SetDevice(kiv::kDeviceCamera, nullptr); }, -1,
         [](M& m) { EXPECT_CALL(*m.devices, SetCurrCameraDeviceId("")); }, kFakeResult},
        {"device::SetDevice other type", [] { return kiv::device::SetDevice(kiv::kDeviceNone, "x"); }, -1, nullptr, -1},
        {"device::SetVolume mic drops result", [] { return kiv::device::SetVolume(kiv::kDeviceMic, 300); }, 0,
         [](M& m) { EXPECT_CALL(*m.devices, SetMicVolume(300u)); }, 0},
        {"device::SetVolume speaker", [] { return kiv::device::SetVolume(kiv::kDeviceSpeaker, 12); }, 0,
         [](M& m) { EXPECT_CALL(*m.devices, SetSpeakerVolume(12u)); }, 0},
        {"device::SetVolume camera does nothing", [] { return kiv::device::SetVolume(kiv::kDeviceCamera, 12); }, 0,
         nullptr, 0},
        {"device::GetVolume mic value", [] { return kiv::device::GetVolume(kiv::kDeviceMic, kiv::kVolumeValue); },
         -1, [](M& m) { EXPECT_CALL(*m.devices, GetMicVolume(_)).WillOnce(DoAll(SetArgReferee<0>(201), Return(kFakeResult))); }, 201},
        {"device::GetVolume mic level", [] { return kiv::device::GetVolume(kiv::kDeviceMic, kiv::kVolumeLevel); },
         -1, [](M& m) { EXPECT_CALL(*m.devices, GetMicLevel(_)).WillOnce(DoAll(SetArgReferee<0>(7), Return(1))); }, 7},
        {"device::GetVolume speaker value",
         [] { return kiv::device::GetVolume(kiv::kDeviceSpeaker, kiv::kVolumeValue); }, -1,
         [](M& m) { EXPECT_CALL(*m.devices, GetSpeakerVolume(_)).WillOnce(DoAll(SetArgReferee<0>(202), Return(kFakeResult))); }, 202},
        {"device::GetVolume speaker mode 5 reads level",
         [] { return kiv::device::GetVolume(kiv::kDeviceSpeaker, static_cast<kiv::enumVolumeMode>(5)); }, -1,
         [](M& m) { EXPECT_CALL(*m.devices, GetSpeakerLevel(_)).WillOnce(DoAll(SetArgReferee<0>(8), Return(1))); }, 8},
        {"device::GetVolume camera", [] { return kiv::device::GetVolume(kiv::kDeviceCamera, kiv::kVolumeValue); },
         -1, nullptr, 0},

        {"live::SetCallback", [] { return kiv::live::SetCallback(IdCb, nullptr); }, 0, nullptr, 0},
        {"live::OpenTencentAV all texts", [] { return kiv::live::OpenTencentAV(1, 2, "a", "b", "c", "d"); }, -1,
         nullptr, 0},
        {"live::OpenTencentAV a null text", [] { return kiv::live::OpenTencentAV(1, 2, "a", nullptr, "c", "d"); },
         -1, nullptr, -1},
        {"live::CloseTencentAV", [] { return kiv::live::CloseTencentAV(); }, -1, nullptr, 0},
        {"live::StartMultiPublish default param type 3",
         [] { return kiv::live::StartMultiPublish(kiv::kMediaAudioVideo, PublishJson(), nullptr); }, -1,
         [](M& m) { EXPECT_CALL(*m.near, StartMultiPublish(kiv::kMediaAudioVideo, PublishUrl(kPublishUrl), ParamIs("rate=16000 codec=11 w=640 h=480 fps=20 adts=0 a=1 v=1 d=0"))); },
         kFakeResult},
        {"live::StartMultiPublish default param type 2",
         [] { return kiv::live::StartMultiPublish(kiv::kMediaDesktop, PublishJson(), nullptr); }, -1,
         [](M& m) { EXPECT_CALL(*m.near, StartMultiPublish(kiv::kMediaDesktop, PublishUrl(kPublishUrl), ParamIs("rate=16000 codec=11 w=640 h=480 fps=20 adts=0 a=0 v=0 d=1"))); },
         kFakeResult},
        {"live::StartMultiPublish default param type 7 sets no flag",
         [] { return kiv::live::StartMultiPublish(static_cast<kiv::enumMediaType>(7), PublishJson(), nullptr); }, -1,
         [](M& m) { EXPECT_CALL(*m.near, StartMultiPublish(static_cast<kiv::enumMediaType>(7), PublishUrl(kPublishUrl), ParamIs("rate=16000 codec=11 w=640 h=480 fps=20 adts=0 a=0 v=0 d=0"))); },
         kFakeResult},
        {"live::StartMultiPublish host param is copied",
         [] {
             // With a parameter from the host the flags come from that parameter and not from the
             // media type: the call says kMediaVideo, yet a=1 v=0 is expected, because only
             // bHasAudio was set. Size and frame rate are left alone here, so 640 x 480 at 20 must
             // come from AVParam's own defaults.
             AVParam p;
             p.audio.iSampleRate = 44100;
             p.audio.iAudioCodecId = AUDIO_CODECID_AAC;
             p.iAdts = 1;
             p.bHasAudio = true;
             return kiv::live::StartMultiPublish(kiv::kMediaVideo, PublishJson(), &p);
         },
         -1, [](M& m) { EXPECT_CALL(*m.near, StartMultiPublish(kiv::kMediaVideo, PublishUrl(kPublishUrl), ParamIs("rate=44100 codec=10 w=640 h=480 fps=20 adts=1 a=1 v=0 d=0"))); },
         kFakeResult},
        {"live::StopMultiPublish", [] { return kiv::live::StopMultiPublish(10000); }, -1, [](M& m) { EXPECT_CALL(*m.near, StopMultiPublish(10000)); },
         kFakeResult},
        {"live::GetMultiPublishStatus", [] { return kiv::live::GetMultiPublishStatus(); }, -1,
         [](M& m) { EXPECT_CALL(*m.near, GetMultiPublishStatus()); }, kFakeResult},
        {"live::StartMultiPlay", [] { return kiv::live::StartMultiPlay(kiv::kMediaVideo, PlayJson(), 0x1234567890LL); },
         -1, [](M& m) { EXPECT_CALL(*m.far, StartMultiPlay(kiv::kMediaVideo, PlayUrl(kPlayUrl), 78187493520LL)); }, kFakeResult},
        {"live::StopMultiPlay", [] { return kiv::live::StopMultiPlay(kiv::kMediaAudio, -1); }, -1,
         [](M& m) { EXPECT_CALL(*m.far, StopMultiPlay(kiv::kMediaAudio, -1)); }, kFakeResult},
        {"live::GetMultiPlayIndex", [] { return kiv::live::GetMultiPlayIndex(3); }, -1, [](M& m) { EXPECT_CALL(*m.far, GetMultiPlayIndex(3)); },
         kFakeResult},
        {"live::StartRecord empty second text",
         [] { return kiv::live::StartRecord(kiv::kMediaAudio, "/tmp/a.mp3", "", nullptr); }, -1,
         [](M& m) { EXPECT_CALL(*m.record, StartRecord(0, "/tmp/a.mp3", ParamIs("rate=16000 codec=11 w=640 h=480 fps=20 adts=0 a=1 v=0 d=0"))); }, kFakeResult},
        {"live::StartRecord null second text and path",
         [] { return kiv::live::StartRecord(kiv::kMediaDesktop, nullptr, nullptr, nullptr); }, -1,
         [](M& m) { EXPECT_CALL(*m.record, StartRecord(2, "", ParamIs("rate=16000 codec=11 w=640 h=480 fps=20 adts=0 a=0 v=0 d=1"))); }, kFakeResult},
        {"live::StartRecord non-empty second text refused",
         [] { return kiv::live::StartRecord(kiv::kMediaAudio, "/tmp/a.mp3", "x", nullptr); }, -1, nullptr, -1},
        {"live::StopRecord", [] { return kiv::live::StopRecord(106); }, -1, [](M& m) { EXPECT_CALL(*m.record, StopRecord(106)); }, kFakeResult},
        {"live::GrabOneFrame", [] { return kiv::live::GrabOneFrame(108, "/tmp/s.jpg"); }, -1,
         [](M& m) { EXPECT_CALL(*m.record, GrabOneFrame(108, "/tmp/s.jpg")); }, kFakeResult},
        {"live::GetCurrFileDuration", [] { return kiv::live::GetCurrFileDuration(108); }, 0,
         [](M& m) { EXPECT_CALL(*m.record, GetCurrFileDuration(108)); }, kFakeResult},
        {"live::StartPlayback", [] { return kiv::live::StartPlayback(kiv::kMediaAudio, 77, AUDIO_CODECID_AAC); }, -1,
         [](M& m) { EXPECT_CALL(*m.near, StartPlayback(kiv::kMediaAudio, 77, AUDIO_CODECID_AAC)); }, kFakeResult},
        {"live::StopPlayback", [] { return kiv::live::StopPlayback(104); }, -1, [](M& m) { EXPECT_CALL(*m.near, StopPlayback(104)); }, kFakeResult},

        {"vod::SetCallback", [] { return kiv::vod::SetCallback(IdCb, nullptr); }, 0, nullptr, 0},
        {"vod::PlayRemote HLS", [] { return kiv::vod::PlayRemote(kiv::kVODProtocolHLS, "http://h/a.m3u8", 9); }, -1,
         [](M& m) { EXPECT_CALL(*m.vod, PlayRemote("http://h/a.m3u8", 9)); }, kFakeResult},
        {"vod::PlayRemote null url", [] { return kiv::vod::PlayRemote(kiv::kVODProtocolHLS, nullptr, 9); }, -1,
         [](M& m) { EXPECT_CALL(*m.vod, PlayRemote("", 9)); }, kFakeResult},
        {"vod::PlayRemote protocol 1 refused",
         [] { return kiv::vod::PlayRemote(static_cast<kiv::enumVODProtocolType>(1), "http://h/a.m3u8", 9); }, -1,
         nullptr, -1},
        {"vod::SetHidePlay", [] { return kiv::vod::SetHidePlay(true); }, -1, [](M& m) { EXPECT_CALL(*m.vod, SetHidePlay(true)); }, kFakeResult},
        {"vod::QueryPosition", [] { return kiv::vod::QueryPosition(2); }, 0, [](M& m) { EXPECT_CALL(*m.vod, QueryPosition(2)); }, kFakeResult},
        {"vod::QueryLength", [] { return kiv::vod::QueryLength(2); }, 0, [](M& m) { EXPECT_CALL(*m.vod, QueryLength(2)); }, kFakeResult},
        {"vod::StopPlay", [] { return kiv::vod::StopPlay(2); }, -1, [](M& m) { EXPECT_CALL(*m.vod, StopPlay(2)); }, kFakeResult},
        {"vod::Pause", [] { return kiv::vod::Pause(2); }, -1, [](M& m) { EXPECT_CALL(*m.vod, Pause(2)); }, kFakeResult},
        {"vod::Resume", [] { return kiv::vod::Resume(2); }, -1, [](M& m) { EXPECT_CALL(*m.vod, Resume(2)); }, kFakeResult},
        {"vod::Seek", [] { return kiv::vod::Seek(2, 5000000000LL); }, -1, [](M& m) { EXPECT_CALL(*m.vod, Seek(2, 5000000000LL)); }, kFakeResult},

        {"media::SetCallback", [] { return kiv::media::SetCallback(IdCb, nullptr); }, 0, nullptr, 0},
        {"media::PlayLocal", [] { return kiv::media::PlayLocal("/tmp/a.mp4", 5); }, -1, [](M& m) { EXPECT_CALL(*m.media, PlayLocal("/tmp/a.mp4", 5)); },
         kFakeResult},
        {"media::QueryPosition", [] { return kiv::media::QueryPosition(1); }, 0, [](M& m) { EXPECT_CALL(*m.media, QueryPosition(1)); }, kFakeResult},
        {"media::QueryLength", [] { return kiv::media::QueryLength(1); }, 0, [](M& m) { EXPECT_CALL(*m.media, QueryLength(1)); }, kFakeResult},
        {"media::StopPlay", [] { return kiv::media::StopPlay(1); }, -1, [](M& m) { EXPECT_CALL(*m.media, StopPlay(1)); }, kFakeResult},
        {"media::Pause", [] { return kiv::media::Pause(1); }, -1, [](M& m) { EXPECT_CALL(*m.media, Pause(1)); }, kFakeResult},
        {"media::Resume", [] { return kiv::media::Resume(1); }, -1, [](M& m) { EXPECT_CALL(*m.media, Resume(1)); }, kFakeResult},
        {"media::Seek", [] { return kiv::media::Seek(1, 1500); }, -1, [](M& m) { EXPECT_CALL(*m.media, Seek(1, 1500)); }, kFakeResult},
        {"media::QueryMediaFileDuration", [] { return kiv::media::QueryMediaFileDuration("/tmp/a.mp3"); }, -1,
         [](M& m) { EXPECT_CALL(*m.media, QueryMediaFileDuration("/tmp/a.mp3")); }, kFakeResult},
        {"media::QueryMediaFileDuration null path", [] { return kiv::media::QueryMediaFileDuration(nullptr); }, -1,
         nullptr, -1},

        {"Miracast::SetCallback", [] { return kiv::Miracast::SetCallback(MiracastCb, nullptr); }, 0, nullptr, 0},
        {"Miracast::InitMiracast",
         [] {
             // Starts at 0, so 12919 can only have come back through the reference that the mock
             // fills.
             int port = 0;
             int r = kiv::Miracast::InitMiracast(port);
             // The table compares a single number, so a lost port is folded into the result: -99
             // replaces kFakeResult and the row fails. Before Init the result is -1, the port is
             // not looked at and -1 is returned as it is.
             return (r == kFakeResult && port != 12919) ? -99 : r;  // the port comes back when it succeeds
         },
         -1, [](M& m) { EXPECT_CALL(*m.miracast, Init(_)).WillOnce(DoAll(SetArgReferee<0>(12919), Return(kFakeResult))); }, kFakeResult},
        {"Miracast::UnInitMiracast", [] { return kiv::Miracast::UnInitMiracast(); }, -1, [](M& m) { EXPECT_CALL(*m.miracast, UnInit()); },
         kFakeResult},
        {"Miracast::StartMiracastPlayer", [] { return kiv::Miracast::StartMiracastPlayer(99); }, -1,
         [](M& m) { EXPECT_CALL(*m.miracast, StartMiracastPlayer(99)); }, kFakeResult},
        {"Miracast::StopMiracastPlayer", [] { return kiv::Miracast::StopMiracastPlayer(); }, -1,
         [](M& m) { EXPECT_CALL(*m.miracast, StopMiracastPlayer()); }, kFakeResult},
        {"Miracast::StopMiracastPublishConn", [] { return kiv::Miracast::StopMiracastPublishConn(); }, -1,
         [](M& m) { EXPECT_CALL(*m.miracast, StopMiracastPublishConn()); }, kFakeResult},
        {"Miracast::PauseMiracast drops result", [] { return kiv::Miracast::PauseMiracast(kiv::kPauseMark3); }, 0,
         [](M& m) { EXPECT_CALL(*m.miracast, PauseMiracast(kiv::kPauseMark3)); }, 0},
        {"Miracast::ResumeMiracast drops result", [] { return kiv::Miracast::ResumeMiracast(kiv::kPauseFlush); }, 0,
         [](M& m) { EXPECT_CALL(*m.miracast, ResumeMiracast(kiv::kPauseFlush)); }, 0},

        {"rtc::SetCallback", [] { return kiv::rtc::SetCallback(RtcCb, nullptr); }, 0, nullptr, 0},
        {"rtc::RTC_Init inserts an empty sixth text",
         [] {
             // The user id needs more than 32 bits; narrowed it would arrive as 3755744309 and the
             // expectation would not match.
             return kiv::rtc::RTC_Init(kiv::kSdkPano, "app", "chan", 12345678901ULL, "tok", true,
                                       reinterpret_cast<void*>(0x10));
         },
         -1, [](M& m) { EXPECT_CALL(*m.rtc, Init(kiv::kSdkPano, "app", "chan", 12345678901ULL, "tok", "", true, Ptr(0x10))); }, kFakeResult},
        {"rtc::RTC_UnInit", [] { return kiv::rtc::RTC_UnInit(kiv::kSdkAgora); }, -1, [](M& m) { EXPECT_CALL(*m.rtc, UnInit(kiv::kSdkAgora)); }, kFakeResult},
        {"rtc::RTC_StartAVPublish",
         [] { return kiv::rtc::RTC_StartAVPublish(kiv::kSdkAgora, kiv::kMediaVideo, kiv::kVideoRes1280x720); }, -1,
         [](M& m) { EXPECT_CALL(*m.rtc, StartAVPublish(kiv::kSdkAgora, kiv::kMediaVideo, kiv::kVideoRes1280x720)); }, kFakeResult},
        {"rtc::RTC_StartScreenShare",
         [] { return kiv::rtc::RTC_StartScreenShare(kiv::kSdkPano, 4, 5, kiv::kVideoRes1920x1080); }, -1,
         [](M& m) { EXPECT_CALL(*m.rtc, StartScreenShare(kiv::kSdkPano, 4, 5, kiv::kVideoRes1920x1080)); }, kFakeResult},
        {"rtc::RTC_StopAVPublish", [] { return kiv::rtc::RTC_StopAVPublish(kiv::kSdkPano, kiv::kMediaAudio); }, -1,
         [](M& m) { EXPECT_CALL(*m.rtc, StopAVPublish(kiv::kSdkPano, kiv::kMediaAudio)); }, kFakeResult},
        {"rtc::RTC_StartPlayback passes resolution before window",
         [] {
             // The host passes the window third and the resolution last, while the manager takes
             // them the other way round. Keep both orders in mind when changing either signature.
             return kiv::rtc::RTC_StartPlayback(kiv::kSdkAgora, kiv::kMediaVideo, reinterpret_cast<void*>(0x20),
                                                kiv::kVideoRes320x240);
         },
         -1, [](M& m) { EXPECT_CALL(*m.rtc, StartPlayback(kiv::kSdkAgora, kiv::kMediaVideo, kiv::kVideoRes320x240, Ptr(0x20))); }, kFakeResult},
        {"rtc::RTC_StopPlayback", [] { return kiv::rtc::RTC_StopPlayback(kiv::kSdkAgora, kiv::kMediaVideo); }, -1,
         [](M& m) { EXPECT_CALL(*m.rtc, StopPlayback(kiv::kSdkAgora, kiv::kMediaVideo)); }, kFakeResult},
        {"rtc::RTC_StartRtmpStreamPublish",
         [] { return kiv::rtc::RTC_StartRtmpStreamPublish(kiv::kSdkAgora, "rtmp://h/l/s"); }, -1,
         [](M& m) { EXPECT_CALL(*m.rtc, StartRtmpStreamPublish(kiv::kSdkAgora, "rtmp://h/l/s")); }, kFakeResult},
        {"rtc::RTC_StopRtmpStreamPublish null url",
         [] { return kiv::rtc::RTC_StopRtmpStreamPublish(kiv::kSdkAgora, nullptr); }, -1,
         [](M& m) { EXPECT_CALL(*m.rtc, StopRtmpStreamPublish(kiv::kSdkAgora, "")); }, kFakeResult},
        {"rtc::RTC_RegisterRTCVideoFrameObserver",
         [] { return kiv::rtc::RTC_RegisterRTCVideoFrameObserver(kiv::kSdkAgora, reinterpret_cast<void*>(0x30)); },
         -1, [](M& m) { EXPECT_CALL(*m.rtc, RegisterRTCVideoFrameObserver(kiv::kSdkAgora, Ptr(0x30))); }, kFakeResult},
        {"rtc::RTC_UnregisterRTCVideoFrameObserver",
         [] { return kiv::rtc::RTC_UnregisterRTCVideoFrameObserver(kiv::kSdkAgora); }, -1,
         [](M& m) { EXPECT_CALL(*m.rtc, UnregisterRTCVideoFrameObserver(kiv::kSdkAgora)); }, kFakeResult},
        {"rtc::RTC_StartAVPlay passes resolution before window",
         [] {
             // The same swap as in RTC_StartPlayback, here after the user id. The window value
             // differs from the one used there, so the two rows cannot be confused in a failure
             // message.
             return kiv::rtc::RTC_StartAVPlay(kiv::kSdkPano, kiv::kMediaVideo, 77ULL, reinterpret_cast<void*>(0x40),
                                              kiv::kVideoRes640x480);
         },
         -1, [](M& m) { EXPECT_CALL(*m.rtc, StartAVPlay(kiv::kSdkPano, kiv::kMediaVideo, 77ULL, kiv::kVideoRes640x480, Ptr(0x40))); }, kFakeResult},
        {"rtc::RTC_StopAVPlay", [] { return kiv::rtc::RTC_StopAVPlay(kiv::kSdkPano, kiv::kMediaAudio, 77ULL); }, -1,
         [](M& m) { EXPECT_CALL(*m.rtc, StopAVPlay(kiv::kSdkPano, kiv::kMediaAudio, 77ULL)); }, kFakeResult},
        {"rtc::RTC_ChangeVoice", [] { return kiv::rtc::RTC_ChangeVoice(kiv::kSdkAgora, kiv::kVoiceChanger4); }, -1,
         [](M& m) { EXPECT_CALL(*m.rtc, ChangeVoice(kiv::kSdkAgora, kiv::kVoiceChanger4)); }, kFakeResult},
        {"rtc::RTC_GetVolume", [] { return kiv::rtc::RTC_GetVolume(kiv::kSdkAgora, kiv::kDeviceSpeaker); }, -1,
         [](M& m) { EXPECT_CALL(*m.rtc, GetVolume(kiv::kSdkAgora, kiv::kDeviceSpeaker)); }, kFakeResult},
    };
    // A new export that can be judged by its return value gets a row above and is then covered in
    // all three passes. GetDevices and GetCurrentDeviceId write through several arguments and so
    // have tests of their own further down.
    return cases;
}

// Needs the library uninitialised and ignores the expect member, as no mocks are installed at that
// point. The checks are non-fatal, so one wrong default does not hide the others, and the text in
// `when` tells the two passes apart.
void ExpectAllDefaults(const char* when) {
    for (const auto& c : Cases()) {
        EXPECT_EQ(c.call(), c.uninitialised) << c.name << " " << when;
    }
}

}  // namespace

TEST(Exports, EveryExportAnswersItsDefaultBeforeInitAndAfterUnInit) {
    // Relies on no earlier test leaving the library initialised, which is why the tests in this
    // file end with UnInit.
    ExpectAllDefaults("before Init");

    // A non-null start value makes the clearing visible; with nullptr the check below would pass
    // even if the export did nothing. It is only compared, never dereferenced.
    tagKIVDEVICE* out = reinterpret_cast<tagKIVDEVICE*>(0x1);
    int count = 55;
    EXPECT_EQ(kiv::device::GetDevices(kiv::kDeviceMic, &out, count), -1);
    EXPECT_EQ(out, nullptr) << "the out pointer is cleared even before Init";
    EXPECT_EQ(count, 55) << "count is untouched";
    // A null out pointer must be tolerated too: there is nothing to clear, and the answer is still
    // -1.
    EXPECT_EQ(kiv::device::GetDevices(kiv::kDeviceMic, nullptr, count), -1);

    // Seven letters and the terminating zero fill all eight bytes, so a write at the start of the
    // buffer would show in the string comparison.
    char buffer[8] = "xxxxxxx";
    EXPECT_EQ(kiv::device::GetCurrentDeviceId(kiv::kDeviceMic, buffer, 8), -1);
    EXPECT_STREQ(buffer, "xxxxxxx");

    // Even without Init the host gets a real heap array holding an empty string, not a null
    // pointer. The host owns it and has to release it with delete[].
    char* address = kiv::Utility::GetRtmpIPofDNS("rtmp://127.0.0.1/live/x");
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address[0], '\0');
    delete[] address;
    EXPECT_EQ(kiv::ResetLog(), -1);
    EXPECT_EQ(kiv::UnInit(), 0);

    // A full round, so the second pass proves that UnInit takes the exports back to their defaults
    // and does not leave them answering from managers of the finished session.
    kiv::Init();
    kiv::UnInit();
    ExpectAllDefaults("after UnInit");
    EXPECT_EQ(kiv::ResetLog(), -1);
}

TEST(Exports, EachExportReachesOneManagerOperationWithItsArguments) {
    // Init comes first, then the mocks are put in place, so the exports see an initialised library
    // whose managers are the mocks.
    kiv::Init();
    M m = kivtest::InstallMockManagers();
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        // The expectation has to stand before the call is made. Rows with a null expect hold an
        // empty std::function, which tests as false and is skipped; for them any manager call is
        // an error.
        if (c.expect) c.expect(m);  // the mocks are strict: any other call fails the case
        EXPECT_EQ(c.call(), c.initialised);
        // Called inside the loop, while SCOPED_TRACE is in force, so a failure reported here
        // carries the name of its own row, and before the next row sets its expectation.
        m.Checkpoint();
    }
    kiv::UnInit();
}

// Two devices named after the list operation, the first the default.
auto TwoDevices(const std::string& op) {
    // The operation name is captured by value because the mock runs this action later, after
    // TwoDevices has returned and its argument may be gone. The action fills the manager's output
    // list and returns 0 for success.
    return [op](std::vector<tagKIVDEVICE>& list) {
        list.clear();
        for (int i = 0; i < 2; ++i) {
            tagKIVDEVICE d;
            // For "GetMicList" this yields the ids GetMicList-id-0 and GetMicList-id-1, and the
            // names "GetMicList 0" and "GetMicList 1". The text shows which list operation
            // supplied a device.
            snprintf(d.id, sizeof(d.id), "%s-id-%d", op.c_str(), i);
            snprintf(d.name, sizeof(d.name), "%s %d", op.c_str(), i);
            d.isDefault = i == 0;
            list.push_back(d);
        }
        return 0;
    };
}

TEST(Exports, GetDevicesHandsTheHostANewArray) {
    kiv::Init();
    M m = kivtest::InstallMockManagers();
    struct {
        kiv::enumDeviceType type;
        const char* op;
        // Kept as a function so that only the current row's expectation is set. An export that
        // asks for the wrong list then meets an operation nobody expects.
        std::function<void()> expect;
    } table[] = {
        {kiv::kDeviceMic, "GetMicList", [&] { EXPECT_CALL(*m.devices, GetMicList(_)).WillOnce(TwoDevices("GetMicList")); }},
        {kiv::kDeviceSpeaker, "GetSpeakerList",
         [&] { EXPECT_CALL(*m.devices, GetSpeakerList(_)).WillOnce(TwoDevices("GetSpeakerList")); }},
        {kiv::kDeviceCamera, "GetCameraList",
         [&] { EXPECT_CALL(*m.devices, GetCameraList(_)).WillOnce(TwoDevices("GetCameraList")); }},
    };
    for (const auto& row : table) {
        row.expect();
        tagKIVDEVICE* out = nullptr;
        // An impossible count, so that the 2 checked below must have been written by the export.
        int count = -5;
        EXPECT_EQ(kiv::device::GetDevices(row.type, &out, count), 0);
        // This check and the next are fatal because the lines after them index into the array.
        ASSERT_EQ(count, 2);
        ASSERT_NE(out, nullptr);
        // Looks at the id of the first device and the name of the second, which covers both
        // elements and both text fields of the copy.
        EXPECT_EQ(std::string(out[0].id), std::string(row.op) + "-id-0");
        EXPECT_EQ(out[0].isDefault, 1);
        EXPECT_EQ(std::string(out[1].name), std::string(row.op) + " 1");
        // The array belongs to the host once GetDevices returns, so the caller frees it, with
        // delete[] to match an array.
        delete[] out;
        m.Checkpoint();
    }
    // An unknown device type on an initialised library fails with -1 but still writes both
    // outputs: the pointer becomes null and the count 0. Before Init the count keeps its old value
    // instead, as the first test shows.
    tagKIVDEVICE* out = reinterpret_cast<tagKIVDEVICE*>(0x1);
    int count = -5;
    EXPECT_EQ(kiv::device::GetDevices(kiv::kDeviceNone, &out, count), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(count, 0);
    kiv::UnInit();
}

TEST(Exports, GetCurrentDeviceIdCopiesExactlyTheIdBytes) {
    kiv::Init();
    // The returned handle is not kept because this test sets no expectations and works with the
    // answers the mocks give on their own.
    kivtest::InstallMockManagers();
    const std::string id = "mic-0123";  // what the mock answers for the microphone
    // The id has eight bytes. Length 8 succeeds although it leaves no room for a terminator, and
    // 18 succeeds with room to spare. Length 7 is one too short and fails, as do 0, -1 and a null
    // buffer with an ample length of 64.
    struct {
        int length;
        bool nullBuffer;
        int result;
    } table[] = {{static_cast<int>(id.size()), false, 0},
                 {static_cast<int>(id.size()) + 10, false, 0},
                 {static_cast<int>(id.size()) - 1, false, -1},
                 {0, false, -1},
                 {-1, false, -1},
                 {64, true, -1}};
    for (const auto& row : table) {
        char buffer[64];
        // The filler is a character that does not occur in the id, so each byte the export wrote
        // can be told from one it left alone.
        std::memset(buffer, '#', sizeof(buffer));
        EXPECT_EQ(kiv::device::GetCurrentDeviceId(kiv::kDeviceMic, row.nullBuffer ? nullptr : buffer, row.length),
                  row.result)
            << "length " << row.length;
        if (row.result == 0) {
            // Built with an explicit length, because the copied id has no terminator and reading
            // it as a C string would run on into the filler.
            EXPECT_EQ(std::string(buffer, id.size()), id);
            EXPECT_EQ(buffer[id.size()], '#') << "no terminating zero is written";
        } else {
            EXPECT_EQ(buffer[0], '#') << "the buffer is left as it was";
        }
    }
    // The buffer is large enough here, so the failures come from the device type alone: the
    // camera's id is empty and kDeviceNone has none. Both calls share the buffer, and the final
    // check covers them together.
    char buffer[64] = "untouched";
    EXPECT_EQ(kiv::device::GetCurrentDeviceId(kiv::kDeviceCamera, buffer, 64), -1) << "an empty id fails";
    EXPECT_EQ(kiv::device::GetCurrentDeviceId(kiv::kDeviceNone, buffer, 64), -1);
    EXPECT_STREQ(buffer, "untouched");
    kiv::UnInit();
}

TEST(Exports, SetCallbackRegistersThePairWithTheDispatcher) {
    kiv::Init();
    // Only the address matters: it is the user pointer that must come back unchanged beside each
    // callback.
    int user = 0;
    struct {
        int kind;
        std::function<int()> set;
        // Held as void* because GetCallback hands back callbacks of all kinds through that one
        // type.
        void* fn;
    } table[] = {
        {kDeviceCbPtrType, [&] { return kiv::device::SetCallback(DeviceCb, &user); }, reinterpret_cast<void*>(DeviceCb)},
        {kLiveCbPtrType, [&] { return kiv::live::SetCallback(IdCb, &user); }, reinterpret_cast<void*>(IdCb)},
        {kVodCbPtrType, [&] { return kiv::vod::SetCallback(IdCb, &user); }, reinterpret_cast<void*>(IdCb)},
        {kMediaCbPtrType, [&] { return kiv::media::SetCallback(IdCb, &user); }, reinterpret_cast<void*>(IdCb)},
        {kMiracastCbPtrType, [&] { return kiv::Miracast::SetCallback(MiracastCb, &user); },
         reinterpret_cast<void*>(MiracastCb)},
        {kRtcCbPtrType, [&] { return kiv::rtc::SetCallback(RtcCb, &user); }, reinterpret_cast<void*>(RtcCb)},
    };
    for (const auto& row : table) {
        EXPECT_EQ(row.set(), 0);
        // Reset for each row, so a kind with nothing stored cannot pass on the values read for the
        // row before.
        void* fn = nullptr;
        void* u = nullptr;
        CCallbackEventMgr::GetInstance()->GetCallback(row.kind, fn, u);
        EXPECT_EQ(fn, row.fn) << "kind " << row.kind;
        EXPECT_EQ(u, &user) << "kind " << row.kind;
    }
    // The first row of the table registered a device callback, so this call has something to
    // remove. Starting both outputs at 1 then shows that GetCallback really wrote the null.
    kiv::device::SetCallback(nullptr, nullptr);
    void* fn = reinterpret_cast<void*>(1);
    void* u = reinterpret_cast<void*>(1);
    CCallbackEventMgr::GetInstance()->GetCallback(kDeviceCbPtrType, fn, u);
    EXPECT_EQ(fn, nullptr) << "a null callback unregisters";
    kiv::UnInit();
}

TEST(Exports, InitTwiceAndUnInitWithoutInit) {
    // The counters run on through the whole process and earlier tests have already moved them, so
    // only differences from these starting values are compared.
    int startups = kivsim::WinsockStartupCount();
    int cleanups = kivsim::WinsockCleanupCount();
    EXPECT_EQ(kiv::UnInit(), 0);
    EXPECT_EQ(kivsim::WinsockCleanupCount(), cleanups + 1) << "UnInit always cleans up sockets";

    EXPECT_EQ(kiv::Init(), 0);
    // A second Init on a running library also reports success. Winsock counts its startups and
    // wants one cleanup for each, which is why the repeated call shows up in the counter as well.
    EXPECT_EQ(kiv::Init(), 0);
    EXPECT_EQ(kivsim::WinsockStartupCount(), startups + 2) << "every Init starts sockets";
    EXPECT_EQ(kiv::UnInit(), 0);
    // The library is already down after the previous call, yet this one must answer 0 and clean up
    // once more.
    EXPECT_EQ(kiv::UnInit(), 0);
    // One cleanup from the UnInit at the top, which had no Init before it, and two from the pair
    // just above make three.
    EXPECT_EQ(kivsim::WinsockCleanupCount(), cleanups + 3);
}

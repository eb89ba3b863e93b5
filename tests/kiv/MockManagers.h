// Mock managers for the export tests: every operation the dispatch object reaches is a gmock
// method, strict, so a test states exactly which operation an export must reach with which
// arguments, and any other call fails it. Operations answer kFakeResult unless a test says
// otherwise, so a test also sees that the export hands the result back unchanged.
#pragma once

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "framework/AVDevice/AVDeviceHelper.h"
#include "framework/LiveFarMgr.h"
#include "framework/LiveNearMgr.h"
#include "framework/LocalMediaMgr.h"
#include "framework/LocalRecordMgr.h"
#include "framework/MiracastRecv/MiracastMgr.h"
#include "framework/VodMgr.h"
#include "framework/rtc/LiveRtcMgr.h"

namespace kivtest {

// The value every mocked operation answers by default (a long long for the position queries).
constexpr int kFakeResult = 4242;

class MockLiveNear : public CLiveNearMgr {
public:
    MOCK_METHOD(int, StartMultiPublish, (kiv::enumMediaType, Json::Value, AVParam*), (override));
    MOCK_METHOD(int, StopMultiPublish, (int), (override));
    MOCK_METHOD(int, GetMultiPublishStatus, (), (override));
    MOCK_METHOD(int, StartPlayback, (kiv::enumMediaType, long long, AUDIO_CODECID), (override));
    MOCK_METHOD(int, StopPlayback, (int), (override));
};

class MockLiveFar : public CLiveFarMgr {
public:
    MOCK_METHOD(int, StartMultiPlay, (kiv::enumMediaType, Json::Value, long long), (override));
    MOCK_METHOD(int, StopMultiPlay, (kiv::enumMediaType, int), (override));
    MOCK_METHOD(int, GetMultiPlayIndex, (int), (override));
};

class MockRecord : public CLocalRecordMgr {
public:
    MOCK_METHOD(int, StartRecord, (int, std::string, AVParam*), (override));
    MOCK_METHOD(int, StopRecord, (int), (override));
    MOCK_METHOD(int, GrabOneFrame, (int, std::string), (override));
    MOCK_METHOD(int, GetCurrFileDuration, (int), (override));
};

class MockVod : public CVodMgr {
public:
    MOCK_METHOD(int, PlayRemote, (std::string, long long), (override));
    MOCK_METHOD(int, SetHidePlay, (bool), (override));
    MOCK_METHOD(long long, QueryPosition, (int), (override));
    MOCK_METHOD(long long, QueryLength, (int), (override));
    MOCK_METHOD(int, StopPlay, (int), (override));
    MOCK_METHOD(int, Pause, (int), (override));
    MOCK_METHOD(int, Resume, (int), (override));
    MOCK_METHOD(int, Seek, (int, long long), (override));
};

class MockMedia : public CLocalMediaMgr {
public:
    MOCK_METHOD(int, PlayLocal, (std::string, long long), (override));
    MOCK_METHOD(long long, QueryPosition, (int), (override));
    MOCK_METHOD(long long, QueryLength, (int), (override));
    MOCK_METHOD(int, StopPlay, (int), (override));
    MOCK_METHOD(int, Pause, (int), (override));
    MOCK_METHOD(int, Resume, (int), (override));
    MOCK_METHOD(int, Seek, (int, long long), (override));
    MOCK_METHOD(long long, QueryMediaFileDuration, (std::string), (override));
};

class MockMiracast : public CMiracastMgr {
public:
    MOCK_METHOD(int, Init, (int&), (override));
    MOCK_METHOD(int, UnInit, (), (override));
    MOCK_METHOD(int, StartMiracastPlayer, (long long), (override));
    MOCK_METHOD(int, StopMiracastPlayer, (), (override));
    MOCK_METHOD(int, StopMiracastPublishConn, (), (override));
    MOCK_METHOD(int, PauseMiracast, (kiv::emPAUSE_STATUS), (override));
    MOCK_METHOD(int, ResumeMiracast, (kiv::emPAUSE_STATUS), (override));
};

class MockRtc : public CLiveRtcMgr {
public:
    MOCK_METHOD(int, Init,
                (kiv::enumSdkVersion, std::string, std::string, unsigned long long, std::string, std::string, bool,
                 void*),
                (override));
    MOCK_METHOD(int, UnInit, (kiv::enumSdkVersion), (override));
    MOCK_METHOD(int, StartAVPublish, (kiv::enumSdkVersion, kiv::enumMediaType, kiv::enumVideoRes), (override));
    MOCK_METHOD(int, StartScreenShare, (kiv::enumSdkVersion, int, int, kiv::enumVideoRes), (override));
    MOCK_METHOD(int, StopAVPublish, (kiv::enumSdkVersion, kiv::enumMediaType), (override));
    MOCK_METHOD(int, StartPlayback, (kiv::enumSdkVersion, kiv::enumMediaType, kiv::enumVideoRes, void*), (override));
    MOCK_METHOD(int, StopPlayback, (kiv::enumSdkVersion, kiv::enumMediaType), (override));
    MOCK_METHOD(int, StartRtmpStreamPublish, (kiv::enumSdkVersion, std::string), (override));
    MOCK_METHOD(int, StopRtmpStreamPublish, (kiv::enumSdkVersion, std::string), (override));
    MOCK_METHOD(int, RegisterRTCVideoFrameObserver, (kiv::enumSdkVersion, void*), (override));
    MOCK_METHOD(int, UnregisterRTCVideoFrameObserver, (kiv::enumSdkVersion), (override));
    MOCK_METHOD(int, StartAVPlay,
                (kiv::enumSdkVersion, kiv::enumMediaType, unsigned long long, kiv::enumVideoRes, void*), (override));
    MOCK_METHOD(int, StopAVPlay, (kiv::enumSdkVersion, kiv::enumMediaType, unsigned long long), (override));
    MOCK_METHOD(int, ChangeVoice, (kiv::enumSdkVersion, kiv::enumVoiceChanger), (override));
    MOCK_METHOD(int, GetVolume, (kiv::enumSdkVersion, kiv::enumDeviceType), (override));
};

class MockDevices : public webrtc::CAVDeviceHelper {
public:
    MockDevices();
    MOCK_METHOD(int, UnInit, (), (override));
    MOCK_METHOD(int, GetMicList, (std::vector<tagKIVDEVICE>&), (override));
    MOCK_METHOD(int, GetSpeakerList, (std::vector<tagKIVDEVICE>&), (override));
    MOCK_METHOD(int, GetCameraList, (std::vector<tagKIVDEVICE>&), (override));
    MOCK_METHOD(int, SetMicVolume, (unsigned), (override));
    MOCK_METHOD(int, SetSpeakerVolume, (unsigned), (override));
    MOCK_METHOD(int, GetMicVolume, (int&), (override));
    MOCK_METHOD(int, GetSpeakerVolume, (int&), (override));
    MOCK_METHOD(int, GetMicLevel, (int&), (override));
    MOCK_METHOD(int, GetSpeakerLevel, (int&), (override));
    MOCK_METHOD(int, SetCurrMicDeviceId, (std::string), (override));
    MOCK_METHOD(int, SetCurrSpeakerDeviceId, (std::string), (override));
    MOCK_METHOD(int, SetCurrCameraDeviceId, (std::string), (override));
    MOCK_METHOD(std::string, GetCurrMicDeviceId, (), (override));
    MOCK_METHOD(std::string, GetCurrSpeakerDeviceId, (), (override));
    MOCK_METHOD(std::string, GetCurrCameraDeviceId, (), (override));
};

// The installed mocks; the manager singletons own them.
struct MockManagers {
    ::testing::StrictMock<MockLiveNear>* near = nullptr;
    ::testing::StrictMock<MockLiveFar>* far = nullptr;
    ::testing::StrictMock<MockRecord>* record = nullptr;
    ::testing::StrictMock<MockVod>* vod = nullptr;
    ::testing::StrictMock<MockMedia>* media = nullptr;
    ::testing::StrictMock<MockMiracast>* miracast = nullptr;
    ::testing::StrictMock<MockRtc>* rtc = nullptr;
    ::testing::StrictMock<MockDevices>* devices = nullptr;

    // Checks what was expected so far and forgets it; what kiv::UnInit calls stays allowed.
    void Checkpoint();
};

// Replaces every manager singleton with its mock (after kiv::Init).
MockManagers InstallMockManagers();

// Matchers for the arguments the exports build.
MATCHER_P(PublishUrl, url, "a publish list whose first rtmpUrl is " + std::string(url)) {
    return arg["rtmpUrl"][0].asString() == url;
}
MATCHER_P(PlayUrl, url, "a play description whose url is " + std::string(url)) { return arg["url"].asString() == url; }
// The fields of an AVParam the exports fill, as "rate=16000 codec=11 w=640 h=480 fps=20 adts=0
// a=1 v=0 d=0" ("null" for none).
std::string Describe(const AVParam* param);
MATCHER_P(ParamIs, text, "a parameter block " + std::string(text)) {
    *result_listener << Describe(arg);
    return Describe(arg) == text;
}

}  // namespace kivtest

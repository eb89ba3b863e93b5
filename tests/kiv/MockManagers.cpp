#include "RecordingManagers.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "framework/AVDevice/AVDeviceHelper.h"
#include "framework/LiveFarMgr.h"
#include "framework/LiveNearMgr.h"
#include "framework/LocalMediaMgr.h"
#include "framework/LocalRecordMgr.h"
#include "framework/MiracastRecv/MiracastMgr.h"
#include "framework/VodMgr.h"
#include "framework/rtc/LiveRtcMgr.h"
#include "support/TestSupport.h"

namespace kivtest {

std::vector<std::string>& Journal::Lines() {
    static std::vector<std::string> lines;
    return lines;
}

namespace {

std::string Param(const AVParam* p) {
    if (!p) return "null";
    return Fmt("rate=%d codec=%d w=%d h=%d fps=%d adts=%d a=%d v=%d d=%d", p->audio.iSampleRate,
               p->audio.iAudioCodecId, p->video.iWidth, p->video.iHeight, p->video.iFps, p->iAdts,
               p->bHasAudio, p->bHasVideo, p->bIsDesktop);
}


class FakeLiveNear : public CLiveNearMgr {
public:
    int StartMultiPublish(kiv::enumMediaType type, Json::Value value, AVParam* param) override {
        Journal::Add(Fmt("StartMultiPublish(%d,%s,%s)", type, value["rtmpUrl"][0].asCString(), Param(param).c_str()));
        return kFakeResult;
    }
    int StopMultiPublish(int id) override {
        Journal::Add(Fmt("StopMultiPublish(%d)", id));
        return kFakeResult;
    }
    int GetMultiPublishStatus() override {
        Journal::Add("GetMultiPublishStatus()");
        return kFakeResult;
    }
    int StartPlayback(kiv::enumMediaType type, long long window, AUDIO_CODECID codec) override {
        Journal::Add(Fmt("StartPlayback(%d,%lld,%d)", type, window, codec));
        return kFakeResult;
    }
    int StopPlayback(int id) override {
        Journal::Add(Fmt("StopPlayback(%d)", id));
        return kFakeResult;
    }
};

class FakeLiveFar : public CLiveFarMgr {
public:
    int StartMultiPlay(kiv::enumMediaType type, Json::Value value, long long window) override {
        Journal::Add(Fmt("StartMultiPlay(%d,%s,%lld)", type, value["url"].asCString(), window));
        return kFakeResult;
    }
    int StopMultiPlay(kiv::enumMediaType type, int id) override {
        Journal::Add(Fmt("StopMultiPlay(%d,%d)", type, id));
        return kFakeResult;
    }
    int GetMultiPlayIndex(int id) override {
        Journal::Add(Fmt("GetMultiPlayIndex(%d)", id));
        return kFakeResult;
    }
};

class FakeRecord : public CLocalRecordMgr {
public:
    int StartRecord(int type, std::string path, AVParam* param) override {
        Journal::Add(Fmt("StartRecord(%d,%s,%s)", type, path.c_str(), Param(param).c_str()));
        return kFakeResult;
    }
    int StopRecord(int id) override {
        Journal::Add(Fmt("StopRecord(%d)", id));
        return kFakeResult;
    }
    int GrabOneFrame(int id, std::string path) override {
        Journal::Add(Fmt("GrabOneFrame(%d,%s)", id, path.c_str()));
        return kFakeResult;
    }
    int GetCurrFileDuration(int id) override {
        Journal::Add(Fmt("GetCurrFileDuration(%d)", id));
        return kFakeResult;
    }
};

class FakeVod : public CVodMgr {
public:
    int PlayRemote(std::string url, long long window) override {
        Journal::Add(Fmt("Vod.PlayRemote(%s,%lld)", url.c_str(), window));
        return kFakeResult;
    }
    int SetHidePlay(bool hide) override {
        Journal::Add(Fmt("Vod.SetHidePlay(%d)", hide));
        return kFakeResult;
    }
    long long QueryPosition(int id) override {
        Journal::Add(Fmt("Vod.QueryPosition(%d)", id));
        return kFakeResult;
    }
    long long QueryLength(int id) override {
        Journal::Add(Fmt("Vod.QueryLength(%d)", id));
        return kFakeResult;
    }
    int StopPlay(int id) override {
        Journal::Add(Fmt("Vod.StopPlay(%d)", id));
        return kFakeResult;
    }
    int Pause(int id) override {
        Journal::Add(Fmt("Vod.Pause(%d)", id));
        return kFakeResult;
    }
    int Resume(int id) override {
        Journal::Add(Fmt("Vod.Resume(%d)", id));
        return kFakeResult;
    }
    int Seek(int id, long long ms) override {
        Journal::Add(Fmt("Vod.Seek(%d,%lld)", id, ms));
        return kFakeResult;
    }
};

class FakeMedia : public CLocalMediaMgr {
public:
    int PlayLocal(std::string path, long long window) override {
        Journal::Add(Fmt("Media.PlayLocal(%s,%lld)", path.c_str(), window));
        return kFakeResult;
    }
    long long QueryPosition(int id) override {
        Journal::Add(Fmt("Media.QueryPosition(%d)", id));
        return kFakeResult;
    }
    long long QueryLength(int id) override {
        Journal::Add(Fmt("Media.QueryLength(%d)", id));
        return kFakeResult;
    }
    int StopPlay(int id) override {
        Journal::Add(Fmt("Media.StopPlay(%d)", id));
        return kFakeResult;
    }
    int Pause(int id) override {
        Journal::Add(Fmt("Media.Pause(%d)", id));
        return kFakeResult;
    }
    int Resume(int id) override {
        Journal::Add(Fmt("Media.Resume(%d)", id));
        return kFakeResult;
    }
    int Seek(int id, long long ms) override {
        Journal::Add(Fmt("Media.Seek(%d,%lld)", id, ms));
        return kFakeResult;
    }
    long long QueryMediaFileDuration(std::string path) override {
        Journal::Add(Fmt("Media.QueryMediaFileDuration(%s)", path.c_str()));
        return kFakeResult;
    }
};

class FakeMiracast : public CMiracastMgr {
public:
    int Init(int& port) override {
        Journal::Add("Miracast.Init()");
        port = 12919;
        return kFakeResult;
    }
    int UnInit() override {
        Journal::Add("Miracast.UnInit()");
        return kFakeResult;
    }
    int StartMiracastPlayer(long long window) override {
        Journal::Add(Fmt("Miracast.StartMiracastPlayer(%lld)", window));
        return kFakeResult;
    }
    int StopMiracastPlayer() override {
        Journal::Add("Miracast.StopMiracastPlayer()");
        return kFakeResult;
    }
    int StopMiracastPublishConn() override {
        Journal::Add("Miracast.StopMiracastPublishConn()");
        return kFakeResult;
    }
    int PauseMiracast(kiv::emPAUSE_STATUS status) override {
        Journal::Add(Fmt("Miracast.PauseMiracast(%d)", status));
        return kFakeResult;
    }
    int ResumeMiracast(kiv::emPAUSE_STATUS status) override {
        Journal::Add(Fmt("Miracast.ResumeMiracast(%d)", status));
        return kFakeResult;
    }
};

class FakeRtc : public CLiveRtcMgr {
public:
    int Init(kiv::enumSdkVersion v, std::string appId, std::string channelId, unsigned long long uid,
             std::string token, std::string extra, bool flag, void* observer) override {
        Journal::Add(Fmt("Rtc.Init(%d,%s,%s,%llu,%s,[%s],%d,%p)", v, appId.c_str(), channelId.c_str(), uid,
                         token.c_str(), extra.c_str(), flag, observer));
        return kFakeResult;
    }
    int UnInit(kiv::enumSdkVersion v) override {
        Journal::Add(Fmt("Rtc.UnInit(%d)", v));
        return kFakeResult;
    }
    int StartAVPublish(kiv::enumSdkVersion v, kiv::enumMediaType t, kiv::enumVideoRes r) override {
        Journal::Add(Fmt("Rtc.StartAVPublish(%d,%d,%d)", v, t, r));
        return kFakeResult;
    }
    int StartScreenShare(kiv::enumSdkVersion v, int a, int b, kiv::enumVideoRes r) override {
        Journal::Add(Fmt("Rtc.StartScreenShare(%d,%d,%d,%d)", v, a, b, r));
        return kFakeResult;
    }
    int StopAVPublish(kiv::enumSdkVersion v, kiv::enumMediaType t) override {
        Journal::Add(Fmt("Rtc.StopAVPublish(%d,%d)", v, t));
        return kFakeResult;
    }
    int StartPlayback(kiv::enumSdkVersion v, kiv::enumMediaType t, kiv::enumVideoRes r, void* w) override {
        Journal::Add(Fmt("Rtc.StartPlayback(%d,%d,res=%d,%p)", v, t, r, w));
        return kFakeResult;
    }
    int StopPlayback(kiv::enumSdkVersion v, kiv::enumMediaType t) override {
        Journal::Add(Fmt("Rtc.StopPlayback(%d,%d)", v, t));
        return kFakeResult;
    }
    int StartRtmpStreamPublish(kiv::enumSdkVersion v, std::string url) override {
        Journal::Add(Fmt("Rtc.StartRtmpStreamPublish(%d,%s)", v, url.c_str()));
        return kFakeResult;
    }
    int StopRtmpStreamPublish(kiv::enumSdkVersion v, std::string url) override {
        Journal::Add(Fmt("Rtc.StopRtmpStreamPublish(%d,%s)", v, url.c_str()));
        return kFakeResult;
    }
    int RegisterRTCVideoFrameObserver(kiv::enumSdkVersion v, void* o) override {
        Journal::Add(Fmt("Rtc.RegisterRTCVideoFrameObserver(%d,%p)", v, o));
        return kFakeResult;
    }
    int UnregisterRTCVideoFrameObserver(kiv::enumSdkVersion v) override {
        Journal::Add(Fmt("Rtc.UnregisterRTCVideoFrameObserver(%d)", v));
        return kFakeResult;
    }
    int StartAVPlay(kiv::enumSdkVersion v, kiv::enumMediaType t, unsigned long long uid, kiv::enumVideoRes r,
                    void* w) override {
        Journal::Add(Fmt("Rtc.StartAVPlay(%d,%d,%llu,res=%d,%p)", v, t, uid, r, w));
        return kFakeResult;
    }
    int StopAVPlay(kiv::enumSdkVersion v, kiv::enumMediaType t, unsigned long long uid) override {
        Journal::Add(Fmt("Rtc.StopAVPlay(%d,%d,%llu)", v, t, uid));
        return kFakeResult;
    }
    int ChangeVoice(kiv::enumSdkVersion v, kiv::enumVoiceChanger c) override {
        Journal::Add(Fmt("Rtc.ChangeVoice(%d,%d)", v, c));
        return kFakeResult;
    }
    int GetVolume(kiv::enumSdkVersion v, kiv::enumDeviceType t) override {
        Journal::Add(Fmt("Rtc.GetVolume(%d,%d)", v, t));
        return kFakeResult;
    }
};

void Device(const char* label, std::vector<tagKIVDEVICE>& list) {
    Journal::Add(Fmt("Device.%s", label));
    list.clear();
    for (int i = 0; i < 2; ++i) {
        tagKIVDEVICE d;
        snprintf(d.id, sizeof(d.id), "%s-id-%d", label, i);
        snprintf(d.name, sizeof(d.name), "%s %d", label, i);
        d.isDefault = i == 0;
        list.push_back(d);
    }
}

class FakeDevices : public webrtc::CAVDeviceHelper {
public:
    int UnInit() override {
        Journal::Add("Device.UnInit");
        return 0;
    }
    int GetMicList(std::vector<tagKIVDEVICE>& list) override {
        Device("GetMicList", list);
        return 0;
    }
    int GetSpeakerList(std::vector<tagKIVDEVICE>& list) override {
        Device("GetSpeakerList", list);
        return 0;
    }
    int GetCameraList(std::vector<tagKIVDEVICE>& list) override {
        Device("GetCameraList", list);
        return 0;
    }
    int SetMicVolume(unsigned v) override {
        Journal::Add(Fmt("Device.SetMicVolume(%u)", v));
        return kFakeResult;
    }
    int SetSpeakerVolume(unsigned v) override {
        Journal::Add(Fmt("Device.SetSpeakerVolume(%u)", v));
        return kFakeResult;
    }
    int GetMicVolume(int& v) override {
        Journal::Add("Device.GetMicVolume");
        v = 201;
        return kFakeResult;
    }
    int GetSpeakerVolume(int& v) override {
        Journal::Add("Device.GetSpeakerVolume");
        v = 202;
        return kFakeResult;
    }
    int GetMicLevel(int& v) override {
        Journal::Add("Device.GetMicLevel");
        v = 7;
        return 1;
    }
    int GetSpeakerLevel(int& v) override {
        Journal::Add("Device.GetSpeakerLevel");
        v = 8;
        return 1;
    }
    int SetCurrMicDeviceId(std::string id) override {
        Journal::Add("Device.SetCurrMicDeviceId(" + id + ")");
        return kFakeResult;
    }
    int SetCurrSpeakerDeviceId(std::string id) override {
        Journal::Add("Device.SetCurrSpeakerDeviceId(" + id + ")");
        return kFakeResult;
    }
    int SetCurrCameraDeviceId(std::string id) override {
        Journal::Add("Device.SetCurrCameraDeviceId(" + id + ")");
        return kFakeResult;
    }
    std::string GetCurrMicDeviceId() override { return "mic-0123"; }
    std::string GetCurrSpeakerDeviceId() override { return "speaker-45"; }
    std::string GetCurrCameraDeviceId() override { return ""; }
};

}  // namespace

void InstallRecordingManagers() {
    CLiveNearMgr::SetInstanceForTest(std::make_unique<FakeLiveNear>());
    CLiveFarMgr::SetInstanceForTest(std::make_unique<FakeLiveFar>());
    CLocalRecordMgr::SetInstanceForTest(std::make_unique<FakeRecord>());
    CVodMgr::SetInstanceForTest(std::make_unique<FakeVod>());
    CLocalMediaMgr::SetInstanceForTest(std::make_unique<FakeMedia>());
    CMiracastMgr::SetInstanceForTest(std::make_unique<FakeMiracast>());
    CLiveRtcMgr::SetInstanceForTest(std::make_unique<FakeRtc>());
    webrtc::CAVDeviceHelper::SetInstanceForTest(std::make_unique<FakeDevices>());
    Journal::Clear();
}

}  // namespace kivtest

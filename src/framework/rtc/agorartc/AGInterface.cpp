#include "framework/rtc/agorartc/AGInterface.h"

#include "common/KIVInstance.h"
#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "framework/AVPlay/AudioLivePlayer.h"
#include "framework/rtc/RtcEvent.h"
#include "framework/rtc/RtcTimings.h"
#include "framework/rtc/agorartc/AGEngineEventHandler.h"
#include "framework/rtc/agorartc/AGEngineWrapper.h"
#include "framework/rtc/agorartc/FrameExchange.h"

namespace {
constexpr const char* kNotJoined = "CAGInterface has not join channel succeed!";
unsigned int Low32(uint64_t uid) { return static_cast<unsigned int>(uid & 0xFFFFFFFFu); }
HWND AsWindow(void* window) { return static_cast<HWND>(window); }
}  // namespace

CAGInterface& CAGInterface::GetInstance() {
    return *KIVInstance<CAGInterface>::Get([] { return std::shared_ptr<CAGInterface>(new CAGInterface); });
}

CAGInterface::~CAGInterface() = default;

void CAGInterface::GetVideoDimension(int resolution, int& width, int& height) {
    switch (resolution) {
        case 0: width = 160; height = 120; break;
        case 1: width = 320; height = 240; break;
        case 3: width = 1280; height = 720; break;
        case 4: width = 1920; height = 1080; break;
        default: width = 640; height = 480; break;
    }
}

int CAGInterface::VoicePreset(int voice) {
    switch (voice) {
        case 0: return 0;
        case 1: return 0x200001;
        case 2: return 0x200002;
        case 3: return 3;
        case 4: return 4;
        default: return -1;
    }
}

std::shared_ptr<CAGEngineWrapper> CAGInterface::Existing(const char* missing) {
    auto wrapper = CAGEngineWrapper::GetInstance();
    if (!wrapper) KIV_LOG(0, "%s", missing);
    return wrapper;
}

std::shared_ptr<CAGEngineWrapper> CAGInterface::Joined() {
    auto wrapper = CAGEngineWrapper::GetInstance();
    if (!wrapper || wrapper->GetJoinState() != 1) {
        KIV_LOG(0, "%s", kNotJoined);
        return nullptr;
    }
    return wrapper;
}

int CAGInterface::Init(const std::string& appId, const std::string& channelId, uint64_t uid, const std::string& token,
                       const std::string& extra, bool autoSubscribe, void* videoObserver) {
    int status = m_status.load();
    if (status != 0) {
        KIV_LOG(0, "CAGInterface::Init m_status:%d, return!", status);
        return 0;
    }
    m_status.store(1);
    auto wrapper = CAGEngineWrapper::GetInstance(appId.c_str());
    m_strExtra = extra;
    if (appId.empty()) {
        KIV_LOG(0, "appId is empty!\n");
        wrapper.reset();
        CAGEngineWrapper::UnInstance();
        m_status.store(0);
        return -1;
    }
    if (!wrapper) {
        m_status.store(0);
        return -1;
    }
    m_strToken = token;
    m_uid = uid;
    rtcevent::SetSecret(token);

    wrapper->SetEngineModeA(true);
    wrapper->EnableVideo(true);
    wrapper->EnableAudio(true);
    wrapper->EnableLocalAudio(false);
    wrapper->EnableLocalVideo(false);
    wrapper->SetEngineModeB(1);
    wrapper->ApplyPrivateParameters();
    wrapper->SetAudioSetting(0, 0);
    wrapper->SetVolumeReport(500, 3, false);
    wrapper->EnableWebSdkInteroperability(true);

    RegisterAudioFrameObserver(true, &m_audioObserver);
    RegisterVideoFrameObserver(true, videoObserver);

    if (!m_spLivePlayer) m_spLivePlayer = std::make_shared<CAudioLivePlayer>();

    wrapper->SetJoinState(0);
    if (!wrapper->IsJoinRequested()) {
        if (!wrapper->JoinChannel(channelId, Low32(uid), token.empty() ? nullptr : token.c_str(), autoSubscribe)) {
            m_status.store(0);
            return -1;
        }
    }
    m_status.store(2);
    return 0;
}

int CAGInterface::UnInit() {
    int status = m_status.load();
    if (status != 2) {
        KIV_LOG(0, "CAGInterface::UnInit m_status:%d", status);
        return 0;
    }
    if (auto wrapper = CAGEngineWrapper::GetInstance()) wrapper->LeaveChannel();
    RegisterAudioFrameObserver(false, nullptr);
    RegisterVideoFrameObserver(false, nullptr);
    // The observer lets go of the player before the player goes.
    m_audioObserver.ClearSink();
    if (m_spLivePlayer) m_spLivePlayer->Stop();
    m_spLivePlayer.reset();
    m_status.store(0);
    KIV_LOG(1, "CAGInterface::UnInit() finished!");
    return 0;
}

void CAGInterface::ResendMutes(CAGEngineWrapper& wrapper) {
    if (wrapper.IsLocalAudioMuted()) wrapper.MuteLocalAudio(true);
    if (wrapper.IsLocalVideoMuted()) wrapper.MuteLocalVideo(true);
}

void CAGInterface::UpdateRelayForLocalStreams(CAGEngineWrapper& wrapper, bool add) {
    if (!(wrapper.IsLocalAudioMuted() && wrapper.IsLocalVideoMuted()) || m_strExtra.empty()) return;
    auto& handler = CAGEngineEventHandler::Global();
    if (add) handler.AddRelayUser(Low32(m_uid));
    else handler.RemoveRelayUser(Low32(m_uid));
    handler.UpdateRelayLayout();
}

int CAGInterface::StartAVPublish(int kind, int resolution) {
    auto wrapper = Existing("AgoraInterface StartAVPublish EnableLocalAudio FALSE failed!");
    if (!wrapper) return -1;
    if (wrapper->GetJoinState() != 1) {
        KIV_LOG(0, "%s", kNotJoined);
        return -1;
    }
    UpdateRelayForLocalStreams(*wrapper, true);
    ResendMutes(*wrapper);
    if (kind == 0) {
        if (!wrapper->EnableLocalAudio(true)) {
            KIV_LOG(0, "AgoraInterface startAVPublish EnableLocalAudio failed!");
            return -1;
        }
        if (!wrapper->MuteLocalAudio(false)) {
            KIV_LOG(0, "AgoraInterface startAVPublish MuteLocalAudio failed!");
            return -1;
        }
        return 0;
    }
    if (kind == 1) {
        if (!wrapper->IsLocalVideoEnabled() && !wrapper->EnableLocalVideo(true)) {
            KIV_LOG(0, "AgoraInterface startAVPublish EnableLocalVideo failed!");
            return -1;
        }
        int width, height;
        GetVideoDimension(resolution, width, height);
        wrapper->SetVideoEncoderConfig(width, height);
        if (!wrapper->MuteLocalVideo(false)) {
            KIV_LOG(0, "AgoraInterface startAVPublish MuteLocalVideo failed!");
            return -1;
        }
        return 0;
    }
    return 0;
}

int CAGInterface::StartScreenShare(int source, int kind, int) {
    auto wrapper = Existing("AgoraInterface StartAVPublish EnableLocalAudio FALSE failed!");
    if (!wrapper) return -1;
    if (wrapper->GetJoinState() != 1) {
        KIV_LOG(0, "%s", kNotJoined);
        return -1;
    }
    m_pScreenBuffer.reset();
    wrapper->MuteLocalVideo(true);
    m_pScreenBuffer.reset(new uint8_t[kScreenBufferBytes]());
    m_videoSource.SetTypes(2, 2);
    wrapper->SetExternalVideoSource(&m_videoSource);
    CFrameExchange::GetInstance().PutFrame(m_pScreenBuffer.get(), kScreenFrameBytes, KIVUtility::GetTickCountMs());
    m_videoSource.SignalStart();
    int width, height;
    GetVideoDimension(4, width, height);
    wrapper->SetVideoEncoderConfig(width, height);
    if (!wrapper->ShareScreen(source, kind, true)) {
        KIV_LOG(0, "AgoraInterface startAVPublish desk top failed!");
        return -1;
    }
    if (!wrapper->IsLocalVideoEnabled() && !wrapper->EnableLocalVideo(true)) {
        KIV_LOG(0, "AgoraInterface startAVPublish EnableLocalVideo failed!");
        return -1;
    }
    if (!wrapper->MuteLocalVideo(false)) {
        KIV_LOG(0, "AgoraInterface startAVPublish MuteLocalVideo failed!");
        return -1;
    }
    return 0;
}

int CAGInterface::StopAVPublish(int kind) {
    auto wrapper = Existing("AgoraInterface StopAVPublish EnableLocalAudio FALSE failed!");
    if (!wrapper) return -1;
    if (kind == 0) {
        wrapper->MuteLocalAudio(true);
        if (!wrapper->EnableLocalAudio(false)) KIV_LOG(0, "AgoraInterface StopAVPublish EnableLocalAudio FALSE failed!");
    } else if (kind == 1) {
        wrapper->MuteLocalVideo(true);
        if (!wrapper->EnableLocalVideo(false)) KIV_LOG(0, "AgoraInterface StopAVPublish EnableLocalVideo FALSE failed!");
    } else if (kind == 2) {
        if (!wrapper->ShareScreen(0, 0, false)) {
            KIV_LOG(0, "AgoraInterface StopAVPublish desk top failed!");
            return -1;
        }
        wrapper->MuteLocalVideo(true);
        wrapper->EnableLocalVideo(false);
    }
    UpdateRelayForLocalStreams(*wrapper, false);
    return 0;
}

int CAGInterface::StartPlayback(int kind, int, void* window) {
    auto wrapper = Joined();
    if (!wrapper) return -1;
    if (kind == 0) {
        ResendMutes(*wrapper);
        KIVUtility::SleepMs(RtcTimings::Get().playbackSettleMs);
        // A join event that arrives after UnInit finds no player: nothing to play into.
        if (!m_spLivePlayer) {
            KIV_LOG(0, "CAGInterface::StartPlayback no live player!");
            return -1;
        }
        if (m_spLivePlayer->InitAudioLivePlayer(kPlaybackRate, 16, kPlaybackChannels, 480) != 0) {
            KIV_LOG(0, "CAGInterface::StartPlayback InitAudioLivePlayer failed!");
            return -1;
        }
        m_audioObserver.SetSink(m_spLivePlayer, kPlaybackRate, kPlaybackChannels);
        m_spLivePlayer->Play();
        return 0;
    }
    if (kind == 1) {
        if (!wrapper->IsLocalVideoEnabled()) wrapper->EnableLocalVideo(true);
        if (!window) {
            KIV_LOG(0, "StartPlayback video handle is NULL!\n");
            return -1;
        }
        wrapper->SetLocalView(AsWindow(window), true);
        return 0;
    }
    return 0;
}

int CAGInterface::StopPlayback(int kind) {
    if (kind == 0) {
        if (m_spLivePlayer) m_spLivePlayer->StopPlay();
        m_audioObserver.ClearSink();
        return 0;
    }
    auto wrapper = CAGEngineWrapper::GetInstance();
    if (!wrapper) return 0;
    if (kind == 1) {
        wrapper->SetLocalView(nullptr, false);
    } else if (kind == 2) {
        wrapper->SetLocalView(nullptr, false);
        wrapper->EnableLocalVideo(false);
        wrapper->MuteLocalVideo(true);
    }
    return 0;
}

int CAGInterface::StartAVPlay(int kind, uint64_t uid, int, void* window) {
    auto wrapper = Joined();
    if (!wrapper) return -1;
    if (kind == 0) {
        wrapper->MuteRemoteAudio(Low32(uid), false);
    } else if (kind == 1 || kind == 2) {
        wrapper->MuteRemoteVideo(Low32(uid), false);
        wrapper->SetRemoteView(Low32(uid), AsWindow(window));
    }
    return 0;
}

int CAGInterface::StopAVPlay(int kind, uint64_t uid) {
    auto wrapper = Existing(kNotJoined);
    if (!wrapper) return -1;
    if (kind == 0) wrapper->MuteRemoteAudio(Low32(uid), true);
    return 0;
}

int CAGInterface::StartRtmpStreamPublish(const std::string& url) {
    auto wrapper = Existing(kNotJoined);
    if (!wrapper) return -1;
    wrapper->StartRtmpRelay(url);
    return 0;
}

int CAGInterface::StopRtmpStreamPublish(const std::string& url) {
    auto wrapper = Existing(kNotJoined);
    if (!wrapper) return -1;
    wrapper->StopRtmpRelay(url);
    return 0;
}

int CAGInterface::ChangeVoice(int voice) {
    auto wrapper = Joined();
    if (!wrapper) return -1;
    int preset = VoicePreset(voice);
    if (preset >= 0) wrapper->SetVoicePreset(preset);
    return 0;
}

int CAGInterface::GetVolume(int deviceType) {
    auto wrapper = Joined();
    if (!wrapper) return -1;
    return deviceType == kiv::kDeviceMic ? wrapper->GetTotalVolume() : 0;
}

namespace {
// The media engine of the engine, released when this goes out of scope.
class MediaEngineHolder {
public:
    explicit MediaEngineHolder(agsdk::IRtcEngine* engine) {
        void* out = nullptr;
        if (engine && engine->queryInterface(agsdk::kIidMediaEngine, &out) == 0) m_media = static_cast<agsdk::IMediaEngine*>(out);
    }
    ~MediaEngineHolder() {
        if (m_media) m_media->release();
    }
    MediaEngineHolder(const MediaEngineHolder&) = delete;
    MediaEngineHolder& operator=(const MediaEngineHolder&) = delete;
    agsdk::IMediaEngine* get() const { return m_media; }

private:
    agsdk::IMediaEngine* m_media = nullptr;
};
}  // namespace

bool CAGInterface::RegisterAudioFrameObserver(bool on, agsdk::IAudioFrameObserver* observer) {
    auto wrapper = CAGEngineWrapper::GetInstance();
    if (!wrapper) return false;
    MediaEngineHolder media(wrapper->GetRtcEngine());
    if (!media.get()) return false;
    return media.get()->registerAudioFrameObserver(on ? observer : nullptr) == 0;
}

bool CAGInterface::RegisterVideoFrameObserver(bool on, void* observer) {
    auto wrapper = CAGEngineWrapper::GetInstance();
    if (!wrapper) return false;
    MediaEngineHolder media(wrapper->GetRtcEngine());
    if (!media.get()) return false;
    return media.get()->registerVideoFrameObserver(on ? static_cast<agsdk::IVideoFrameObserver*>(observer) : nullptr) == 0;
}

/*
 * Carries out rtc operations by forwarding them to the CPanoObject singleton, guarded by two
 * separate states. m_status is kept here: 0 when idle, 1 while Init runs, 2 once joinChannel has
 * succeeded. Joined instead asks the engine for its join state. StartAVPublish, StartPlayback and
 * StartAVPlay return -1 unless joined, while their stop counterparts return 0 without touching the
 * engine unless m_status is 2. In these calls kind 0 selects audio and kind 1 video.
 */
#include "framework/rtc/panortc/PNInterface.h"

#include "common/KIVInstance.h"
#include "common/KIVLog.h"
#include "framework/AVDevice/AVDeviceHelper.h"
#include "framework/rtc/RtcEvent.h"
#include "framework/rtc/panortc/PanoObject.h"
#include "kiv/kiv.h"

namespace {
CPanoObject& Engine() { return CPanoObject::GetInstance(); }
// The device ids are looked up at each call, so a changed device takes effect at the next start.
std::string Mic() { return webrtc::CAVDeviceHelper::GetInstance()->GetCurrMicDeviceId(); }
std::string Speaker() { return webrtc::CAVDeviceHelper::GetInstance()->GetCurrSpeakerDeviceId(); }
std::string Camera() { return webrtc::CAVDeviceHelper::GetInstance()->GetCurrCameraDeviceId(); }
}  // namespace

CPNInterface& CPNInterface::GetInstance() {
    return *KIVInstance<CPNInterface>::Get([] { return std::shared_ptr<CPNInterface>(new CPNInterface); });
}

CPNInterface::~CPNInterface() = default;

int CPNInterface::VoiceOption(int voice) {
    switch (voice) {
        case 0: return 0;
        case 1: return 2;
        case 2: return 3;
        case 3: return 6;
        case 4: return 1;
        default: return -1;
    }
}

bool CPNInterface::Joined() const {
    if (Engine().GetJoinState() == 1) return true;
    KIV_LOG(0, "CPNInterface has not join channel succeed!");
    return false;
}

bool CPNInterface::Inited() const {
    int status = m_status.load();
    if (status == 2) return true;
    KIV_LOG(0, "CPNInterface::Init m_status:%d has not been inited!", status);
    return false;
}

int CPNInterface::Init(const std::string& appId, const std::string& channelId, uint64_t uid, const std::string& token,
                       bool autoSubscribe) {
    int status = m_status.load();
    // A repeated Init answers 0 but ignores its new arguments; UnInit must run first to change the
    // channel or user.
    if (status != 0) {
        KIV_LOG(0, "CPNInterface::Init m_status:%d, return!", status);
        return 0;
    }
    m_status.store(1);
    rtcevent::SetSecret(token);
    m_strPreviewCameraId = Camera();
    Engine().stopCameraPreview(m_strPreviewCameraId);
    Engine().init(appId);
    Engine().stopAudio();
    Engine().stopVideo();
    // Reset before joining, so that a 1 left from an earlier channel cannot satisfy Joined.
    Engine().SetJoinState(0);
    if (Engine().joinChannel(appId, token, channelId, uid, "", 0, autoSubscribe)) {
        m_status.store(2);
        return 0;
    }
    // Back to idle, so a failed join can be tried again with another Init.
    m_status.store(0);
    KIV_LOG(0, "CPNInterface join channel failed!");
    return -1;
}

int CPNInterface::UnInit() {
    int status = m_status.load();
    // At status 0 or 1 there is no completed join to leave, and the call still counts as a
    // success.
    if (status != 2) {
        KIV_LOG(0, "CPNInterface::UnInit m_status:%d", status);
        return 0;
    }
    Engine().leaveChannel();
    m_status.store(0);
    return 0;
}

int CPNInterface::StartAVPublish(int kind, int resolution) {
    if (!Joined()) return -1;
    if (kind == 0) {
        Engine().startAudio(Mic(), Speaker());
        Engine().unmuteAudio();
    } else if (kind == 1) {
        // -1 asks for the default resolution; other values go into the profile unchanged.
        if (resolution == -1) resolution = m_iDefaultResolution;
        m_strPublishCameraId = Camera();
        PanoVideoProfile profile{resolution, false, 0, false};
        // Allocated at the first video publish and reused after that, so the pointer given to
        // startVideo stays valid as long as this object lives.
        if (!m_pVideoView) m_pVideoView.reset(new uint8_t[8]());
        Engine().startVideo(m_strPublishCameraId, m_pVideoView.get(), profile);
        Engine().unmuteVideo();
    } else if (kind == 2) {
        Engine().startScreen(kPrimaryDisplay, 0);
    }
    return 0;
}

int CPNInterface::StartScreenShare(int source, int, int) {
    Engine().startScreen(source, 2);
    return 0;
}

int CPNInterface::StopAVPublish(int kind) {
    if (!Inited()) return 0;
    if (kind == 0) {
        // Stopping reverses the start order: StartAVPublish starts and then unmutes, so here the
        // mute comes before the stop.
        Engine().muteAudio();
        Engine().stopAudio();
    } else if (kind == 1) {
        Engine().muteVideo();
        Engine().stopVideo();
        m_strPublishCameraId.clear();
    } else if (kind == 2) {
        Engine().muteScreen();
        Engine().stopScreen();
        m_strPublishCameraId.clear();
    }
    return 0;
}

int CPNInterface::StartPlayback(int kind, int resolution, void* window) {
    if (!Joined()) return -1;
    if (kind == 0) {
        Engine().startAudioLoopback(Mic(), Speaker());
    } else if (kind == 1 || kind == 2) {
        if (resolution == -1) resolution = m_iDefaultResolution;
        m_strPreviewCameraId = Camera();
        PanoVideoProfile profile{resolution, false, 0, true};
        Engine().startCameraPreview(m_strPreviewCameraId, window, profile);
    }
    return 0;
}

int CPNInterface::StopPlayback(int kind) {
    if (!Inited()) return 0;
    if (kind == 0) {
        Engine().stopAudioLoopback();
    } else if (kind == 1) {
        // Uses the id remembered by StartPlayback rather than the current camera, so the preview
        // that was opened is the one closed even if the selected camera has changed since.
        Engine().stopCameraPreview(m_strPreviewCameraId);
        m_strPreviewCameraId.clear();
    }
    return 0;
}

int CPNInterface::StartAVPlay(int kind, uint64_t uid, int resolution, void* window) {
    if (!Joined()) return -1;
    if (kind == 0) {
        Engine().subscribeAudio(uid);
        return 0;
    }
    if (kind == 1) {
        if (resolution == -1) resolution = m_iDefaultResolution;
        PanoVideoProfile profile{resolution, false, 0, false};
        // Any non-zero engine result is reduced to -1; for audio above, the result is not looked
        // at and 0 is returned.
        return Engine().subscribeVideo(uid, window, profile) == 0 ? 0 : -1;
    }
    if (kind == 2) return Engine().subscribeScreen(uid, window) == 0 ? 0 : -1;
    return -1;
}

int CPNInterface::StopAVPlay(int kind, uint64_t uid) {
    // This check comes before the one on kind, so an unknown kind gives -1 only while m_status is
    // 2.
    if (!Inited()) return 0;
    if (kind == 0) Engine().unsubscribeAudio(uid);
    else if (kind == 1) Engine().unsubscribeVideo(uid);
    else if (kind == 2) Engine().unsubscribeScreen(uid);
    else return -1;
    return 0;
}

int CPNInterface::ChangeVoice(int voice) {
    if (!Joined()) return -1;
    int option = VoiceOption(voice);
    // Option 0 is valid, so only a negative one is refused: voice 0 gives 0 and voice 3 gives 6,
    // while voice 5 gives -1 and leaves the engine's setting alone.
    if (option < 0) return -1;
    Engine().setVoiceChanger(option);
    return 0;
}

int CPNInterface::GetVolume(int deviceType) {
    if (!Joined()) return -1;
    // Only the microphone has a level here; any other device type reads 0, which differs from the
    // -1 for not being joined.
    return deviceType == kiv::kDeviceMic ? Engine().GetAudioLevel() : 0;
}

#include "framework/rtc/agorartc/AGEngineWrapper.h"

#include <map>

#include "common/KIVInstance.h"
#include "common/KIVLog.h"
#include "framework/rtc/agorartc/AGEngineEventHandler.h"
#include "framework/rtc/agorartc/AGParameterFile.h"
#include "platform/Screen.h"
#include "platform/WinUser.h"

namespace {
// The window handed to a window share, kept for the engine's exclusion list.
HWND g_hShareWindow = nullptr;
}  // namespace

std::shared_ptr<CAGEngineWrapper> CAGEngineWrapper::GetInstance(const char* appId) {
    std::shared_ptr<CAGEngineWrapper> wrapper =
        KIVInstance<CAGEngineWrapper>::Get([] { return std::shared_ptr<CAGEngineWrapper>(new CAGEngineWrapper); });
    {
        // A wrapper whose engine could not be made stays, and the next call tries again.
        std::lock_guard<std::mutex> lock(wrapper->m_mutexEngine);
        if (!wrapper->m_pEngine) wrapper->m_pEngine = agsdk::createRtcEngine();
        if (!wrapper->m_pEngine) return nullptr;
    }
    if (appId) {
        agsdk::RtcEngineContext context;
        context.eventHandler = &CAGEngineEventHandler::Global();
        context.appId = appId;
        context.context = nullptr;
        context.areaCode = -1;
        context.logConfig = agsdk::LogConfig{nullptr, -1, 1};
        wrapper->m_pEngine->initialize(context);
    }
    return wrapper;
}

std::shared_ptr<CAGEngineWrapper> CAGEngineWrapper::Peek() { return KIVInstance<CAGEngineWrapper>::Peek(); }

void CAGEngineWrapper::UnInstance() {
    // Released outside the holder's lock: the engine joins its event thread, whose handlers peek.
    std::shared_ptr<CAGEngineWrapper> wrapper = KIVInstance<CAGEngineWrapper>::Take();
    if (wrapper && wrapper->m_pEngine) {
        wrapper->m_pEngine->release(false);
        wrapper->m_pEngine = nullptr;
    }
}

CAGEngineWrapper::~CAGEngineWrapper() = default;

bool CAGEngineWrapper::SetEngineModeA(bool on) {
    const int mode = on ? 1 : 0;
    if (!m_pEngine) return true;
    return m_pEngine->setChannelMode(mode) == 0;
}

bool CAGEngineWrapper::SetEngineModeB(int mode) {
    if (!m_pEngine) return false;
    return m_pEngine->setUserRole(mode) == 0;
}

bool CAGEngineWrapper::EnableVideo(bool on) {
    if (!m_pEngine) return false;
    return (on ? m_pEngine->enableVideo() : m_pEngine->disableVideo()) == 0;
}

bool CAGEngineWrapper::EnableAudio(bool on) {
    if (!m_pEngine) return false;
    return (on ? m_pEngine->enableAudio() : m_pEngine->disableAudio()) == 0;
}

bool CAGEngineWrapper::EnableLocalAudio(bool on) {
    if (!m_pEngine) return true;
    return m_pEngine->enableLocalAudio(on) == 0;
}

bool CAGEngineWrapper::EnableLocalVideo(bool on) {
    if (!m_pEngine) return false;
    bool ok = Params().enableLocalVideo(on) == 0;
    if (ok) m_bLocalVideoEnabled = on;
    return ok;
}

bool CAGEngineWrapper::MuteLocalAudio(bool mute) {
    if (!m_pEngine) return false;
    bool ok = Params().muteLocalAudioStream(mute) == 0;
    if (ok) m_bLocalAudioMuted = mute;
    return ok;
}

bool CAGEngineWrapper::MuteLocalVideo(bool mute) {
    if (!m_pEngine) return false;
    bool ok = Params().muteLocalVideoStream(mute) == 0;
    if (ok) m_bLocalVideoMuted = mute;
    return ok;
}

bool CAGEngineWrapper::MuteRemoteAudio(unsigned int uid, bool mute) {
    if (!m_pEngine) return false;
    return Params().muteRemoteAudioStream(uid, mute) == 0;
}

bool CAGEngineWrapper::MuteRemoteVideo(unsigned int uid, bool mute) {
    if (!m_pEngine) return false;
    return Params().muteRemoteVideoStream(uid, mute) == 0;
}

bool CAGEngineWrapper::EnableWebSdkInteroperability(bool on) {
    return m_pEngine && Params().enableWebSdkInteroperability(on) == 0;
}

bool CAGEngineWrapper::SetAudioSetting(int profile, int scenario) {
    return m_pEngine && m_pEngine->setAudioProfile(profile, scenario) == 0;
}

bool CAGEngineWrapper::SetVolumeReport(int intervalMs, int smooth, bool flag) {
    return m_pEngine && m_pEngine->enableAudioVolumeIndication(intervalMs, smooth, flag) == 0;
}

bool CAGEngineWrapper::SetVoicePreset(int preset) { return m_pEngine && m_pEngine->setVoicePreset(preset) == 0; }

int CAGEngineWrapper::SetVideoEncoderConfig(int width, int height) {
    if (!m_pEngine) return -1;
    agsdk::VideoEncoderConfiguration config;
    config.width = width;
    config.height = height;
    config.frameRate = 15;
    config.minFrameRate = -1;
    config.bitrate = 0;
    config.minBitrate = -1;
    config.orientationMode = 0;
    config.degradationPreference = 0;
    config.mirrorMode = 2;
    return m_pEngine->setVideoEncoderConfiguration(config);
}

bool CAGEngineWrapper::SetLocalView(HWND window, bool on) {
    if (!m_pEngine) return false;
    if (!on) return m_pEngine->stopLocalView(true) == 0;
    agsdk::VideoCanvas canvas;
    canvas.view = window;
    canvas.renderMode = 2;
    canvas.uid = 0;
    return m_pEngine->setupLocalVideo(canvas) == 0;
}

bool CAGEngineWrapper::SetRemoteView(unsigned int uid, HWND window) {
    if (!m_pEngine) return false;
    agsdk::VideoCanvas canvas;
    canvas.view = window;
    canvas.renderMode = 2;
    canvas.uid = uid;
    return m_pEngine->setupRemoteVideo(canvas) == 0;
}

int CAGEngineWrapper::SetExternalVideoSource(agsdk::IVideoSource* source) {
    return m_pEngine ? m_pEngine->setExternalVideoSource(source) : -1;
}

bool CAGEngineWrapper::StartRtmpRelay(const std::string& url) {
    return !m_pEngine || m_pEngine->startRtmpRelay(url.c_str()) == 0;
}

bool CAGEngineWrapper::StopRtmpRelay(const std::string& url) {
    return !m_pEngine || m_pEngine->stopRtmpRelay(url.c_str()) == 0;
}

bool CAGEngineWrapper::AddRtmpRelay(const std::string& url, bool transcoding) {
    return m_pEngine && m_pEngine->addRelayUrl(url.c_str(), transcoding) == 0;
}

bool CAGEngineWrapper::RemoveRtmpRelay(const std::string& url) {
    return m_pEngine && m_pEngine->removeRelayUrl(url.c_str()) == 0;
}

int CAGEngineWrapper::SetRelayLayout(const agsdk::RelayLayout& layout) {
    return m_pEngine ? m_pEngine->setRelayLayout(layout) : -1;
}

bool CAGEngineWrapper::ApplyPrivateParameters() {
    if (!m_pEngine) return false;
    CAGParameterFile file;
    std::map<std::string, std::string> texts;
    std::map<std::string, bool> bools;
    std::map<std::string, int> ints;
    std::map<std::string, std::string> objects;
    if (file.GetParameters(texts, bools, ints, objects) != 1) return false;
    agsdk::AParameter param(m_pEngine);
    if (!param) return false;
    for (const auto& [key, value] : bools) param->setBool(key.c_str(), value);
    for (const auto& [key, value] : texts) param->setString(key.c_str(), value.c_str());
    for (const auto& [key, value] : ints) param->setInt(key.c_str(), value);
    for (const auto& [key, value] : objects) param->setObject(key.c_str(), value.c_str());
    return true;
}

bool CAGEngineWrapper::ShareScreen(int source, int kind, bool start) {
    if (!m_pEngine) return false;
    if (!start) return m_pEngine->stopScreenShare() == 0;
    agsdk::ScreenCaptureParameters params;
    params.width = 1920;
    params.height = 1080;
    params.bitrate = 0;
    params.captureMouseCursor = true;
    if (kind == 0) {
        HWND window = reinterpret_cast<HWND>(static_cast<intptr_t>(source));
        g_hShareWindow = window;
        params.frameRate = 15;
        params.windowFocus = true;
        params.excludeWindowList = reinterpret_cast<agsdk::view_t*>(&g_hShareWindow);
        params.excludeWindowCount = 1;
        RECT rect{};
        GetClientRect(window, &rect);
        agsdk::Rect region{rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
        return m_pEngine->startWindowShare(window, region, params) == 0;
    }
    if (kind == 1) {
        params.frameRate = 5;
        params.windowFocus = false;
        agsdk::Rect region{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
        return m_pEngine->startDisplayShare(static_cast<unsigned>(source), region, params) == 0;
    }
    return true;
}

bool CAGEngineWrapper::JoinChannel(const std::string& channelId, unsigned int uid, const char* token,
                                   bool autoSubscribe) {
    if (!m_pEngine) return false;
    m_iJoinState.store(0);
    m_pEngine->setDefaultMuteAllRemoteAudioStreams(!autoSubscribe);
    m_pEngine->setDefaultMuteAllRemoteVideoStreams(!autoSubscribe);
    int r = m_pEngine->joinChannel(token, channelId.c_str(), "{\"owner\":true,\"width\":640,\"height\":480,\"bitrate\":500}",
                                   uid);
    if (r == 0) m_strChannel = channelId;
    // Only an accepted join counts as requested: a refused one is tried again by the next Init.
    m_bJoinRequested = (r == 0);
    return r == 0;
}

bool CAGEngineWrapper::LeaveChannel() {
    if (!m_pEngine) return false;
    m_pEngine->leaveChannel();
    int r = m_pEngine->leaveSession();
    m_uUid.store(0);
    m_bJoinRequested = false;
    m_iJoinState.store(0);
    return r == 0;
}

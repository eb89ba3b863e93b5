/*
 * Passes media calls on to the engine and turns what the engine reports into events stamped with
 * one SDK version. Control starts at init, which makes and configures the engine, then joinChannel
 * stores the identity and startJoin sends the request. The outcome arrives later on the engine's
 * thread in onChannelJoinConfirm, which moves the join state from 0 to 1 or 2 and posts an event.
 * Without an engine, the operations that return a value answer false or -11, so after uninit they
 * fail quietly until init makes a new engine.
 */
#include "framework/rtc/panortc/PanoObject.h"

#include <json/value.h>

#include <cstring>

#include "common/KIVInstance.h"
#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "framework/rtc/RtcEvent.h"
#include "framework/rtc/RtcTimings.h"

using rtcevent::ForLog;

namespace {
constexpr int kVersion = 1;

// A device id as the engine takes it: at most 255 bytes.
std::string DeviceText(const std::string& id) {
    // The array starts zeroed and the copy stops at 255, so the last byte stays 0 even where
    // strncpy adds no terminator. A 300-byte id comes back as its first 255 bytes.
    char text[256] = {};
    std::strncpy(text, id.c_str(), sizeof(text) - 1);
    // Callers take c_str() of this temporary, so the pointer they hand to the engine is valid only
    // until that call returns.
    return text;
}

// The values are matched by position, so a field added or moved in either struct must be followed
// here.
pnsdk::VideoProfile ToSdk(const PanoVideoProfile& p) { return pnsdk::VideoProfile{p.resolution, p.mirror, p.scaling, p.preview}; }

// The callers below pass code 10 for sent and 11 for received media, with media type 1 for video
// and 0 for audio. The loss must arrive as the engine's raw ratio, because the conversion to
// percent happens here.
void PostStats(unsigned long long uid, int code, int mediaType, float loss) {
    Json::Value json(Json::objectValue);
    json["iMediaType"] = mediaType;
    json["iLossRatio"] = rtcevent::LossPercent(loss);
    rtcevent::Post(kVersion, uid, code, &json);
}
}  // namespace

CPanoObject& CPanoObject::GetInstance() { return KIVInstance<CPanoObject>::Lasting(); }

// The engine exists from construction on, so init makes one only when this attempt failed or
// uninit has dropped it.
CPanoObject::CPanoObject() : m_engine(pnsdk::createEngine()) {}

CPanoObject::~CPanoObject() {
    // uninit clears the pointer, so an engine it has destroyed is not destroyed a second time.
    if (m_engine) m_engine->destroy();
}

// The payload travels as an untyped pointer, which keeps the JSON type out of the header. It must
// be null or point to a Json::Value, since the cast checks nothing.
void CPanoObject::Post(uint64_t uid, int code, const void* json) {
    rtcevent::Post(kVersion, uid, code, static_cast<const Json::Value*>(json));
}

// Builds the same settings for init and startJoin. The result borrows the text of appId, so that
// string must outlive the initialize call which receives the configuration.
pnsdk::EngineConfig CPanoObject::Config(const std::string& appId) const {
    pnsdk::EngineConfig config;
    // This method is const but the engine needs a callback object it may change. The cast is valid
    // because the singleton itself is not a const object.
    config.callback = const_cast<CPanoObject*>(this);
    config.appId = appId.c_str();
    config.server = kServiceEndpoint;
    config.videoHwAcceleration = 1;
    config.audioAec = 0;
    config.audioAgc = 0;
    return config;
}

// False means that no engine could be made or that initialize refused. A failed beauty option is
// only logged, so it does not stop the start.
bool CPanoObject::init(const std::string& appId) {
    if (!m_engine) m_engine = pnsdk::createEngine();
    if (!m_engine) return false;
    KIV_LOG(1, "version:%s\n", pnsdk::getSdkVersion());
    pnsdk::FaceBeautyOption beauty;
    // The option is passed as an address with its size, so the two must describe the same
    // variable.
    if (m_engine->setOption(pnsdk::kOptionFaceBeauty, &beauty, sizeof(beauty)) != 0) {
        KIV_LOG(0, "FaceBeautifyOption open failed!\n");
    }
    // Registers this object for onAudioLevel, which supplies the value GetAudioLevel returns.
    m_engine->setAudioIndication(this, 200);
    return m_engine->initialize(Config(appId)) == 0;
}

bool CPanoObject::joinChannel(const std::string& appId, const std::string& token, const std::string& channelId,
                              uint64_t uid, const std::string& userName, int, bool autoSubscribe) {
    // The texts are kept as members because startJoin reads the identity from there, which lets it
    // join again without being given the credentials.
    m_strAppId = appId;
    m_strToken = token;
    m_strChannelId = channelId;
    // Atomic, since the engine's thread reads the uid when it posts events about the local user.
    m_uUid.store(uid);
    m_strUserName = userName;
    return startJoin(autoSubscribe);
}

// True means only that the engine accepted the request; GetJoinState or the posted event tells the
// outcome. After uninit this returns false, because only init makes a new engine.
bool CPanoObject::startJoin(bool autoSubscribe) {
    // Reset before the engine is called: a confirmation may arrive on the other thread before
    // joinChannel returns, and a later reset would wipe it out.
    m_iJoinState.store(0);
    if (!m_engine) return false;
    // Initializes again even after init, so the engine works with the app id stored for this join.
    if (m_engine->initialize(Config(m_strAppId)) != 0) return false;
    pnsdk::ChannelConfig options;
    options.mode = m_iMode;
    options.serviceFlags = 1;
    options.autoSubscribe = autoSubscribe;
    options.userName = m_strUserName.c_str();
    return m_engine->joinChannel(m_strToken.c_str(), m_strChannelId.c_str(), m_uUid.load(), options) == 0;
}

// Blocks the calling thread for the configured time before it reports the leave. The event is
// posted even when there is no engine, so a listener waiting for it is released.
void CPanoObject::leaveChannel() {
    if (m_engine) {
        m_engine->leaveChannel();
        // Undoes the registration made in onChannelJoinConfirm; the next confirmed join sets it
        // again.
        m_engine->setMediaStatsObserver(nullptr);
    }
    m_iJoinState.store(0);
    KIV_LOG(1, "PanoObject leaveChannel, initiative callback kSTATUS_LOCAL_LEAVE_CHANNLE!");
    KIVUtility::SleepMs(RtcTimings::Get().pnLeaveSleepMs);
    Post(m_uUid.load(), 3);
}

// Leaves the join state and the stored identity as they are; resetting the state is the work of
// leaveChannel.
void CPanoObject::uninit() {
    if (m_engine) {
        m_engine->destroy();
        m_engine = nullptr;
    }
}

// Devices are chosen before audio starts. A missing device manager only skips the choice, and the
// results of the two setters do not affect the answer.
bool CPanoObject::startAudio(const std::string& micId, const std::string& speakerId) {
    if (!m_engine) return false;
    pnsdk::AudioDeviceManager* devices = m_engine->audioDeviceManager();
    if (devices) {
        devices->setRecordDevice(DeviceText(micId).c_str());
        devices->setPlayoutDevice(DeviceText(speakerId).c_str());
    }
    return m_engine->startAudio() == 0;
}

bool CPanoObject::stopAudio() { return m_engine && m_engine->stopAudio() == 0; }

bool CPanoObject::startVideo(const std::string& cameraId, void* view, const PanoVideoProfile& profile) {
    if (!m_engine) return false;
    // As with audio, a missing manager skips the choice of camera and the video is still started.
    if (auto* devices = m_engine->videoDeviceManager()) devices->setCaptureDevice(DeviceText(cameraId).c_str());
    return m_engine->startVideo(view, ToSdk(profile)) == 0;
}

bool CPanoObject::stopVideo() { return m_engine && m_engine->stopVideo() == 0; }

bool CPanoObject::startScreen(intptr_t source, int sourceKind) {
    if (!m_engine) return false;
    // The engine takes the kind first and the source second, the reverse of this method's
    // parameters. Both are integers, so a swap would compile.
    m_engine->setScreenSource(sourceKind, source);
    return m_engine->startScreen() == 0;
}

// In this and the similar one-line calls, false stands for a missing engine as well as for a
// nonzero engine result.
bool CPanoObject::stopScreen() { return m_engine && m_engine->stopScreen() == 0; }
bool CPanoObject::muteAudio() { return m_engine && m_engine->muteAudio() == 0; }
bool CPanoObject::unmuteAudio() { return m_engine && m_engine->unmuteAudio() == 0; }
bool CPanoObject::muteVideo() { return m_engine && m_engine->muteVideo() == 0; }
bool CPanoObject::unmuteVideo() { return m_engine && m_engine->unmuteVideo() == 0; }
bool CPanoObject::muteScreen() { return m_engine && m_engine->muteScreen() == 0; }

bool CPanoObject::startCameraPreview(const std::string& cameraId, void* window, const PanoVideoProfile& profile) {
    // Unlike startVideo, a preview runs on the device manager itself, so without one there is
    // nothing to start.
    if (!m_engine || !m_engine->videoDeviceManager()) return false;
    return m_engine->videoDeviceManager()->startPreview(DeviceText(cameraId).c_str(), window, ToSdk(profile)) == 0;
}

bool CPanoObject::stopCameraPreview(const std::string& cameraId) {
    if (!m_engine || !m_engine->videoDeviceManager()) return false;
    // The id is shortened just as in startCameraPreview, so both calls name the same camera even
    // for an id over 255 bytes.
    return m_engine->videoDeviceManager()->stopPreview(DeviceText(cameraId).c_str()) == 0;
}

bool CPanoObject::startAudioLoopback(const std::string& micId, const std::string& speakerId) {
    if (!m_engine || !m_engine->audioDeviceManager()) return false;
    return m_engine->audioDeviceManager()->startLoopback(DeviceText(micId).c_str(), DeviceText(speakerId).c_str()) == 0;
}

bool CPanoObject::stopAudioLoopback() {
    return m_engine && m_engine->audioDeviceManager() && m_engine->audioDeviceManager()->stopLoopback() == 0;
}

bool CPanoObject::subscribeAudio(uint64_t uid) { return m_engine && m_engine->subscribeAudio(uid) == 0; }
bool CPanoObject::unsubscribeAudio(uint64_t uid) { return m_engine && m_engine->unsubscribeAudio(uid) == 0; }
// Hands back the engine's own result instead of a bool, so the caller can tell errors apart. -11
// is the answer given here when there is no engine.
int CPanoObject::subscribeVideo(uint64_t uid, void* window, const PanoVideoProfile& profile) {
    return m_engine ? m_engine->subscribeVideo(uid, window, ToSdk(profile)) : -11;
}
bool CPanoObject::unsubscribeVideo(uint64_t uid) { return m_engine && m_engine->unsubscribeVideo(uid) == 0; }
int CPanoObject::subscribeScreen(uint64_t uid, void* window) { return m_engine ? m_engine->subscribeScreen(uid, window) : -11; }
bool CPanoObject::unsubscribeScreen(uint64_t uid) { return m_engine && m_engine->unsubscribeScreen(uid) == 0; }

bool CPanoObject::setVoiceChanger(int value) {
    // Copied into a fixed 32-bit variable so that the address and the size of 4 bytes given to
    // setOption agree.
    int32_t option = value;
    return m_engine && m_engine->setOption(pnsdk::kOptionVoiceChanger, &option, sizeof(option)) == 0;
}

// ---- callbacks (the engine's thread) ---------------------------------------------------------

void CPanoObject::onChannelJoinConfirm(int result) {
    KIV_LOG(1, "onChannelJoinConfirm, result=%d", result);
    if (result == 0) {
        // Called back on the engine's thread: the engine takes calls from any thread.
        if (m_engine) m_engine->setMediaStatsObserver(this);
        // The state is set before the event goes out, so a listener that reacts by reading
        // GetJoinState already finds 1. The failure branch keeps the same order with 2.
        m_iJoinState.store(1);
        Post(m_uUid.load(), 1);
    } else {
        m_iJoinState.store(2);
        Post(m_uUid.load(), 2);
    }
}

// Only reports the leave; the join state is not changed here.
void CPanoObject::onChannelLeaveIndication(int result) {
    KIV_LOG(1, "onChannelLeaveIndication, result=%d", result);
    Post(m_uUid.load(), 3);
}

void CPanoObject::onChannelCountDown(uint32_t remain) { KIV_LOG(1, "onChannelCountDown, remain=%u", remain); }

void CPanoObject::onUserJoinIndication(pnsdk::UserId userId, const char* userName) {
    KIV_LOG(1, "onUserJoinIndication, userId=%llu, userName:%s", static_cast<unsigned long long>(userId),
            ForLog(userName).c_str());
    Post(userId, 4);
}

void CPanoObject::onUserLeaveIndication(pnsdk::UserId userId, int reason) {
    KIV_LOG(1, "onUserLeaveIndication, userId=%llu, reason:%d", static_cast<unsigned long long>(userId), reason);
    Post(userId, 5);
}

// The name must be a string literal, because it is joined to the format text at compile time. Both
// macros also expect a userId in the calling scope, and the second a result.
#define KIV_PANO_USER_LOG(name) KIV_LOG(1, name ", userId=%llu", static_cast<unsigned long long>(userId))
#define KIV_PANO_RESULT_LOG(name) \
    KIV_LOG(1, name ", userId=%llu, result:%d", static_cast<unsigned long long>(userId), result)

void CPanoObject::onUserAudioStart(pnsdk::UserId userId) {
    KIV_PANO_USER_LOG("onUserAudioStart");
    Post(userId, 7);
}
void CPanoObject::onUserAudioStop(pnsdk::UserId userId) {
    KIV_PANO_USER_LOG("onUserAudioStop");
    Post(userId, 8);
}
// The result of a subscription goes to the log only, here and for video and screen, so a failure
// raises no event.
void CPanoObject::onUserAudioSubscribe(pnsdk::UserId userId, int result) { KIV_PANO_RESULT_LOG("onUserAudioSubscribe"); }
void CPanoObject::onUserVideoStart(pnsdk::UserId userId, int maxProfile) {
    KIV_LOG(1, "onUserVideoStart, userId=%llu, maxProfile:%d", static_cast<unsigned long long>(userId), maxProfile);
    Json::Value json(Json::objectValue);
    json["iVideoResolution"] = maxProfile;
    // Camera and screen share event code 6, and source tells them apart: 0 here, 1 in
    // onUserScreenStart, which sends no resolution.
    json["source"] = 0;
    Post(userId, 6, &json);
}
void CPanoObject::onUserVideoStop(pnsdk::UserId userId) {
    KIV_PANO_USER_LOG("onUserVideoStop");
    Post(userId, 9);
}
void CPanoObject::onUserVideoSubscribe(pnsdk::UserId userId, int result) { KIV_PANO_RESULT_LOG("onUserVideoSubscribe"); }
void CPanoObject::onUserAudioMute(pnsdk::UserId userId) { KIV_PANO_USER_LOG("onUserAudioMute"); }
void CPanoObject::onUserAudioUnmute(pnsdk::UserId userId) { KIV_PANO_USER_LOG("onUserAudioUnmute"); }
void CPanoObject::onUserVideoMute(pnsdk::UserId userId) { KIV_PANO_USER_LOG("onUserVideoMute"); }
void CPanoObject::onUserVideoUnmute(pnsdk::UserId userId) { KIV_PANO_USER_LOG("onUserVideoUnmute"); }
void CPanoObject::onUserScreenStart(pnsdk::UserId userId) {
    KIV_PANO_USER_LOG("onUserScreenStart");
    Json::Value json(Json::objectValue);
    json["source"] = 1;
    Post(userId, 6, &json);
}
void CPanoObject::onUserScreenStop(pnsdk::UserId userId) { KIV_PANO_USER_LOG("onUserScreenStop"); }
void CPanoObject::onUserScreenSubscribe(pnsdk::UserId userId, int result) { KIV_PANO_RESULT_LOG("onUserScreenSubscribe"); }
void CPanoObject::onUserScreenMute(pnsdk::UserId userId) { KIV_PANO_USER_LOG("onUserScreenMute"); }
void CPanoObject::onUserScreenUnmute(pnsdk::UserId userId) { KIV_PANO_USER_LOG("onUserScreenUnmute"); }
void CPanoObject::onFirstAudioDataReceived(pnsdk::UserId userId) { KIV_PANO_USER_LOG("onFirstAudioDataReceived"); }
void CPanoObject::onFirstVideoDataReceived(pnsdk::UserId userId) { KIV_PANO_USER_LOG("onFirstVideoDataReceived"); }
void CPanoObject::onFirstScreenDataReceived(pnsdk::UserId userId) { KIV_PANO_USER_LOG("onFirstScreenDataReceived"); }

void CPanoObject::onStartResult1(int result) {
    // Only success is posted, here as 15 and in onStartResult2 as 14; a nonzero result ends
    // silently.
    if (result == 0) Post(m_uUid.load(), 15);
}
void CPanoObject::onStartResult2(int result) {
    if (result == 0) Post(m_uUid.load(), 14);
}

void CPanoObject::onVideoSendStats(const pnsdk::VideoSendStats& stats) {
    int loss = rtcevent::LossPercent(stats.lossRatio);
    // Only the log line depends on the limit: 5 percent stays out of the log and 6 is written,
    // while the event is posted for every report.
    if (loss > 5) KIV_LOG(1, "CPanoObject::onVideoSendStats lossRatio:%d", loss);
    PostStats(m_uUid.load(), 10, 1, stats.lossRatio);
}
void CPanoObject::onVideoRecvStats(const pnsdk::VideoRecvStats& stats) {
    int loss = rtcevent::LossPercent(stats.lossRatio);
    if (loss > 5) {
        KIV_LOG(1, "CPanoObject::onVideoRecvStats userId:%llu, lossRatio:%d", static_cast<unsigned long long>(stats.userId), loss);
    }
    // The event carries the local uid; the remote user's id appears only in the log line above.
    PostStats(m_uUid.load(), 11, 1, stats.lossRatio);
}
void CPanoObject::onAudioSendStats(const pnsdk::AudioSendStats& stats) {
    int loss = rtcevent::LossPercent(stats.lossRatio);
    if (loss > 5) KIV_LOG(1, "CPanoObject::onAudioSendStats lossRatio:%d", loss);
    PostStats(m_uUid.load(), 10, 0, stats.lossRatio);
}
void CPanoObject::onAudioRecvStats(const pnsdk::AudioRecvStats& stats) {
    int loss = rtcevent::LossPercent(stats.lossRatio);
    if (loss > 5) {
        KIV_LOG(1, "CPanoObject::onAudioRecvStats userId:%llu, lossRatio:%d", static_cast<unsigned long long>(stats.userId), loss);
    }
    PostStats(m_uUid.load(), 11, 0, stats.lossRatio);
}

// The shift divides by 128, so a level of 12800 is stored as 100. Each report replaces the last,
// and GetAudioLevel reads the newest from another thread.
void CPanoObject::onAudioLevel(const pnsdk::AudioLevel& level) { m_iAudioLevel.store(static_cast<int>(level.level >> 7)); }

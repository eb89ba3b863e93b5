// Owns the second RTC engine and is the only code that calls it: configures and joins the
// channel, forwards the adapter's media operations, and turns the engine's callbacks into RTC
// events of SDK version 1.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/KIVInstance.h"
#include "platform/rtc/pn/PnRtcSdk.h"

// Video settings in this program's own terms, so callers need no engine type. The order of the
// fields matters to the conversion, which copies them by position.
struct PanoVideoProfile {
    int resolution = 2;
    bool mirror = false;
    int scaling = 0;
    bool preview = false;
};

// One object serves as several kinds of engine listener, registered at different moments: as
// callback through the configuration, for audio levels in init and for media statistics once a
// join is confirmed. Calls come from the API thread and callbacks from the engine's, so the values
// both sides use are atomic.
class CPanoObject : public pnsdk::Callback,
                    public pnsdk::WhiteboardCallback,
                    public pnsdk::MediaStatsObserver,
                    public pnsdk::AudioIndication {
public:
    // Made on first use and never destroyed.
    static CPanoObject& GetInstance();
    // The service endpoint every engine configuration carries.
    static constexpr const char* kServiceEndpoint = "api.rtc.example.invalid";

    // Must come first after uninit, being the only method that makes a new engine.
    bool init(const std::string& appId);
    // The reserved value is ignored. The answer says whether the join was requested, not whether
    // it succeeded.
    bool joinChannel(const std::string& appId, const std::string& token, const std::string& channelId, uint64_t uid,
                     const std::string& userName, int reserved, bool autoSubscribe);
    // Repeats a join with the identity stored by the last joinChannel, so that must have run
    // before.
    bool startJoin(bool autoSubscribe);
    // Sleeps on the calling thread before it returns, so avoid it where a delay matters.
    void leaveChannel();
    void uninit();

    bool startAudio(const std::string& micId, const std::string& speakerId);
    bool stopAudio();
    bool startVideo(const std::string& cameraId, void* view, const PanoVideoProfile& profile);
    bool stopVideo();
    bool startScreen(intptr_t source, int sourceKind);
    bool stopScreen();
    bool muteAudio();
    bool unmuteAudio();
    bool muteVideo();
    bool unmuteVideo();
    bool muteScreen();
    bool startCameraPreview(const std::string& cameraId, void* window, const PanoVideoProfile& profile);
    bool stopCameraPreview(const std::string& cameraId);
    bool startAudioLoopback(const std::string& micId, const std::string& speakerId);
    bool stopAudioLoopback();
    bool subscribeAudio(uint64_t uid);
    bool unsubscribeAudio(uint64_t uid);
    // Returns the engine's result, or -11 without an engine, where most of the other operations
    // return bool.
    int subscribeVideo(uint64_t uid, void* window, const PanoVideoProfile& profile);
    bool unsubscribeVideo(uint64_t uid);
    int subscribeScreen(uint64_t uid, void* window);
    bool unsubscribeScreen(uint64_t uid);
    bool setVoiceChanger(int value);

    // Stays 0 until the first report and keeps its last value after a leave.
    int GetAudioLevel() const { return m_iAudioLevel.load(); }
    // 0 while there is no outcome, 1 once joined, 2 after a refused join.
    int GetJoinState() const { return m_iJoinState.load(); }
    // Lets a caller overwrite the state; no event is posted for it.
    void SetJoinState(int state) { m_iJoinState.store(state); }
    // 0 before the first joinChannel; leaving does not clear it.
    uint64_t GetOwnUid() const { return m_uUid.load(); }

    // Engine callbacks.
    void onChannelJoinConfirm(int result) override;
    void onChannelLeaveIndication(int result) override;
    void onChannelCountDown(uint32_t remain) override;
    void onUserJoinIndication(pnsdk::UserId userId, const char* userName) override;
    void onUserLeaveIndication(pnsdk::UserId userId, int reason) override;
    void onUserAudioStart(pnsdk::UserId userId) override;
    void onUserAudioStop(pnsdk::UserId userId) override;
    void onUserAudioSubscribe(pnsdk::UserId userId, int result) override;
    void onUserVideoStart(pnsdk::UserId userId, int maxProfile) override;
    void onUserVideoStop(pnsdk::UserId userId) override;
    void onUserVideoSubscribe(pnsdk::UserId userId, int result) override;
    void onUserAudioMute(pnsdk::UserId userId) override;
    void onUserAudioUnmute(pnsdk::UserId userId) override;
    void onUserVideoMute(pnsdk::UserId userId) override;
    void onUserVideoUnmute(pnsdk::UserId userId) override;
    void onUserScreenStart(pnsdk::UserId userId) override;
    void onUserScreenStop(pnsdk::UserId userId) override;
    void onUserScreenSubscribe(pnsdk::UserId userId, int result) override;
    void onUserScreenMute(pnsdk::UserId userId) override;
    void onUserScreenUnmute(pnsdk::UserId userId) override;
    void onFirstAudioDataReceived(pnsdk::UserId userId) override;
    void onFirstVideoDataReceived(pnsdk::UserId userId) override;
    void onFirstScreenDataReceived(pnsdk::UserId userId) override;
    void onStartResult1(int result) override;
    void onStartResult2(int result) override;
    void onVideoSendStats(const pnsdk::VideoSendStats& stats) override;
    void onVideoRecvStats(const pnsdk::VideoRecvStats& stats) override;
    void onAudioSendStats(const pnsdk::AudioSendStats& stats) override;
    void onAudioRecvStats(const pnsdk::AudioRecvStats& stats) override;
    void onAudioLevel(const pnsdk::AudioLevel& level) override;

private:
    // The constructor and destructor are private, so the instance holder needs this access to
    // create the one object.
    friend class KIVInstance<CPanoObject>;
    CPanoObject();
    ~CPanoObject() override;
    pnsdk::EngineConfig Config(const std::string& appId) const;
    // Without a payload the event carries only the uid and the code.
    void Post(uint64_t uid, int code, const void* json = nullptr);

    pnsdk::Engine* m_engine = nullptr;  // the API thread's
    // Own copies, because the engine is given pointers into them when joining.
    std::string m_strAppId, m_strChannelId, m_strToken;
    std::atomic<uint64_t> m_uUid{0};
    std::string m_strUserName;
    // Passed on as the channel mode at each join; no method of this class changes it.
    int m_iMode = 1;
    std::atomic<int> m_iAudioLevel{0};
    std::atomic<int> m_iJoinState{0};
};

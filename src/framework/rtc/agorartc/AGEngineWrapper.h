// The process-wide holder of the first RTC engine: creates and releases it, forwards each setting
// the adapter needs to one engine call, and remembers what it set.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/WinTypes.h"
#include "platform/rtc/ag/AgRtcSdk.h"

class CAGEngineWrapper {
public:
    // Creates the wrapper and the engine when absent; with an app id, initialises the engine with
    // it and the global event handler. Null only when the engine factory fails.
    static std::shared_ptr<CAGEngineWrapper> GetInstance(const char* appId = nullptr);
    // The wrapper if it exists; never creates one (for the SDK's threads and the join watchdog).
    static std::shared_ptr<CAGEngineWrapper> Peek();
    // Releases the engine and drops the wrapper.
    static void UnInstance();
    // Not destroyed at exit: the SDK's threads and the RTC manager's join watchdog may still
    // peek while the process exits.
    static constexpr bool kHeldToProcessEnd = true;

    ~CAGEngineWrapper();

    bool SetEngineModeA(bool on);
    bool SetEngineModeB(int mode);
    bool EnableVideo(bool on);
    bool EnableAudio(bool on);
    bool EnableLocalAudio(bool on);
    bool EnableLocalVideo(bool on);
    bool MuteLocalAudio(bool mute);
    bool MuteLocalVideo(bool mute);
    bool MuteRemoteAudio(unsigned int uid, bool mute);
    bool MuteRemoteVideo(unsigned int uid, bool mute);
    bool EnableWebSdkInteroperability(bool on);
    bool SetAudioSetting(int profile, int scenario);
    bool SetVolumeReport(int intervalMs, int smooth, bool flag);
    bool SetVoicePreset(int preset);
    int SetVideoEncoderConfig(int width, int height);
    bool SetLocalView(HWND window, bool on);
    bool SetRemoteView(unsigned int uid, HWND window);
    int SetExternalVideoSource(agsdk::IVideoSource* source);
    bool StartRtmpRelay(const std::string& url);
    bool StopRtmpRelay(const std::string& url);
    bool AddRtmpRelay(const std::string& url, bool transcoding);
    bool RemoveRtmpRelay(const std::string& url);
    int SetRelayLayout(const agsdk::RelayLayout& layout);
    bool ApplyPrivateParameters();
    bool ShareScreen(int source, int kind, bool start);

    bool JoinChannel(const std::string& channelId, unsigned int uid, const char* token, bool autoSubscribe);
    bool LeaveChannel();

    bool IsLocalVideoEnabled() const { return m_bLocalVideoEnabled; }
    bool IsLocalAudioMuted() const { return m_bLocalAudioMuted; }
    bool IsLocalVideoMuted() const { return m_bLocalVideoMuted; }
    bool IsJoinRequested() const { return m_bJoinRequested; }
    void SetUid(unsigned int uid) { m_uUid.store(uid); }
    unsigned int GetUid() const { return m_uUid.load(); }
    void SetTotalVolume(int volume) { m_iTotalVolume.store(volume); }
    int GetTotalVolume() const { return m_iTotalVolume.load(); }
    void SetJoinState(int state) { m_iJoinState.store(state); }
    int GetJoinState() const { return m_iJoinState.load(); }
    const std::string& GetChannel() const { return m_strChannel; }

    agsdk::IRtcEngine* GetRtcEngine() const { return m_pEngine; }

private:
    CAGEngineWrapper() = default;
    agsdk::RtcEngineParameters Params() const { return agsdk::RtcEngineParameters(m_pEngine); }

    // Taken while the engine is made, so that two first calls make one engine.
    std::mutex m_mutexEngine;
    agsdk::IRtcEngine* m_pEngine = nullptr;  // written under m_mutexEngine before the engine is used
    std::atomic<unsigned int> m_uUid{0};     // written by the SDK's thread
    std::string m_strChannel;
    bool m_bLocalVideoEnabled = false;
    bool m_bLocalAudioMuted = false;
    bool m_bLocalVideoMuted = false;
    bool m_bJoinRequested = false;
    std::atomic<int> m_iTotalVolume{0};
    std::atomic<int> m_iJoinState{0};
};

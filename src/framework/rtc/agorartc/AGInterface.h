// Carries out every kiv::rtc operation for the first engine (SDK version 0).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/rtc/agorartc/AgoraVideoSource.h"
#include "framework/rtc/agorartc/AudioProcObserver.h"
#include "kiv/kiv.h"

class CAudioLivePlayer;
class CAGEngineWrapper;

class CAGInterface {
public:
    // Made on first use and never released: it lives until the process exits.
    static CAGInterface& GetInstance();
    virtual ~CAGInterface();

    // The format the local audio is played at.
    static constexpr int kPlaybackRate = 48000;
    static constexpr int kPlaybackChannels = 1;
    static constexpr int kScreenBufferBytes = 3686400;
    static constexpr int kScreenFrameBytes = 3110400;

    int Init(const std::string& appId, const std::string& channelId, uint64_t uid, const std::string& token,
             const std::string& extra, bool autoSubscribe, void* videoObserver);
    int UnInit();
    int StartAVPublish(int kind, int resolution);
    int StartScreenShare(int source, int kind, int resolution);
    int StopAVPublish(int kind);
    int StartPlayback(int kind, int resolution, void* window);
    int StopPlayback(int kind);
    int StartAVPlay(int kind, uint64_t uid, int resolution, void* window);
    int StopAVPlay(int kind, uint64_t uid);
    int StartRtmpStreamPublish(const std::string& url);
    int StopRtmpStreamPublish(const std::string& url);
    int ChangeVoice(int voice);
    int GetVolume(int deviceType);
    bool RegisterAudioFrameObserver(bool on, agsdk::IAudioFrameObserver* observer);
    bool RegisterVideoFrameObserver(bool on, void* observer);

    static void GetVideoDimension(int resolution, int& width, int& height);
    // The engine's voice preset for a voice, or -1 for none.
    static int VoicePreset(int voice);

    int GetStatus() const { return m_status.load(); }
    // Tests: the adapter's own external source, to see it end at process exit.
    CAgoraVideoSource& VideoSourceForTest() { return m_videoSource; }

private:
    CAGInterface() = default;
    // The wrapper, or null after logging `missing`.
    static std::shared_ptr<CAGEngineWrapper> Existing(const char* missing);
    // The wrapper when joined, or null after logging that the join is missing.
    static std::shared_ptr<CAGEngineWrapper> Joined();
    void ResendMutes(CAGEngineWrapper& wrapper);
    void UpdateRelayForLocalStreams(CAGEngineWrapper& wrapper, bool add);

    CAgoraVideoSource m_videoSource;
    std::unique_ptr<uint8_t[]> m_pScreenBuffer;
    std::string m_strToken;
    uint64_t m_uid = 0;
    CAudioProcObserver m_audioObserver;
    std::shared_ptr<CAudioLivePlayer> m_spLivePlayer;
    std::string m_strExtra;
    std::atomic<int> m_status{0};
};

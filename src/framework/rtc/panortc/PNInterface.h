// Carries out every kiv::rtc operation for the second engine (SDK version 1), through the
// engine object.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class CPNInterface {
public:
    // Made on first use and never released: it lives until the process exits.
    static CPNInterface& GetInstance();
    virtual ~CPNInterface();

    // The display a screen publish shares: the primary one.
    static constexpr intptr_t kPrimaryDisplay = 0;

    int Init(const std::string& appId, const std::string& channelId, uint64_t uid, const std::string& token,
             bool autoSubscribe);
    int UnInit();
    int StartAVPublish(int kind, int resolution);
    int StartScreenShare(int source, int unused, int resolution);
    int StopAVPublish(int kind);
    int StartPlayback(int kind, int resolution, void* window);
    int StopPlayback(int kind);
    int StartAVPlay(int kind, uint64_t uid, int resolution, void* window);
    int StopAVPlay(int kind, uint64_t uid);
    int ChangeVoice(int voice);
    int GetVolume(int deviceType);

    // The engine's voice option for a voice, or -1 for none.
    static int VoiceOption(int voice);
    int GetStatus() const { return m_status.load(); }

private:
    CPNInterface() = default;
    bool Joined() const;
    bool Inited() const;

    std::string m_strPreviewCameraId;
    std::string m_strPublishCameraId;
    std::unique_ptr<uint8_t[]> m_pVideoView;
    int m_iDefaultResolution = 2;
    std::atomic<int> m_status{0};
};

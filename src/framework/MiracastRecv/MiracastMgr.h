// Screen-mirroring manager behind kiv::Miracast. It builds the receive pipeline of one mirrored
// stream (two datagram stages, the video and audio receivers, the display sink and the audio
// player), links each stage to the next, registers the stages with the command server, tells the
// publisher that playing started or stopped and tears everything down again. It moves no media.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "framework/MiracastRecv/TcpServer.h"
#include "kiv/kiv.h"

class CMiracastQos;
class CMiracastVideoDecode;
class CMiracastAudioDecode;
class CMiracastVideoDisplaySink;
class CMiracastAudioPlayer;

class CMiracastMgr : public IMiracastServerOwner {
public:
    static std::shared_ptr<CMiracastMgr> GetInstance();
    static void SetInstanceForTest(std::unique_ptr<CMiracastMgr> instance);

    CMiracastMgr();
    ~CMiracastMgr() override;

    virtual int Init(int& port);
    virtual int UnInit();
    virtual int StartMiracastPlayer(long long window);
    virtual int StopMiracastPlayer();
    virtual int StopMiracastPublishConn();
    virtual int PauseMiracast(kiv::emPAUSE_STATUS status);
    virtual int ResumeMiracast(kiv::emPAUSE_STATUS status);

    std::shared_ptr<CMiracastVideoDecode> GetVideoDecode();
    std::shared_ptr<CMiracastAudioDecode> GetAudioDecode();
    std::shared_ptr<CMiracastVideoDisplaySink> GetVideoPlayer();
    std::shared_ptr<CMiracastAudioPlayer> GetAudioPlayer();
    bool IsPlaying() const { return m_bPlaying; }

    // IMiracastServerOwner (server and heartbeat threads).
    void OnPadPaused() override;
    bool VideoLostRatio(int& ratio) override;
    void RefreshAudioLostRatio() override;

private:
    struct Pipeline {
        std::shared_ptr<CMiracastVideoDecode> videoDecode;
        std::shared_ptr<CMiracastAudioDecode> audioDecode;
        std::shared_ptr<CMiracastVideoDisplaySink> videoPlayer;
        std::shared_ptr<CMiracastAudioPlayer> audioPlayer;
        std::shared_ptr<CMiracastQos> audioQos;
        std::shared_ptr<CMiracastQos> videoQos;
    };
    // Stops every stage present, unregisters the stages from the server and lets them go.
    static void Release(Pipeline& pipeline);
    void FlushQueues();

    std::mutex m_pipelineMutex;  // guards m_pipeline (swapped by the host's thread, read by others)
    Pipeline m_pipeline;
    std::atomic<bool> m_bPlaying{false};
    std::mutex m_mutex;  // guards m_bPublishConnArmed
    bool m_bPublishConnArmed = true;
};

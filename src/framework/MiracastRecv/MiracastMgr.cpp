/*
 * Assembles the playback stages of one stream, publishes them as a set and takes them down as a
 * set. StartMiracastPlayer builds into a local Pipeline and moves it to m_pipeline only when every
 * required stage runs; stopping swaps it out again and releases the local copy, so m_pipelineMutex
 * is held just for the exchange and not while stages stop. Other threads take shared_ptr copies
 * under that mutex. The stages are fed by the CTcpServer instance, where the datagram stages are
 * registered and from which publisher data is read.
 */
#include "framework/MiracastRecv/MiracastMgr.h"

#include "common/KIVDataBuffer.h"
#include "common/KIVInstance.h"
#include "common/KIVLog.h"
#include "framework/CallbackEventMgr.h"
#include "framework/MiracastRecv/MiracastAudioDecode.h"
#include "framework/MiracastRecv/MiracastAudioPlayer.h"
#include "framework/MiracastRecv/MiracastCommands.h"
#include "framework/MiracastRecv/MiracastQos.h"
#include "framework/MiracastRecv/MiracastReceiverLink.h"
#include "framework/MiracastRecv/MiracastVideoDecode.h"
#include "framework/MiracastRecv/MiracastVideoDisplaySink.h"

using namespace miracast;

namespace {

constexpr const char* kMiracastVersion = "2.1.4";

// The receivers' way to the pad: command 108 and the retransmission caches of the server.
class CServerLink : public IMiracastReceiverLink {
public:
    // Server, publisher and connection are looked up for each request, so the link stores nothing
    // that could go stale when the pad reconnects.
    void RequestRetransmit(int mediaType, int first, int last) override {
        std::shared_ptr<CTcpServer> server = CTcpServer::GetInstance();
        Json::Value json = MakeCommand(kSTATUS_MIRACAST_RETRANSMIT_REQUEST, server->GetPublishUsrId());
        json["iMT"] = mediaType;
        json["iStartSeq"] = first;
        json["iEndSeq"] = last;
        server->SndCmd(server->GetPublishConn(), json);
    }
    std::shared_ptr<CKIVDataBuffer> GetRetransmitPacket(int mediaType, int seq) override {
        return CTcpServer::GetInstance()->GetRetransmitPacket(mediaType, seq);
    }
};

// Reports a failed stage to the host. Start goes on after the audio failure but gives up after the
// display failure.
void PostPublisherEvent(int code) {
    KIV_PUSH_EVENT(kMiracastCbPtrType, -1, 0, code, UsrIdText(CTcpServer::GetInstance()->GetPublishUsrId()));
}

void SendToPublisher(int cmd) {
    std::shared_ptr<CTcpServer> server = CTcpServer::GetInstance();
    server->SndCmd(server->GetPublishConn(), MakeCommand(cmd, server->GetPublishUsrId()));
}

}  // namespace

// The mirroring manager survives kiv::UnInit, so it has no UnInstance.
std::shared_ptr<CMiracastMgr> CMiracastMgr::GetInstance() { return KIVInstance<CMiracastMgr>::Get(); }
void CMiracastMgr::SetInstanceForTest(std::unique_ptr<CMiracastMgr> instance) {
    KIVInstance<CMiracastMgr>::Replace(std::move(instance));
}

CMiracastMgr::CMiracastMgr() = default;

// Takes the stages down without telling the publisher. Release turns to the server only when a
// datagram stage exists, so destroying an idle manager does not touch it.
CMiracastMgr::~CMiracastMgr() {
    Pipeline pipeline;
    {
        std::lock_guard<std::mutex> lock(m_pipelineMutex);
        std::swap(pipeline, m_pipeline);
    }
    Release(pipeline);
}

int CMiracastMgr::Init(int& port) {
    KIV_LOG(1, "Little endian! CMiracastMgr::Init V%s version!!!", kMiracastVersion);
    // The server receives a plain pointer to this manager for its callbacks, so the manager must
    // outlive them.
    return CTcpServer::GetInstance()->StartTCPServer(port, this);
}

int CMiracastMgr::UnInit() {
    KIV_LOG(1, "CMiracastMgr::UnInit()!");
    CTcpServer::GetInstance()->StopTCPServer();
    StopMiracastPlayer();
    return 0;
}

// The returned copy keeps the stage alive even if a stop swaps the pipeline out meanwhile. It is
// null while no started pipeline is published; the three getters below work the same way.
std::shared_ptr<CMiracastVideoDecode> CMiracastMgr::GetVideoDecode() {
    std::lock_guard<std::mutex> lock(m_pipelineMutex);
    return m_pipeline.videoDecode;
}

std::shared_ptr<CMiracastAudioDecode> CMiracastMgr::GetAudioDecode() {
    std::lock_guard<std::mutex> lock(m_pipelineMutex);
    return m_pipeline.audioDecode;
}

std::shared_ptr<CMiracastVideoDisplaySink> CMiracastMgr::GetVideoPlayer() {
    std::lock_guard<std::mutex> lock(m_pipelineMutex);
    return m_pipeline.videoPlayer;
}

std::shared_ptr<CMiracastAudioPlayer> CMiracastMgr::GetAudioPlayer() {
    std::lock_guard<std::mutex> lock(m_pipelineMutex);
    return m_pipeline.audioPlayer;
}

// Takes no lock, so the pipeline must be one that other threads can't reach through m_pipeline:
// swapped out or never published. Each stage is tested for null, which lets a half-built start use
// it too.
void CMiracastMgr::Release(Pipeline& p) {
    // The UDP threads stop feeding the stages first, so nothing new enters while they stop.
    if (p.audioQos || p.videoQos) {
        std::shared_ptr<CTcpServer> server = CTcpServer::GetInstance();
        if (p.audioQos) server->SetAudioQos(nullptr);
        if (p.videoQos) server->SetVideoQos(nullptr);
    }
    if (p.videoPlayer) p.videoPlayer->Stop();
    if (p.videoDecode) {
        p.videoDecode->SetSink(nullptr);
        p.videoDecode->StopProcess();
    }
    if (p.audioDecode) {
        p.audioDecode->StopProcess();
        p.audioDecode->SetPlayer(nullptr);
    }
    if (p.audioPlayer) p.audioPlayer->StopPlay();
    // A datagram stage holds its receiver by shared_ptr, so a hand-off still running here reaches
    // a live object; Stop only asks the thread to end.
    if (p.audioQos) p.audioQos->Stop();
    if (p.videoQos) p.videoQos->Stop();
    // The stages' destructors join their threads.
    p = Pipeline{};
}

// Returns -1 without a publisher, 0 when playing or already started, otherwise the code of the
// video or display stage that failed. m_bPlaying is tested here and set near the end with no lock
// across both, so starts and stops must not overlap.
int CMiracastMgr::StartMiracastPlayer(long long window) {
    std::shared_ptr<CTcpServer> server = CTcpServer::GetInstance();
    if (!server->HasPublishRole()) {
        KIV_LOG(0, "CMiracastMgr::StartMiracastPlayer has not PublishRole!");
        return -1;
    }
    // Stands before the playing check, so a repeated start also lifts pause status 0, the one
    // StopMiracastPlayer sets.
    server->Resume(static_cast<kiv::emPAUSE_STATUS>(0));
    if (m_bPlaying) {
        KIV_LOG(1, "CMiracastMgr::StartMiracastPlayer has been started!");
        return 0;
    }
    {
        // Whatever an earlier start left (nothing, as a failed start releases its stages).
        Pipeline old;
        {
            std::lock_guard<std::mutex> lock(m_pipelineMutex);
            std::swap(old, m_pipeline);
        }
        Release(old);
    }
    auto link = std::make_shared<CServerLink>();
    Pipeline p;
    p.audioQos = std::make_shared<CMiracastQos>(false);
    p.videoQos = std::make_shared<CMiracastQos>(true);
    p.videoDecode = std::make_shared<CMiracastVideoDecode>(link);
    p.audioDecode = std::make_shared<CMiracastAudioDecode>(link);
    // Weak, because the decoders are later given these players: strong references both ways could
    // keep each pair alive for good. Once the decoder is gone the callback reports 0.
    std::weak_ptr<CMiracastVideoDecode> video = p.videoDecode;
    std::weak_ptr<CMiracastAudioDecode> audio = p.audioDecode;
    p.videoPlayer = std::make_shared<CMiracastVideoDisplaySink>([video] {
        auto decode = video.lock();
        return decode ? decode->GetLastLostPacketRatio() : 0;
    });
    p.audioPlayer = std::make_shared<CMiracastAudioPlayer>([audio] {
        auto decode = audio.lock();
        return decode ? decode->GetLastLostPacketRatio() : 0;
    });

    // One parameter set serves receiver and player, so both work with the same rate, channels and
    // frame size.
    AudioParam param;
    param.iSampleRate = server->GetSampleRate();
    param.iChannels = server->GetChannel();
    param.iSamplesPerFrame = 1024;
    p.audioDecode->StartProcess(param);
    if (p.audioPlayer->StartPlay(param) != 0) {
        // Not fatal: the receiver is left without a player and the picture still starts.
        PostPublisherEvent(kSTATUS_MIRACAST_AUDIO_PLAYER_FAILED);
        KIV_LOG(0, "----Error----m_spAudioPlayer->InitAudioLivePlayer failed...\n");
    } else {
        p.audioDecode->SetPlayer(p.audioPlayer);
    }
    // The order matters: the stage's thread reads its sink without a lock, so the sink is set
    // before Start, and the server may push datagrams only once the stage runs.
    p.audioQos->SetAudioDecode(p.audioDecode);
    p.audioQos->Start();
    server->SetAudioQos(p.audioQos);

    const int videoResult = p.videoDecode->StartProcess();
    if (videoResult != 0) {
        // Also undoes the audio side, which is already running and registered by now.
        Release(p);
        return videoResult;
    }
    p.videoQos->SetVideoDecode(p.videoDecode);
    p.videoQos->Start();
    server->SetVideoQos(p.videoQos);

    const int displayResult = p.videoPlayer->InitDisplay(window);
    if (displayResult != 0) {
        PostPublisherEvent(kSTATUS_MIRACAST_DISPLAY_FAILED);
        KIV_LOG(0,
                "----Error----m_spVideoPlayer->InitDisplay failed, D3D cann't use, please install the graphics card "
                "driver!!!");
        Release(p);
        return displayResult;
    }
    p.videoPlayer->StartThread(p.videoPlayer);
    // Joined last, so the decoder gets the sink only after the display is initialised and its
    // thread started.
    p.videoDecode->SetSink(p.videoPlayer);
    {
        // Up to here the getters return null, so callbacks from the server never see a half-built
        // pipeline.
        std::lock_guard<std::mutex> lock(m_pipelineMutex);
        m_pipeline = std::move(p);
    }
    m_bPlaying = true;
    SendToPublisher(kSTATUS_MIRACAST_PLAYER_START);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Each successful start lets StopMiracastPublishConn act once more.
        m_bPublishConnArmed = true;
    }
    KIV_LOG(1, "CMiracastMgr::StartMiracastPlayer succeed!!!");
    return 0;
}

int CMiracastMgr::StopMiracastPlayer() {
    if (!m_bPlaying) {
        KIV_LOG(1, "CMiracastMgr::StopMiracastPlayer has stopped!");
        return 0;
    }
    KIV_LOG(1, "CMiracastMgr::StopMiracastPlayer begin...");
    Pipeline p;
    {
        std::lock_guard<std::mutex> lock(m_pipelineMutex);
        std::swap(p, m_pipeline);
    }
    if (p.videoPlayer) {
        // The display stops before the publisher is told. Release calls Stop again, so the sink
        // has to bear a second call.
        p.videoPlayer->Stop();
        SendToPublisher(kSTATUS_MIRACAST_PLAYER_STOP);
    }
    Release(p);
    // Cleared only after the release, so IsPlaying stays true while the stages are being stopped.
    m_bPlaying = false;
    CTcpServer::GetInstance()->Pause(static_cast<kiv::emPAUSE_STATUS>(0));
    KIV_LOG(1, "CMiracastMgr::StopMiracastPlayer success!");
    return 0;
}

int CMiracastMgr::StopMiracastPublishConn() {
    {
        // Test and reset share one lock, so of two simultaneous callers only one goes on. The lock
        // is gone before anything is sent.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bPublishConnArmed) {
            KIV_LOG(0, "CMiracastMgr::StopMiracastPublishConn() has been stopped!");
            return 0;
        }
        m_bPublishConnArmed = false;
    }
    std::shared_ptr<CTcpServer> server = CTcpServer::GetInstance();
    // The connection is named once: a pad that reconnects meanwhile keeps its new connection.
    const ConnId publisher = server->GetPublishConn();
    // Sent before the removal below, while the connection is still registered.
    server->SndCmd(publisher, MakeCommand(kSTATUS_MIRACAST_PUBLISH_STOP, server->GetPublishUsrId()));
    KIV_LOG(1, "CMiracastMgr::StopMiracastPublishConn() begin rmMiracasConnectInfoByKey");
    server->rmMiracasConnectInfoByKey(publisher);
    return 0;
}

// Empties receivers and players but not the datagram stages' queues. The copied pointers keep the
// stages alive while they are cleared outside the lock, whichever thread calls.
void CMiracastMgr::FlushQueues() {
    Pipeline p;
    {
        std::lock_guard<std::mutex> lock(m_pipelineMutex);
        p = m_pipeline;
    }
    if (p.videoDecode) p.videoDecode->ClearCache();
    if (p.videoPlayer) p.videoPlayer->ClearCache();
    if (p.audioDecode) p.audioDecode->ClearCache();
    if (p.audioPlayer) p.audioPlayer->ClearCache();
}

// Status 0 discards what is buffered and pauses; 3 and 4 pause but keep the buffers; other values
// do nothing and still return 0. ResumeMiracast passes on every status.
int CMiracastMgr::PauseMiracast(kiv::emPAUSE_STATUS status) {
    const int value = static_cast<int>(status);
    if (value == 0) {
        FlushQueues();
        CTcpServer::GetInstance()->Pause(status);
    } else if (value == 3 || value == 4) {
        CTcpServer::GetInstance()->Pause(status);
    }
    return 0;
}

int CMiracastMgr::ResumeMiracast(kiv::emPAUSE_STATUS status) {
    CTcpServer::GetInstance()->Resume(status);
    return 0;
}

void CMiracastMgr::OnPadPaused() { FlushQueues(); }

// False, with ratio untouched, when no pipeline is published.
bool CMiracastMgr::VideoLostRatio(int& ratio) {
    std::shared_ptr<CMiracastVideoDecode> video = GetVideoDecode();
    if (!video) return false;
    ratio = video->GetLostPacketRatio();
    return true;
}

void CMiracastMgr::RefreshAudioLostRatio() {
    if (std::shared_ptr<CMiracastAudioDecode> audio = GetAudioDecode()) audio->ComputeLostPacketRatio();
}

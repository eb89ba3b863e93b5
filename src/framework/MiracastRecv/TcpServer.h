// The network end of the mirroring receiver: the TCP command server the pad connects to and the
// registration of the one pad that publishes. Its media's UDP sockets, threads and retransmission
// caches are CMiracastUdpMedia's. Every byte handled here may come from any host on the LAN.
//
// Who may do what: the publisher is the connection that sent command 1 (answered with 2) and
// then command 17 with the same usrId. Commands 4, 5, 6, 10, 12 and 13 are taken only from that
// connection; command 17 only after the connection's own command 1 and never over another
// registered usrId; UDP datagrams only from the publisher's address, at the port its first
// datagram came from.
//
// Connections are addressed by their ConnId, never by socket number. The server thread writes
// its own replies without the pause that paces a caller's commands, so that no connection's
// commands hold up the reading of another's.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/KIVThread.h"
#include "common/SyncCallback.h"
#include "framework/MiracastRecv/MiracastCommands.h"
#include "framework/MiracastRecv/MiracastFrame.h"
#include "framework/MiracastRecv/MiracastUdpMedia.h"
#include "kiv/kiv.h"

class CKIVDataBuffer;
class CMiracastQos;

// What the server asks of its owner (the mirroring manager).
class IMiracastServerOwner {
public:
    virtual ~IMiracastServerOwner() = default;
    // The publisher paused (command 5, status 0): empty the pipeline's queues.
    virtual void OnPadPaused() = 0;
    // For the heartbeat: the video loss ratio since the last call (false without a video
    // receiver), and a refresh of the audio loss ratio the player reads.
    virtual bool VideoLostRatio(int& ratio) {
        (void)ratio;
        return false;
    }
    virtual void RefreshAudioLostRatio() {}
};

class CTcpServer : public CKIVThread, private IMiracastUdpOwner {
public:
    static constexpr int kNoSocket = -1;
    static constexpr size_t kMaxSockets = 64;  // the listening socket and 63 connections
    static constexpr int kPortTries = CMiracastUdpMedia::kPortTries;  // the listen port's, as the UDP ports'
    static constexpr int kSocketBufferSize = 10485760;

    static std::shared_ptr<CTcpServer> GetInstance();
    // Tests: stops the server and deletes the singleton.
    static void ResetForTest();

    CTcpServer();
    ~CTcpServer() override;

    // Listens on the first free port from MiracastNetTimings::firstListenPort up; 0 with the
    // port written, or -1. `owner` (may be null) must outlive the run, or StopTCPServer.
    int StartTCPServer(int& port, IMiracastServerOwner* owner = nullptr);
    int StopTCPServer();

    // Frames and writes one command to a connection: three tries, each followed by the pause of
    // MiracastNetTimings::commandTryMs; 0 or -1.
    int SndCmd(miracast::ConnId conn, const Json::Value& json);
    // Closes one connection; for the publisher's also ends the registration. A connection that
    // is gone already is left alone, whoever holds its socket number now.
    void rmMiracasConnectInfoByKey(miracast::ConnId conn);

    bool HasPublishRole();
    // The registered publisher's connection, kNone when none.
    miracast::ConnId GetPublishConn();
    // Its socket number, for logs only (-1 when none).
    int GetPublishSocket();
    std::string GetPublishUsrId();
    int GetSampleRate();
    int GetChannel();
    bool IsStarted();
    int GetVideoRecvFrameNum();
    int GetVideoUdpPort();
    int GetAudioUdpPort();
    size_t GetConnectionCount();

    void SetAudioQos(std::shared_ptr<CMiracastQos> qos);
    void SetVideoQos(std::shared_ptr<CMiracastQos> qos);
    // A retransmitted packet (type 8 audio, 9 video), removed from the cache; empty when absent.
    std::shared_ptr<CKIVDataBuffer> GetRetransmitPacket(int mediaType, int seq);

    void Pause(kiv::emPAUSE_STATUS status);
    void Resume(kiv::emPAUSE_STATUS status);

    void run() override;

private:
    struct Conn;
    // The one pad that publishes, guarded by m_publishMutex. Its command 17 sets `conn`; the end
    // of the registration clears it, so a pad is registered exactly while `conn` is set.
    struct Publisher {
        std::shared_ptr<Conn> conn;
        std::string usrId;
        in_addr addr{};           // the host its datagrams must come from
        uint64_t generation = 0;  // changes with every registration and every end of one
    };

    static int _setSocketAttribute(int socket);
    void AcceptAll();
    int handleRecvData(const std::shared_ptr<Conn>& conn);
    int Execute(const std::shared_ptr<Conn>& conn, miracast::MiracastCommand& cmd);
    int OnPublishRequest(const std::shared_ptr<Conn>& conn, miracast::MiracastCommand& cmd);
    int OnPublishRegister(const std::shared_ptr<Conn>& conn, miracast::MiracastCommand& cmd);
    int OnPause(const std::shared_ptr<Conn>& conn, miracast::MiracastCommand& cmd);
    void OnRetransmitData(miracast::MiracastCommand& cmd);
    void CheckStalledFrames();
    void CountSlowRead(const std::shared_ptr<Conn>& conn, unsigned elapsedMs);
    void DropConnection(const std::shared_ptr<Conn>& conn, int result);

    bool IsPublisher(const std::shared_ptr<Conn>& conn);
    std::shared_ptr<Conn> FindConn(miracast::ConnId id);
    // Server thread: `pace` false writes without waiting for room or pausing.
    int SendCommand(const std::shared_ptr<Conn>& conn, const Json::Value& json, bool pace);
    void RemoveConn(const std::shared_ptr<Conn>& conn);
    void RemoveConnection(const std::shared_ptr<Conn>& conn);
    void EndRegistration();
    int WriteFrame(const std::shared_ptr<Conn>& conn, const std::string& frame, size_t& offset, int waitMs);
    void PostPublisherEvent(int code);
    void ResetOwnerCalls();

    // IMiracastUdpOwner (the UDP threads).
    Registration CurrentRegistration() override;
    int PublisherSocket() override { return GetPublishSocket(); }
    void OnUdpSocketError() override { EndRegistration(); }
    void OnVideoTimeout() override;

    // Pause marks: host pause, relay pause, status 3, status 4. The system records them and
    // leaves them open: no operation reads them, pausing's only effect on the media is the
    // flush of status 0.
    std::atomic<bool> m_bPauseHost{false}, m_bPauseRelay{false}, m_bPause3{false}, m_bPause4{false};

    int m_iListenPort = 0;
    std::atomic<int> m_iSampleRate{0}, m_iChannel{0};
    int m_listenSocket = kNoSocket;
    int m_wakeFd = kNoSocket;  // eventfd that wakes the loop at stop

    std::atomic<uint64_t> m_nextConnId{1};
    std::mutex m_fdMutex;  // guards m_conns
    std::vector<std::shared_ptr<Conn>> m_conns;

    std::mutex m_publishMutex;
    Publisher m_publisher;

    std::mutex m_padGenerationMutex;
    int m_iPadGeneration = 0;
    std::mutex m_startMutex;
    bool m_bStarted = false;

    // The owner's three calls, set at start and reset at stop: no call reaches an owner that
    // was let go.
    SyncCallback<void()> m_onPadPaused;
    SyncCallback<bool(int&)> m_videoLostRatio;
    SyncCallback<void()> m_refreshAudioLostRatio;

    // Server thread only.
    unsigned m_windowStart = 0;
    int m_iSlowReads = 0;

    // Last: its threads, which call this server, are joined before any other member goes.
    CMiracastUdpMedia m_udp{*this};
};

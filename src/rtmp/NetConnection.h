// One RTMP client connection over TCP: resolve, connect, plain handshake, the "connect" command
// and the wait for its result, the protocol control messages and their answers,
// acknowledgements, and the reader thread once a stream exists. The chunk layer itself is
// CChunkWriter and CChunkReader (rtmp/ChunkCodec.h): this class feeds them the socket.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/KIVThread.h"
#include "common/RtmpParam.h"
#include "common/SyncCallback.h"
#include "rtmp/ChunkCodec.h"
#include "rtmp/RtmpExitReason.h"
#include "rtmp/RtmpPacket.h"
#include "rtmp/RtmpSocket.h"

class CByteReader;
class NetStream;

class NetConnection : public CKIVThread {
public:
    // Reports why the connection ended (RtmpExitReason: reader 0, 1 or 4; writer 0 or 5).
    using EventCallback = std::function<void(int event)>;

    enum State {
        kStateIdle = 0,
        kStateConnectSent = 1,
        kStateConnected = 2,
        kStateCreateStreamSent = 3,
        kStateStreamCreated = 4,
    };

    static constexpr int kDefaultChunkSize = CChunkReader::kDefaultChunkSize;
    static constexpr int kDefaultAckWindow = 250000;
    static constexpr int kMaxMessageLength = CChunkReader::kMaxMessageLength;
    // The connect result must come within this many messages.
    static constexpr int kConnectResultMessages = 5;

    explicit NetConnection(EventCallback callback);
    ~NetConnection() override;

    // 0 connected; -1 no socket, no connect result, or an exception; -2 the host did not
    // resolve; -3 the TCP connect failed; -4 the handshake failed.
    int Connect(RtmpParam param);
    // The stream waiting for its createStream result (empty before the connection is up).
    std::shared_ptr<NetStream> CreateStream();
    bool WaitOnConnected();
    bool WaitOnStreamCreated();
    // Reads until the server answered the stream's publish or play: true when it accepted.
    bool WaitOnStreamStatus(NetStream& stream);

    // True when every byte went to the socket. The packet lets go of its body either way.
    bool SendPacket(RtmpPacket& packet);
    // One whole message, or null. Its body belongs to the connection and stays valid until
    // the next ReadPacket.
    RtmpPacket* ReadPacket();
    // False ends the caller's read loop.
    bool HandlePacket(RtmpPacket& packet);
    int HandleConnMessage(RtmpPacket& packet);
    // False for a control message that ends the connection (a bad chunk size).
    bool HandleCtlMessage(RtmpPacket& packet);
    bool HandShake();
    int ReadN(uint8_t* buffer, int length);
    int WriteN(const uint8_t* data, int length);

    // Starts the reader thread on the worker pool; `self` is this connection.
    bool StartReader(const std::shared_ptr<NetConnection>& self);
    void run() override;

    void Close();
    void CloseRTMPSocket();

    int GetExitReason() const { return m_iExitReason.load(); }
    int GetInChunkSize() const { return m_reader.ChunkSize(); }
    bool IsSocketOpen();
    const std::string& GetStreamName() const { return m_param.strStream; }

private:
    void ResetSession();
    void Notify(int reason);
    void MuteEvents();
    void SetExitReason(int reason) { m_iExitReason.store(reason); }
    // One recv into the receive buffer, for a reader that still wants `length` bytes of which
    // `remain` are missing: 0, or -1 with the exit reason set.
    int Receive(int length, int remain);
    // The bytes consumed from the socket, for the acknowledgements.
    void CountRead(uint32_t n);
    void LogReaderFault();
    // WriteN without the event: the reason of a failure goes to `reason` for the caller to
    // report once it holds no lock.
    int WriteBytes(const uint8_t* data, int length, int& reason);
    bool SendAnswer(RtmpPacket& packet);
    NetStream* FindStream(int msgStreamId);
    void OnStatus(const RtmpPacket& packet, CByteReader& r);
    void OnResult(CByteReader& r);
    bool WaitReaderEnd();
    std::string LogName() const;

    CChunkReader m_reader;  // read by the connecting thread, then by the reader thread alone
    RtmpPacket m_rxPacket;  // the message ReadPacket returned last
    RtmpParam m_param;
    int m_iAckWindow = kDefaultAckWindow;
    uint32_t m_uWindowReadedSeqNumber = 0;
    uint32_t m_uBytesSinceAck = 0;
    int m_iAckCount = 0;

    // The owner's callback. Deliveries go one at a time: a second one waits for the first,
    // unless events are muted meanwhile; one raised inside the callback on its own thread is
    // dropped.
    EventCallback m_callback;  // set once; armed in m_onEvent for each connect
    SyncCallback<void(int)> m_onEvent;
    std::mutex m_mutexEvents;  // guards the four below
    std::condition_variable m_cvEvents;
    bool m_bEventsMuted = false;      // set by Close until the next Connect
    bool m_bCallbackCleared = false;  // set when a reader thread ended
    bool m_bInCallback = false;
    std::thread::id m_callbackThread;

    std::atomic<int> m_iExitReason{kRtmpExitNone};
    std::atomic<int> m_iState{kStateIdle};
    CRtmpSocket m_socket;

    std::map<int, std::shared_ptr<NetStream>> m_mapStreams;
    std::shared_ptr<NetStream> m_spPendingStream;

    bool m_bIsSocketOpen = false;
    std::mutex m_mutexSocketOpen;

    std::mutex m_mutexWrite;          // one message reaches the socket at a time
    std::vector<uint8_t> m_txBuffer;  // guarded by m_mutexWrite

    std::vector<uint8_t> m_rxBuffer;  // bytes received but not yet consumed
    size_t m_rxPos = 0;
    size_t m_rxEnd = 0;
};

// One RTMP message stream on a NetConnection: createStream, publish and play, outgoing media,
// and on the play side a bounded queue of received audio and video in pooled blocks that a
// decoder thread pulls.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/BlockingQueue.h"
#include "rtmp/RtmpPacket.h"

class CCharBuffer;
class NetConnection;

class NetStream {
public:
    // The server's answer to publish or play.
    enum Status { kStatusRefused = -1, kStatusNone = 0, kStatusAccepted = 1 };

    static constexpr int kMaxQueuedMessages = 150;
    static constexpr int kMaxAudioLength = 10240;
    static constexpr int kMaxVideoLength = 1048576;

    explicit NetStream(NetConnection* connection);
    virtual ~NetStream();
    NetStream(const NetStream&) = delete;
    NetStream& operator=(const NetStream&) = delete;

    void CreateStream();
    // False when the command could not be sent.
    bool Publish(const std::string& app, const std::string& stream);
    bool Play(bool reset);
    bool SendMedia(std::shared_ptr<CCharBuffer> buffer);
    // The oldest received message, waiting for one when none is queued; `out` stays empty when
    // none came in time or the stream is closed.
    void GetMessageData(std::shared_ptr<CCharBuffer>& out);
    void HandleMessage(RtmpPacket& packet);
    void onRecvMedia(RtmpPacket& packet);
    // An onStatus of the server for this stream.
    void OnStatus(const std::string& level, const std::string& code);
    void Close();
    // Drops every queued message.
    void retSetPacketArray();

    int GetStatus() const { return m_iStatus.load(); }
    const std::string& GetStatusCode() const { return m_strStatusCode; }
    void SetStreamId(int id) { m_iStreamId = id; }
    size_t GetQueueLength();

private:
    bool IsDestroyed() const { return m_isDestroyed.load(); }
    void HandleAggregate(const RtmpPacket& packet);

    using Queue = BlockingQueue<std::shared_ptr<CCharBuffer>>;
    // The queue never holds more than kMaxQueuedMessages: the message that would make one more
    // is refused, and the caller then drops everything (a consumer that fell that far behind
    // starts again from new data).
    struct KeepWithinLimit : Queue::Policy {
        bool Admit(Queue::Items& items, const std::shared_ptr<CCharBuffer>&) override {
            return items.size() < static_cast<size_t>(kMaxQueuedMessages);
        }
    };

    int m_iStreamId = 0;
    Queue m_queue{static_cast<size_t>(kMaxQueuedMessages), std::make_unique<KeepWithinLimit>()};  // pooled blocks
    NetConnection* m_pConnection;
    int m_iAggregateBase = 0;
    int m_iAudioTimestamp = 0;
    bool m_bFirstAudio = true;
    bool m_bFirstAggregate = true;
    bool m_bFirstSend = true;
    // Set before the queue is stopped, so a woken puller finds it.
    std::atomic<bool> m_isDestroyed{false};
    std::atomic<int> m_iAudioCount{0};  // for the log; Close zeroes them while the reader runs
    std::atomic<int> m_iVideoCount{0};
    std::string m_strStreamName;
    std::atomic<int> m_iStatus{kStatusNone};
    std::string m_strStatusCode;
};

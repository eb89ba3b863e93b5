// The datagram stage between a UDP receive thread and a receiver: queues whole datagrams, and on
// its own thread decodes them (CMiracastFecDecoder) and hands the packets to the receiver in
// rising sequence order.
#pragma once

#include <memory>

#include "common/BlockingQueue.h"
#include "common/CharBuffer.h"
#include "common/KIVThread.h"
#include "framework/MiracastRecv/MiracastDatagram.h"

class CKIVDataBuffer;

// What a receiver offers the stage.
class IMiracastPacketSink {
public:
    virtual ~IMiracastPacketSink() = default;
    // The next packet in sequence order (never empty, never a number twice).
    virtual int PushData(std::shared_ptr<CKIVDataBuffer> packet) = 0;
    // The pad cannot retransmit from `seq` on.
    virtual void NotifyRetransmitFailed(int seq) = 0;
};

class CMiracastQos : public CKIVThread {
public:
    static constexpr int kQueueEmpty = 772;
    // Datagrams waiting for the stage; beyond either cap the oldest go (a stalled stage must not
    // grow without bound: 8192 datagrams are about 3 s of 1080p60, and the bytes keep a stream
    // of large datagrams from holding 8192 of up to 100 KiB).
    static constexpr size_t kMaxQueued = 8192;
    static constexpr size_t kMaxQueuedBytes = 16u << 20;
    // The wait for a datagram: a push or Stop wakes it at once, so the bound is only a backstop.
    static constexpr int kIdleWaitMs = 100;

    explicit CMiracastQos(bool video);
    ~CMiracastQos() override;

    // One whole datagram (UDP thread).
    int PushData(std::shared_ptr<CCharBuffer> datagram);
    // The oldest datagram; 0, or 772 when none is queued.
    int getData(std::shared_ptr<CCharBuffer>& out);

    // Before Start.
    void SetAudioDecode(std::shared_ptr<IMiracastPacketSink> sink);
    void SetVideoDecode(std::shared_ptr<IMiracastPacketSink> sink);

    void NotifyRetransmitFailed(int seq);

    // Asks the thread to stop and wakes it from its wait for a datagram; later datagrams are
    // refused. (The thread base's Stop alone would leave it waiting out its bound.)
    void Stop();

    void run() override;

    size_t Queued() const { return m_dataList.Size(); }
    size_t QueuedBytes() const;
    size_t DroppedFromQueue() const;

private:
    using Queue = BlockingQueue<std::shared_ptr<CCharBuffer>>;
    class KeepWithinCaps;

    void HandOff(std::shared_ptr<CKIVDataBuffer> packet);

    Queue m_dataList;
    std::shared_ptr<IMiracastPacketSink> m_spAudioDecode;
    std::shared_ptr<IMiracastPacketSink> m_spVideoDecode;
    miracast::CMiracastFecDecoder m_decoder;
};

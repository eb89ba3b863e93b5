// The mirroring video receiver. PushData (on the datagram stage's thread) queues packets in
// sequence order, notices gaps and asks the pad for the missing numbers; the receiver's own thread
// takes packets in order, waits briefly for retransmitted ones, reassembles H.264 frames from
// their packets, drops frames that lack too much, decodes them and pushes tightly packed I420
// pictures to the display sink. No lock is held while a request is sent or a retransmission is
// awaited, so neither side stalls the other.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>

#include "common/KIVDataBuffer.h"
#include "common/KIVThread.h"
#include "common/WakeSignal.h"
#include "framework/H264Decoder.h"
#include "framework/KIVElement.h"
#include "framework/MiracastRecv/MiracastQos.h"
#include "framework/MiracastRecv/MiracastReceiverLink.h"

class CMiracastVideoDecode : public CKIVThread, public IMiracastPacketSink {
public:
    static constexpr int kQueueEmpty = 772;
    static constexpr int MAX_FRAME_SIZE = 1048576;
    static constexpr size_t kListCut = 151;    // the list is cut back to the newest key frame here
    static constexpr int kReadJump = 23;       // the reader skips ahead from this distance on
    static constexpr int kFrameTypeIdr = 7;
    static constexpr int kFrameTypeKey = 5;
    static constexpr int kFrameTypeDependent = 1;
    // Waits for the stage's next packet: nothing in the loop is timed, a push or a stop wakes it
    // at once, so the bound is only a backstop. A receiver that is not running pauses its loop as
    // before.
    static constexpr int kIdleWaitMs = 100;
    static constexpr int kStoppedPauseMs = 20;

    explicit CMiracastVideoDecode(std::shared_ptr<IMiracastReceiverLink> link);
    ~CMiracastVideoDecode() override;

    int StartProcess();
    int StopProcess();
    void SetSink(std::shared_ptr<CKIVElement> sink);
    void ClearCache();

    int PushData(std::shared_ptr<CKIVDataBuffer> packet) override;
    void NotifyRetransmitFailed(int seq) override;
    int GetLostPacketRatio();
    int GetLastLostPacketRatio() const { return m_book.LastRatio(); }

    // The next packet in order (receiver thread; public for tests): 0, or 772.
    int getData(std::shared_ptr<CKIVDataBuffer>& out);
    // Frame assembly of one delivered packet.
    void decodeData(const std::shared_ptr<CKIVDataBuffer>& packet);

    void run() override;

    // Tests.
    size_t QueuedPackets();
    size_t AskedNumbers();
    int64_t ReadCursor();
    int64_t WriteCursor();
    int64_t LostPackets();
    // Bytes assembled for the frame under way (receiver thread, or a test driving decodeData).
    int AssembledBytes() const { return m_oneWholeFrameBufPos; }

private:
    int init();
    void ReleaseDecoder();
    void decodeFrame(const uint8_t* data, int length, long long timestamp, int frameType);
    void DeliverPicture(const AVFrame* picture, long long timestamp, int frameType);
    float ReceivedShare(int packetCount) const;
    // Asks the thread to stop, wakes it and joins it.
    void StopThread();

    std::shared_ptr<IMiracastReceiverLink> m_link;
    std::mutex m_sinkMutex;
    std::shared_ptr<CKIVElement> m_spSink;

    // Receiver thread (and StartProcess/StopProcess while it is stopped).
    CH264Decoder m_decoder;
    std::vector<uint8_t> m_oneWholeFrameBuf;  // MAX_FRAME_SIZE plus the decoder's zeroed padding
    int m_oneWholeFrameBufPos = 0;
    struct LastPacket {
        int size = 0, seq = 0, frameType = 0, pos = 0, packetCount = 0;
    } m_lastPacket;
    int m_iPacketSizeEstimate = 1000;  // bytes of a packet inside a frame
    int m_iKeyFrameCount = 0;

    std::mutex m_listMutex;  // guards the list, the cursors and m_book
    std::list<std::shared_ptr<CKIVDataBuffer>> m_packetList;
    CMiracastSeqBook::Seq m_writeCacheSeqNeeded = 1;
    CMiracastSeqBook::Seq m_readCacheSeqNeeded = 1;
    bool m_bFirstPacket = false;
    CMiracastSeqBook m_book;

    WakeSignal m_wake;  // rung by every push and by the stop

    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bWaitFirstSps{false};
    std::atomic<bool> m_bWaitKeyFrame{false};
};

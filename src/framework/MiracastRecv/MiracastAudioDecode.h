// The mirroring audio receiver: like the video receiver, a producer side that queues packets in
// sequence order and asks for missing ones, and a thread that takes them in order (keeping five in
// reserve against jitter), waits for retransmitted ones, prefixes each raw AAC-LC frame with an
// ADTS header, decodes it and pushes 16-bit PCM of the pad's channel count to the player.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>

#include "common/KIVDataBuffer.h"
#include "common/KIVThread.h"
#include "common/WakeSignal.h"
#include "framework/KIVElement.h"
#include "framework/MiracastRecv/MiracastQos.h"
#include "framework/MiracastRecv/MiracastReceiverLink.h"
#include "kiv/kiv.h"

class CMiracastAudioDecode : public CKIVThread, public IMiracastPacketSink {
public:
    static constexpr int kQueueEmpty = 772;
    static constexpr size_t kReserve = 5;      // packets kept queued against jitter
    static constexpr size_t kListReset = 201;  // from this many on only the newest is kept
    static constexpr int kReadJump = 23;
    // Waits for more packets: nothing in the loop is timed, a push or a stop wakes it at once,
    // so the bound is only a backstop. A receiver that is not running pauses its loop as before.
    static constexpr int kIdleWaitMs = 100;
    static constexpr int kStoppedPauseMs = 20;

    explicit CMiracastAudioDecode(std::shared_ptr<IMiracastReceiverLink> link);
    ~CMiracastAudioDecode() override;

    int StartProcess(const AudioParam& param);
    int StopProcess();
    // The PCM's destination; empty unlinks.
    void SetPlayer(std::shared_ptr<CKIVElement> player);
    void ClearCache();

    int PushData(std::shared_ptr<CKIVDataBuffer> packet) override;
    void NotifyRetransmitFailed(int seq) override;
    int ComputeLostPacketRatio();
    int GetLastLostPacketRatio() const { return m_book.LastRatio(); }

    int getData(std::shared_ptr<CKIVDataBuffer>& out);
    int decodeData(const std::shared_ptr<CKIVDataBuffer>& packet);
    void run() override;

    size_t QueuedPackets();
    int64_t ReadCursor();
    int64_t WriteCursor();

private:
    void CloseDecoder();
    // Asks the thread to stop, wakes it and joins it.
    void StopThread();

    std::shared_ptr<IMiracastReceiverLink> m_link;
    std::mutex m_playerMutex;
    std::shared_ptr<CKIVElement> m_spPlayer;

    std::mutex m_listMutex;  // guards the list, the cursors and m_book
    std::list<std::shared_ptr<CKIVDataBuffer>> m_packetList;
    CMiracastSeqBook::Seq m_writeCacheSeqNeeded = 1;
    CMiracastSeqBook::Seq m_readCacheSeqNeeded = 1;
    bool m_bFirstPacket = false;
    CMiracastSeqBook m_book;

    WakeSignal m_wake;  // rung by every push and by the stop

    std::atomic<bool> m_bRunning{false};
    std::atomic<int> m_iSamplerate{0}, m_iChannel{0};
    std::atomic<int> m_iRecvFrameNum{0};
    // Receiver thread.
    void* m_hAacDecoder = nullptr;
    bool m_bFirstFrame = false;
};

// What a mirroring receiver needs from the network side: asking the pad for packets again
// (command 108) and taking the packets it retransmitted. The manager gives each receiver one at
// creation; tests give a fake.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class CKIVDataBuffer;

class IMiracastReceiverLink {
public:
    virtual ~IMiracastReceiverLink() = default;
    // Command 108 for [first, last] of a medium (8 audio, 9 video) to the publisher. Blocks for
    // the command's send (at least one try's pause).
    virtual void RequestRetransmit(int mediaType, int first, int last) = 0;
    // A retransmitted packet, taken from the cache; empty when it has not come.
    virtual std::shared_ptr<CKIVDataBuffer> GetRetransmitPacket(int mediaType, int seq) = 0;
};

// The sequence bookkeeping both receivers share: which numbers were asked for again, bounded,
// and the loss counters the heartbeat reads. Callers hold their own list lock. Packet numbers
// run from 0 to INT_MAX; the cursors (the next number expected) and every difference are
// 64-bit, so the last number a stream can reach is followed like any other.
// Polls the link for a retransmitted packet until it comes, more than `budgetMs` passed or
// `running` is cleared; `spentMs` gets the time it took.
std::shared_ptr<CKIVDataBuffer> WaitRetransmitted(IMiracastReceiverLink* link, int mediaType, int seq, int budgetMs,
                                                  const std::atomic<bool>& running, unsigned& spentMs);

class CMiracastSeqBook {
public:
    using Seq = int64_t;
    static constexpr int kAskLimit = 15;  // gaps from this size on are not asked for
    // Numbers asked for and not yet reached; older ones go first beyond this.
    static constexpr size_t kMaxAsked = 1024;
    // A number this far below the expected one means the sender started again.
    static constexpr int kResyncDistance = 1024;

    void Ask(Seq first, Seq last);
    // Removes `seq` from the asked numbers; whether it was there.
    bool TakeAsked(Seq seq);
    // Forgets asked numbers below `seq` (the reader has passed them).
    void PurgeBelow(Seq seq);
    void ClearAsked();
    size_t AskedCount() const;

    // One packet the stage pushed (the caller holds its list lock). First packet or a pad that
    // started again: both cursors go to `seq` and `restarted` is set (the caller empties its list).
    // A gap below 15 is asked for: [askFirst, askLast] (askFirst > askLast when nothing).
    // False for a packet older than expected, or one without a valid number (below 0).
    bool OnPush(int seq, const char* mediaName, Seq& writeCursor, Seq& readCursor, bool& firstPacket, bool& restarted,
                int& askFirst, int& askLast);

    // Loss accounting.
    void Restart(Seq seq);
    void Seen(Seq seq, Seq lost);
    // Percent since the last call; `idle` when no packet came since.
    int ComputeRatio(int idle, const char* mediaName);
    int LastRatio() const;
    Seq LostCount() const { return m_iLostPacketNum; }

private:
    std::vector<Seq> m_asked;  // ascending within each request, requests in order
    Seq m_iLostPacketNum = 0;
    Seq m_iRatioBaseSeq = 0;
    Seq m_iLastSeq = 0;
    std::atomic<int> m_iLastLostPacketRatio{0};
};

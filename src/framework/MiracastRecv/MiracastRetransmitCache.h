// Packets the pad retransmitted over TCP (command 10), waiting for a receiver to take them. Only
// packets that were asked for are kept: the receiver's requests (command 108) open windows of
// sequence numbers, a stored packet must lie in one, and the cache is capped in packets and bytes
// (the oldest go first). A packet is delivered at most once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

class CKIVDataBuffer;

class CMiracastRetransmitCache {
public:
    static constexpr size_t kMaxPackets = 2048;
    static constexpr size_t kMaxBytes = 16u << 20;
    static constexpr size_t kMaxWindows = 256;
    static constexpr int64_t kMaxWindowSpan = 4096;

    // A request for [first, last] went out; a span above kMaxWindowSpan is cut to it.
    void Expect(int first, int last);
    // Whether `seq` lies in a window that was asked for.
    bool IsExpected(int seq) const;
    // Stores a packet under its m_iSeq when it was asked for (replacing an earlier one); false
    // when it was not.
    bool Store(std::shared_ptr<CKIVDataBuffer> packet);
    // The packet stored for `seq`, removed; empty when there is none.
    std::shared_ptr<CKIVDataBuffer> Take(int seq);
    // Forgets packets and windows (the registration ended).
    void Clear();

    size_t Size() const;
    size_t Bytes() const;

private:
    bool IsExpectedLocked(int seq) const;

    mutable std::mutex m_mutex;
    std::map<int, std::shared_ptr<CKIVDataBuffer>> m_packets;
    std::deque<int> m_order;  // insertion order, for eviction
    std::deque<std::pair<int64_t, int64_t>> m_windows;
    size_t m_nBytes = 0;
};

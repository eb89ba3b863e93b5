// The bounded queue between an encoder and a publish sender's thread.
//
// While a connection stalls (a write may block for the whole send time-out) the encoder goes on
// pushing. Memory stays flat: once the queue holds more than its byte or buffer limit, the oldest
// media is dropped until it is back under three quarters of both limits. Sequence headers (the
// AAC AudioSpecificConfig and the H.264 SPS and PPS) are never dropped for room; a header only
// leaves the queue unsent when a newer header of the same kind, with no media of its kind between
// them, makes it redundant. Video that follows a dropped unit cannot be decoded, so after video
// was dropped the queue also drops the video up to the next key unit, and refuses new non-key
// units until one arrives.
//
// The rule is the drop policy of a BlockingQueue: it runs under the queue's lock and keeps the
// byte accounting there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/BlockingQueue.h"

class CCharBuffer;

class CSendQueue {
public:
    static constexpr std::size_t kDefaultMaxBytes = 2 * 1024 * 1024;
    static constexpr std::size_t kDefaultMaxCount = 2000;

    explicit CSendQueue(std::size_t maxBytes = kDefaultMaxBytes, std::size_t maxCount = kDefaultMaxCount);
    CSendQueue(const CSendQueue&) = delete;
    CSendQueue& operator=(const CSendQueue&) = delete;

    // Appends the buffer and wakes one waiter. Returns false when the buffer was refused (a
    // non-key video unit while the stream waits for a key unit).
    bool Push(std::shared_ptr<CCharBuffer> buffer);
    // The oldest buffer; when the queue is empty, waits up to `wait` for one. Null when none came.
    std::shared_ptr<CCharBuffer> Pop(std::chrono::milliseconds wait);
    void Clear();

    std::size_t Bytes();
    std::size_t Count();
    // The most bytes the queue ever held at once, and how many buffers it dropped or refused.
    std::size_t PeakBytes();
    std::uint64_t Dropped();

    // The AAC sequence header (audio tag body with packet type 0) or an H.264 SPS or PPS unit.
    static bool IsSequenceHeader(const CCharBuffer& buffer);

private:
    class DropPolicy;
    using Queue = BlockingQueue<std::shared_ptr<CCharBuffer>>;
    template <class Fn>
    auto Read(Fn fn);

    Queue m_queue;
};

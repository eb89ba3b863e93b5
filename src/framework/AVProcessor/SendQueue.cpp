/*
 * Pushes, pops and clears go straight to a BlockingQueue, while the DropPolicy it owns decides
 * what is admitted and what is thrown out. A push first meets Admit, and Trim then accounts for
 * the appended buffer. Only when a limit is passed does trimming start: old media goes first, then
 * video left without its key unit, then surplus headers. The byte count is kept incrementally, so
 * each way out of the queue has to adjust it. The statistics are read from the same policy object
 * through Read.
 */
#include "framework/AVProcessor/SendQueue.h"

#include <algorithm>
#include <vector>

#include "common/CharBuffer.h"
#include "common/KIVLog.h"
#include "framework/AVProcessor/FlvMuxer.h"
#include "framework/AVProcessor/MediaConstants.h"

namespace {

bool IsVideo(const CCharBuffer& b) { return b.m_nMsgType == kFlvTagVideo; }
bool IsVideoKey(const CCharBuffer& b) { return IsVideo(b) && b.m_nParam == kNalIdr; }
// A negative size counts as 0, since converting it to size_t would give a huge number. The size is
// read again when the buffer leaves, so m_nSize must not change while it is queued, or m_bytes
// drifts.
std::size_t BytesOf(const CCharBuffer& b) { return static_cast<std::size_t>(std::max(b.m_nSize, 0)); }

}  // namespace

class CSendQueue::DropPolicy final : public Queue::Policy {
public:
    using List = Queue::Items;

    DropPolicy(std::size_t maxBytes, std::size_t maxCount) : m_maxBytes(maxBytes), m_maxCount(maxCount) {}

    bool Admit(List& items, const std::shared_ptr<CCharBuffer>& buffer) override {
        (void)items;
        // With null refused here, a null from Pop can only mean that no buffer came in time.
        if (!buffer) return false;
        // Parameter sets pass even while waiting for a key unit, because the decoder needs them
        // for that key unit.
        if (IsVideo(*buffer) && !IsSequenceHeader(*buffer)) {
            if (IsVideoKey(*buffer)) {
                m_bWaitVideoKey = false;
            } else if (m_bWaitVideoKey) {
                ++m_dropped;
                return false;
            }
        }
        return true;
    }

    // Counts only the last item, so it must run once after each append. The peak is taken before
    // trimming and can therefore exceed the limit.
    void Trim(List& items) override {
        m_bytes += BytesOf(*items.back());
        m_peakBytes = std::max(m_peakBytes, m_bytes);
        if (m_bytes > m_maxBytes || items.size() > m_maxCount) TrimToLowWater(items);
    }

    void Popped(const std::shared_ptr<CCharBuffer>& buffer) override { m_bytes -= BytesOf(*buffer); }

    // With nothing queued, the wait for a key unit is forgotten too; the peak and the drop count
    // carry on.
    void Cleared() override {
        m_bytes = 0;
        m_bWaitVideoKey = false;
    }

    std::size_t m_bytes = 0;
    std::size_t m_peakBytes = 0;
    std::uint64_t m_dropped = 0;

private:
    List::iterator Erase(List& items, List::iterator it) {
        m_bytes -= BytesOf(**it);
        ++m_dropped;
        return items.erase(it);
    }

    // Trimming to three quarters leaves room, so that a full queue does not trim on every push.
    // With the default limits it stops at 1572864 bytes and 1500 buffers. Headers are stepped
    // over, so a queue of headers alone can stay above these marks, and the buffer just pushed may
    // itself be dropped.
    void TrimToLowWater(List& items) {
        const std::size_t lowBytes = m_maxBytes / 4 * 3;
        const std::size_t lowCount = m_maxCount / 4 * 3;
        const std::uint64_t droppedBefore = m_dropped;
        bool droppedVideo = false;
        for (auto it = items.begin(); it != items.end() && (m_bytes > lowBytes || items.size() > lowCount);) {
            if (IsSequenceHeader(**it)) {
                ++it;
                continue;
            }
            droppedVideo = droppedVideo || IsVideo(**it);
            it = Erase(items, it);
        }
        if (droppedVideo) DropVideoToKey(items);
        CollapseHeaders(items);
        KIV_LOG(1, "CSendQueue::Trim dropped %llu buffers, %zu buffers and %zu bytes left",
                static_cast<unsigned long long>(m_dropped - droppedBefore), items.size(), m_bytes);
    }

    // Scans from the front, where the gap is: of P P IDR P, the first two go and the rest stays.
    // If no key unit is queued, all video media goes and Admit refuses more until one arrives.
    void DropVideoToKey(List& items) {
        for (auto it = items.begin(); it != items.end();) {
            const CCharBuffer& b = **it;
            if (!IsVideo(b) || IsSequenceHeader(b)) {
                ++it;
            } else if (IsVideoKey(b)) {
                return;
            } else {
                it = Erase(items, it);
            }
        }
        m_bWaitVideoKey = true;
    }

    // Within a run of headers with no media of their kind between them, only what the sender
    // would still use is kept: the last AAC header; the last PPS, the last SPS before it (the
    // sequence header is built from the SPS seen before the PPS) and the last SPS after it (the
    // SPS the next PPS would use).
    void CollapseHeaders(List& items) {
        std::vector<List::iterator> redundant;
        List::iterator lastAudio = items.end();
        std::vector<List::iterator> video;  // SPS and PPS of the current run, in order

        // For SPS1 PPS1 SPS2 PPS2 SPS3, PPS2 is kept with SPS2 before it and SPS3 after it; SPS1
        // and PPS1 become redundant.
        auto closeVideoRun = [&] {
            auto lastPps =
                std::find_if(video.rbegin(), video.rend(), [](auto it) { return (*it)->m_nParam == kNalPps; });
            List::iterator keepPps = lastPps == video.rend() ? items.end() : *lastPps;
            List::iterator spsBefore = items.end();
            List::iterator spsAfter = items.end();
            // Without a PPS in the run, each SPS counts as coming after it, so the last one
            // survives for a later PPS.
            bool afterPps = keepPps == items.end();
            for (auto it : video) {
                if (it == keepPps) {
                    afterPps = true;
                } else if ((*it)->m_nParam == kNalSps) {
                    (afterPps ? spsAfter : spsBefore) = it;
                }
            }
            for (auto it : video) {
                if (it != keepPps && it != spsBefore && it != spsAfter) redundant.push_back(it);
            }
            video.clear();
        };

        for (auto it = items.begin(); it != items.end(); ++it) {
            const CCharBuffer& b = **it;
            const bool header = IsSequenceHeader(b);
            if (IsVideo(b)) {
                if (header) {
                    video.push_back(it);
                } else {
                    // Only video media ends a video run; audio in between does not, and video
                    // likewise leaves lastAudio alone.
                    closeVideoRun();
                }
            } else if (header) {
                if (lastAudio != items.end()) redundant.push_back(lastAudio);
                lastAudio = it;
            } else {
                lastAudio = items.end();
            }
        }
        closeVideoRun();
        // Erasing waits until the scan is over, and needs a container whose erase keeps the other
        // stored iterators valid.
        for (auto it : redundant) Erase(items, it);
    }

    const std::size_t m_maxBytes;
    const std::size_t m_maxCount;
    bool m_bWaitVideoKey = false;
};

CSendQueue::CSendQueue(std::size_t maxBytes, std::size_t maxCount)
    : m_queue(maxCount, std::make_unique<DropPolicy>(maxBytes, maxCount)) {}

// Audio needs two readable bytes: AF 00 has 10, AAC, in its high four bits and packet type 0, so
// it is a header, while AF 01 is ordinary media.
bool CSendQueue::IsSequenceHeader(const CCharBuffer& b) {
    if (b.m_nMsgType == kFlvTagVideo) return b.m_nParam == kNalSps || b.m_nParam == kNalPps;
    if (b.m_nMsgType != kFlvTagAudio || !b.m_pData || b.m_nSize < 2) return false;
    auto* data = reinterpret_cast<const unsigned char*>(b.m_pData);
    return (data[0] >> 4) == kAudioCodecAac && data[1] == 0;
}

bool CSendQueue::Push(std::shared_ptr<CCharBuffer> buffer) { return m_queue.Push(std::move(buffer)); }

std::shared_ptr<CCharBuffer> CSendQueue::Pop(std::chrono::milliseconds wait) {
    std::optional<std::shared_ptr<CCharBuffer>> buffer = m_queue.Pop(wait);
    return buffer ? std::move(*buffer) : nullptr;
}

// The buffers go back to their pool outside the queue's lock.
void CSendQueue::Clear() { m_queue.Clear(); }

// The cast holds because the constructor installs a DropPolicy. The deduced return type requires
// this definition to stand before its callers.
template <class Fn>
auto CSendQueue::Read(Fn fn) {
    return m_queue.WithPolicy([&](const Queue::Policy* policy) { return fn(*static_cast<const DropPolicy*>(policy)); });
}

std::size_t CSendQueue::Bytes() {
    return Read([](const DropPolicy& p) { return p.m_bytes; });
}

std::size_t CSendQueue::Count() { return m_queue.Size(); }

std::size_t CSendQueue::PeakBytes() {
    return Read([](const DropPolicy& p) { return p.m_peakBytes; });
}

std::uint64_t CSendQueue::Dropped() {
    return Read([](const DropPolicy& p) { return p.m_dropped; });
}

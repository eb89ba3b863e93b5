#include "framework/AVProcessor/SendQueue.h"

#include <algorithm>
#include <vector>

#include "common/CharBuffer.h"
#include "common/KIVLog.h"
#include "framework/AVProcessor/FlvMuxer.h"

namespace {

constexpr int kAacCodecId = 10;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr int kNalIdr = 5;

bool IsVideo(const CCharBuffer& b) { return b.m_nMsgType == kFlvTagVideo; }
bool IsVideoKey(const CCharBuffer& b) { return IsVideo(b) && b.m_nParam == kNalIdr; }

}  // namespace

CSendQueue::CSendQueue(std::size_t maxBytes, std::size_t maxCount) : m_maxBytes(maxBytes), m_maxCount(maxCount) {}

bool CSendQueue::IsSequenceHeader(const CCharBuffer& b) {
    if (b.m_nMsgType == kFlvTagVideo) return b.m_nParam == kNalSps || b.m_nParam == kNalPps;
    if (b.m_nMsgType != kFlvTagAudio || !b.m_pData || b.m_nSize < 2) return false;
    auto* data = reinterpret_cast<const unsigned char*>(b.m_pData);
    return (data[0] >> 4) == kAacCodecId && data[1] == 0;
}

bool CSendQueue::Push(std::shared_ptr<CCharBuffer> buffer) {
    if (!buffer) return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (IsVideo(*buffer) && !IsSequenceHeader(*buffer)) {
            if (IsVideoKey(*buffer)) {
                m_bWaitVideoKey = false;
            } else if (m_bWaitVideoKey) {
                ++m_dropped;
                return false;
            }
        }
        m_bytes += static_cast<std::size_t>(std::max(buffer->m_nSize, 0));
        m_list.push_back(std::move(buffer));
        m_peakBytes = std::max(m_peakBytes, m_bytes);
        if (m_bytes > m_maxBytes || m_list.size() > m_maxCount) TrimLocked();
    }
    m_cv.notify_one();
    return true;
}

std::shared_ptr<CCharBuffer> CSendQueue::Pop(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_list.empty()) m_cv.wait_for(lock, wait, [this] { return !m_list.empty(); });
    if (m_list.empty()) return nullptr;
    std::shared_ptr<CCharBuffer> buffer = std::move(m_list.front());
    m_list.pop_front();
    m_bytes -= static_cast<std::size_t>(std::max(buffer->m_nSize, 0));
    return buffer;
}

void CSendQueue::Clear() {
    List old;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        old.swap(m_list);
        m_bytes = 0;
        m_bWaitVideoKey = false;
    }
    // The buffers go back to their pool outside the lock.
}

std::size_t CSendQueue::Bytes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
}

std::size_t CSendQueue::Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_list.size();
}

std::size_t CSendQueue::PeakBytes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_peakBytes;
}

std::uint64_t CSendQueue::Dropped() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dropped;
}

CSendQueue::List::iterator CSendQueue::EraseLocked(List::iterator it) {
    m_bytes -= static_cast<std::size_t>(std::max((*it)->m_nSize, 0));
    ++m_dropped;
    return m_list.erase(it);
}

void CSendQueue::TrimLocked() {
    const std::size_t lowBytes = m_maxBytes / 4 * 3;
    const std::size_t lowCount = m_maxCount / 4 * 3;
    const std::uint64_t droppedBefore = m_dropped;
    bool droppedVideo = false;
    for (auto it = m_list.begin(); it != m_list.end() && (m_bytes > lowBytes || m_list.size() > lowCount);) {
        if (IsSequenceHeader(**it)) {
            ++it;
            continue;
        }
        droppedVideo = droppedVideo || IsVideo(**it);
        it = EraseLocked(it);
    }
    if (droppedVideo) DropVideoToKeyLocked();
    CollapseHeadersLocked();
    KIV_LOG(1, "CSendQueue::Trim dropped %llu buffers, %zu buffers and %zu bytes left",
            static_cast<unsigned long long>(m_dropped - droppedBefore), m_list.size(), m_bytes);
}

void CSendQueue::DropVideoToKeyLocked() {
    for (auto it = m_list.begin(); it != m_list.end();) {
        const CCharBuffer& b = **it;
        if (!IsVideo(b) || IsSequenceHeader(b)) {
            ++it;
        } else if (IsVideoKey(b)) {
            return;
        } else {
            it = EraseLocked(it);
        }
    }
    m_bWaitVideoKey = true;
}

// Within a run of headers with no media of their kind between them, only what the sender would
// still use is kept: the last AAC header; the last PPS, the last SPS before it (the sequence
// header is built from the SPS seen before the PPS) and the last SPS after it (the SPS the next
// PPS would use).
void CSendQueue::CollapseHeadersLocked() {
    std::vector<List::iterator> redundant;
    List::iterator lastAudio = m_list.end();
    std::vector<List::iterator> video;  // SPS and PPS of the current run, in order

    auto closeVideoRun = [&] {
        auto lastPps = std::find_if(video.rbegin(), video.rend(), [](auto it) { return (*it)->m_nParam == kNalPps; });
        List::iterator keepPps = lastPps == video.rend() ? m_list.end() : *lastPps;
        List::iterator spsBefore = m_list.end();
        List::iterator spsAfter = m_list.end();
        bool afterPps = keepPps == m_list.end();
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

    for (auto it = m_list.begin(); it != m_list.end(); ++it) {
        const CCharBuffer& b = **it;
        const bool header = IsSequenceHeader(b);
        if (IsVideo(b)) {
            if (header) {
                video.push_back(it);
            } else {
                closeVideoRun();
            }
        } else if (header) {
            if (lastAudio != m_list.end()) redundant.push_back(lastAudio);
            lastAudio = it;
        } else {
            lastAudio = m_list.end();
        }
    }
    closeVideoRun();
    for (auto it : redundant) EraseLocked(it);
}

/*
 * Admits a packet only when its number lies in a window opened by Expect, holds it by number and
 * gives it up through Take. The map finds packets, the deque beside it keeps their age and the
 * byte total follows both; one mutex guards them, and a change to one must be matched in the
 * others. Windows outlive packets: taking one does not close its window, so the same number can be
 * stored again until Clear or newer windows push it out.
 */
#include "framework/MiracastRecv/MiracastRetransmitCache.h"

#include <algorithm>

#include "common/KIVDataBuffer.h"

void CMiracastRetransmitCache::Expect(int first, int last) {
    if (first < 0 || last < first) return;
    // The 64-bit sum keeps first + 4095 from overflowing near INT_MAX; a request for 0 to 9999
    // opens 0 to 4095.
    int64_t end = std::min<int64_t>(last, static_cast<int64_t>(first) + kMaxWindowSpan - 1);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_windows.emplace_back(first, end);
    while (m_windows.size() > kMaxWindows) m_windows.pop_front();
}

bool CMiracastRetransmitCache::IsExpectedLocked(int seq) const {
    for (const auto& w : m_windows)
        if (seq >= w.first && seq <= w.second) return true;
    return false;
}

bool CMiracastRetransmitCache::IsExpected(int seq) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return IsExpectedLocked(seq);
}

bool CMiracastRetransmitCache::Store(std::shared_ptr<CKIVDataBuffer> packet) {
    if (!packet || !packet->m_pData || packet->m_iSize <= 0 || packet->m_iSeq < 0) return false;
    const size_t size = static_cast<size_t>(packet->m_iSize);
    // Refusing an oversized packet here is what lets the eviction loop end with the new packet
    // still held.
    if (size > kMaxBytes) return false;
    std::shared_ptr<CKIVDataBuffer> replaced;
    std::deque<std::shared_ptr<CKIVDataBuffer>> evicted;  // released outside the lock
    std::lock_guard<std::mutex> lock(m_mutex);
    const int seq = packet->m_iSeq;
    if (!IsExpectedLocked(seq)) return false;
    auto it = m_packets.find(seq);
    if (it != m_packets.end()) {
        // A packet stored again is the newest: it leaves its old place in the eviction order, so
        // that order and map always hold the same numbers.
        m_nBytes -= static_cast<size_t>(it->second->m_iSize);
        replaced = std::move(it->second);
        it->second = std::move(packet);
        m_order.erase(std::find(m_order.begin(), m_order.end(), seq));
    } else {
        m_packets.emplace(seq, std::move(packet));
    }
    m_order.push_back(seq);
    m_nBytes += size;
    // The packet just stored stands last and stays: one packet alone is within both caps.
    while ((m_packets.size() > kMaxPackets || m_nBytes > kMaxBytes) && m_order.size() > 1) {
        auto gone = m_packets.find(m_order.front());
        m_order.pop_front();
        // The size is read again from the packet, so it must not change while the packet is held,
        // or the byte total drifts.
        m_nBytes -= static_cast<size_t>(gone->second->m_iSize);
        evicted.push_back(std::move(gone->second));
        m_packets.erase(gone);
    }
    return true;
}

std::shared_ptr<CKIVDataBuffer> CMiracastRetransmitCache::Take(int seq) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_packets.find(seq);
    if (it == m_packets.end()) return nullptr;
    std::shared_ptr<CKIVDataBuffer> packet = std::move(it->second);
    m_nBytes -= static_cast<size_t>(packet->m_iSize);
    m_packets.erase(it);
    auto pos = std::find(m_order.begin(), m_order.end(), seq);
    if (pos != m_order.end()) m_order.erase(pos);
    return packet;
}

void CMiracastRetransmitCache::Clear() {
    // Declared before the lock, so the packets are freed after the mutex is released.
    std::map<int, std::shared_ptr<CKIVDataBuffer>> gone;
    std::lock_guard<std::mutex> lock(m_mutex);
    gone.swap(m_packets);
    m_order.clear();
    m_windows.clear();
    m_nBytes = 0;
}

size_t CMiracastRetransmitCache::Size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_packets.size();
}

size_t CMiracastRetransmitCache::Bytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nBytes;
}

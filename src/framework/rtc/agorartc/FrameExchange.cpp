/*
 * Holds a single frame for the whole process, overwritten by each put and copied out under the
 * same mutex. Reading does not consume the frame, and its length is not stored, so the reader must
 * know how many bytes to ask for.
 */
#include "framework/rtc/agorartc/FrameExchange.h"

#include <cstring>

#include "common/KIVInstance.h"

CFrameExchange& CFrameExchange::GetInstance() {
    return *KIVInstance<CFrameExchange>::Get([] { return std::shared_ptr<CFrameExchange>(new CFrameExchange); });
}

// Zero-filled, so a read before the first put gives zeros and timestamp 0.
CFrameExchange::CFrameExchange() : m_buffer(new uint8_t[kFrameExchangeBytes]()) {}

bool CFrameExchange::PutFrame(const void* data, size_t length, uint32_t timestamp) {
    if (length > kFrameExchangeBytes || (length > 0 && !data)) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (length > 0) std::memcpy(m_buffer.get(), data, length);
    m_uTimestamp = timestamp;
    return true;
}

bool CFrameExchange::GetFrame(void* destination, size_t length, uint32_t& timestamp) {
    if (length > kFrameExchangeBytes || (length > 0 && !destination)) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (length > 0) std::memcpy(destination, m_buffer.get(), length);
    timestamp = m_uTimestamp;
    return true;
}

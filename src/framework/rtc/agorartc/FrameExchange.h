// The process-wide single-frame slot through which frames reach the external video source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

class CFrameExchange {
public:
    static constexpr size_t kFrameExchangeBytes = 33177600;  // 3840 x 2160 x 4

    // Made on first use and never released: it lives until the process exits.
    static CFrameExchange& GetInstance();

    // Copies `length` bytes to the start of the slot; false (nothing copied) above its size.
    bool PutFrame(const void* data, size_t length, uint32_t timestamp);
    // Copies `length` bytes from the start of the slot and gives the last timestamp put.
    bool GetFrame(void* destination, size_t length, uint32_t& timestamp);

private:
    CFrameExchange();
    std::unique_ptr<uint8_t[]> m_buffer;
    uint32_t m_uTimestamp = 0;
    std::mutex m_mutex;
};

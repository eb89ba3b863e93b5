// A 32-bit counter changed only by atomic read-modify-write operations (reference counts).
#pragma once

#include <atomic>
#include <cstdint>

namespace webrtc {

class Atomic32 {
public:
    explicit Atomic32(int32_t initialValue = 0) : m_value(initialValue) {}
    ~Atomic32() = default;
    Atomic32(const Atomic32&) = delete;
    Atomic32& operator=(const Atomic32&) = delete;

    // The new value.
    int32_t Increment() { return m_value.fetch_add(1, std::memory_order_acq_rel) + 1; }
    int32_t Decrement() { return m_value.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    // The value before the addition.
    int32_t Add(int32_t value) { return m_value.fetch_add(value, std::memory_order_acq_rel); }
    // Stores `newValue` when the current value is `compareValue`; true when it did.
    bool CompareExchange(int32_t newValue, int32_t compareValue) {
        return m_value.compare_exchange_strong(compareValue, newValue, std::memory_order_acq_rel);
    }
    int32_t Value() const { return m_value.load(std::memory_order_acquire); }

private:
    std::atomic<int32_t> m_value;
};

}  // namespace webrtc

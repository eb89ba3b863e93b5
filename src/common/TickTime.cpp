#include "common/TickTime.h"

#include <time.h>

#include <mutex>

namespace webrtc {

namespace {

// The system's millisecond counter: the monotonic clock, kept to 32 bits like the counter the
// clock was designed around.
uint32_t SystemTicks() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

struct TickState {
    std::mutex mutex;
    TickTime::TickSource source = &SystemTicks;
    uint32_t lastReading = 0;
    int64_t wraps = 0;
};

TickState& State() {
    static TickState state;
    return state;
}

}  // namespace

int64_t TickTime::Now() { return QueryOsTicks(); }

int64_t TickTime::QueryOsTicks() {
    TickState& state = State();
    // The read, the compare with the previous reading and the count form one step: taken apart,
    // two threads straddling the wrap could count it twice, or a late writer could put back an
    // old reading and make the next one look like a wrap.
    std::lock_guard<std::mutex> lock(state.mutex);
    uint32_t now = state.source();
    uint32_t previous = state.lastReading;
    state.lastReading = now;
    if (now < previous && previous > 0xF0000000u && now < 0x0FFFFFFFu) ++state.wraps;
    return (state.wraps << 32) + static_cast<int64_t>(now);
}

void TickTime::SetSourceForTest(TickSource source) {
    TickState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.source = source ? source : &SystemTicks;
    state.lastReading = 0;
    state.wraps = 0;
}

}  // namespace webrtc

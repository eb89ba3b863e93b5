// The 64-bit millisecond tick clock shared by the senders, recorders and screen capturers.
// It extends a 32-bit millisecond counter that wraps about every 49.7 days.
//
// Its source is the one tick-clock hook of the library: a test that needs time to pass (or to
// wrap) replaces the source, and every tick user follows. The log's wall clock is its own.
#pragma once

#include <cstdint>

namespace webrtc {

class TickTime {
public:
    // Milliseconds of the tick clock.
    static int64_t Now();
    // Reads the 32-bit counter and adds the wraps counted so far (high 32 bits).
    static int64_t QueryOsTicks();

    // The 32-bit counter the clock extends; tests inject a scripted one (one that crosses the
    // wrap, or a clock they move by hand). nullptr restores the system counter. Setting a source
    // also forgets the last reading and the wraps.
    using TickSource = uint32_t (*)();
    static void SetSourceForTest(TickSource source);
};

}  // namespace webrtc

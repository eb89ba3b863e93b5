// Host configuration of the two simulated RTC engines, read at kiv::Init:
//   KIVSIM_RTC_JOIN      how a join is answered by both engines: "joined" (default), "joined:<ms>"
//                        (after that delay), "fail" or "never".
//   KIVSIM_RTC_TONE_HZ   the first engine's audio thread feeds its audio observer a sine tone of
//                        this frequency at 48 kHz mono (off when unset).
#pragma once

namespace kivsim::rtcsim {
void ApplyHostEnvironment();
}  // namespace kivsim::rtcsim

/*
 * Turns two environment variables into a join script for both engines and a tone feed for the
 * first. An unset variable makes no call to the engines.
 */
#include "platform/rtc/RtcSimEnvironment.h"

#include <cstdlib>
#include <string>

#include "platform/rtc/ag/AgRtcSim.h"
#include "platform/rtc/pn/PnRtcSim.h"

namespace kivsim::rtcsim {

void ApplyHostEnvironment() {
    if (const char* join = std::getenv("KIVSIM_RTC_JOIN")) {
        std::string text = join;
        agsdk::JoinScript ag;
        pnsdk::JoinScript pn;
        if (text == "fail") {
            ag.answer = agsdk::JoinAnswer::kFailed;
            pn.result = 1;
        } else if (text == "never") {
            ag.answer = agsdk::JoinAnswer::kNever;
            pn.answer = false;
        } else if (text.rfind("joined:", 0) == 0) {
            // "joined:250" gives 250 ms; a negative number or text that is no number gives 0.
            int ms = std::atoi(text.c_str() + 7);
            ag.delayMs = pn.delayMs = ms > 0 ? ms : 0;
        }
        agsdk::SetJoinScript(ag);
        pnsdk::SetJoinScript(pn);
    }
    if (const char* tone = std::getenv("KIVSIM_RTC_TONE_HZ")) {
        int hz = std::atoi(tone);
        // 24000 is half the 48 kHz sample rate; text that is no number reads as 0 and starts no
        // feed.
        if (hz > 0 && hz < 24000) {
            agsdk::AudioFeed feed;
            feed.toneHz = hz;
            agsdk::StartAudioFeed(feed);
        }
    }
}

}  // namespace kivsim::rtcsim

// Control side of the simulated second RTC engine: the factory switch, the call journal, the
// scripted join answer and emitters for every callback.
#pragma once

#include <functional>

#include "platform/rtc/SimEngineCore.h"
#include "platform/rtc/pn/PnRtcSdk.h"

namespace kivsim::pnsdk {

void Reset();
void SetFactoryFails(bool fails);
rtcsim::CallJournal& Journal();

// How a join is answered: onChannelJoinConfirm(result) after delayMs, or never.
struct JoinScript {
    bool answer = true;
    int result = 0;
    int delayMs = 0;
};
void SetJoinScript(const JoinScript& script);

// Run on the live engine's event thread with its callback, statistics observer or audio-level
// interface; false when the engine has none registered.
bool Emit(std::function<void(::pnsdk::Callback&)> fn);
bool EmitStats(std::function<void(::pnsdk::MediaStatsObserver&)> fn);
bool EmitAudioLevel(const ::pnsdk::AudioLevel& level);
bool Drain();
int EnginesAlive();

}  // namespace kivsim::pnsdk

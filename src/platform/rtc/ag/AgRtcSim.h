// Control side of the simulated first RTC engine, for tests and examples: the factory switch,
// the call journal, scripted answers to join and to the RTMP relay, emitters for any event, the
// audio feed into the registered audio observer and the external video source's consumer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/rtc/SimEngineCore.h"
#include "platform/rtc/ag/AgRtcSdk.h"

namespace kivsim::agsdk {

// Forgets the journal, the scripts and the switches (engines that live stay alive).
void Reset();
// While set, the factory answers null.
void SetFactoryFails(bool fails);
rtcsim::CallJournal& Journal();

enum class JoinAnswer { kJoined, kFailed, kNever };
struct JoinScript {
    JoinAnswer answer = JoinAnswer::kJoined;
    int delayMs = 0;
    unsigned uid = 0;          // the uid the engine reports; 0: the one asked for
    int failReason = 8;        // the reason given with connection state 5
};
void SetJoinScript(const JoinScript& script);

// The relay answers a start with state 1, then 2 (running) or 4 (failed, with `error`);
// a stop with state 0.
struct RelayScript {
    bool fail = false;
    int error = 0;
    int delayMs = 0;
};
void SetRelayScript(const RelayScript& script);
// A real peer behind the relay, in place of the script: `start` runs on the engine's event
// thread with the URL and answers the error code (0: running, state 2; else state 4), `stop`
// runs there before state 0.
struct RelayPeer {
    std::function<int(const std::string&)> start;
    std::function<void(const std::string&)> stop;
};
void SetRelayPeer(const RelayPeer& peer);

// Runs `fn` with the event handler of the live engine on its event thread; false when no engine
// with a handler lives.
bool Emit(std::function<void(::agsdk::IRtcEngineEventHandler&)> fn);
// Waits for every event posted so far.
bool Drain();
int EnginesAlive();

// The engine's audio thread hands the registered observer one 10 ms frame of a sine tone per
// 10 ms while a feed is on.
struct AudioFeed {
    int sampleRate = 48000;
    int channels = 1;
    int toneHz = 1000;
    int amplitude = 8000;
};
void StartAudioFeed(const AudioFeed& feed);
void StopAudioFeed();
uint64_t AudioFramesFed();
// Hands `frame` to the registered observer on the caller's thread; false without one.
bool DeliverAudioFrame(::agsdk::AudioFrame& frame);
bool HasAudioObserver();
void* VideoObserver();

// The external video source's consumer.
uint64_t VideoFramesConsumed();
bool VideoSourceStarted();

}  // namespace kivsim::agsdk

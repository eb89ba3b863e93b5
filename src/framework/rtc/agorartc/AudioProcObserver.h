// The audio frame observer registered with the engine: copies each local audio frame into a
// buffer for the live audio player while local playback runs.
#pragma once

#include <memory>
#include <mutex>

#include "kiv/kiv.h"
#include "platform/rtc/ag/AgRtcSdk.h"

class CAudioLivePlayer;

class CAudioProcObserver : public agsdk::IAudioFrameObserver {
public:
    // Larger frames than this (per call) are refused: 100 ms of 8 channels at 192 kHz.
    static constexpr long long kMaxFrameBytes = 192000LL / 10 * 8 * 2;

    ~CAudioProcObserver() override = default;
    bool OnAudioFrame(agsdk::AudioFrame& frame) override;
    bool OnPlaybackAudioFrame(agsdk::AudioFrame&) override { return true; }
    bool OnMixedAudioFrame(agsdk::AudioFrame&) override { return true; }
    bool OnPlaybackAudioFrameOfUser(unsigned, agsdk::AudioFrame&) override { return true; }

    // The sink plays mono or stereo 16-bit PCM at `sampleRate`; frames of another format are
    // converted to it.
    void SetSink(std::shared_ptr<CAudioLivePlayer> sink, int sampleRate, int channels);
    void ClearSink();
    AudioParam GetAudioParam();

private:
    std::mutex m_mutex;  // the sink and its format, against the SDK's audio thread
    std::shared_ptr<CAudioLivePlayer> m_spSink;
    int m_iSinkRate = 48000;
    int m_iSinkChannels = 1;
    AudioParam m_audioParam{};
};

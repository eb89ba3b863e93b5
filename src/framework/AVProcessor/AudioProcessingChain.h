// The microphone's processing before encoding, one 10 ms block of 16-bit mono PCM at a time:
// noise suppression, echo cancellation against what the live player has just played (the far
// end, AudioFarEnd.h) and gain control. Not locked: its owner serialises every call.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class CAudioHandle;

namespace webrtc {
class AudioProcessing;
class AudioFrame;
}  // namespace webrtc

class CAudioProcessingChain {
public:
    static constexpr int kAecDelayMs = 80;

    CAudioProcessingChain();
    ~CAudioProcessingChain();
    CAudioProcessingChain(const CAudioProcessingChain&) = delete;
    CAudioProcessingChain& operator=(const CAudioProcessingChain&) = delete;

    // Blocks of `sampleRate` / 100 samples from here on; makes the noise suppressor once and the
    // echo canceller anew (the gain control is opened apart, by OpenAGC).
    void Open(int sampleRate);
    // Gives back the echo canceller and the block buffers; the gain control stays as it is.
    void Close();
    // The gain control: fixed digital mode over the level range 0..255, a target of 3 dBFS below
    // full scale, the given compression gain (20 when outside 0..30) and the limiter on.
    void OpenAGC(int gain);
    void CloseAGC();

    // Between Open and Close: the block buffers exist, so blocks can be processed.
    bool Ready() const { return !m_nsCopy.empty(); }
    int BlockBytes() const { return m_iSamplesPer10ms * 2; }
    // One block of BlockBytes bytes through the chain; the processed samples (valid until the
    // next call), or null when the gain control failed.
    const short* Process(const uint8_t* data, int len);

private:
    void ReleaseAec();
    void FeedFarEnd();

    int m_iSampleRate = 16000;
    int m_iSamplesPer10ms = 160;
    std::shared_ptr<CAudioHandle> m_spAudioHandle;
    std::vector<short> m_aecOut;
    std::vector<short> m_nsCopy;
    std::vector<short> m_agcOut;
    bool m_bAgcOpen = false;
    int m_iFarEndBalance = 0;
    std::unique_ptr<webrtc::AudioProcessing> m_aec;
    bool m_bAecUser = false;  // counted among the echo canceller's users
    std::unique_ptr<webrtc::AudioProcessing> m_agc;
    std::unique_ptr<webrtc::AudioFrame> m_apmFrame;
};

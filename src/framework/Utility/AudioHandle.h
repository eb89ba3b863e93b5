// The noise suppressor shared by the microphone's encoder and the live audio player: 16-bit mono
// PCM at 16000 Hz, processed in place in 160-sample (10 ms) frames.
#pragma once

#include <memory>
#include <mutex>

class CAudioHandle {
public:
    CAudioHandle();
    ~CAudioHandle();
    CAudioHandle(const CAudioHandle&) = delete;
    CAudioHandle& operator=(const CAudioHandle&) = delete;

    // Suppresses noise in `samples` 16-bit samples in place and returns `data`. Counts that are
    // not a positive multiple of 160 are left unchanged, and so is everything while noise
    // suppression is switched off (g_bNsEnabled) or the suppressor could not be made.
    short* getNsData(short* data, int samples);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

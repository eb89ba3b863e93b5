#include "framework/Utility/AudioHandle.h"

#include <atomic>
#include <cstring>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "framework/AVProcessor/AudioFarEnd.h"

namespace {
constexpr int kSampleRate = 16000;
constexpr int kFrameSamples = 160;  // 10 ms
}  // namespace

// The suppressor is a processing module of its own with nothing but noise suppression on, so
// it runs first in the chain, before the echo canceller and the gain control. Its level is the
// aggressive policy (the third of four steps: low, moderate, high, very high).
struct CAudioHandle::Impl {
    std::atomic<bool> enabled{false};
    std::mutex mutexNs;  // the module is used from the capture thread and the player's thread
    std::unique_ptr<webrtc::AudioProcessing> ns;
    webrtc::AudioFrame frame;  // the output array: one 10 ms frame, reused under mutexNs
};

CAudioHandle::CAudioHandle() : m_impl(std::make_unique<Impl>()) {
    KIV_LOG(1, "CAudioHandle ns init!");
    std::unique_ptr<webrtc::AudioProcessing> ns(webrtc::AudioProcessing::Create());
    if (ns && ns->Initialize(kSampleRate, kSampleRate, kSampleRate, webrtc::AudioProcessing::kMono,
                             webrtc::AudioProcessing::kMono, webrtc::AudioProcessing::kMono) == 0 &&
        ns->noise_suppression()->Enable(true) == 0) {
        ns->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
        m_impl->ns = std::move(ns);
        m_impl->enabled.store(true);
    }
}

CAudioHandle::~CAudioHandle() {
    KIV_LOG(1, "CAudioHandle ns unInit!");
    m_impl->enabled.store(false);
    // A getNsData already past the enabled test finishes under the mutex before the module goes.
    std::lock_guard<std::mutex> lock(m_impl->mutexNs);
    m_impl->ns.reset();
}

short* CAudioHandle::getNsData(short* data, int samples) {
    if (!data || !g_bNsEnabled.load() || !m_impl->enabled.load()) return data;
    if (samples < kFrameSamples || samples % kFrameSamples != 0) {
        KIV_LOG(0, "getNsData Error len:%d", samples);
        return data;
    }
    std::lock_guard<std::mutex> lock(m_impl->mutexNs);
    if (!m_impl->ns) return data;
    webrtc::AudioFrame& frame = m_impl->frame;
    for (int at = 0; at < samples; at += kFrameSamples) {
        frame.UpdateFrame(0, 0, data + at, kFrameSamples, kSampleRate, webrtc::AudioFrame::kNormalSpeech,
                          webrtc::AudioFrame::kVadUnknown, 1);
        if (m_impl->ns->ProcessStream(&frame) == 0) std::memcpy(data + at, frame.data_, kFrameSamples * sizeof(short));
    }
    return data;
}

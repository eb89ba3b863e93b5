/*
 * Runs one 10 ms block at a time through noise suppression, echo cancellation and gain control, in
 * that order. Each stage that runs leaves its result in its own member buffer, and the next stage
 * reads from there. Open must come before Process, because it sizes those buffers and creates the
 * noise suppressor. The canceller's reference audio is pulled from the shared played-data queue
 * just before the microphone block is processed, and m_apmFrame is the scratch frame that both
 * WebRTC modules reuse.
 */
#include "framework/AVProcessor/AudioProcessingChain.h"

#include <cstring>
#include <list>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "common/ShortBuffer.h"
#include "framework/AVProcessor/AudioFarEnd.h"
#include "framework/Utility/AudioHandle.h"

namespace {

constexpr int kAgcMaxGain = 30;
constexpr int kAgcFallbackGain = 20;
constexpr int kAgcTargetLevelDbfs = 3;
constexpr int kAgcMinLevel = 0;
constexpr int kAgcMaxLevel = 255;

// Sets up one mono module with the same rate for input, output and reverse stream. Failed creation
// and failed initialisation both answer null, so callers test only the pointer.
std::unique_ptr<webrtc::AudioProcessing> MakeModule(int sampleRate) {
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
    if (!apm) return nullptr;
    if (apm->Initialize(sampleRate, sampleRate, sampleRate, webrtc::AudioProcessing::kMono,
                        webrtc::AudioProcessing::kMono, webrtc::AudioProcessing::kMono) != 0) {
        return nullptr;
    }
    return apm;
}

}  // namespace

CAudioProcessingChain::CAudioProcessingChain() : m_apmFrame(std::make_unique<webrtc::AudioFrame>()) {}

CAudioProcessingChain::~CAudioProcessingChain() {
    // The user count is process-wide, so it must be given back here; otherwise echo_data_write
    // would go on queueing chunks for a canceller that is gone.
    ReleaseAec();
    CloseAGC();
}

void CAudioProcessingChain::ReleaseAec() {
    m_aec.reset();
    // m_bAecUser lets a repeated release, such as Close followed by the destructor, lower the
    // shared count once.
    if (m_bAecUser) AecUserRemoved();
    m_bAecUser = false;
}

void CAudioProcessingChain::Open(int sampleRate) {
    m_iSampleRate = sampleRate;
    // 16000 Hz gives 16000 / 1000 * 10 = 160 samples, which is a block of 320 bytes.
    m_iSamplesPer10ms = m_iSampleRate / 1000 * 10;
    m_aecOut.assign(static_cast<size_t>(m_iSamplesPer10ms), 0);
    m_nsCopy.assign(static_cast<size_t>(m_iSamplesPer10ms), 0);
    m_agcOut.assign(static_cast<size_t>(m_iSamplesPer10ms), 0);

    if (!m_spAudioHandle) m_spAudioHandle = std::make_shared<CAudioHandle>();

    // The echo canceller: the conservative suppression level, no drift compensation, no
    // metrics, no delay logging.
    m_aec = MakeModule(m_iSampleRate);
    webrtc::EchoCancellation* aec = m_aec ? m_aec->echo_cancellation() : nullptr;
    // One refused setting gives up the whole canceller; Process then skips that stage and the
    // other stages still run.
    if (aec && aec->Enable(true) == 0 && aec->set_suppression_level(webrtc::EchoCancellation::kLowSuppression) == 0 &&
        aec->enable_drift_compensation(false) == 0 && aec->enable_metrics(false) == 0 &&
        aec->enable_delay_logging(false) == 0) {
        // Opening again without Close replaces the module but must not count this chain twice.
        if (!m_bAecUser) AecUserAdded();
        m_bAecUser = true;
        KIV_LOG(1, "CAudioEncodeProcessor open AEC success!");
    } else {
        ReleaseAec();
        KIV_LOG(0, "CAudioEncodeProcessor open AEC failed!");
    }
    m_iFarEndBalance = 0;
}

void CAudioProcessingChain::Close() {
    ReleaseAec();
    m_iFarEndBalance = 0;
    m_aecOut.clear();
    m_nsCopy.clear();
    m_agcOut.clear();
}

// Builds a fresh module at the rate of the last Open, so a new rate must be set by Open first. A
// gain of 30 is kept, while -1 or 31 becomes 20.
void CAudioProcessingChain::OpenAGC(int gain) {
    CloseAGC();
    m_agc = MakeModule(m_iSampleRate);
    webrtc::GainControl* agc = m_agc ? m_agc->gain_control() : nullptr;
    if (agc && agc->set_analog_level_limits(kAgcMinLevel, kAgcMaxLevel) == 0 &&
        agc->set_mode(webrtc::GainControl::kFixedDigital) == 0 && agc->Enable(true) == 0) {
        m_bAgcOpen = true;
        if (gain < 0 || gain > kAgcMaxGain) gain = kAgcFallbackGain;
        agc->set_target_level_dbfs(kAgcTargetLevelDbfs);
        agc->set_compression_gain_db(gain);
        agc->enable_limiter(true);
        KIV_LOG(1, "CAudioEncodeProcessor open AGC, nGainLevel : %d", gain);
    } else {
        m_agc.reset();
        KIV_LOG(0, "CAudioEncodeProcessor open AGC failed!");
    }
}

void CAudioProcessingChain::CloseAGC() {
    m_agc.reset();
    m_bAgcOpen = false;
}

// Gives every played chunk waiting to the canceller, in 10 ms pieces at its own rate.
void CAudioProcessingChain::FeedFarEnd() {
    std::list<std::shared_ptr<CShortBuffer>> played = TakePlayedData();
    // The balance gains one for each 10 ms piece fed and loses one per call, so it compares played
    // audio with microphone audio. A 320-sample chunk at 16000 Hz moves it from 0 to +1. Once it
    // is negative and nothing waits, the flag is cleared and Process bypasses the canceller until
    // the next echo_data_write.
    if (played.empty() && m_iFarEndBalance < 0) {
        g_bFarEndPresent.store(false);
        KIV_LOG(1, "CAudioEncodeProcessor::AECM listPlayedData.empty()");
        m_iFarEndBalance = 0;
    }
    std::vector<short> resampled;
    for (const auto& buffer : played) {
        if (!buffer || !buffer->m_pData || buffer->m_nCount <= 0) continue;
        const int rate = buffer->m_nParam1 > 0 ? buffer->m_nParam1 : m_iSampleRate;
        const int channels = buffer->m_nParam2 > 0 ? buffer->m_nParam2 : 1;
        const short* samples = buffer->m_pData;
        int count = buffer->m_nCount;
        if (channels != 1) {
            KIV_LOG(0, "BufferFarend Error len:%d", count);
            continue;
        }
        // A far end played at another rate is brought to the canceller's rate first: fed as
        // it is, it would be a wrong reference.
        if (rate != m_iSampleRate) {
            // The call without an output buffer yields the length that sizes the vector; the
            // second call fills it.
            long long frames = KIVUtility::resample_pcm16(buffer->m_pData, nullptr, rate, m_iSampleRate, count, 1);
            resampled.assign(static_cast<size_t>(frames), 0);
            count = static_cast<int>(
                KIVUtility::resample_pcm16(buffer->m_pData, resampled.data(), rate, m_iSampleRate, count, 1));
            samples = resampled.data();
        }
        // Only whole 10 ms pieces can be fed: at 16000 Hz, 480 samples make three pieces, while a
        // chunk of 500 is dropped entirely.
        if (count <= 0 || count % m_iSamplesPer10ms != 0) {
            KIV_LOG(0, "BufferFarend Error len:%d", count);
            continue;
        }
        for (int at = 0; at < count; at += m_iSamplesPer10ms) {
            m_apmFrame->UpdateFrame(0, 0, samples + at, static_cast<size_t>(m_iSamplesPer10ms), m_iSampleRate,
                                    webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, 1);
            if (m_aec->AnalyzeReverseStream(m_apmFrame.get()) != 0) KIV_LOG(0, "WebRtcAecm_BufferFarend failed!");
            ++m_iFarEndBalance;
        }
    }
    --m_iFarEndBalance;
}


// The caller must have called Open and must pass exactly BlockBytes bytes, since the member
// buffers hold one block.
const short* CAudioProcessingChain::Process(const uint8_t* data, int len) {
    std::memcpy(m_nsCopy.data(), data, static_cast<size_t>(len));
    m_spAudioHandle->getNsData(m_nsCopy.data(), len / 2);
    const short* current = m_nsCopy.data();

    if (m_aec && g_bAecCreated.load() && g_bAecEnabled.load() && g_bFarEndPresent.load()) {
        // The far end goes in before the microphone block, so the canceller already has the
        // reference when ProcessStream looks for its echo.
        FeedFarEnd();
        m_apmFrame->UpdateFrame(0, 0, current, static_cast<size_t>(m_iSamplesPer10ms), m_iSampleRate,
                                webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, 1);
        // WebRTC expects the delay to be set before every ProcessStream call while echo
        // cancellation is enabled.
        m_aec->set_stream_delay_ms(kAecDelayMs);
        // A failure here is only logged and the block carries on, whereas a gain control failure
        // ends the block with null.
        if (m_aec->ProcessStream(m_apmFrame.get()) != 0) KIV_LOG(0, "WebRtcAecm_Process failed!");
        // The result is copied out because the gain control stage overwrites m_apmFrame.
        std::memcpy(m_aecOut.data(), m_apmFrame->data_, static_cast<size_t>(len));
        current = m_aecOut.data();
    }

    if (m_bAgcOpen && m_agc) {
        m_apmFrame->UpdateFrame(0, 0, current, static_cast<size_t>(m_iSamplesPer10ms), m_iSampleRate,
                                webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, 1);
        m_agc->gain_control()->set_stream_analog_level(0);
        if (m_agc->ProcessStream(m_apmFrame.get()) != 0) {
            KIV_LOG(0, "Failed in WebRtcAgc_Process!");
            return nullptr;
        }
        std::memcpy(m_agcOut.data(), m_apmFrame->data_, static_cast<size_t>(len));
        current = m_agcOut.data();
    }
    return current;
}

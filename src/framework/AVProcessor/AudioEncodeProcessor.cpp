#include "framework/AVProcessor/AudioEncodeProcessor.h"

#include <cstring>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "common/ShortBuffer.h"
#include "framework/AVProcessor/AacEncoder.h"
#include "framework/AVProcessor/AudioEncodeTimings.h"
#include "framework/AVProcessor/AudioFarEnd.h"
#include "framework/AVProcessor/FlvMuxer.h"
#include "framework/AVProcessor/MediaConstants.h"
#include "framework/Utility/AudioHandle.h"

namespace {

constexpr int kAgcMaxGain = 30;
constexpr int kAgcFallbackGain = 20;
constexpr int kAgcTargetLevelDbfs = 3;
constexpr int kAgcMinLevel = 0;
constexpr int kAgcMaxLevel = 255;
constexpr int kSpeexMaxBytes = 499;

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

CAudioEncodeProcessor::CAudioEncodeProcessor() : m_apmFrame(std::make_unique<webrtc::AudioFrame>()) {}

CAudioEncodeProcessor::~CAudioEncodeProcessor() {
    std::lock_guard<std::mutex> lock(m_mutexChain);
    closeEncoders();
    releaseAec();
    closeAGC();
}

void CAudioEncodeProcessor::releaseAec() {
    m_aec.reset();
    if (m_bAecUser) AecUserRemoved();
    m_bAecUser = false;
}

int CAudioEncodeProcessor::Init(AVParam* param) { return initProcessor(param); }

int CAudioEncodeProcessor::UnInit() { return unInitProcessor(); }

int CAudioEncodeProcessor::PushData(std::shared_ptr<CKIVDataBuffer> data) {
    if (!data || data->m_iSize <= 0) return -1;
    return HandleData(data->m_pData, data->m_iSize);
}

void CAudioEncodeProcessor::closeEncoders() {
    {
        std::lock_guard<std::mutex> lock(m_mutexEncoder);
        m_aac.reset();
        m_aacOut.clear();
    }
    if (m_bSpeexBits) {
        speex_bits_destroy(&m_speexBits);
        m_bSpeexBits = false;
    }
    if (m_speex_encodeState) {
        speex_encoder_destroy(m_speex_encodeState);
        m_speex_encodeState = nullptr;
    }
}

int CAudioEncodeProcessor::initProcessor(AVParam* param) {
    KIV_LOG(1, "CAudioEncodeProcessor::initProcessor() begin...");
    if (!param) return -1;
    std::lock_guard<std::mutex> chain(m_mutexChain);
    {
        std::lock_guard<std::mutex> lock(m_mutexInit);
        m_bInitialised = false;
    }
    closeEncoders();
    m_iCodecType = param->audio.iAudioCodecId;
    m_iAdts = param->iAdts;
    m_iSampleRate = kSampleRate;
    m_iBitsPerSample = 16;
    m_iChannels = 1;
    m_bFirstFrame = true;
    m_iFrameSamples = 0;
    m_iFill = 0;
    m_spFrame.reset();
    m_aac_sequenceHeader.reset();

    if (m_iCodecType == kAudioCodecAac) {
        KIV_LOG(1, "CAudioEncodeProcessor::initProcessor FLV_CODECID_AAC");
        AVParam tagParam;
        tagParam.bHasAudio = true;
        tagParam.audio.iAudioCodecId = kAudioCodecAac;
        tagParam.audio.iSampleRate = m_iSampleRate;
        tagParam.audio.iBitsPerSample = m_iBitsPerSample;
        tagParam.audio.iChannels = m_iChannels;
        if (!m_spFlvMuxer) m_spFlvMuxer = std::make_shared<CFlvMuxer>();
        m_spFlvMuxer->SetParam(tagParam);
        {
            std::lock_guard<std::mutex> lock(m_mutexEncoder);
            m_aac = std::make_unique<CAacEncoder>();
            // The bit rate per channel is the sample rate.
            if (m_aac->Open(m_iSampleRate, m_iChannels, m_iSampleRate * m_iChannels, &m_aac_nInputSamples,
                            &m_aac_nMaxOutputBytes) != 0) {
                m_aac.reset();
                KIV_LOG(0, "[ERROR] Failed to call faacEncOpen()\n");
                return -1;
            }
            m_aac_nMaxInputBytes = m_aac_nInputSamples * m_iBitsPerSample / 8;
            KIV_LOG(1, "m_aac_nInputSamples:%d m_aac_nMaxInputBytes:%d m_aac_nMaxOutputBytes:%d\n", m_aac_nInputSamples,
                    m_aac_nMaxInputBytes, m_aac_nMaxOutputBytes);
            m_aacOut.assign(static_cast<size_t>(m_aac_nMaxOutputBytes), 0);
        }
        m_iFrameSamples = kAacFrameSamples;
        // The sequence header exists from the start, so every sink gets it before its first
        // frame and no frame is spent on making it: tag header byte, AAC packet type 0, then
        // the AudioSpecificConfig (object type, frequency index, channel configuration).
        if (auto header = m_spFlvMuxer->MakeAACSequenceHeader(m_iAacObjectType)) {
            std::lock_guard<std::mutex> lock(m_mutexEncoder);
            m_aac_sequenceHeader = header;
            m_bFirstFrame = false;
            const auto* b = reinterpret_cast<const uint8_t*>(header->m_pData);
            KIV_LOG(1, "m_aac_sequenceHeader: 0x%2x, 0x%2x, 0x%2x, 0x%2x,", b[0], b[1], b[2], b[3]);
        }
    } else if (m_iCodecType == kAudioCodecSpeex) {
        KIV_LOG(1, "CAudioEncodeProcessor::initProcessor FLV_CODECID_SPEEX");
        m_speex_encodeState = speex_encoder_init(speex_lib_get_mode(SPEEX_MODEID_WB));
        if (m_speex_encodeState) {
            speex_bits_init(&m_speexBits);
            m_bSpeexBits = true;
            int quality = kSpeexQuality;
            speex_encoder_ctl(m_speex_encodeState, SPEEX_SET_QUALITY, &quality);
            int frameSize = 0;
            speex_encoder_ctl(m_speex_encodeState, SPEEX_GET_FRAME_SIZE, &frameSize);
            m_iFrameSamples = frameSize > 0 ? frameSize : 0;
        }
        // A Speex encoder that cannot be made could never collect a frame.
        if (m_iFrameSamples <= 0) {
            KIV_LOG(0, "---Error--- CAudioEncodeProcessor::initProcessor speex encoder failed");
            return -1;
        }
        param->bHasAudio = true;
        param->audio.iSampleRate = m_iSampleRate;
        param->audio.iBitsPerSample = m_iBitsPerSample;
        param->audio.iChannels = m_iChannels;
        param->audio.iAudioCodecId = kAudioCodecSpeex;
        if (!m_spFlvMuxer) m_spFlvMuxer = std::make_shared<CFlvMuxer>();
        m_spFlvMuxer->SetParam(*param);
    } else {
        KIV_LOG(0, "---Error--- CAudioEncodeProcessor::initProcessor audio codec id:%d", m_iCodecType.load());
        return -1;
    }
    m_spFrame = std::make_shared<CCharBuffer>(m_iFrameSamples * 2);
    if (!m_spFrame->m_pData) return -1;
    std::memset(m_spFrame->m_pData, 0, static_cast<size_t>(m_iFrameSamples * 2));

    m_iSamplesPer10ms = m_iSampleRate / 1000 * 10;
    m_aecOut.assign(static_cast<size_t>(m_iSamplesPer10ms), 0);
    m_nsCopy.assign(static_cast<size_t>(m_iSamplesPer10ms), 0);
    m_agcOut.assign(static_cast<size_t>(m_iSamplesPer10ms), 0);

    if (!m_spAudioHandle) m_spAudioHandle = std::make_shared<CAudioHandle>();

    // The echo canceller: the conservative suppression level, no drift compensation, no
    // metrics, no delay logging.
    m_aec = MakeModule(m_iSampleRate);
    webrtc::EchoCancellation* aec = m_aec ? m_aec->echo_cancellation() : nullptr;
    if (aec && aec->Enable(true) == 0 && aec->set_suppression_level(webrtc::EchoCancellation::kLowSuppression) == 0 &&
        aec->enable_drift_compensation(false) == 0 && aec->enable_metrics(false) == 0 &&
        aec->enable_delay_logging(false) == 0) {
        if (!m_bAecUser) AecUserAdded();
        m_bAecUser = true;
        KIV_LOG(1, "CAudioEncodeProcessor open AEC success!");
    } else {
        releaseAec();
        KIV_LOG(0, "CAudioEncodeProcessor open AEC failed!");
    }
    m_iFarEndBalance = 0;

    KIV_LOG(1, "CAudioEncodeProcessor::setAudioProcessMode iAPMode: %d, isOpen:%d, iPara:%d", 2, 1, kDefaultAgcGain);
    openAGC(kDefaultAgcGain);

    g_dwEncodeStartTick.store(KIVUtility::GetTickCountMs());
    {
        std::lock_guard<std::mutex> lock(m_mutexInit);
        m_bInitialised = true;
    }
    KIV_LOG(1, "CAudioEncodeProcessor::InitProcessor succeed!");
    return 0;
}

int CAudioEncodeProcessor::setAudioProcessMode(int iAPMode, bool isOpen, int iPara) {
    KIV_LOG(1, "CAudioEncodeProcessor::setAudioProcessMode iAPMode: %d, isOpen:%d, iPara:%d", iAPMode, isOpen ? 1 : 0,
            iPara);
    if (iAPMode == 0) {
        g_bNsEnabled.store(isOpen);
    } else if (iAPMode == 1) {
        g_bAecEnabled.store(isOpen);
    } else if (iAPMode == 2) {
        std::lock_guard<std::mutex> chain(m_mutexChain);
        if (isOpen) openAGC(iPara);
        else closeAGC();
    }
    return 0;
}

// The gain control: fixed digital mode over the level range 0..255, a target of 3 dBFS below
// full scale, the given compression gain and the limiter on.
void CAudioEncodeProcessor::openAGC(int gain) {
    closeAGC();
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

void CAudioEncodeProcessor::closeAGC() {
    m_agc.reset();
    m_bAgcOpen = false;
}

// Gives every played chunk waiting to the canceller, in 10 ms pieces at its own rate.
void CAudioEncodeProcessor::feedFarEnd() {
    std::list<std::shared_ptr<CShortBuffer>> played = TakePlayedData();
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
            long long frames = KIVUtility::resample_pcm16(buffer->m_pData, nullptr, rate, m_iSampleRate, count, 1);
            resampled.assign(static_cast<size_t>(frames), 0);
            count = static_cast<int>(
                KIVUtility::resample_pcm16(buffer->m_pData, resampled.data(), rate, m_iSampleRate, count, 1));
            samples = resampled.data();
        }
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

int CAudioEncodeProcessor::HandleData(const uint8_t* data, int len) {
    std::lock_guard<std::mutex> chain(m_mutexChain);
    {
        std::lock_guard<std::mutex> lock(m_mutexInit);
        if (!m_bInitialised) return -1;
    }
    if (len <= 0 || !data || !m_spAudioHandle) return -1;
    const int blockBytes = m_iSamplesPer10ms * 2;
    if (len != blockBytes) {
        KIV_LOG(0, "CAudioEncodeProcessor nLen:%d is not equal to 10ms length:%d", len, blockBytes);
        return -1;
    }
    std::memcpy(m_nsCopy.data(), data, static_cast<size_t>(len));
    m_spAudioHandle->getNsData(m_nsCopy.data(), len / 2);
    const short* current = m_nsCopy.data();

    if (m_aec && g_bAecCreated.load() && g_bAecEnabled.load() && g_bFarEndPresent.load()) {
        feedFarEnd();
        m_apmFrame->UpdateFrame(0, 0, current, static_cast<size_t>(m_iSamplesPer10ms), m_iSampleRate,
                                webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, 1);
        m_aec->set_stream_delay_ms(kAecDelayMs);
        if (m_aec->ProcessStream(m_apmFrame.get()) != 0) KIV_LOG(0, "WebRtcAecm_Process failed!");
        std::memcpy(m_aecOut.data(), m_apmFrame->data_, static_cast<size_t>(len));
        current = m_aecOut.data();
    }

    if (m_bAgcOpen && m_agc) {
        m_apmFrame->UpdateFrame(0, 0, current, static_cast<size_t>(m_iSamplesPer10ms), m_iSampleRate,
                                webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, 1);
        m_agc->gain_control()->set_stream_analog_level(0);
        if (m_agc->ProcessStream(m_apmFrame.get()) != 0) {
            KIV_LOG(0, "Failed in WebRtcAgc_Process!");
            return -1;
        }
        std::memcpy(m_agcOut.data(), m_apmFrame->data_, static_cast<size_t>(len));
        current = m_agcOut.data();
    }
    bufferFrame(reinterpret_cast<const char*>(current), len);
    return 0;
}

// Collects blocks into encoder frames of frame samples x 2 bytes; each full frame is encoded
// and sent, and what is left of the block starts the next frame.
void CAudioEncodeProcessor::bufferFrame(const char* data, int len) {
    const int frameBytes = m_iFrameSamples * 2;
    if (!m_spFrame || !m_spFrame->m_pData || frameBytes <= 0) return;
    while (len > 0) {
        const int take = std::min(len, frameBytes - m_iFill);
        std::memcpy(m_spFrame->m_pData + m_iFill, data, static_cast<size_t>(take));
        m_iFill += take;
        data += take;
        len -= take;
        if (m_iFill == frameBytes) {
            encodeAndSend(m_spFrame);
            std::memset(m_spFrame->m_pData, 0, static_cast<size_t>(frameBytes));
            m_iFill = 0;
        }
    }
}

void CAudioEncodeProcessor::encodeAndSend(const std::shared_ptr<CCharBuffer>& frame) {
    std::shared_ptr<CCharBuffer> out =
        m_iCodecType == kAudioCodecAac ? encodeAACFrame(frame) : encodeSpeexFrame(frame);
    if (out) deliver(out);
}

void CAudioEncodeProcessor::deliver(const std::shared_ptr<CCharBuffer>& out) {
    std::lock_guard<std::mutex> lock(m_mutexSinks);
    for (const std::shared_ptr<CSink>& sink : m_sinks) {
        if (!sink) continue;
        // A sink that has not had the sequence header (it was added before Init) gets it
        // first, then this frame as well: no frame is spent on the header.
        if (!sink->m_sinkInfo.m_bSeqHeaderSent.load() && m_aac_sequenceHeader) {
            sink->PushData(m_aac_sequenceHeader);
            KIVUtility::SleepMs(AudioEncodeTimings::Get().seqHeaderDelayMs);
            sink->m_sinkInfo.m_bSeqHeaderSent.store(true);
        }
        if (auto copy = CloneCharBuffer(*out)) sink->PushData(copy);
    }
}

// FLV sinks always get raw AAC behind the tag header byte and packet type 1: bare ADTS frames
// are not valid FLV audio, whatever the host's ADTS flag says.
std::shared_ptr<CCharBuffer> CAudioEncodeProcessor::wrapAAC(const uint8_t* raw, int bytes) {
    return m_spFlvMuxer ? m_spFlvMuxer->MakeAACAudioData(raw, bytes) : nullptr;
}

std::shared_ptr<CCharBuffer> CAudioEncodeProcessor::encodeAACFrame(const std::shared_ptr<CCharBuffer>& frame) {
    try {
        {
            std::lock_guard<std::mutex> lock(m_mutexInit);
            if (!m_bInitialised) return nullptr;
        }
        const int inputSamples = frame->m_nSize / 2;
        std::lock_guard<std::mutex> lock(m_mutexEncoder);
        if (!m_aac || m_aacOut.empty()) return nullptr;
        const int bytes = m_aac->Encode(reinterpret_cast<const int16_t*>(frame->m_pData), inputSamples,
                                        m_aacOut.data(), static_cast<int>(m_aacOut.size()));
        if (bytes < 1) return nullptr;
        return wrapAAC(m_aacOut.data(), bytes);
    } catch (...) {
        KIV_LOG(0, "CAacAudioEncodeProcessor::_EncodeData catch ...!");
        return nullptr;
    }
}

// The encoder still holds the frames it was given last; they go out before the sinks do.
void CAudioEncodeProcessor::flushAAC() {
    for (;;) {
        std::shared_ptr<CCharBuffer> out;
        {
            std::lock_guard<std::mutex> lock(m_mutexEncoder);
            if (!m_aac || m_aacOut.empty()) return;
            const int bytes = m_aac->Encode(nullptr, 0, m_aacOut.data(), static_cast<int>(m_aacOut.size()));
            if (bytes < 1) return;
            out = wrapAAC(m_aacOut.data(), bytes);
        }
        if (out) deliver(out);
    }
}

std::shared_ptr<CCharBuffer> CAudioEncodeProcessor::encodeSpeexFrame(const std::shared_ptr<CCharBuffer>& frame) {
    if (!frame || frame->m_nSize <= 0) {
        KIV_LOG(0, "spBuffer is null or spBuffer->m_iSize <= 0!");
        return nullptr;
    }
    bool initialised;
    {
        std::lock_guard<std::mutex> lock(m_mutexInit);
        initialised = m_bInitialised;
    }
    if (!initialised || !m_speex_encodeState) {
        KIV_LOG(0, "!isEncoding || nLen <= 0 || !m_speex_encodeState");
        return nullptr;
    }
    speex_bits_reset(&m_speexBits);
    speex_encode_int(m_speex_encodeState, reinterpret_cast<spx_int16_t*>(frame->m_pData), &m_speexBits);
    const int bytes = speex_bits_write(&m_speexBits, m_speexOut, static_cast<int>(sizeof(m_speexOut)));
    if (bytes < 1 || bytes > kSpeexMaxBytes) {
        KIV_LOG(0, "Audio write bytes <= 0 ");
        return nullptr;
    }
    auto payload = std::make_shared<CCharBuffer>(bytes);
    if (!payload->m_pData) return nullptr;
    std::memcpy(payload->m_pData, m_speexOut, static_cast<size_t>(bytes));
    payload->m_nTimestamp = static_cast<int>(KIVUtility::GetTickCountMs() - g_dwEncodeStartTick.load());
    std::shared_ptr<CCharBuffer> body = m_spFlvMuxer ? m_spFlvMuxer->MakeAudioData(payload) : nullptr;
    if (body) body->m_nTimestamp = payload->m_nTimestamp;
    return body;
}

int CAudioEncodeProcessor::unInitProcessor() {
    try {
        KIV_LOG(1, "CAudioEncodeProcessor::UnInitProcessor() begin...");
        KIVUtility::SleepMs(AudioEncodeTimings::Get().unInitDelayMs);
        std::lock_guard<std::mutex> chain(m_mutexChain);
        if (m_iCodecType == kAudioCodecAac) flushAAC();
        closeEncoders();
        releaseAec();
        g_dwEncodeStartTick.store(0);
        m_iFarEndBalance = 0;
        m_iFill = 0;
        m_aecOut.clear();
        m_nsCopy.clear();
        m_agcOut.clear();
        {
            std::lock_guard<std::mutex> lock(m_mutexEncoder);
            m_aac_sequenceHeader.reset();
        }
        ClearSinks();
        {
            std::lock_guard<std::mutex> lock(m_mutexInit);
            m_bInitialised = false;
        }
        KIV_LOG(1, "CAudioEncodeProcessor::UnInitProcessor() succeed!");
        return 0;
    } catch (...) {
        KIV_LOG(0, "CAudioEncodeProcessor::UnInitProcessor catch!");
        return -1;
    }
}

void CAudioEncodeProcessor::AddSink(std::shared_ptr<CSink> sink) {
    std::lock_guard<std::mutex> lock(m_mutexSinks);
    std::shared_ptr<CCharBuffer> header;
    {
        std::lock_guard<std::mutex> encoder(m_mutexEncoder);
        header = m_aac_sequenceHeader;
    }
    if (sink && m_iCodecType == kAudioCodecAac && !sink->m_sinkInfo.m_bSeqHeaderSent.load() && header) {
        sink->PushData(header);
        sink->m_sinkInfo.m_bSeqHeaderSent.store(true);
    }
    m_sinks.push_back(sink);
    KIV_LOG(1, "CAudioEncodeProcessor::AddSink pid:%d succeed, list size:%d", sink ? sink->m_sinkInfo.m_iId : -1,
            static_cast<int>(m_sinks.size()));
}

void CAudioEncodeProcessor::RemoveSink(int sinkId) {
    std::lock_guard<std::mutex> lock(m_mutexSinks);
    for (auto it = m_sinks.begin(); it != m_sinks.end(); ++it) {
        if (*it && (*it)->m_sinkInfo.m_iId == sinkId) {
            m_sinks.erase(it);
            return;
        }
    }
}

void CAudioEncodeProcessor::ClearSinks() {
    std::lock_guard<std::mutex> lock(m_mutexSinks);
    m_sinks.clear();
}


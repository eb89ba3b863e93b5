/*
 * Passes PCM blocks through the processing chain, gathers them into encoder-sized frames, encodes
 * these as AAC or Speex, wraps them as FLV audio bodies and gives them to the sinks. PushData does
 * all of this on the caller's thread while m_mutexChain is held. Locks nest in one order, chain,
 * then sinks, then encoder, and new code has to keep to it. Data is refused until initProcessor
 * has succeeded; unInitProcessor drains the AAC encoder while the sinks are still attached.
 */
#include "framework/AVProcessor/AudioEncodeProcessor.h"

#include <algorithm>
#include <cstring>

#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "framework/AVProcessor/AacEncoder.h"
#include "framework/AVProcessor/AudioEncodeTimings.h"
#include "framework/AVProcessor/AudioFarEnd.h"
#include "framework/AVProcessor/FlvMuxer.h"
#include "framework/AVProcessor/MediaConstants.h"
#include "framework/AVProcessor/SpeexEncoder.h"

namespace {

constexpr int kSpeexMaxBytes = 499;

}  // namespace

CAudioEncodeProcessor::CAudioEncodeProcessor() : m_speex(std::make_unique<CSpeexEncoder>()) {}

CAudioEncodeProcessor::~CAudioEncodeProcessor() {
    std::lock_guard<std::mutex> lock(m_mutexChain);
    closeEncoders();
    m_chain.Close();
    m_chain.CloseAGC();
}

int CAudioEncodeProcessor::Init(AVParam* param) { return initProcessor(param); }

int CAudioEncodeProcessor::UnInit() { return unInitProcessor(); }

int CAudioEncodeProcessor::PushData(std::shared_ptr<CKIVDataBuffer> data) {
    if (!data || data->m_iSize <= 0) return -1;
    return HandleData(data->m_pData, data->m_iSize);
}

// Callers hold m_mutexChain, which is what guards m_speex; the inner lock covers only m_aac and
// its output buffer.
void CAudioEncodeProcessor::closeEncoders() {
    {
        std::lock_guard<std::mutex> lock(m_mutexEncoder);
        m_aac.reset();
        m_aacOut.clear();
    }
    m_speex->Close();
}

int CAudioEncodeProcessor::initProcessor(AVParam* param) {
    KIV_LOG(1, "CAudioEncodeProcessor::initProcessor() begin...");
    if (!param) return -1;
    std::lock_guard<std::mutex> chain(m_mutexChain);
    // Cleared first and set again only at the very end, so a return from any failed step leaves a
    // processor that refuses data.
    m_bInitialised = false;
    closeEncoders();
    m_iCodecType = param->audio.iAudioCodecId;
    m_iAdts = param->iAdts;
    // The format is fixed here and does not follow the caller's param; the Speex branch below
    // writes these values back into it.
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
        // The muxer is set up from a local AVParam, so the AAC branch leaves the caller's param
        // unchanged.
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
            // 1024 samples of 16 bits make 1024 * 16 / 8 = 2048 bytes.
            m_aac_nMaxInputBytes = m_aac_nInputSamples * m_iBitsPerSample / 8;
            KIV_LOG(1, "m_aac_nInputSamples:%d m_aac_nMaxInputBytes:%d m_aac_nMaxOutputBytes:%d\n", m_aac_nInputSamples,
                    m_aac_nMaxInputBytes, m_aac_nMaxOutputBytes);
            m_aacOut.assign(static_cast<size_t>(m_aac_nMaxOutputBytes), 0);
        }
        // CAacEncoder::Encode refuses a frame of another length than the codec's own, so this
        // constant has to agree with m_aac_nInputSamples.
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
        m_iFrameSamples = m_speex->Open(kSpeexQuality);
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
    // Two bytes per sample; bufferFrame fills this one buffer over and over.
    m_spFrame = std::make_shared<CCharBuffer>(m_iFrameSamples * 2);
    if (!m_spFrame->m_pData) return -1;
    std::memset(m_spFrame->m_pData, 0, static_cast<size_t>(m_iFrameSamples * 2));

    m_chain.Open(m_iSampleRate);

    KIV_LOG(1, "CAudioEncodeProcessor::setAudioProcessMode iAPMode: %d, isOpen:%d, iPara:%d", 2, 1, kDefaultAgcGain);
    // Gain control starts switched on with the default gain, while the two global switches for
    // modes 0 and 1 keep their state across an Init.
    m_chain.OpenAGC(kDefaultAgcGain);

    // Speex timestamps count from this tick.
    g_dwEncodeStartTick.store(KIVUtility::GetTickCountMs());
    m_bInitialised = true;
    KIV_LOG(1, "CAudioEncodeProcessor::InitProcessor succeed!");
    return 0;
}

// Modes 0 and 1 only flip global atomic switches and take no lock. Mode 2 changes the chain
// itself, so it waits for a block in progress, and it alone uses iPara. An unknown mode is ignored
// and still returns 0.
int CAudioEncodeProcessor::setAudioProcessMode(int iAPMode, bool isOpen, int iPara) {
    KIV_LOG(1, "CAudioEncodeProcessor::setAudioProcessMode iAPMode: %d, isOpen:%d, iPara:%d", iAPMode, isOpen ? 1 : 0,
            iPara);
    if (iAPMode == 0) {
        g_bNsEnabled.store(isOpen);
    } else if (iAPMode == 1) {
        g_bAecEnabled.store(isOpen);
    } else if (iAPMode == 2) {
        std::lock_guard<std::mutex> chain(m_mutexChain);
        if (isOpen) m_chain.OpenAGC(iPara);
        else m_chain.CloseAGC();
    }
    return 0;
}

int CAudioEncodeProcessor::HandleData(const uint8_t* data, int len) {
    std::lock_guard<std::mutex> chain(m_mutexChain);
    if (!m_bInitialised) return -1;
    if (len <= 0 || !data || !m_chain.Ready()) return -1;
    const int blockBytes = m_chain.BlockBytes();
    // Only whole chain blocks are taken; a shorter or longer one is refused, not split or padded.
    if (len != blockBytes) {
        KIV_LOG(0, "CAudioEncodeProcessor nLen:%d is not equal to 10ms length:%d", len, blockBytes);
        return -1;
    }
    const short* current = m_chain.Process(data, len);
    if (!current) return -1;
    // The processed block has the length of the input, so len still holds.
    bufferFrame(reinterpret_cast<const char*>(current), len);
    return 0;
}

// Collects blocks into encoder frames of frame samples x 2 bytes; each full frame is encoded
// and sent, and what is left of the block starts the next frame.
void CAudioEncodeProcessor::bufferFrame(const char* data, int len) {
    const int frameBytes = m_iFrameSamples * 2;
    if (!m_spFrame || !m_spFrame->m_pData || frameBytes <= 0) return;
    while (len > 0) {
        // With frames of 2048 bytes and blocks of 320, six blocks fill 1920 bytes; the seventh
        // gives 128 to complete the frame and its other 192 start the next one.
        const int take = std::min(len, frameBytes - m_iFill);
        std::memcpy(m_spFrame->m_pData + m_iFill, data, static_cast<size_t>(take));
        m_iFill += take;
        data += take;
        len -= take;
        if (m_iFill == frameBytes) {
            // Encoding is done when this returns, and the sinks get copies of the encoded data, so
            // the buffer can be cleared and filled again.
            encodeAndSend(m_spFrame);
            std::memset(m_spFrame->m_pData, 0, static_cast<size_t>(frameBytes));
            m_iFill = 0;
        }
    }
}

void CAudioEncodeProcessor::encodeAndSend(const std::shared_ptr<CCharBuffer>& frame) {
    std::shared_ptr<CCharBuffer> out =
        m_iCodecType == kAudioCodecAac ? encodeAACFrame(frame) : encodeSpeexFrame(frame);
    // Null means a failure or an AAC encoder that has no frame to give yet; either way nothing is
    // sent for this round.
    if (out) deliver(out);
}

// The sink lock is held for the whole round, so AddSink and RemoveSink wait for it. A sink's
// PushData must not call either of them on this thread, because std::mutex is not recursive.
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
        // Each sink gets a buffer of its own, so what one does to it does not reach the others.
        // The sequence header, by contrast, is one buffer shared by all.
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
        if (!m_bInitialised) return nullptr;
        const int inputSamples = frame->m_nSize / 2;
        // The lock spans both encoding and wrapping, since m_aacOut holds the frame until the
        // muxer has read it.
        std::lock_guard<std::mutex> lock(m_mutexEncoder);
        if (!m_aac || m_aacOut.empty()) return nullptr;
        const int bytes = m_aac->Encode(reinterpret_cast<const int16_t*>(frame->m_pData), inputSamples,
                                        m_aacOut.data(), static_cast<int>(m_aacOut.size()));
        // Covers 0, when the encoder is still a frame behind, as well as -1 for an error.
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
            // A call without samples returns one held frame at a time, until 0 or an error ends
            // the loop. After that the encoder takes no more samples, so it has to be closed and
            // opened anew.
            const int bytes = m_aac->Encode(nullptr, 0, m_aacOut.data(), static_cast<int>(m_aacOut.size()));
            if (bytes < 1) return;
            out = wrapAAC(m_aacOut.data(), bytes);
        }
        // The encoder lock is released before this call because AddSink takes the sink lock first
        // and the encoder lock second; holding it here could deadlock the two.
        if (out) deliver(out);
    }
}

std::shared_ptr<CCharBuffer> CAudioEncodeProcessor::encodeSpeexFrame(const std::shared_ptr<CCharBuffer>& frame) {
    if (!frame || frame->m_nSize <= 0) {
        KIV_LOG(0, "spBuffer is null or spBuffer->m_iSize <= 0!");
        return nullptr;
    }
    if (!m_bInitialised || !m_speex->IsOpen()) {
        KIV_LOG(0, "!isEncoding || nLen <= 0 || !m_speex_encodeState");
        return nullptr;
    }
    const int bytes = m_speex->Encode(reinterpret_cast<int16_t*>(frame->m_pData), m_speexOut,
                                      static_cast<int>(sizeof(m_speexOut)));
    if (bytes < 1 || bytes > kSpeexMaxBytes) {
        KIV_LOG(0, "Audio write bytes <= 0 ");
        return nullptr;
    }
    // Milliseconds since initProcessor: a start tick of 5000 and a current one of 5020 give 20.
    // The AAC path sets no timestamp here.
    const int timestamp = static_cast<int>(KIVUtility::GetTickCountMs() - g_dwEncodeStartTick.load());
    std::shared_ptr<CCharBuffer> body =
        m_spFlvMuxer ? m_spFlvMuxer->MakeAudioData(reinterpret_cast<const uint8_t*>(m_speexOut), bytes) : nullptr;
    if (body) body->m_nTimestamp = timestamp;
    return body;
}

int CAudioEncodeProcessor::unInitProcessor() {
    try {
        KIV_LOG(1, "CAudioEncodeProcessor::UnInitProcessor() begin...");
        // The wait comes before the chain lock is taken, so blocks can still be processed during
        // it.
        KIVUtility::SleepMs(AudioEncodeTimings::Get().unInitDelayMs);
        std::lock_guard<std::mutex> chain(m_mutexChain);
        // Flushing needs both the open encoder and the sinks, so it comes before closeEncoders and
        // ClearSinks.
        if (m_iCodecType == kAudioCodecAac) flushAAC();
        closeEncoders();
        m_chain.Close();
        g_dwEncodeStartTick.store(0);
        m_iFill = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutexEncoder);
            m_aac_sequenceHeader.reset();
        }
        ClearSinks();
        // Still under the chain lock, so HandleData sees either a working processor or a closed
        // one, never the steps between.
        m_bInitialised = false;
        KIV_LOG(1, "CAudioEncodeProcessor::UnInitProcessor() succeed!");
        return 0;
    } catch (...) {
        KIV_LOG(0, "CAudioEncodeProcessor::UnInitProcessor catch!");
        return -1;
    }
}

// Holding the sink lock from the header push to push_back keeps deliver out, so no frame can reach
// the new sink ahead of its header. With no header made yet, the sink is added without one and
// deliver sends it later.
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
            // Erasing invalidates the iterator, so the search ends with the first match; an id
            // that is not found changes nothing.
            m_sinks.erase(it);
            return;
        }
    }
}

void CAudioEncodeProcessor::ClearSinks() {
    std::lock_guard<std::mutex> lock(m_mutexSinks);
    m_sinks.clear();
}


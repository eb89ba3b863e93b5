/*
 * Runs a pull loop on a worker thread: audio messages go to decodeData, which picks the Speex or
 * AAC path by the tag's sound format, and the resulting PCM ends in the player's queue. Decoders
 * are opened on the first frame that needs them, not in StartProcess, which only clears the ready
 * flags and lets the loop pull. The source and player pointers are copied out under m_mutexTargets
 * and used after it is released, so setting a new one never waits for a pull or a decode.
 */
#include "framework/AVProcessor/AudioDecodeProcessor.h"

#include <SDL.h>
#include <neaacdec.h>
#include <speex/speex.h>

#include <climits>
#include <cstring>
#include <exception>
#include <vector>

#include "common/CharBuffer.h"
#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "framework/AVPlay/AudioLivePlayer.h"
#include "framework/AVPlay/PlayTimings.h"
#include "framework/AVProcessor/FlvMuxer.h"
#include "framework/AVProcessor/FlvTagReader.h"
#include "framework/AVProcessor/MediaConstants.h"

namespace {

// The MPEG-4 sampling-frequency table of the AudioSpecificConfig; the last four are reserved
// or escape values that give no rate.
constexpr int kAscSampleRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                     16000, 12000, 11025, 8000,  7350,  0,     0,     0};
constexpr int kResetEvery = 20;      // empty pulls between stream reset requests
constexpr int kFirstEmptyCount = 50; // so the first reset comes after 10 empty pulls
constexpr int kMaxSpeexFrames = 64;  // per tag; a body holds a handful at most

// Copies the PCM, so the caller may reuse or free its own memory at once. Returns null when the
// buffer got no memory.
std::shared_ptr<CCharBuffer> PcmBuffer(const void* data, int bytes) {
    auto buffer = std::make_shared<CCharBuffer>(bytes);
    if (!buffer->m_pData) return nullptr;
    std::memcpy(buffer->m_pData, data, static_cast<size_t>(bytes));
    buffer->m_nSize = bytes;
    return buffer;
}

}  // namespace

CAudioDecodeProcessor::CAudioDecodeProcessor() = default;

// run() uses the decoders, so the worker is stopped and waited for, with a limit of ten seconds,
// before they are freed.
CAudioDecodeProcessor::~CAudioDecodeProcessor() {
    Stop();
    WaitRunEnd(std::chrono::seconds(10));
    CloseSpeex();
    CloseAac();
}

// The ready flags are cleared before m_bRunning is set, so the loop cannot start on a stale
// decoder. The old handles stay until the next frame, when the decoding thread closes them just
// before it opens new ones.
int CAudioDecodeProcessor::StartProcess() {
    m_bSpeexReady = false;
    m_bAacReady = false;
    m_bRunning = true;
    return 0;
}

// Only pauses the work: the thread goes on looping and sleeping, and the decoders stay allocated.
// Ending the thread is left to Stop().
int CAudioDecodeProcessor::StopProcess() {
    m_bRunning = false;
    return 0;
}

void CAudioDecodeProcessor::SetSource(std::shared_ptr<IMediaPullSource> source) {
    std::lock_guard<std::mutex> lock(m_mutexTargets);
    m_spSource = std::move(source);
}

void CAudioDecodeProcessor::SetSink(std::shared_ptr<CAudioLivePlayer> player) {
    std::lock_guard<std::mutex> lock(m_mutexTargets);
    m_spPlayer = std::move(player);
}

void CAudioDecodeProcessor::run() {
    int emptyPulls = kFirstEmptyCount;
    while (!IsStop()) {
        try {
            std::shared_ptr<IMediaPullSource> source;
            {
                std::lock_guard<std::mutex> lock(m_mutexTargets);
                source = m_spSource;
            }
            const PlayTimings timings = PlayTimings::Get();
            if (!m_bRunning || !source) {
                Sleep(timings.decoderIdleMs);
                continue;
            }
            // A reset or a message with data puts the count back to 0, so later requests need 20
            // empty pulls in a row, against 10 at the start.
            if (emptyPulls > 0 && emptyPulls % kResetEvery == 0) {
                KIV_LOG(1, "reset rtmp stream!!!");
                source->ResetStream();
                emptyPulls = 0;
            }
            std::shared_ptr<CCharBuffer> message;
            source->PullData(message);
            if (message && message->m_nSize > 0) {
                emptyPulls = 0;
                // decodeData answers with the player's queue length, so 21 or more slows the
                // pulling down, while 0 or -1 leads straight to the next pull. Messages of other
                // types are dropped but still count as a sign of life.
                if (message->m_nMsgType == kFlvTagAudio && decodeData(message) >= kPlayerBacklog) Sleep(timings.decoderPauseMs);
            } else {
                emptyPulls = emptyPulls == INT_MAX ? 0 : emptyPulls + 1;
                Sleep(timings.decoderPauseMs);
            }
        } catch (const std::exception&) {
            // An exception costs one pass of the loop, not the thread.
            KIV_LOG(0, "CAudioDecodeProcessor::run() catch exception!");
        } catch (...) {
            KIV_LOG(0, "CAudioDecodeProcessor::run() catch ...!");
        }
    }
    // The player opened SDL on this (pooled, long-lived) thread; what SDL keeps per thread
    // goes with the run.
    SDL_TLSCleanup();
    KIV_LOG(1, "Leave CAudioDecodeProcessor::run() thread!");
}

int CAudioDecodeProcessor::decodeData(std::shared_ptr<CCharBuffer> buffer) {
    if (!buffer || !buffer->m_pData || buffer->m_nSize <= 0) return -1;
    std::shared_ptr<CAudioLivePlayer> player;
    {
        std::lock_guard<std::mutex> lock(m_mutexTargets);
        // The copy keeps the player alive through the decode even if SetSink replaces it
        // meanwhile.
        player = m_spPlayer;
    }
    if (!player) return -1;
    FlvAudioBody audio;
    if (!CFlvTagReader::ParseAudioBody(reinterpret_cast<const uint8_t*>(buffer->m_pData),
                                       static_cast<size_t>(buffer->m_nSize), audio)) {
        return -1;
    }
    m_iSoundFormat = audio.soundFormat;
    const int size = static_cast<int>(audio.size);
    if (m_iSoundFormat == kAudioCodecSpeex) return DecodeSpeex(audio.data, size, player);
    if (m_iSoundFormat != kAudioCodecAac) return -1;
    // Type 0 is the sequence header, which only updates the format; type 1 is a raw frame. Other
    // types are refused.
    if (audio.aacPacketType == 0) return ParseAacConfig(audio.data, size);
    if (audio.aacPacketType == 1) return DecodeAac(audio.data, size, player);
    return -1;
}

int CAudioDecodeProcessor::OpenPlayer(const std::shared_ptr<CAudioLivePlayer>& player, int rate, int samples) {
    // One channel is fixed here because both decode paths push mono.
    int rc = player->InitAudioLivePlayer(rate, m_sampleDepth, 1, samples);
    if (rc != 0) return rc;
    rc = player->Play();
    if (rc != 0) {
        KIV_LOG(0, "m_spPlayer->Play() failed!");
        return player->StopPlay();
    }
    return 0;
}

// The call that finds no ready decoder opens it together with the player and returns without
// decoding its own input; PCM starts with the next call.
int CAudioDecodeProcessor::DecodeSpeex(const uint8_t* frames, int size, const std::shared_ptr<CAudioLivePlayer>& player) {
    if (!m_bSpeexReady) {
        CloseSpeex();
        m_pSpeexState = speex_decoder_init(speex_lib_get_mode(SPEEX_MODEID_WB));
        if (!m_pSpeexState) return -1;
        speex_bits_init(&m_speexBits);
        m_bSpeexBitsInit = true;
        int enhance = 1;
        speex_decoder_ctl(m_pSpeexState, SPEEX_SET_ENH, &enhance);
        speex_decoder_ctl(m_pSpeexState, SPEEX_GET_FRAME_SIZE, &m_iSpeexFrameSize);
        speex_decoder_ctl(m_pSpeexState, SPEEX_GET_SAMPLING_RATE, &m_sampRate);
        m_bSpeexReady = true;
        // The decoder delivers mono frames whatever the tag's stereo bit says: a stereo player
        // would play them at twice their speed.
        m_channel = 1;
        // A hundredth of the rate is 10 ms of samples: 160 at 16000 Hz.
        int rc = OpenPlayer(player, m_sampRate, m_sampRate / 100);
        if (rc != 0) return rc;
        KIV_LOG(1, "CAudioDecodeProcessor speex m_sampRate:%d, m_channel:%d, m_sampleDepth:%d", m_sampRate, m_channel,
                m_sampleDepth);
        return 0;
    }
    if (size < 1 || m_iSpeexFrameSize <= 0) return -1;
    // The bit reader is reset for each tag body, so padding left from the last one cannot be taken
    // for a frame.
    speex_bits_reset(&m_speexBits);
    speex_bits_read_from(&m_speexBits, reinterpret_cast<const char*>(frames), size);
    std::vector<spx_int16_t> frame(static_cast<size_t>(m_iSpeexFrameSize));
    // A wideband frame of 320 samples is 640 bytes, so it is pushed as two chunks of 320 bytes, 10
    // ms each, the same length the player was opened with.
    const int half = m_iSpeexFrameSize;  // bytes: half of the frame's frame size x 2
    int result = 0;
    // One body may hold several frames. A stop request breaks the loop only on the worker itself;
    // a direct decodeData call from another thread decodes its whole body.
    for (int n = 0; n < kMaxSpeexFrames && !(InRunThread() && IsStop()); ++n) {
        if (speex_bits_remaining(&m_speexBits) < 5) break;  // only padding left
        if (speex_decode_int(m_pSpeexState, &m_speexBits, frame.data()) < 0) break;
        const auto* bytes = reinterpret_cast<const char*>(frame.data());
        if (auto first = PcmBuffer(bytes, half)) result = player->PushPcmData(first);
        if (auto second = PcmBuffer(bytes + half, half)) result = player->PushPcmData(second);
    }
    return result;
}

int CAudioDecodeProcessor::ParseAacConfig(const uint8_t* config, int size) {
    // At least the two bytes of the AudioSpecificConfig.
    if (size < 2) return -1;
    KIV_LOG(1, "AAC sequence header: 0x%02x, 0x%02x", config[0], config[1]);
    // For the bytes 0x12 0x10, the object type is 0x12 >> 3 = 2, the rate index is (0x24 & 15) | 0
    // = 4, so 44100 Hz, and the channel count is (0x10 >> 3) & 15 = 2.
    const int objectType = config[0] >> 3;
    const int rateIndex = ((config[0] << 1) & 15) | (config[1] >> 7);
    const int rate = kAscSampleRates[rateIndex];
    // No object type, or an index that names no rate (the rate divides in the resampler).
    if (objectType == 0 || rate == 0) return -1;
    const int channels = (config[1] >> 3) & 15;
    // A decoder opened on frames that came before this header was set up for a guessed
    // format: the next frame opens it again for the stream's own.
    m_bAacReady = false;
    // The ADTS profile field is the object type less one, so AAC-LC, type 2, becomes 1.
    m_iAACProfile = objectType - 1;
    m_sampRate = rate;
    m_channel = channels == 0 ? 1 : channels;
    KIV_LOG(1, "Parse AAC sequence header succeed! m_iAACProfile:%d, m_sampRate:%d, m_channel:%d", m_iAACProfile,
            m_sampRate, m_channel);
    return 0;
}

// FLV carries bare AAC frames, so each one gets a 7-byte ADTS header built from the current
// profile, rate and channel count. The decoder can then start on any such frame, even without a
// sequence header before it.
int CAudioDecodeProcessor::DecodeAac(const uint8_t* raw, int size, const std::shared_ptr<CAudioLivePlayer>& player) {
    const int rawLength = size;
    // The ADTS length field has 13 bits and counts the header too, which is why the raw length has
    // an upper limit.
    if (rawLength < 1 || rawLength > KIVUtility::kMaxAdtsRawLength) return -1;
    std::vector<uint8_t> frame(static_cast<size_t>(rawLength) + 7);
    if (KIVUtility::make_aac_header(frame.data(), 0, 0, m_iAACProfile, m_sampRate, m_channel, rawLength) != 0) {
        return -1;
    }
    std::memcpy(frame.data() + 7, raw, static_cast<size_t>(rawLength));

    if (!m_bAacReady) {
        CloseAac();
        NeAACDecHandle handle = NeAACDecOpen();
        if (!handle) return -1;
        NeAACDecConfigurationPtr config = NeAACDecGetCurrentConfiguration(handle);
        // FAAD2 may otherwise double the output rate of low-rate streams on the mere assumption of
        // SBR.
        config->dontUpSampleImplicitSBR = 1;
        NeAACDecSetConfiguration(handle, config);
        m_hAac = handle;
        unsigned long rate = 0;
        unsigned char channels = 0;
        // A frame the decoder cannot start on leaves it not ready; the next one tries again.
        if (NeAACDecInit(handle, frame.data(), static_cast<unsigned long>(frame.size()), &rate, &channels) < 0 ||
            rate == 0 || channels == 0) {
            CloseAac();
            return -1;
        }
        m_bAacReady = true;
        // What the decoder reports replaces the assumed format and goes into the ADTS headers of
        // the frames that follow.
        m_sampRate = static_cast<int>(rate);
        m_channel = channels;
        // The player gets the fixed output format whatever the stream's is, since the PCM is mixed
        // down and resampled below. Unlike the Speex path, this call goes on to decode the frame
        // it opened with.
        int rc = OpenPlayer(player, kOutputRate, kOutputRate / 100);
        if (rc != 0) return rc;
        KIV_LOG(1, "CAudioDecodeProcessor AAC m_sampRate:%d, m_channel:%d, m_sampleDepth:%d", m_sampRate, m_channel,
                m_sampleDepth);
    }

    NeAACDecFrameInfo info{};
    auto* pcm = static_cast<short*>(NeAACDecDecode(static_cast<NeAACDecHandle>(m_hAac), &info, frame.data(),
                                                   static_cast<unsigned long>(frame.size())));
    if (info.error > 0) {
        KIV_LOG(0, "NeAACDecGetErrorMessage:%s\n", NeAACDecGetErrorMessage(info.error));
        // A damaged frame is skipped and the decoder kept open for the next one.
        return 0;
    }
    // Rate and channel count come with every decoded frame.
    const int channels = info.channels;
    const int rate = static_cast<int>(info.samplerate);
    if (!pcm || info.samples == 0 || channels <= 0 || rate <= 0) return 0;
    // info.samples counts all channels together: 2048 in stereo are 1024 frames.
    const long long frames = static_cast<long long>(info.samples) / channels;
    std::vector<short> mono(static_cast<size_t>(frames));
    for (long long i = 0; i < frames; ++i) {
        int sum = 0;
        // The mixdown is a plain average: 30000 and 20000 give 25000. The sum is an int, so it
        // cannot overflow, and the average fits a short again.
        for (int c = 0; c < channels; ++c) sum += pcm[i * channels + c];
        mono[static_cast<size_t>(i)] = static_cast<short>(sum / channels);
    }
    if (rate == kOutputRate) {
        auto out = PcmBuffer(mono.data(), static_cast<int>(frames * 2));
        return out ? player->PushPcmData(out) : 0;
    }
    // The first call has no output buffer and only tells the output length; the second one fills a
    // buffer of that size. 1024 frames at 44100 Hz come to about 371 at 16000 Hz.
    const long long count = KIVUtility::resample_pcm16(mono.data(), nullptr, rate, kOutputRate, frames, 1);
    if (count <= 0) return 0;
    std::vector<short> resampled(static_cast<size_t>(count));
    KIVUtility::resample_pcm16(mono.data(), resampled.data(), rate, kOutputRate, frames, 1);
    auto out = PcmBuffer(resampled.data(), static_cast<int>(count * 2));
    return out ? player->PushPcmData(out) : 0;
}

void CAudioDecodeProcessor::CloseSpeex() {
    if (m_pSpeexState) speex_decoder_destroy(m_pSpeexState);
    m_pSpeexState = nullptr;
    // SpeexBits is a plain struct with no null state, so a flag of its own tells whether it needs
    // destroying.
    if (m_bSpeexBitsInit) speex_bits_destroy(&m_speexBits);
    m_bSpeexBitsInit = false;
}

void CAudioDecodeProcessor::CloseAac() {
    if (m_hAac) NeAACDecClose(static_cast<NeAACDecHandle>(m_hAac));
    m_hAac = nullptr;
}

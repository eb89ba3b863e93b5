/*
 * Feeds fixed-size PCM frames to the codec and queues every packet it yields in m_ready, from
 * which Collect hands out the oldest, at most one per call. All input goes through one reusable
 * AVFrame. Open has to succeed before Encode works, and once draining has begun Encode refuses
 * samples until the next Open.
 */
#include "framework/AVProcessor/AacEncoder.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

CAacEncoder::~CAacEncoder() { Close(); }

int CAacEncoder::Open(int sampleRate, int channels, int bitRate, int* inputSamples, int* maxOutputBytes) {
    Close();
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec || sampleRate <= 0 || channels < 1 || channels > 2) return -1;
    m_context = avcodec_alloc_context3(codec);
    if (!m_context) return -1;
    m_context->sample_rate = sampleRate;
    av_channel_layout_default(&m_context->ch_layout, channels);
    m_context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    m_context->bit_rate = bitRate;
    m_context->profile = FF_PROFILE_AAC_LOW;
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_frame || !m_packet || avcodec_open2(m_context, codec, nullptr) < 0) {
        Close();
        return -1;
    }
    m_channels = channels;
    // The codec sets frame_size while it opens, so it is read only now. AAC-LC uses 1024, so
    // stereo input is 1024 * 2 = 2048 interleaved samples.
    m_frameSamples = m_context->frame_size;
    m_frame->nb_samples = m_frameSamples;
    m_frame->format = AV_SAMPLE_FMT_FLTP;
    if (av_channel_layout_copy(&m_frame->ch_layout, &m_context->ch_layout) < 0 || av_frame_get_buffer(m_frame, 0) < 0) {
        Close();
        return -1;
    }
    if (inputSamples) *inputSamples = m_frameSamples * channels;
    // An AAC frame holds at most 6144 bits per channel.
    if (maxOutputBytes) *maxOutputBytes = 768 * channels;
    return 0;
}

int CAacEncoder::Encode(const int16_t* samples, int count, uint8_t* out, int outSize) {
    if (!m_context || !out || outSize <= 0) return -1;
    if (count > 0) {
        if (!samples || m_draining || count != m_frameSamples * m_channels) return -1;
        // The codec may still reference the buffers of the last frame sent; this gives m_frame its
        // own before they are overwritten.
        if (av_frame_make_writable(m_frame) < 0) return -1;
        for (int c = 0; c < m_channels; ++c) {
            auto* plane = reinterpret_cast<float*>(m_frame->data[c]);
            // Interleaved to planar: in stereo, channel 1 reads samples[i * 2 + 1]. Dividing by
            // 32768 maps -32768 to -1.0 and keeps 32767 just below 1.0.
            for (int i = 0; i < m_frameSamples; ++i) plane[i] = samples[i * m_channels + c] / 32768.0f;
        }
        m_frame->pts = m_frame->pts == AV_NOPTS_VALUE ? 0 : m_frame->pts + m_frameSamples;
        if (avcodec_send_frame(m_context, m_frame) < 0) return -1;
    } else if (!m_draining) {
        // The null frame that starts draining is sent once; later calls without samples only fetch
        // and collect.
        m_draining = true;
        if (avcodec_send_frame(m_context, nullptr) < 0) return -1;
    }
    for (;;) {
        int r = avcodec_receive_packet(m_context, m_packet);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
        if (r < 0) return -1;
        m_ready.emplace_back(reinterpret_cast<const char*>(m_packet->data), static_cast<size_t>(m_packet->size));
        av_packet_unref(m_packet);
    }
    return Collect(out, outSize);
}

int CAacEncoder::Collect(uint8_t* out, int outSize) {
    if (m_ready.empty()) return 0;
    std::string frame = std::move(m_ready.front());
    m_ready.pop_front();
    if (static_cast<int>(frame.size()) > outSize) return -1;
    std::memcpy(out, frame.data(), frame.size());
    return static_cast<int>(frame.size());
}

// The libav free functions accept null and reset the pointer, so this also serves a half-finished
// Open and repeated calls.
void CAacEncoder::Close() {
    av_packet_free(&m_packet);
    av_frame_free(&m_frame);
    avcodec_free_context(&m_context);
    m_ready.clear();
    m_draining = false;
    m_frameSamples = 0;
}

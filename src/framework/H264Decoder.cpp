/*
 * Sets up and releases the FFmpeg context, frame and packet that Decode reuses for each access
 * unit.
 */
#include "framework/H264Decoder.h"

CH264Decoder::OpenResult CH264Decoder::Open(bool lowDelay) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return OpenResult::kNoCodec;
    m_ctx.reset(avcodec_alloc_context3(codec));
    if (!m_ctx) return OpenResult::kNoContext;
    if (lowDelay) {
        // Must be set before avcodec_open2 to take effect. Frame threading would hold pictures
        // back, about one per extra thread.
        m_ctx->thread_count = 1;
        m_ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    }
    if (avcodec_open2(m_ctx.get(), codec, nullptr) < 0) return OpenResult::kNotOpened;
    m_frame.reset(av_frame_alloc());
    m_packet.reset(av_packet_alloc());
    if (!m_frame || !m_packet) return OpenResult::kNoMemory;
    return OpenResult::kOk;
}

void CH264Decoder::Close() {
    m_ctx.reset();
    m_frame.reset();
    m_packet.reset();
}

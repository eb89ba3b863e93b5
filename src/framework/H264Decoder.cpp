#include "framework/H264Decoder.h"

#include <cstddef>
#include <cstring>

namespace {

void CopyPlane(uint8_t* dst, int dstWidth, const uint8_t* src, int srcStride, int rows) {
    for (int row = 0; row < rows; ++row) {
        std::memcpy(dst + static_cast<size_t>(row) * dstWidth, src + static_cast<ptrdiff_t>(row) * srcStride,
                    static_cast<size_t>(dstWidth));
    }
}

}  // namespace

CH264Decoder::OpenResult CH264Decoder::Open(bool lowDelay) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return OpenResult::kNoCodec;
    m_ctx.reset(avcodec_alloc_context3(codec));
    if (!m_ctx) return OpenResult::kNoContext;
    if (lowDelay) {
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

void CH264Decoder::PackI420(const AVFrame* picture, int width, int height, uint8_t* out) {
    const int lumaSize = width * height;
    CopyPlane(out, width, picture->data[0], picture->linesize[0], height);
    CopyPlane(out + lumaSize, width / 2, picture->data[1], picture->linesize[1], height / 2);
    CopyPlane(out + lumaSize * 5 / 4, width / 2, picture->data[2], picture->linesize[2], height / 2);
}

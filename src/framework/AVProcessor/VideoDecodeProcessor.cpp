#include "framework/AVProcessor/VideoDecodeProcessor.h"

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <libyuv/convert.h>

#include "common/KIVLog.h"
#include "framework/AVPlay/VideoPlayTimings.h"

namespace {

constexpr int kTagVideo = 9;

bool IsPlanar420(int format) { return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P; }
// 8-bit studio-range layouts that libyuv brings to 4:2:0 without a scaler.
bool IsPlanar8Bit(int format) { return format == AV_PIX_FMT_YUV444P || format == AV_PIX_FMT_YUV422P; }

void CopyPlane(uint8_t* dst, int dstWidth, const uint8_t* src, int srcStride, int rows) {
    for (int row = 0; row < rows; ++row) {
        std::memcpy(dst + static_cast<size_t>(row) * dstWidth, src + static_cast<ptrdiff_t>(row) * srcStride,
                    static_cast<size_t>(dstWidth));
    }
}

}  // namespace

CVideoDecodeProcessor::CVideoDecodeProcessor() : m_spDemuxer(std::make_shared<CFlvDemuxer>()) {
    avformat_network_init();
}

CVideoDecodeProcessor::~CVideoDecodeProcessor() {
    m_bRunning.store(false);
    StopWait();
    _Close();
}

void CVideoDecodeProcessor::SetSource(std::shared_ptr<IMediaPullSource> source) {
    std::lock_guard<std::mutex> lock(m_mutexTargets);
    m_spSource = std::move(source);
}

void CVideoDecodeProcessor::SetSink(std::shared_ptr<CKIVElement> sink) {
    std::lock_guard<std::mutex> lock(m_mutexTargets);
    m_spSink = std::move(sink);
}

int CVideoDecodeProcessor::StartProcess() {
    KIV_LOG(1, "CVideoDecodeProcessor::StartProcess() begin!");
    // The previous run frees its context as it leaves: wait for it before opening the next.
    StopWait();
    if (_Init() != 0) {
        KIV_LOG(1, "CVideoDecodeProcessor::StartProcess() _Init error!");
        _Close();
        return -1;
    }
    m_bRunning.store(true);
    if (Start() != 0) {
        m_bRunning.store(false);
        _Close();
        return -1;
    }
    KIV_LOG(1, "CVideoDecodeProcessor::StartProcess() end!");
    return 0;
}

int CVideoDecodeProcessor::StopProcess() {
    KIV_LOG(1, "CVideoDecodeProcessor::StopProcess() begin!");
    m_bRunning.store(false);
    Stop();
    KIV_LOG(1, "CVideoDecodeProcessor::StopProcess() end!");
    return 0;
}

int CVideoDecodeProcessor::_Init() {
    m_pPacket = av_packet_alloc();
    if (!m_pPacket) return -1;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) {
        KIV_LOG(0, "codec not found");
        return -1;
    }
    m_pCodecCtx = avcodec_alloc_context3(codec);
    if (!m_pCodecCtx) {
        KIV_LOG(0, "Could not allocate video codec context");
        return -1;
    }
    if (avcodec_open2(m_pCodecCtx, codec, nullptr) < 0) {
        KIV_LOG(0, "Could not open codec, errno:%d", errno);
        return -1;
    }
    m_pFrame = av_frame_alloc();
    if (!m_pFrame) return -1;
    return 0;
}

void CVideoDecodeProcessor::_Close() {
    avcodec_free_context(&m_pCodecCtx);
    av_frame_free(&m_pFrame);
    av_frame_free(&m_pConverted);
    av_packet_free(&m_pPacket);
    sws_freeContext(m_pSws);
    m_pSws = nullptr;
}

void CVideoDecodeProcessor::run() {
    while (!IsStop() && m_bRunning.load()) {
        std::shared_ptr<IMediaPullSource> source;
        {
            std::lock_guard<std::mutex> lock(m_mutexTargets);
            source = m_spSource;
        }
        if (!source) {
            Sleep(VideoPlayTimings::Get().decodeNoSourceMs);
            continue;
        }
        std::shared_ptr<CCharBuffer> data;
        source->PullData(data);
        if (!data || data->m_nSize <= 0) {
            Sleep(VideoPlayTimings::Get().decodeNoDataMs);
            continue;
        }
        if (data->m_nMsgType == kTagVideo) decodeData(data);
    }
    _Close();
    KIV_LOG(1, "Leave CVideoDecodeProcessor::run()!");
}

int CVideoDecodeProcessor::decodeData(const std::shared_ptr<CCharBuffer>& tag) {
    if (!m_pCodecCtx || !m_pFrame || !m_pPacket) return -1;
    std::shared_ptr<CCharBuffer> stream = m_spDemuxer->Demux(tag);
    if (!stream) return -1;
    // The demuxer leaves zeroed padding after the data, as the decoder requires.
    m_pPacket->data = reinterpret_cast<uint8_t*>(stream->m_pData);
    m_pPacket->size = stream->m_nSize;
    const int sent = avcodec_send_packet(m_pCodecCtx, m_pPacket);
    av_packet_unref(m_pPacket);
    if (sent < 0) {
        KIV_LOG(1, "Error sending a packet for decoding!");
        return -1;
    }
    std::shared_ptr<CKIVElement> sink;
    {
        std::lock_guard<std::mutex> lock(m_mutexTargets);
        sink = m_spSink;
    }
    for (;;) {
        const int received = avcodec_receive_frame(m_pCodecCtx, m_pFrame);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) break;
        if (received < 0) {
            KIV_LOG(0, "Error during decoding!");
            break;
        }
        if (sink) DeliverFrame(sink);
        av_frame_unref(m_pFrame);
    }
    return 0;
}

bool CVideoDecodeProcessor::DeliverFrame(const std::shared_ptr<CKIVElement>& sink) {
    // The picture's own size, cut to even numbers: the display's planes are exactly half size.
    const int width = m_pFrame->width & ~1;
    const int height = m_pFrame->height & ~1;
    if (width < 2 || height < 2) return false;
    const int format = m_pFrame->format;
    const AVFrame* picture = m_pFrame;
    if (!IsPlanar420(format) && !IsPlanar8Bit(format)) {
        // Other layouts (full-range 4:2:2 and 4:4:4, high bit depth, ...) are converted to 8-bit
        // 4:2:0 first.
        m_pSws = sws_getCachedContext(m_pSws, m_pFrame->width, m_pFrame->height, static_cast<AVPixelFormat>(format),
                                      width, height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!m_pSws) {
            KIV_LOG(0, "---Error---CVideoDecodeProcessor cannot convert pixel format %d", format);
            return false;
        }
        if (!m_pConverted || m_pConverted->width != width || m_pConverted->height != height) {
            av_frame_free(&m_pConverted);
            m_pConverted = av_frame_alloc();
            if (!m_pConverted) return false;
            m_pConverted->format = AV_PIX_FMT_YUV420P;
            m_pConverted->width = width;
            m_pConverted->height = height;
            if (av_frame_get_buffer(m_pConverted, 0) < 0) {
                av_frame_free(&m_pConverted);
                return false;
            }
        }
        if (av_frame_make_writable(m_pConverted) < 0) return false;
        sws_scale(m_pSws, m_pFrame->data, m_pFrame->linesize, 0, m_pFrame->height, m_pConverted->data,
                  m_pConverted->linesize);
        picture = m_pConverted;
    }
    const int lumaSize = width * height;
    auto buffer = std::make_shared<CKIVDataBuffer>(lumaSize * 3 / 2);
    if (!buffer->m_pData) {
        KIV_LOG(0, "---Error---CVideoDecodeProcessor no buffer for a %dx%d picture", width, height);
        return false;
    }
    uint8_t* out = buffer->m_pData;
    uint8_t* outU = out + lumaSize;
    uint8_t* outV = out + lumaSize * 5 / 4;
    const int half = width / 2;
    if (format == AV_PIX_FMT_YUV444P) {
        // Straight into the delivered buffer: luma copied, chroma averaged down in one pass.
        libyuv::I444ToI420(picture->data[0], picture->linesize[0], picture->data[1], picture->linesize[1],
                           picture->data[2], picture->linesize[2], out, width, outU, half, outV, half, width, height);
    } else if (format == AV_PIX_FMT_YUV422P) {
        libyuv::I422ToI420(picture->data[0], picture->linesize[0], picture->data[1], picture->linesize[1],
                           picture->data[2], picture->linesize[2], out, width, outU, half, outV, half, width, height);
    } else {
        CopyPlane(out, width, picture->data[0], picture->linesize[0], height);
        CopyPlane(outU, half, picture->data[1], picture->linesize[1], height / 2);
        CopyPlane(outV, half, picture->data[2], picture->linesize[2], height / 2);
    }
    buffer->m_iSize = lumaSize * 3 / 2;
    buffer->m_videoParam.iWidth = width;
    buffer->m_videoParam.iHeight = height;
    buffer->m_llTimestamp = 0;
    sink->PushData(buffer);
    return true;
}

/*
 * Decodes one stream's video on a thread of its own. StartProcess opens the decoder and starts
 * run, which pulls messages from the source and passes video tags to decodeData; there the
 * demuxer's output goes through the decoder, and DeliverFrame packs each picture into an I420
 * buffer for the sink. m_mutexTargets covers just the source and sink pointers, which are copied
 * out before use, so either can be replaced during a run. The decoder and scaler have no lock:
 * they are opened, used and closed in turn, which is why the old run must end first.
 */
#include "framework/AVProcessor/VideoDecodeProcessor.h"

#include <cerrno>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include <libyuv/convert.h>

#include "common/KIVLog.h"
#include "framework/AVPlay/VideoPlayTimings.h"
#include "framework/AVProcessor/FlvMuxer.h"

namespace {

// The two formats share one plane layout and differ only in sample range, so neither needs the
// scaler.
bool IsPlanar420(int format) { return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P; }
// 8-bit studio-range layouts that libyuv brings to 4:2:0 without a scaler.
bool IsPlanar8Bit(int format) { return format == AV_PIX_FMT_YUV444P || format == AV_PIX_FMT_YUV422P; }

}  // namespace

CVideoDecodeProcessor::CVideoDecodeProcessor() : m_spDemuxer(std::make_shared<CFlvDemuxer>()) {
    avformat_network_init();
}

CVideoDecodeProcessor::~CVideoDecodeProcessor() {
    // The thread must have ended before _Close, because run may still be decoding with the codec
    // context that _Close frees.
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
    // Set before Start, since run tests it first and would otherwise leave at once and close the
    // decoder just opened.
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
    switch (m_decoder.Open(false)) {
    case CH264Decoder::OpenResult::kOk:
        return 0;
    case CH264Decoder::OpenResult::kNoCodec:
        KIV_LOG(0, "codec not found");
        return -1;
    case CH264Decoder::OpenResult::kNoContext:
        KIV_LOG(0, "Could not allocate video codec context");
        return -1;
    case CH264Decoder::OpenResult::kNotOpened:
        KIV_LOG(0, "Could not open codec, errno:%d", errno);
        return -1;
    case CH264Decoder::OpenResult::kNoMemory:
        // Fails like the cases above, only without a log line.
        break;
    }
    return -1;
}

void CVideoDecodeProcessor::_Close() {
    m_decoder.Close();
    m_scaler.Reset();
}

void CVideoDecodeProcessor::run() {
    while (!IsStop() && m_bRunning.load()) {
        std::shared_ptr<IMediaPullSource> source;
        {
            // The lock is held just for the copy, so a slow PullData does not block SetSource, and
            // the copy keeps the source alive during the pull.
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
        // Messages of another type are pulled and dropped here.
        if (data->m_nMsgType == kFlvTagVideo) decodeData(data);
    }
    _Close();
    KIV_LOG(1, "Leave CVideoDecodeProcessor::run()!");
}

int CVideoDecodeProcessor::decodeData(const std::shared_ptr<CCharBuffer>& tag) {
    if (!m_decoder.IsOpen()) return -1;
    std::shared_ptr<CCharBuffer> stream = m_spDemuxer->Demux(tag);
    if (!stream) return -1;
    std::shared_ptr<CKIVElement> sink;
    {
        // One copy serves the whole call: all pictures that come out of this tag go to the same
        // sink, even if SetSink runs meanwhile.
        std::lock_guard<std::mutex> lock(m_mutexTargets);
        sink = m_spSink;
    }
    // The demuxer leaves zeroed padding after the data, as the decoder requires.
    const CH264Decoder::DecodeResult result =
        m_decoder.Decode(reinterpret_cast<const uint8_t*>(stream->m_pData), stream->m_nSize, [&](const AVFrame* frame) {
            if (sink) DeliverFrame(frame, sink);
        });
    if (result == CH264Decoder::DecodeResult::kSendFailed) {
        KIV_LOG(1, "Error sending a packet for decoding!");
        return -1;
    }
    // A receive error is logged but still answers 0; pictures delivered before it stay delivered.
    if (result == CH264Decoder::DecodeResult::kReceiveFailed) KIV_LOG(0, "Error during decoding!");
    return 0;
}

bool CVideoDecodeProcessor::DeliverFrame(const AVFrame* frame, const std::shared_ptr<CKIVElement>& sink) {
    // The picture's own size, cut to even numbers: the display's planes are exactly half size.
    const int width = frame->width & ~1;
    // Clearing the lowest bit turns 1281x721 into 1280x720; a side of 1 becomes 0 and the picture
    // is dropped below.
    const int height = frame->height & ~1;
    if (width < 2 || height < 2) return false;
    const int format = frame->format;
    const AVFrame* picture = frame;
    if (!IsPlanar420(format) && !IsPlanar8Bit(format)) {
        // Other layouts (full-range 4:2:2 and 4:4:4, high bit depth, ...) are converted to 8-bit
        // 4:2:0 first.
        picture = m_scaler.ToI420(frame, width, height);
        if (!picture) {
            if (!m_scaler.HasScaler())
                KIV_LOG(0, "---Error---CVideoDecodeProcessor cannot convert pixel format %d", format);
            return false;
        }
    }
    // For 1280x720 the luma takes 921600 bytes, U starts at 921600, V at 1152000, and the whole
    // buffer is 1382400 bytes.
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
        // Reached by pictures already in 4:2:0 and by those the scaler has just converted.
        PackI420(picture, width, height, out);
    }
    buffer->m_iSize = lumaSize * 3 / 2;
    buffer->m_videoParam.iWidth = width;
    buffer->m_videoParam.iHeight = height;
    buffer->m_llTimestamp = 0;
    sink->PushData(buffer);
    return true;
}

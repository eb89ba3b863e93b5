// FFmpeg pieces the VOD and local media decoders share: owning handles for every context, an
// input opened only through the "file" protocol, a decoder opened for a stream, and the audio
// conversion to mono 16-bit PCM that follows format changes.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AvFormatCloser {
    void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
struct AvCodecCloser {
    void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct AvFrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct AvPacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct SwsFree {
    void operator()(SwsContext* ctx) const { sws_freeContext(ctx); }
};
struct SwrFree {
    void operator()(SwrContext* ctx) const { swr_free(&ctx); }
};
using AvFormatPtr = std::unique_ptr<AVFormatContext, AvFormatCloser>;
using AvCodecPtr = std::unique_ptr<AVCodecContext, AvCodecCloser>;
using AvFramePtr = std::unique_ptr<AVFrame, AvFrameFree>;
using AvPacketPtr = std::unique_ptr<AVPacket, AvPacketFree>;

// Opens a local file and reads its stream information. Only the "file" protocol is allowed, so
// a file that is a playlist or a concat script cannot make FFmpeg open other files or URLs;
// `format` ("mpegts"), when given, is forced instead of probed. Logs the system's texts on
// failure: "打开输入音频文件失败" (open) and "获取音频信息失败" (stream information).
AvFormatPtr OpenMediaFile(const std::string& path, const char* format);

// A decoder context for a stream, opened; null when there is no decoder or it does not open.
AvCodecPtr OpenStreamDecoder(const AVStream* stream);

// Milliseconds of a timestamp in `base`; `fallback` for AV_NOPTS_VALUE.
int64_t TimestampMs(int64_t ts, AVRational base, int64_t fallback = 0);
// Milliseconds of a timestamp after the stream's start `start` (both in `base`); `fallback` for
// AV_NOPTS_VALUE, which is no number to subtract from.
int64_t StreamTimeMs(int64_t ts, int64_t start, AVRational base, int64_t fallback);

// Audio frames of any layout, format or rate to mono signed 16-bit at a fixed output rate;
// the converter is rebuilt whenever the input changes.
class CMonoPcmConverter {
public:
    explicit CMonoPcmConverter(int outRate) : m_iOutRate(outRate) {}
    // Replaces `pcm` with the converted samples; false when the frame cannot be converted.
    bool Convert(const AVFrame* frame, std::vector<uint8_t>& pcm);
    int OutRate() const { return m_iOutRate; }

private:
    std::unique_ptr<SwrContext, SwrFree> m_swr;
    int m_iOutRate;
    int m_iInRate = 0;
    int m_iInFormat = -1;
    AVChannelLayout m_inLayout{};
};

// Video frames of any size or pixel format to I420 cropped to multiples of 16 (the right and
// bottom edges are dropped); the scaler is rebuilt whenever the input changes.
class CI420Cropper {
public:
    ~CI420Cropper();
    // Fills `out` (W * H * 3 / 2 bytes) and the size; false when the frame cannot be converted.
    bool Convert(const AVFrame* frame, std::vector<uint8_t>& out, int& width, int& height);

private:
    std::unique_ptr<SwsContext, SwsFree> m_sws;
    AvFramePtr m_scratch;
};

// FFmpeg pieces the decoders share: owning handles for every context, an input opened only
// through the "file" protocol, a decoder opened for a stream, the loop that feeds a decoder and
// takes its frames, and the audio conversion to mono 16-bit PCM that follows format changes.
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
struct AvCodecParametersFree {
    void operator()(AVCodecParameters* parameters) const { avcodec_parameters_free(&parameters); }
};
struct SwrFree {
    void operator()(SwrContext* ctx) const { swr_free(&ctx); }
};
using AvFormatPtr = std::unique_ptr<AVFormatContext, AvFormatCloser>;
using AvCodecPtr = std::unique_ptr<AVCodecContext, AvCodecCloser>;
using AvFramePtr = std::unique_ptr<AVFrame, AvFrameFree>;
using AvPacketPtr = std::unique_ptr<AVPacket, AvPacketFree>;
using AvCodecParametersPtr = std::unique_ptr<AVCodecParameters, AvCodecParametersFree>;

// Opens a local file and reads its stream information. Only the "file" protocol is allowed, so
// a file that is a playlist or a concat script cannot make FFmpeg open other files or URLs;
// `format` ("mpegts"), when given, is forced instead of probed. Logs the system's texts on
// failure: "打开输入音频文件失败" (open) and "获取音频信息失败" (stream information).
// Without `readStreamInfo` the streams are only those the container's header announces (their
// codec ids, no decoded parameters): for a caller whose decoders are open already.
AvFormatPtr OpenMediaFile(const std::string& path, const char* format, bool readStreamInfo = true);

// A decoder context for a stream, opened; null when there is no decoder or it does not open.
AvCodecPtr OpenStreamDecoder(const AVStream* stream);
// The same from a stream's parameters and time base (kept beyond the stream's file).
AvCodecPtr OpenDecoder(const AVCodecParameters* parameters, AVRational timeBase);

// Hands every frame the decoder has ready to `onFrame(AVFrame*)` (unreferenced after each) while
// `more()` holds, until it wants more input or has ended. False on a decoding error.
template <class More, class OnFrame>
bool ReceiveFrames(AVCodecContext* ctx, AVFrame* frame, More&& more, OnFrame&& onFrame) {
    while (more()) {
        const int got = avcodec_receive_frame(ctx, frame);
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
        if (got < 0) return false;
        onFrame(frame);
        av_frame_unref(frame);
    }
    return true;
}

// Sends one packet (null: drain) and hands on every frame that comes out, as ReceiveFrames. A
// decoder that wants its frames taken first, or has been drained, is no error. False on an error.
template <class More, class OnFrame>
bool DecodePacket(AVCodecContext* ctx, const AVPacket* packet, AVFrame* frame, More&& more, OnFrame&& onFrame) {
    const int sent = avcodec_send_packet(ctx, packet);
    if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_EOF) return false;
    return ReceiveFrames(ctx, frame, more, onFrame);
}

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

// Writes the planes of a planar 4:2:0 picture, cut to `width` x `height` (even), tightly packed
// into `out`: W * H luma bytes, then U and V of a quarter of that each.
void PackI420(const AVFrame* picture, int width, int height, uint8_t* out);

// Video frames of any pixel format scaled to planar 8-bit 4:2:0 of a given size, in a picture
// it keeps; the scaler and the picture are rebuilt whenever the input or the size changes.
class CI420Scaler {
public:
    // The converted picture, valid until the next call or Reset; null when it cannot be made.
    const AVFrame* ToI420(const AVFrame* frame, int width, int height);
    // After a null ToI420: false when no scaler takes the frame's format (else memory ran out).
    bool HasScaler() const { return m_sws != nullptr; }
    void Reset();

private:
    std::unique_ptr<SwsContext, SwsFree> m_sws;
    AvFramePtr m_picture;
};

// Video frames of any size or pixel format to I420 cropped to multiples of 16 (the right and
// bottom edges are dropped); the scaler is rebuilt whenever the input changes.
class CI420Cropper {
public:
    ~CI420Cropper();
    // The cropped size of a frame; false when nothing is left of it.
    static bool CroppedSize(const AVFrame* frame, int& width, int& height);
    // Writes the cropped picture straight into `out`, which holds the W * H * 3 / 2 bytes of
    // CroppedSize; false when the frame cannot be converted.
    bool ConvertInto(const AVFrame* frame, uint8_t* out);

private:
    CI420Scaler m_scaler;
};

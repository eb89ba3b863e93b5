/*
 * Wraps FFmpeg for reading local media: opens files and decoders as owning pointers, turns stream
 * times into milliseconds, and converts decoded frames to mono 16-bit PCM or tightly packed I420.
 * Failures come back as null or false. The PCM converter and the scaler keep their FFmpeg context
 * from frame to frame and replace it when the input no longer fits, so one object must not be used
 * by two threads at once. For cropped pictures, CroppedSize gives the size the output buffer needs
 * and ConvertInto fills it.
 */
#include "framework/MediaFile.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <cstring>

#include "common/KIVLog.h"

AvFormatPtr OpenMediaFile(const std::string& path, const char* format, bool readStreamInfo) {
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return nullptr;
    // Restricts the path, and whatever the opened file refers to, to the file protocol. The
    // context frees this string itself, so it must be a copy from av_strdup.
    raw->protocol_whitelist = av_strdup("file");
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const AVInputFormat* input = format ? av_find_input_format(format) : nullptr;
    // On failure avformat_open_input frees the context itself.
    const int opened = avformat_open_input(&raw, path.c_str(), input, &options);
    // The call leaves the options it did not use in the dictionary, so it is freed on success and
    // on failure alike.
    av_dict_free(&options);
    if (opened < 0) {
        KIV_LOG(0, "%s", "打开输入音频文件失败");
        return nullptr;
    }
    // From here on the owning pointer closes the file on every return.
    AvFormatPtr ctx(raw);
    if (readStreamInfo && avformat_find_stream_info(ctx.get(), nullptr) < 0) {
        KIV_LOG(0, "%s", "获取音频信息失败");
        return nullptr;
    }
    return ctx;
}

AvCodecPtr OpenStreamDecoder(const AVStream* stream) { return OpenDecoder(stream->codecpar, stream->time_base); }

AvCodecPtr OpenDecoder(const AVCodecParameters* parameters, AVRational timeBase) {
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    if (!codec) return nullptr;
    AvCodecPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), parameters) < 0) return nullptr;
    // Lets the decoder work out frame times in the unit of the packets.
    ctx->pkt_timebase = timeBase;
    // One thread avoids the delay of frame threading, which holds back a frame for each further
    // thread.
    ctx->thread_count = 1;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
    return ctx;
}

int64_t TimestampMs(int64_t ts, AVRational base, int64_t fallback) {
    if (ts == AV_NOPTS_VALUE) return fallback;
    return av_rescale_q(ts, base, AVRational{1, 1000});
}

int64_t StreamTimeMs(int64_t ts, int64_t start, AVRational base, int64_t fallback) {
    // Tested before the subtraction, because AV_NOPTS_VALUE is the smallest 64-bit value and
    // taking a positive start from it would overflow. Example: time 96000, start 48000 and base
    // 1/48000 give 48000 ticks, 1000 ms.
    if (ts == AV_NOPTS_VALUE) return fallback;
    return TimestampMs(ts - start, base);
}

bool CMonoPcmConverter::Convert(const AVFrame* frame, std::vector<uint8_t>& pcm) {
    pcm.clear();
    if (!frame || frame->nb_samples <= 0 || frame->sample_rate <= 0 || m_iOutRate <= 0) return false;
    AVChannelLayout layout{};
    // Such a frame tells at most its channel count, so the usual layout for that count is assumed:
    // two channels become stereo, an unknown count becomes mono.
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels <= 0) {
        av_channel_layout_default(&layout, frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels : 1);
    } else if (av_channel_layout_copy(&layout, &frame->ch_layout) < 0) {
        return false;
    }
    // Format, rate or layout can change within a stream. The converter is then rebuilt, and
    // samples the old one still held are dropped.
    if (!m_swr || frame->format != m_iInFormat || frame->sample_rate != m_iInRate ||
        av_channel_layout_compare(&layout, &m_inLayout) != 0) {
        m_swr.reset();
        SwrContext* swr = nullptr;
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        if (swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, m_iOutRate, &layout,
                                static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr) < 0 ||
            swr_init(swr) < 0) {
            swr_free(&swr);
            av_channel_layout_uninit(&layout);
            return false;
        }
        m_swr.reset(swr);
        m_iInFormat = frame->format;
        m_iInRate = frame->sample_rate;
        av_channel_layout_uninit(&m_inLayout);
        av_channel_layout_copy(&m_inLayout, &layout);
    }
    av_channel_layout_uninit(&layout);
    // As many samples as this frame and what the converter holds back can give, no more.
    const int room = swr_get_out_samples(m_swr.get(), frame->nb_samples);
    // Having nothing to give yet is no error: the result is true with pcm empty, so callers must
    // test for that.
    if (room <= 0) return true;
    pcm.resize(static_cast<size_t>(room) * 2);
    uint8_t* out[1] = {pcm.data()};
    const int got = swr_convert(m_swr.get(), out, room, const_cast<const uint8_t**>(frame->extended_data),
                                frame->nb_samples);
    if (got < 0) {
        pcm.clear();
        return false;
    }
    // The buffer was sized for the upper limit; it is cut to what came out, two bytes a sample.
    pcm.resize(static_cast<size_t>(got) * 2);
    return true;
}

// Writes Y, U and V one after another without padding: 640x480 takes 307200 + 2 * 76800 = 460800
// bytes. Rows are copied singly because linesize may be wider than the picture. The source must be
// YUV420P, and an odd width or height loses its last half chroma sample.
void PackI420(const AVFrame* picture, int width, int height, uint8_t* out) {
    uint8_t* to = out;
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane == 0 ? width : width / 2;
        const int h = plane == 0 ? height : height / 2;
        for (int row = 0; row < h; ++row, to += w) {
            std::memcpy(to, picture->data[plane] + static_cast<ptrdiff_t>(row) * picture->linesize[plane], w);
        }
    }
}

// The frame returned belongs to the scaler and is overwritten by the next call, so callers must
// copy what they want to keep.
const AVFrame* CI420Scaler::ToI420(const AVFrame* frame, int width, int height) {
    // A cached context that no longer fits is freed by the call, also when no new one comes.
    m_sws.reset(sws_getCachedContext(m_sws.release(), frame->width, frame->height,
                                     static_cast<AVPixelFormat>(frame->format), width, height, AV_PIX_FMT_YUV420P,
                                     SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!m_sws) return nullptr;
    if (!m_picture || m_picture->width != width || m_picture->height != height) {
        m_picture.reset(av_frame_alloc());
        if (!m_picture) return nullptr;
        m_picture->format = AV_PIX_FMT_YUV420P;
        m_picture->width = width;
        m_picture->height = height;
        if (av_frame_get_buffer(m_picture.get(), 0) < 0) {
            m_picture.reset();
            return nullptr;
        }
    }
    // If the picture's buffer is still referenced elsewhere, this gives the frame a new one
    // instead of writing into the shared one.
    if (av_frame_make_writable(m_picture.get()) < 0) return nullptr;
    sws_scale(m_sws.get(), frame->data, frame->linesize, 0, frame->height, m_picture->data, m_picture->linesize);
    return m_picture.get();
}

void CI420Scaler::Reset() {
    m_picture.reset();
    m_sws.reset();
}

CI420Cropper::~CI420Cropper() = default;

bool CI420Cropper::CroppedSize(const AVFrame* frame, int& width, int& height) {
    // Integer division rounds down to a multiple of 16: 1920x1080 becomes 1920x1072, as 1080 / 16
    // = 67. A side under 16 becomes 0 and the frame is refused.
    width = frame->width / 16 * 16;
    height = frame->height / 16 * 16;
    return width > 0 && height > 0;
}

bool CI420Cropper::ConvertInto(const AVFrame* frame, uint8_t* out) {
    int width = 0, height = 0;
    if (!CroppedSize(frame, width, height)) return false;
    const AVFrame* source = frame;
    if (frame->format != AV_PIX_FMT_YUV420P) {
        // Converted at full size, so nothing is stretched; the crop happens in PackI420, which
        // copies the top left part. For 1920x1072, out must hold 1920 * 1072 * 3 / 2 = 3087360
        // bytes.
        source = m_scaler.ToI420(frame, frame->width, frame->height);
        if (!source) return false;
    }
    PackI420(source, width, height, out);
    return true;
}

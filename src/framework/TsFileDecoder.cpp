#include "framework/TsFileDecoder.h"

#include <cstring>
#include <vector>

#include "common/KIVLog.h"
#include "framework/MediaFile.h"
#include "framework/VodTimings.h"

namespace {

std::shared_ptr<CKIVDataBuffer> MakeBuffer(const std::vector<uint8_t>& bytes, long long timestamp) {
    auto buffer = std::make_shared<CKIVDataBuffer>(static_cast<int>(bytes.size()));
    if (!buffer->m_pData) return nullptr;
    std::memcpy(buffer->m_pData, bytes.data(), bytes.size());
    buffer->m_iSize = static_cast<int>(bytes.size());
    buffer->m_llTimestamp = timestamp;
    return buffer;
}

constexpr int64_t kUnset = INT64_MIN;

}  // namespace

// What the play keeps from segment to segment: the video decoder, and what the probed segment
// that opened the decoders told. The audio decoder is opened from the kept parameters for each
// segment (without a probe): a flushed AAC decoder does not start a segment as a fresh one does,
// and each segment's sound stays what a decode of that segment alone gives.
struct CTsFileDecoder::Streams {
    AVCodecID videoCodec = AV_CODEC_ID_NONE;  // the probed segment's streams (NONE: absent)
    AVCodecID audioCodec = AV_CODEC_ID_NONE;
    AvCodecPtr video;                         // null: the video is not decoded
    bool decodeAudio = false;                 // an audio decoder opens from audioFound
    AvCodecParametersPtr videoFound, audioFound;  // what the probe found of each stream
    AVRational audioTimeBase{1, 90000};
    long long frameIntervalMs = 0;            // 0: the stream gave no frame rate
    int audioRate = 0, audioBlock = 0;
    CI420Cropper cropper;
    std::unique_ptr<CMonoPcmConverter> pcm;

    static AVCodecID CodecOf(const AVFormatContext* format, int index) {
        return index < 0 ? AV_CODEC_ID_NONE : format->streams[index]->codecpar->codec_id;
    }
    // Whether a segment carries the streams these decoders were opened for.
    bool Fit(const AVFormatContext* format, int videoIndex, int audioIndex) const {
        return CodecOf(format, videoIndex) == videoCodec && CodecOf(format, audioIndex) == audioCodec;
    }
    // Gives an unprobed segment's streams what the probe found, which the demuxer needs to time
    // every packet (an audio packet's duration, from its rate and frame size).
    bool Lend(AVFormatContext* format, int videoIndex, int audioIndex) const {
        if (videoIndex >= 0 && avcodec_parameters_copy(format->streams[videoIndex]->codecpar, videoFound.get()) < 0)
            return false;
        return audioIndex < 0 || avcodec_parameters_copy(format->streams[audioIndex]->codecpar, audioFound.get()) >= 0;
    }
    static AvCodecParametersPtr Copy(const AVFormatContext* format, int index) {
        if (index < 0) return nullptr;
        AvCodecParametersPtr copy(avcodec_parameters_alloc());
        if (copy && avcodec_parameters_copy(copy.get(), format->streams[index]->codecpar) < 0) copy.reset();
        return copy;
    }
    // Forgets what a segment left in the video decoder: the next one starts at a key picture.
    void Flush() {
        if (video) avcodec_flush_buffers(video.get());
    }
};

// What one segment's playback keeps; everything is released when it goes.
struct CTsFileDecoder::Segment {
    AvFormatPtr format;
    AVCodecContext* video = nullptr;  // the play's decoder, where this segment shows pictures
    AvCodecPtr audioDecoder;
    AVCodecContext* audio = nullptr;  // the audio decoder, where this segment plays sound
    int videoIndex = -1, audioIndex = -1;
    AvFramePtr frame{av_frame_alloc()};
    AvPacketPtr packet{av_packet_alloc()};
    std::vector<uint8_t> samples;

    long long startMs = 0;
    int64_t firstVideoMs = kUnset, firstAudioMs = kUnset;
    bool clockReset = false;  // the first picture (or audio block without video) has been handed on
    bool seekMode = false;
    long long seekBase = 0;

    // Opens the file (probed or not) and finds its streams: the last video and the last audio one.
    bool Open(const std::string& path, bool probe) {
        videoIndex = audioIndex = -1;
        format = OpenMediaFile(path, "mpegts", probe);
        if (!format) return false;
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            const AVMediaType type = format->streams[i]->codecpar->codec_type;
            if (type == AVMEDIA_TYPE_VIDEO) videoIndex = static_cast<int>(i);
            else if (type == AVMEDIA_TYPE_AUDIO) audioIndex = static_cast<int>(i);
        }
        return true;
    }
};

CTsFileDecoder::CTsFileDecoder() = default;

CTsFileDecoder::~CTsFileDecoder() {
    CKIVThread::Stop();
    if (m_spDownloader) m_spDownloader->InterruptSegmentWait();
    WaitRunEnd(std::chrono::milliseconds(VodTimings::Get().stopWaitMs));
}

int CTsFileDecoder::SetSinks(std::shared_ptr<CVideoDisplaySink> display, std::shared_ptr<CAudioVodPlayer> audio,
                             std::shared_ptr<CHLSDownloader> downloader) {
    m_spDisplaySink = std::move(display);
    m_spAudioVodPlayer = std::move(audio);
    m_spDownloader = std::move(downloader);
    m_llSeekTime = 0;
    return 0;
}

int CTsFileDecoder::StartThread(const std::shared_ptr<CTsFileDecoder>& self) {
    return StartInPool(std::static_pointer_cast<CKIVThread>(self));
}

int CTsFileDecoder::Stop() {
    KIV_LOG(1, "CTsFileDecoder::Stop 1\n");
    CKIVThread::Stop();
    if (m_spDownloader) m_spDownloader->InterruptSegmentWait();
    KIV_LOG(1, "CTsFileDecoder::Stop 2\n");
    return 0;
}

int CTsFileDecoder::Seek(long long ms) {
    KIV_LOG(1, "Seek timestamp = %d\n", static_cast<int>(ms));
    const unsigned generation = m_spDownloader ? m_spDownloader->SeekGeneration() : 0;
    std::lock_guard<std::mutex> lock(m_mutexPush);
    m_uSeekGeneration = generation;
    m_llSeekTime = ms;
    m_bSeek = true;
    return 0;
}

int CTsFileDecoder::Pause() {
    m_bPause = true;
    return 0;
}

int CTsFileDecoder::Resume() {
    m_bPause = false;
    return 0;
}

bool CTsFileDecoder::PushVideo(std::shared_ptr<CKIVDataBuffer> frame) {
    int queued;
    {
        std::lock_guard<std::mutex> lock(m_mutexPush);
        if (m_bSeek) return false;
        queued = m_spDisplaySink->PushData(std::move(frame));
    }
    // The display runs at most this far ahead.
    while (queued > kDisplayHighWater && !Interrupted()) {
        Sleep(VodTimings::Get().displayFullMs);
        queued = m_spDisplaySink->GetListSize();
    }
    return true;
}

bool CTsFileDecoder::PushAudio(std::shared_ptr<CKIVDataBuffer> block) {
    std::lock_guard<std::mutex> lock(m_mutexPush);
    if (m_bSeek || !m_spAudioVodPlayer) return false;
    m_spAudioVodPlayer->PushData(std::move(block));
    return true;
}

void CTsFileDecoder::run() {
    bool lastMarked = false;
    while (!IsStop()) {
        const VodTimings timings = VodTimings::Get();
        long long startMs = 0;
        bool isLast = false;
        unsigned generation = 0;
        const std::string path = m_spDownloader ? m_spDownloader->GetTsFile(startMs, isLast, generation) : "";
        // Set when the list is done, and cleared again when a seek went back into it.
        if (isLast != lastMarked && (isLast || !path.empty())) {
            lastMarked = isLast;
            if (m_spDisplaySink) m_spDisplaySink->SetLastSegment(isLast);
            if (m_spAudioVodPlayer) m_spAudioVodPlayer->SetLastSegment(isLast);
        }
        if (path.empty()) {
            // Until the segment lands (the downloader rings), at most as long as before.
            if (m_spDownloader) m_spDownloader->WaitForSegment(std::chrono::milliseconds(timings.segmentWaitMs));
            else Sleep(timings.segmentWaitMs);
            continue;
        }
        play_ts_file(path, startMs, generation);
        while (!IsStop()) {
            if ((m_spDisplaySink && m_spDisplaySink->GetListSize() > 1) ||
                (m_spAudioVodPlayer && m_spAudioVodPlayer->GetListSize() > 1)) {
                Sleep(timings.sinkDrainMs);
            } else if (m_spDownloader->IsSeeking()) {
                Sleep(timings.seekingWaitMs);
            } else {
                // A seek since GetTsFile has placed the play position already.
                m_spDownloader->MoveNext(generation);
                break;
            }
        }
    }
}

int CTsFileDecoder::play_ts_file(const std::string& path, long long startMs) {
    return play_ts_file(path, startMs, m_spDownloader ? m_spDownloader->SeekGeneration() : 0);
}

int CTsFileDecoder::play_ts_file(const std::string& path, long long startMs, unsigned generation) {
    {
        // The segment was handed out before the pending seek: the loop asks for the target's.
        std::lock_guard<std::mutex> lock(m_mutexPush);
        if (m_bSeek && generation != m_uSeekGeneration) return 0;
    }
    Segment seg;
    seg.startMs = startMs;
    if (!seg.frame || !seg.packet) return -1;
    // A later cut of the same stream needs no probe: its decoders are open.
    if (!seg.Open(path, !m_streams)) return -1;
    if (m_streams && !(m_streams->Fit(seg.format.get(), seg.videoIndex, seg.audioIndex) &&
                       m_streams->Lend(seg.format.get(), seg.videoIndex, seg.audioIndex))) {
        m_streams.reset();  // other streams or codecs: decoders opened anew from a probe
        if (!seg.Open(path, true)) return -1;
    }
    AVFormatContext* format = seg.format.get();
    if (!m_streams) {
        auto streams = std::make_unique<Streams>();
        streams->videoCodec = Streams::CodecOf(format, seg.videoIndex);
        streams->audioCodec = Streams::CodecOf(format, seg.audioIndex);
        streams->videoFound = Streams::Copy(format, seg.videoIndex);
        streams->audioFound = Streams::Copy(format, seg.audioIndex);
        if ((seg.videoIndex >= 0 && !streams->videoFound) || (seg.audioIndex >= 0 && !streams->audioFound)) return -1;
        if (seg.videoIndex >= 0) {
            const AVRational rate = format->streams[seg.videoIndex]->avg_frame_rate;
            if (rate.num > 0) streams->frameIntervalMs = 1000LL * rate.den / rate.num;
        }
        if (seg.videoIndex >= 0 && m_spDisplaySink) {
            streams->video = OpenStreamDecoder(format->streams[seg.videoIndex]);
            if (!streams->video && avcodec_find_decoder(format->streams[seg.videoIndex]->codecpar->codec_id)) {
                KIV_LOG(0, "%s", "编码器无法打开");
                return -1;
            }
        }
        if (seg.audioIndex >= 0 && m_spAudioVodPlayer) {
            const AVStream* stream = format->streams[seg.audioIndex];
            if (avcodec_find_decoder(stream->codecpar->codec_id)) {
                seg.audioDecoder = OpenStreamDecoder(stream);
                if (!seg.audioDecoder) return -1;
                streams->decodeAudio = true;
                streams->audioTimeBase = stream->time_base;
                streams->audioRate = seg.audioDecoder->sample_rate;
                streams->audioBlock =
                    seg.audioDecoder->frame_size > 0 ? seg.audioDecoder->frame_size * 2 : kDefaultAudioBlockBytes;
                streams->pcm = std::make_unique<CMonoPcmConverter>(streams->audioRate);
            }
        }
        m_streams = std::move(streams);
    }
    Streams& streams = *m_streams;
    if (streams.frameIntervalMs > 0 && m_spDisplaySink) m_spDisplaySink->SetFrameInterval(streams.frameIntervalMs);
    seg.video = streams.video.get();
    if (!seg.video && m_spDisplaySink) m_spDisplaySink->Seek(0);  // played without video
    if (streams.decodeAudio && !seg.audioDecoder) {
        seg.audioDecoder = OpenDecoder(streams.audioFound.get(), streams.audioTimeBase);
        if (!seg.audioDecoder) return -1;
    }
    if (seg.audioDecoder) {
        const int ret = m_spAudioVodPlayer->InitAudioVodPlayer(streams.audioRate, 16, 1, streams.audioBlock);
        KIV_LOG(1, "Init InitAudioVodPlayer ret = %d.\n", ret);
        // A renderer that cannot open would never drain, and the play would stop after this
        // segment: it goes on without sound instead.
        if (ret == 0) seg.audio = seg.audioDecoder.get();
    }
    if (m_spAudioVodPlayer) m_spAudioVodPlayer->SetHasVideo(seg.video != nullptr);

    {
        std::lock_guard<std::mutex> lock(m_mutexPush);
        if (m_bSeek && generation == m_uSeekGeneration) {
            seg.seekBase = m_llSeekTime;
            seg.seekMode = true;
            m_bSeek = false;
        }
    }
    const long long seekTime = m_llSeekTime;
    const long long base = seg.seekMode ? seg.seekBase : startMs;

    auto onPicture = [&](const AVFrame* frame) {
        const AVRational timeBase = format->streams[seg.videoIndex]->time_base;
        const int64_t ms = TimestampMs(frame->best_effort_timestamp, timeBase, kUnset);
        if (ms == kUnset) return;  // a picture with no time cannot be placed
        if (seg.firstVideoMs == kUnset) seg.firstVideoMs = ms;
        const long long position = startMs + (ms - seg.firstVideoMs);
        if (ms - seg.firstVideoMs < seekTime - startMs) return;  // before the seek target
        if (!seg.clockReset) {
            seg.clockReset = true;
            m_spDisplaySink->ResetParam(position, position - base);
        }
        // Cropped and converted straight into the buffer the display takes.
        int width = 0, height = 0;
        if (!CI420Cropper::CroppedSize(frame, width, height)) return;
        auto buffer = std::make_shared<CKIVDataBuffer>(width * height * 3 / 2);
        if (!buffer->m_pData) {
            KIV_LOG(1, "spBuffer->m_pData = null\n");
            return;
        }
        if (!streams.cropper.ConvertInto(frame, buffer->m_pData)) return;
        buffer->m_iSize = width * height * 3 / 2;
        buffer->m_llTimestamp = position;
        buffer->m_videoParam.iWidth = width;
        buffer->m_videoParam.iHeight = height;
        PushVideo(std::move(buffer));
    };
    auto onSamples = [&](const AVFrame* frame) {
        long long timestamp = 0;
        if (!seg.video) {
            const AVRational timeBase = format->streams[seg.audioIndex]->time_base;
            const int64_t ms = TimestampMs(frame->best_effort_timestamp, timeBase, kUnset);
            if (ms != kUnset) {
                if (seg.firstAudioMs == kUnset) seg.firstAudioMs = ms;
                if (ms - seg.firstAudioMs < seekTime - startMs) return;  // before the seek target
                timestamp = startMs + (ms - seg.firstAudioMs);
            }
            if (!seg.clockReset) {
                seg.clockReset = true;
                m_spAudioVodPlayer->ResetParam(timestamp, timestamp - base);
            }
        } else if (seg.seekMode && !seg.clockReset) {
            return;  // sound starts with the first picture after the seek
        }
        if (!streams.pcm->Convert(frame, seg.samples) || seg.samples.empty()) return;
        if (auto buffer = MakeBuffer(seg.samples, timestamp)) PushAudio(std::move(buffer));
    };
    // Sends one packet (null: drain) and hands on every frame that comes out. False on an error.
    auto decode = [&](AVCodecContext* ctx, const AVPacket* packet, auto& onFrame) {
        return DecodePacket(ctx, packet, seg.frame.get(), [this] { return !Interrupted(); }, onFrame);
    };

    bool ended = false;
    while (!Interrupted()) {
        if (m_bPause && (!m_spDisplaySink || m_spDisplaySink->GetListSize() >= kPausedDisplayFrames)) {
            Sleep(VodTimings::Get().sinkDrainMs);
            continue;
        }
        if (av_read_frame(format, seg.packet.get()) < 0) {
            ended = true;
            break;
        }
        bool ok = true;
        if (seg.video && seg.packet->stream_index == seg.videoIndex) {
            ok = decode(seg.video, seg.packet.get(), onPicture);
        } else if (seg.audio && seg.packet->stream_index == seg.audioIndex) {
            ok = decode(seg.audio, seg.packet.get(), onSamples);
        }
        av_packet_unref(seg.packet.get());
        if (!ok) {
            KIV_LOG(0, "Decode Error.\n");
            m_streams.reset();  // a decoder that failed is not trusted with the next segment
            return -1;
        }
    }
    // The pictures and samples a decoder still holds at the end of the segment.
    if (ended) {
        if (seg.video) decode(seg.video, nullptr, onPicture);
        if (seg.audio) decode(seg.audio, nullptr, onSamples);
    }
    streams.Flush();
    return 0;
}

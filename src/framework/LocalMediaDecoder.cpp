/*
 * Decodes on a pool thread while other threads steer it. The thread opens the file, wakes whoever
 * waits for the duration, then loops: read a packet, decode it, convert it to mono PCM and push it
 * to the renderer, until the file has played out, decoding fails or a stop is asked for. Pause and
 * seek reach the loop through atomics, and a seek and a push exclude each other through
 * m_mutexPush. SetInput must come before StartThread, because the thread reads the path and the
 * renderer without a lock. The end callback runs on the decode thread.
 */
#include "framework/LocalMediaDecoder.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/KIVLog.h"
#include "framework/MediaFile.h"
#include "framework/VodTimings.h"

namespace {

// The container's duration in ms; 0 when it does not say.
long long DurationMs(const AVFormatContext* format) {
    // AV_TIME_BASE is a million, so a duration of 2500000 becomes 2500000 * 1000 / 1000000 = 2500
    // ms.
    return format->duration == AV_NOPTS_VALUE || format->duration < 0 ? 0 : format->duration * 1000 / AV_TIME_BASE;
}

}  // namespace

CLocalMediaDecoder::CLocalMediaDecoder(EndCallback onEnd) {
    if (onEnd) m_onEnd.Set(std::move(onEnd));
}

CLocalMediaDecoder::~CLocalMediaDecoder() {
    // A run still under way uses the members, so it is told to stop and given up to stopWaitMs to
    // leave before they are destroyed.
    CKIVThread::Stop();
    WaitRunEnd(std::chrono::milliseconds(VodTimings::Get().stopWaitMs));
}

int CLocalMediaDecoder::SetInput(std::shared_ptr<CVideoDisplaySink> display, std::shared_ptr<CAudioVodPlayer> audio,
                                 const std::string& path) {
    m_spDisplaySink = std::move(display);
    m_spAudioVodPlayer = std::move(audio);
    m_strFilePath = path;
    m_llPosition = 0;
    m_llDuration = 0;
    m_dFrameMs = 0;
    std::lock_guard<std::mutex> lock(m_mutexOpened);
    // Clearing the flag makes GetDuration wait again, now for the new file.
    m_bOpened = false;
    return 0;
}

void CLocalMediaDecoder::MarkOpened() {
    {
        // Set under the mutex the waiter tests it with, so that the wake-up cannot fall between
        // the waiter's test and its sleep.
        std::lock_guard<std::mutex> lock(m_mutexOpened);
        m_bOpened = true;
    }
    m_cvOpened.notify_all();
}

long long CLocalMediaDecoder::GetDuration() {
    std::unique_lock<std::mutex> lock(m_mutexOpened);
    // A wait that times out is not an error: the caller then gets the value held at that moment,
    // which is 0 until the file has been opened.
    m_cvOpened.wait_for(lock, std::chrono::milliseconds(VodTimings::Get().openWaitMs), [this] { return m_bOpened; });
    return m_llDuration;
}

int CLocalMediaDecoder::StartThread(const std::shared_ptr<CLocalMediaDecoder>& self) {
    return StartInPool(std::static_pointer_cast<CKIVThread>(self));
}

int CLocalMediaDecoder::Stop() {
    KIV_LOG(1, "CLocalMediaDecoder::Stop 1\n");
    CKIVThread::Stop();
    KIV_LOG(1, "CLocalMediaDecoder::Stop 2\n");
    return 0;
}

int CLocalMediaDecoder::Seek(long long ms) {
    KIV_LOG(1, "Seek timestamp = %d\n", static_cast<int>(ms));
    // Target, generation and flag change as one step under the lock the push takes, so a block in
    // flight cannot overwrite the target with its own end time.
    std::lock_guard<std::mutex> lock(m_mutexPush);
    m_llPosition = ms;
    ++m_uSeekGeneration;
    m_bSeek = true;
    return 0;
}

int CLocalMediaDecoder::Pause() {
    m_bPause = true;
    return 0;
}

int CLocalMediaDecoder::Resume() {
    m_bPause = false;
    return 0;
}

void CLocalMediaDecoder::run() {
    if (!IsStop()) {
        play_media_file(m_strFilePath);
        // The result of play_media_file is not looked at: a decode error ends the play with the
        // same event 0 as a normal end. A stop seen here suppresses the event.
        if (!IsStop()) m_onEnd(m_iPlayId.load(), 0);
    }
    MarkOpened();  // also when the file was never opened
}

long long CLocalMediaDecoder::GetMediaFileDuration(const std::string& path) {
    AvFormatPtr format = OpenMediaFile(path, nullptr);
    return format ? DurationMs(format.get()) : 0;
}

int CLocalMediaDecoder::play_media_file(const std::string& path) {
    AvFormatPtr format = OpenMediaFile(path, nullptr);
    // Stored before MarkOpened, because its waiters read the duration as soon as they wake.
    if (format) m_llDuration = DurationMs(format.get());
    MarkOpened();
    if (!format) return -1;
    int audioIndex = -1;
    // The loop runs to the end, so of several audio tracks the last one is played.
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audioIndex = static_cast<int>(i);
    }
    AvFramePtr frame(av_frame_alloc());
    AvPacketPtr packet(av_packet_alloc());
    if (!frame || !packet || !m_spAudioVodPlayer) return -1;
    AvCodecPtr audio;
    std::unique_ptr<CMonoPcmConverter> pcm;
    AVStream* stream = audioIndex >= 0 ? format->streams[audioIndex] : nullptr;
    // With no audio track, or no decoder for its codec, audio stays null: the packets are read and
    // dropped, and the end is still reported.
    if (stream && avcodec_find_decoder(stream->codecpar->codec_id)) {
        audio = OpenStreamDecoder(stream);
        if (!audio) return -1;
        const int rate = audio->sample_rate;
        // Mono 16-bit samples take two bytes each, so a codec frame of 1024 samples gives a block
        // of 2048 bytes.
        const int block = audio->frame_size > 0 ? audio->frame_size * 2 : kDefaultAudioBlockBytes;
        pcm = std::make_unique<CMonoPcmConverter>(rate);
        const int ret = m_spAudioVodPlayer->InitAudioVodPlayer(rate, 16, 1, block);
        KIV_LOG(1, "Init InitAudioVodPlayer ret = %d.\n", ret);
        // A renderer that cannot open would never drain: the file is read through silently, so
        // that the end still comes.
        if (ret != 0) audio.reset();
        if (rate > 0) m_dFrameMs = static_cast<double>(block / 2) / rate * 1000;
    }
    m_spAudioVodPlayer->SetHasVideo(false);

    // Subtracted from the stream's times so that positions count from 0 even when the container's
    // clock starts later.
    const int64_t streamStart = stream && stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    bool firstFrame = true;
    bool firstPacket = true;
    std::vector<uint8_t> samples;
    auto onFrame = [&](const AVFrame* decoded) {
        // The file's first frame is never heard.
        if (firstFrame) {
            firstFrame = false;
            return;
        }
        // pcm is made together with audio, and decode is called only while audio is set, so it is
        // not null here. The converter may hold samples back and give an empty result, which is
        // not pushed.
        if (!pcm->Convert(decoded, samples) || samples.empty()) return;
        auto buffer = std::make_shared<CKIVDataBuffer>(static_cast<int>(samples.size()));
        if (!buffer->m_pData) return;
        std::memcpy(buffer->m_pData, samples.data(), samples.size());
        buffer->m_iSize = static_cast<int>(samples.size());
        buffer->m_llTimestamp =
            StreamTimeMs(decoded->best_effort_timestamp, streamStart, stream->time_base, m_llPosition.load());
        // Where the following block should start: 1024 samples at 44100 Hz add 1024000 / 44100 =
        // 23 ms. Once stored in m_llPosition it stands in for the time of a frame that has none.
        const long long next =
            buffer->m_llTimestamp + static_cast<long long>(decoded->nb_samples) * 1000 / std::max(decoded->sample_rate, 1);
        std::lock_guard<std::mutex> lock(m_mutexPush);
        if (m_bSeek) return;
        m_spAudioVodPlayer->PushData(std::move(buffer));
        m_llPosition = next;
    };
    auto decode = [&](const AVPacket* p) {
        return DecodePacket(audio.get(), p, frame.get(), [this] { return !IsStop() && !m_bSeek; }, onFrame);
    };

    const VodTimings timings = VodTimings::Get();
    bool drained = false;
    while (!IsStop()) {
        if (m_bSeek) {
            long long position;
            unsigned generation;
            {
                std::lock_guard<std::mutex> lock(m_mutexPush);
                position = m_llPosition;
                generation = m_uSeekGeneration;
            }
            if (audio) {
                // The target in the stream's own time base: no frame size is needed (PCM has none).
                const int64_t target = streamStart + av_rescale_q(position, AVRational{1, 1000}, stream->time_base);
                // A seek to 5000 ms in a time base of 1/44100 asks for streamStart + 220500; the
                // backward flag picks a point at or before that.
                av_seek_frame(format.get(), audioIndex, target, AVSEEK_FLAG_ANY | AVSEEK_FLAG_BACKWARD);
                // Frames still in the decoder belong to the old place. The flush also lets a
                // decoder that was drained at the end of the file take packets again, hence the
                // reset of drained.
                avcodec_flush_buffers(audio.get());
                drained = false;
            }
            // Withdraws the end mark that is set below once the file has been read to its end.
            m_spAudioVodPlayer->SetLastSegment(false);
            if (const auto hook = VodHooks::Get().afterLocalSeek) hook();
            // A Seek since the position was read stays pending: the next pass seeks to it.
            std::lock_guard<std::mutex> lock(m_mutexPush);
            if (generation == m_uSeekGeneration) m_bSeek = false;
            continue;
        }
        // Tested after the seek branch, so a seek made during a pause is carried out at once.
        if (m_bPause || m_spAudioVodPlayer->GetListSize() > kRendererAhead) {
            Sleep(timings.sinkDrainMs);
            continue;
        }
        if (av_read_frame(format.get(), packet.get()) < 0) {
            // This branch repeats until the renderer's list is empty or a seek resumes the
            // reading; drained keeps the decoder from being sent the closing null packet twice.
            if (audio && !drained) {
                drained = true;
                decode(nullptr);  // the frames the decoder still holds
            }
            // The renderer plays out what it holds, its last part-block too.
            m_spAudioVodPlayer->SetLastSegment(true);
            if (m_spAudioVodPlayer->GetListSize() > 0) {
                Sleep(timings.sinkDrainMs);
                continue;
            }
            break;
        }
        bool ok = true;
        if (audio && packet->stream_index == audioIndex) {
            if (firstPacket) {
                firstPacket = false;
                // A first packet without a time starts the clock where the play stands.
                m_spAudioVodPlayer->ResetParam(
                    StreamTimeMs(packet->pts, streamStart, stream->time_base, m_llPosition.load()), 0);
            }
            ok = decode(packet.get());
        }
        av_packet_unref(packet.get());
        if (!ok) {
            KIV_LOG(0, "Decode Error.\n");
            return -1;
        }
    }
    return 0;
}

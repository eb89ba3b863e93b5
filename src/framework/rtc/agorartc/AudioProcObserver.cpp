/*
 * Passes the engine's audio frames to a player as 16-bit PCM in the player's own rate and channel
 * count. SetSink and ClearSink switch the player under a mutex; OnAudioFrame copies the player
 * pointer and format under the same mutex, then converts and pushes without holding it. Channels
 * are mixed before the rate is changed, so the resampler works on the sink's channel count. A
 * frame that cannot be used is dropped, and the callback still returns true.
 */
#include "framework/rtc/agorartc/AudioProcObserver.h"

#include <cstring>
#include <vector>

#include "common/CharBuffer.h"
#include "common/KIVUtility.h"
#include "framework/AVPlay/AudioLivePlayer.h"

namespace {

// Interleaved 16-bit samples from `in` channels to `out` channels (1 or 2).
std::vector<short> MixChannels(const short* pcm, int samples, int in, int out) {
    std::vector<short> mixed(static_cast<size_t>(samples) * out);
    for (int i = 0; i < samples; ++i) {
        const short* frame = pcm + static_cast<size_t>(i) * in;
        if (out == 1) {
            // The sum needs more than 16 bits: eight channels at 32767 add up to 262136. The
            // average is cut towards zero, so 100 and 201 give 150.
            long sum = 0;
            for (int c = 0; c < in; ++c) sum += frame[c];
            mixed[i] = static_cast<short>(sum / in);
        } else {
            mixed[static_cast<size_t>(i) * 2] = frame[0];
            // Mono is doubled to both sides; from more than two channels only the first two are
            // kept.
            mixed[static_cast<size_t>(i) * 2 + 1] = in > 1 ? frame[1] : frame[0];
        }
    }
    return mixed;
}

}  // namespace

bool CAudioProcObserver::OnAudioFrame(agsdk::AudioFrame& frame) {
    // What the engine hands over is checked before a byte is read.
    if (!frame.buffer || frame.samples <= 0 || frame.bytesPerSample != 2 || frame.channels <= 0 ||
        frame.channels > 8 || frame.samplesPerSec < 8000 || frame.samplesPerSec > 192000) {
        return true;
    }
    long long bytes = static_cast<long long>(frame.samples) * frame.bytesPerSample * frame.channels;
    if (bytes > kMaxFrameBytes) return true;

    std::shared_ptr<CAudioLivePlayer> sink;
    int sinkRate, sinkChannels;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded before the sink is looked at, so GetAudioParam reports the last accepted frame
        // even when nothing is playing.
        m_audioParam.iSampleRate = frame.samplesPerSec;
        m_audioParam.iChannels = frame.channels;
        m_audioParam.iSamplesPerFrame = frame.samples;
        // The shared copy keeps the player alive through the push, even if ClearSink runs
        // meanwhile.
        sink = m_spSink;
        sinkRate = m_iSinkRate;
        sinkChannels = m_iSinkChannels;
    }
    if (!sink) return true;

    // The player plays one format; a frame of another rate or channel count is converted to it,
    // or it would play at the wrong speed.
    const short* pcm = static_cast<const short*>(frame.buffer);
    std::vector<short> mixed;
    if (frame.channels != sinkChannels) {
        mixed = MixChannels(pcm, frame.samples, frame.channels, sinkChannels);
        pcm = mixed.data();
    }
    long long samples = frame.samples;
    std::vector<short> resampled;
    if (frame.samplesPerSec != sinkRate) {
        long long total = static_cast<long long>(frame.samples) * sinkChannels;
        if (mixed.empty()) mixed.assign(pcm, pcm + total);
        // The call without an output buffer gives the frame count used to size one; a result of
        // 480 stereo frames makes 480 * 2 + 2 = 962 shorts, one frame to spare.
        long long outFrames = KIVUtility::resample_pcm16(mixed.data(), nullptr, frame.samplesPerSec, sinkRate,
                                                         frame.samples, sinkChannels);
        if (outFrames <= 0) return true;
        resampled.resize(static_cast<size_t>(outFrames) * sinkChannels + sinkChannels);
        samples = KIVUtility::resample_pcm16(mixed.data(), resampled.data(), frame.samplesPerSec, sinkRate,
                                             frame.samples, sinkChannels);
        pcm = resampled.data();
    }
    // `samples` counts per channel: 480 mono samples make 960 bytes.
    int outBytes = static_cast<int>(samples * sinkChannels * 2);
    if (outBytes <= 0) return true;
    auto buffer = std::make_shared<CCharBuffer>(outBytes);
    if (!buffer->m_pData) return true;
    // The player needs its own copy, as pcm points into the engine's frame or into a vector that
    // ends with this call.
    std::memcpy(buffer->m_pData, pcm, static_cast<size_t>(outBytes));
    buffer->m_nSize = outBytes;
    sink->PushPcmData(buffer);
    return true;
}

void CAudioProcObserver::SetSink(std::shared_ptr<CAudioLivePlayer> sink, int sampleRate, int channels) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_spSink = std::move(sink);
    m_iSinkRate = sampleRate;
    // Any count but 2 becomes 1, which keeps MixChannels to the two layouts it can write.
    m_iSinkChannels = channels == 2 ? 2 : 1;
}

void CAudioProcObserver::ClearSink() {
    // Declared before the lock so that it is destroyed after the unlock: if this is the last
    // reference, the player is torn down outside the mutex.
    std::shared_ptr<CAudioLivePlayer> old;
    std::lock_guard<std::mutex> lock(m_mutex);
    old.swap(m_spSink);
}

AudioParam CAudioProcObserver::GetAudioParam() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_audioParam;
}

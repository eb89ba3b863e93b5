/*
 * Turns little-endian PCM bytes into floats, runs them through SoundTouch and queues the result as
 * bytes. PutBytes cuts its input to whole frames and hands them to Process, which feeds the
 * processor and drains it into the FIFO; Finish takes the same path to flush, and GetBytes empties
 * the FIFO. Configure has to succeed before a put or a finish. The free functions look a stream up
 * in a global table by id. Nothing here locks, so calls on one stream must not overlap.
 */
#include "framework/AVProcessor/SoundTouchStream.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "common/KIVLog.h"

namespace {

constexpr int kMaxChannels = 16;

// Full scale of each width: the float range -1..1 maps to -scale..scale - 1.
double Scale(int width) { return std::ldexp(1.0, 8 * width - 1); }

// Never resized after construction, so the pointers SoundTouchStreamAt hands out stay valid.
std::vector<SoundTouchStream> g_soundTouchStreams(kSoundTouchStreams);

}  // namespace

float PcmToFloat(const uint8_t* s, int width) {
    switch (width) {
        // Unsigned with its middle at 128: 0 gives -1.0, 128 gives 0.0 and 255 gives about 0.992.
        case 1: return static_cast<float>(s[0] / 128.0 - 1.0);
        case 2: return static_cast<float>(static_cast<int16_t>(s[0] | (s[1] << 8)) / Scale(2));
        case 3: {
            int32_t v = s[0] | (s[1] << 8) | (s[2] << 16);
            // Extends the sign of a 24-bit value by hand: FF FF FF reads as 16777215, and minus
            // 16777216 that is -1.
            if (v & 0x800000) v -= 0x1000000;
            return static_cast<float>(v / Scale(3));
        }
        case 4: {
            // Built unsigned, so that shifting the top byte does not run into the sign bit.
            const uint32_t u = static_cast<uint32_t>(s[0]) | (static_cast<uint32_t>(s[1]) << 8) |
                               (static_cast<uint32_t>(s[2]) << 16) | (static_cast<uint32_t>(s[3]) << 24);
            return static_cast<float>(static_cast<int32_t>(u) / Scale(4));
        }
        default: return 0.0f;
    }
}

void FloatToPcm(float value, int width, uint8_t* s) {
    const double scale = Scale(width);
    if (width == 1) {
        const double v = std::clamp(value * 128.0 + 128.0, 0.0, 255.0);
        s[0] = static_cast<uint8_t>(v);
        return;
    }
    // The positive end is one step short: 1.0 at width 2 scales to 32768 and is clamped to 32767,
    // where a plain cut to two bytes would wrap to -32768.
    const double v = std::clamp(static_cast<double>(value) * scale, -scale, scale - 1);
    const int64_t n = static_cast<int64_t>(v);  // truncated
    for (int i = 0; i < width; ++i) s[i] = static_cast<uint8_t>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
}

bool SoundTouchStream::Configure(int sampleRate, int channels, int sampleWidth) {
    if (sampleRate <= 0 || channels < 1 || channels > kMaxChannels || sampleWidth < 1 || sampleWidth > 4) return false;
    try {
        setSampleRate(static_cast<uint>(sampleRate));
        setChannels(static_cast<uint>(channels));
    } catch (const std::exception& e) {
        KIV_LOG(0, "SoundTouch refused the format: %s\n", e.what());
        return false;
    }
    // Stored only after SoundTouch took both values, so a refusal leaves the old rate and width in
    // place.
    m_sampleRate = sampleRate;
    m_sampleWidth = sampleWidth;
    // Leftover bytes were cut for the old frame size and would shift every sample of the new
    // format. Output already in the FIFO is kept.
    m_partial.clear();
    return true;
}

bool SoundTouchStream::Configured() const { return m_sampleRate > 0 && m_sampleWidth > 0 && numChannels() > 0; }

int SoundTouchStream::Process(const float* samples, std::size_t values, bool finishing) {
    const std::size_t channels = numChannels();
    // The division relies on Configured(), which both callers check, for a channel count above
    // zero.
    const std::size_t frames = values / channels;
    if (frames == 0) return 0;
    std::vector<float> work(frames * channels);
    try {
        if (finishing) flush();
        else putSamples(samples, static_cast<uint>(frames));
        int appended = 0;
        uint8_t bytes[4];
        // The processor may hold more than one work buffer of output, so it is read until it
        // returns nothing.
        for (;;) {
            const uint got = receiveSamples(work.data(), static_cast<uint>(frames));
            if (got == 0) break;
            for (std::size_t i = 0; i < got * channels; ++i) {
                FloatToPcm(work[i], m_sampleWidth, bytes);
                m_fifo.insert(m_fifo.end(), bytes, bytes + m_sampleWidth);  // every byte, odd counts too
                appended += m_sampleWidth;
            }
        }
        return appended;
    } catch (const std::exception& e) {
        KIV_LOG(0, "SoundTouch failed: %s\n", e.what());
        // Bytes appended before the exception stay in the FIFO, although the result is -1.
        return -1;
    }
}

int SoundTouchStream::PutBytes(const uint8_t* bytes, std::size_t length) {
    if (!Configured() || (!bytes && length > 0)) return -1;
    const std::size_t frameBytes = numChannels() * static_cast<std::size_t>(m_sampleWidth);
    std::vector<uint8_t> input(m_partial);
    input.insert(input.end(), bytes, bytes + length);
    // With 16-bit stereo a frame is 4 bytes: 3 bytes kept from before plus 6 new ones make 9, of
    // which 8 are processed and 1 waits in m_partial.
    const std::size_t whole = input.size() / frameBytes * frameBytes;
    m_partial.assign(input.begin() + static_cast<std::ptrdiff_t>(whole), input.end());
    const std::size_t values = whole / static_cast<std::size_t>(m_sampleWidth);
    std::vector<float> samples(values);
    for (std::size_t i = 0; i < values; ++i) samples[i] = PcmToFloat(&input[i * m_sampleWidth], m_sampleWidth);
    return Process(samples.data(), values, false);
}

int SoundTouchStream::Finish(std::size_t length) {
    if (!Configured()) return -1;
    // At 2048 bytes and width 2 this is 1024 values, or 512 stereo frames per read. The minimum of
    // one frame keeps Process from returning early without flushing.
    const std::size_t values = std::max<std::size_t>(length / static_cast<std::size_t>(m_sampleWidth), numChannels());
    return Process(nullptr, values, true);
}

int SoundTouchStream::GetBytes(uint8_t* destination, std::size_t maxLength) {
    if (!destination && maxLength > 0) return -1;
    // Returns what is there, down to 0 for an empty FIFO; a limit inside a frame leaves the rest
    // for the next call.
    const std::size_t n = std::min(maxLength, m_fifo.size());
    std::copy_n(m_fifo.begin(), n, destination);
    m_fifo.erase(m_fifo.begin(), m_fifo.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<int>(n);
}

void SoundTouchStream::ClearAll() {
    // The configured format stays, so the stream can take new data at once.
    clear();
    m_fifo.clear();
    m_partial.clear();
}

SoundTouchStream* SoundTouchStreamAt(int id) {
    if (id < 0 || id >= kSoundTouchStreams) return nullptr;
    return &g_soundTouchStreams[static_cast<std::size_t>(id)];
}

int soundtouch_put_bytes(int id, const uint8_t* bytes, std::size_t length) {
    SoundTouchStream* s = SoundTouchStreamAt(id);
    return s ? s->PutBytes(bytes, length) : -1;
}

int soundtouch_get_bytes(int id, uint8_t* destination, std::size_t maxLength) {
    SoundTouchStream* s = SoundTouchStreamAt(id);
    return s ? s->GetBytes(destination, maxLength) : -1;
}

int soundtouch_finish(int id, std::size_t length) {
    SoundTouchStream* s = SoundTouchStreamAt(id);
    return s ? s->Finish(length) : -1;
}

bool soundtouch_clear(int id) {
    SoundTouchStream* s = SoundTouchStreamAt(id);
    // False comes only from an id outside the table; a stream that was never configured is cleared
    // as well.
    if (!s) return false;
    s->ClearAll();
    return true;
}

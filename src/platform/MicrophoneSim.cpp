/*
 * Holds what the simulated microphones hear and accept, and turns a source into PCM samples.
 * Settings live in one mutex-guarded object and are handed out as copies, so a caller never holds
 * a reference into it. A SampleGenerator takes its source and format at construction, prepares a
 * loop for melody and WAV sources, and then produces samples block by block in Fill; later changes
 * to the settings do not reach it.
 */
#include "platform/MicrophoneSim.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <fstream>
#include <map>
#include <mutex>

#include "common/ByteReader.h"
#include "common/KIVUtility.h"

namespace kivsim {

namespace {

constexpr double kPi = 3.14159265358979323846;

struct MicrophoneSettings {
    std::mutex mutex;
    std::map<std::string, MicrophoneSource> sources;  // "" is every microphone's
    // An endpoint without an entry here gets DefaultFormats.
    std::map<std::string, std::vector<WaveFormat>> formats;
    CaptureClock clock = CaptureClock::kRealTime;
};

MicrophoneSettings& Settings() {
    static MicrophoneSettings settings;
    return settings;
}

std::atomic<long long> g_delivered{0};

// 44100 Hz stereo goes in first because the first entry counts as the microphone's initial format.
// The loops then add the other 13 of the 14 combinations of 7 rates and 2 channel counts, skipping
// the one already there.
std::vector<WaveFormat> DefaultFormats() {
    std::vector<WaveFormat> formats{{44100, 2, 16}};
    for (int rate : {8000, 11025, 16000, 22050, 32000, 44100, 48000}) {
        for (int channels : {1, 2}) {
            if (rate != 44100 || channels != 2) formats.push_back({rate, channels, 16});
        }
    }
    return formats;
}

// The mono 16-bit samples of a PCM WAV file at its own rate; empty when it is not one.
std::vector<short> ReadWav(const std::string& path, int& rate) {
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<short> mono;
    CByteReader r(data.data(), data.size());
    // Consumes four bytes whether or not they match; with a null argument it merely steps over
    // them.
    auto tag = [&r](const char* expected) {
        const uint8_t* p = nullptr;
        return r.get_span(p, 4) && (!expected || std::memcmp(p, expected, 4) == 0);
    };
    // Gives 0 when fewer than two bytes are left, so a cut-off format chunk yields zeros that the
    // checks at the data chunk refuse.
    auto le16 = [&r]() {
        const uint8_t* p = nullptr;
        return r.get_span(p, 2) ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : static_cast<uint16_t>(0);
    };
    uint32_t size = 0;
    if (!tag("RIFF") || !r.get_uint32_le(size) || !tag("WAVE")) return mono;
    int channels = 0;
    int bits = 0;
    int format = 0;
    while (r.ok() && r.remaining() >= 8) {
        // Points at the chunk's name before the reader moves past it; the comparisons below use it
        // after the size has been read.
        const uint8_t* id = r.current();
        if (!tag(nullptr) || !r.get_uint32_le(size)) break;
        if (std::memcmp(id, "fmt ", 4) == 0 && size >= 16) {
            uint32_t samplesPerSec = 0;
            format = le16();
            channels = le16();
            r.get_uint32_le(samplesPerSec);
            rate = static_cast<int>(samplesPerSec);
            // Steps over the byte rate (4 bytes) and the block alignment (2), neither of which is
            // needed.
            r.skip(6);
            bits = le16();
            // Passes any extension of the format chunk; for the plain 16-byte form this skips
            // nothing.
            r.skip(size - 16);
        } else if (std::memcmp(id, "data", 4) == 0) {
            // The format chunk must come before the data chunk: if it has not been read, format is
            // still 0 and the file is refused.
            if (format != 1 || bits != 16 || channels < 1 || rate <= 0) return mono;
            // The smaller of the declared size and the bytes present is used, so a truncated file
            // still plays. A stereo chunk declaring 1000 bytes with 600 present gives 600 / 4 =
            // 150 frames.
            const size_t frames = std::min<size_t>(size, r.remaining()) / (2u * static_cast<unsigned>(channels));
            mono.reserve(frames);
            for (size_t f = 0; f < frames; ++f) {
                int sum = 0;
                for (int c = 0; c < channels; ++c) sum += static_cast<int16_t>(le16());
                // Averaging keeps the mix within 16 bits: a stereo frame of 100 and -50 becomes
                // 25.
                mono.push_back(static_cast<short>(sum / channels));
            }
            return mono;
        } else {
            // RIFF chunks are padded to an even length, so a chunk of 5 bytes takes up 6.
            r.skip(size + (size & 1));
        }
    }
    return mono;
}

// One second of plucked notes (C5 E5 G5 C6, 250 ms each, decaying, with an octave overtone).
std::vector<short> MakeMelody(int rate) {
    const double notes[] = {523.25, 659.25, 783.99, 1046.5};
    // Integer division can shorten the loop slightly: at 11025 Hz a note has 2756 frames and the
    // loop 11024.
    const int noteFrames = rate / 4;
    std::vector<short> loop(static_cast<size_t>(noteFrames) * 4);
    for (int n = 0; n < 4; ++n) {
        for (int i = 0; i < noteFrames; ++i) {
            const double t = static_cast<double>(i) / rate;
            // The second factor rises from 0 to 1 over the first 5 ms, so a note starts without a
            // click; the exponential then lets it die away.
            const double envelope = std::exp(-t * 9.0) * std::min(1.0, t * 200.0);
            const double v = std::sin(2 * kPi * notes[n] * t) + 0.3 * std::sin(4 * kPi * notes[n] * t);
            // The two sines together cannot exceed 1.3, so dividing by it keeps the peak within
            // 0.35 of full scale, about 11468.
            loop[static_cast<size_t>(n * noteFrames + i)] = static_cast<short>(v * envelope * 0.35 * 32767 / 1.3);
        }
    }
    return loop;
}

}  // namespace

bool ParseMicrophoneSource(const std::string& text, MicrophoneSource& source) {
    // Everything is parsed into a local object and copied to source only at the end, which leaves
    // source untouched on each failing return.
    MicrophoneSource parsed;
    if (text == "melody") {
        parsed.kind = MicrophoneSource::kMelody;
    } else if (text == "silence") {
        parsed.kind = MicrophoneSource::kSilence;
    } else if (text == "counter") {
        parsed.kind = MicrophoneSource::kCounter;
    } else if (text.rfind("wav:", 0) == 0 && text.size() > 4) {
        parsed.kind = MicrophoneSource::kWav;
        parsed.wavPath = text.substr(4);
    } else if (text.rfind("tone:", 0) == 0) {
        parsed.kind = MicrophoneSource::kTone;
        // For "tone:440:0.5" strtod stops at the second colon and the amplitude is read after it.
        // "tone:440" keeps the default amplitude, "tone:" fails because no digits were consumed,
        // and "tone:440x" fails the end-of-text check below.
        const char* p = text.c_str() + 5;
        char* end = nullptr;
        parsed.frequency = std::strtod(p, &end);
        if (end == p || parsed.frequency <= 0 || parsed.frequency > 100000) return false;
        if (*end == ':') {
            p = end + 1;
            parsed.amplitude = std::strtod(p, &end);
            if (end == p || parsed.amplitude < 0 || parsed.amplitude > 1) return false;
        }
        if (*end != 0) return false;
    } else {
        return false;
    }
    source = parsed;
    return true;
}

void SetMicrophoneSource(const std::string& endpointId, const MicrophoneSource& source) {
    std::lock_guard<std::mutex> lock(Settings().mutex);
    Settings().sources[endpointId] = source;
}

MicrophoneSource GetMicrophoneSource(const std::string& endpointId) {
    std::lock_guard<std::mutex> lock(Settings().mutex);
    auto& sources = Settings().sources;
    auto it = sources.find(endpointId);
    // The microphone's own entry wins, then the one shared by all microphones, then a default
    // MicrophoneSource, which is the melody.
    if (it == sources.end()) it = sources.find("");
    return it == sources.end() ? MicrophoneSource{} : it->second;
}

void SetMicrophoneFormats(const std::string& endpointId, const std::vector<WaveFormat>& formats) {
    std::lock_guard<std::mutex> lock(Settings().mutex);
    Settings().formats[endpointId] = formats;
}

// A list that was set replaces the defaults entirely; an empty one makes AcceptsFormat refuse
// every format.
std::vector<WaveFormat> MicrophoneFormats(const std::string& endpointId) {
    std::lock_guard<std::mutex> lock(Settings().mutex);
    auto it = Settings().formats.find(endpointId);
    return it == Settings().formats.end() ? DefaultFormats() : it->second;
}

void SetCaptureClock(CaptureClock clock) {
    std::lock_guard<std::mutex> lock(Settings().mutex);
    Settings().clock = clock;
}

long long DeliveredMicrophoneBlocks() { return g_delivered.load(); }

void ResetCaptureSimulation() {
    {
        std::lock_guard<std::mutex> lock(Settings().mutex);
        Settings().sources.clear();
        Settings().formats.clear();
        Settings().clock = CaptureClock::kRealTime;
    }
    // The counter is atomic and not covered by the settings mutex, so it is reset outside the
    // lock.
    g_delivered.store(0);
}

void ApplyHostEnvironment() {
    if (const char* text = std::getenv("KIVSIM_MIC_SOURCE")) {
        MicrophoneSource source;
        if (ParseMicrophoneSource(text, source)) SetMicrophoneSource("", source);
    }
}

namespace detail {

bool AcceptsFormat(const std::string& endpointId, const WaveFormat& format) {
    for (const WaveFormat& f : MicrophoneFormats(endpointId)) {
        // Rate, channel count and bit depth must all be equal; there is no nearest match.
        if (f == format) return true;
    }
    return false;
}

CaptureClock CurrentCaptureClock() {
    std::lock_guard<std::mutex> lock(Settings().mutex);
    return Settings().clock;
}

void CountDeliveredBlock() { g_delivered.fetch_add(1); }

// File reading and resampling happen once, here, so that producing blocks later is only a lookup
// in m_loop.
SampleGenerator::SampleGenerator(const MicrophoneSource& source, const WaveFormat& format)
    : m_source(source), m_format(format) {
    if (m_source.kind == MicrophoneSource::kMelody) {
        m_loop = MakeMelody(m_format.sampleRate);
    } else if (m_source.kind == MicrophoneSource::kWav) {
        int rate = 0;
        std::vector<short> wav = ReadWav(m_source.wavPath, rate);
        if (!wav.empty() && rate > 0 && rate != m_format.sampleRate) {
            // The first call passes no output buffer and only supplies the number of samples,
            // which sizes m_loop for the second call with otherwise equal arguments.
            long long n = KIVUtility::resample_pcm16(wav.data(), nullptr, rate, m_format.sampleRate,
                                                     static_cast<long long>(wav.size()), 1);
            m_loop.assign(static_cast<size_t>(n), 0);
            KIVUtility::resample_pcm16(wav.data(), m_loop.data(), rate, m_format.sampleRate,
                                       static_cast<long long>(wav.size()), 1);
        } else {
            // A file that could not be read leaves the loop empty, and Next then returns silence.
            m_loop = std::move(wav);
        }
    }
}

short SampleGenerator::Next() {
    switch (m_source.kind) {
        case MicrophoneSource::kSilence: return 0;
        // The mask keeps the value within 0 to 32767, so frame 32768 gives 0 again and the sample
        // is never negative.
        case MicrophoneSource::kCounter: return static_cast<short>(m_frame & 0x7FFF);
        // The phase is computed from the running frame index, not from the start of a block, so
        // the sine continues smoothly from one Fill to the next.
        case MicrophoneSource::kTone:
            return static_cast<short>(m_source.amplitude * 32767 *
                                      std::sin(2 * kPi * m_source.frequency * static_cast<double>(m_frame) /
                                               m_format.sampleRate));
        case MicrophoneSource::kMelody:
        case MicrophoneSource::kWav:
            // Wraps around the loop: with 44100 samples, frame 44100 plays sample 0 again. The
            // empty check also avoids a modulo by zero.
            return m_loop.empty() ? 0 : m_loop[static_cast<size_t>(m_frame % static_cast<long long>(m_loop.size()))];
    }
    return 0;
}

void SampleGenerator::Fill(unsigned char* out, int bytes) {
    const int channels = m_format.channels > 0 ? m_format.channels : 1;
    // A stereo request of 1764 bytes is 441 frames. Bytes beyond the last whole frame are not
    // written.
    const int frames = bytes / (2 * channels);
    // m_frame advances once per frame, not per channel, and every channel gets the same sample.
    // Next relies on this index and does not move it itself.
    for (int f = 0; f < frames; ++f, ++m_frame) {
        const short v = Next();
        for (int c = 0; c < channels; ++c) {
            // Samples are written low byte first, as PCM WAV data expects, whatever the byte order
            // of the host.
            out[0] = static_cast<unsigned char>(v & 0xFF);
            out[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
            out += 2;
        }
    }
}

}  // namespace detail

}  // namespace kivsim

// The control side of the simulated capture graphs: what each microphone hears, which formats
// it accepts, whether running graphs stream on their own thread at real-time pace or wait for a
// test to pump blocks, and counts of what is still running.
#pragma once

#include <string>
#include <vector>

namespace kivsim {

struct MicrophoneSource {
    enum Kind {
        kMelody,   // a short plucked arpeggio, looped (the default: audible in a demo)
        kSilence,
        kTone,     // a sine of `frequency` Hz at `amplitude` (0..1 of full scale)
        kWav,      // a 16-bit PCM WAV file, looped, converted to the capture format
        kCounter,  // each sample frame holds its index modulo 32768: lost or reordered blocks show
    };
    Kind kind = kMelody;
    double frequency = 440.0;
    double amplitude = 0.3;
    std::string wavPath;
};

// "melody", "silence", "counter", "tone:<Hz>[:<amplitude>]", "wav:<path>". False (and `source`
// untouched) for anything else.
bool ParseMicrophoneSource(const std::string& text, MicrophoneSource& source);

// The source of one microphone (by endpoint id), or of every microphone without its own (id "").
void SetMicrophoneSource(const std::string& endpointId, const MicrophoneSource& source);
MicrophoneSource GetMicrophoneSource(const std::string& endpointId);

struct WaveFormat {
    int sampleRate = 16000;
    int channels = 1;
    int bitsPerSample = 16;
    bool operator==(const WaveFormat&) const = default;
};
// The formats a microphone accepts through IAMStreamConfig::SetFormat, the first being its
// format until one is set (and its capability entry 0). Default for every microphone: 16-bit
// PCM at 8000, 11025, 16000, 22050, 32000, 44100 and 48000 Hz, mono and stereo, 44100 Hz
// stereo first.
void SetMicrophoneFormats(const std::string& endpointId, const std::vector<WaveFormat>& formats);
std::vector<WaveFormat> MicrophoneFormats(const std::string& endpointId);

enum class CaptureClock {
    kRealTime,  // a streaming thread per running audio graph, one block every 10 ms
    kPump,      // no thread: PumpMicrophoneBlocks delivers on the caller's thread
};
// Applies to graphs run from now on.
void SetCaptureClock(CaptureClock clock);
// Delivers `blocks` blocks to every running audio graph of pump mode, on this thread, in turn;
// returns how many callbacks were made.
int PumpMicrophoneBlocks(int blocks);

// Filter graphs whose media control runs, and streaming threads not yet joined.
int RunningCaptureGraphs();
int CaptureStreamingThreads();
// The endpoint ids of the microphones that running audio graphs capture, in start order.
std::vector<std::string> RunningMicrophones();
// Blocks delivered to grabber callbacks since the last reset.
long long DeliveredMicrophoneBlocks();

// Default sources and formats, real-time clock. Part of ResetMachine.
void ResetCaptureSimulation();

// Reads the host's settings of the simulated machine from the environment (kiv::Init calls it):
// KIVSIM_MIC_SOURCE: the source of every microphone, in the form ParseMicrophoneSource takes.
// Unknown values are ignored (the default source stays).
void ApplyHostEnvironment();

}  // namespace kivsim

namespace kivsim::detail {

// Makes the samples of one microphone in one format, block after block.
class SampleGenerator {
public:
    SampleGenerator(const MicrophoneSource& source, const WaveFormat& format);
    // Fills `bytes` bytes (whole sample frames) with the next samples.
    void Fill(unsigned char* out, int bytes);

private:
    short Next();

    MicrophoneSource m_source;
    WaveFormat m_format;
    long long m_frame = 0;         // sample frames made so far
    std::vector<short> m_loop;     // mono samples at the capture rate (WAV and melody)
};

bool AcceptsFormat(const std::string& endpointId, const WaveFormat& format);
CaptureClock CurrentCaptureClock();
void CountDeliveredBlock();

}  // namespace kivsim::detail

/*
 * Makes and measures mono 16 kHz audio by running command-line tools and reading back the files
 * they leave. Speech goes from espeak-ng into a WAV, then through the same ffmpeg decode as other
 * input. Comparison reduces each signal to loudness per window and correlates those curves, so it
 * follows rhythm and pauses rather than exact waveform or overall level.
 */
#include "EncodeTestUtil.h"

#include <cmath>
#include <cstring>
#include <fstream>

#include "support/TestSupport.h"

namespace kivtest {

std::vector<short> DecodeToPcm(const std::string& path) {
    const std::string raw = path + ".s16";
    RunResult r = Run({"ffmpeg", "-y", "-loglevel", "error", "-i", path, "-f", "s16le", "-ac", "1", "-ar", "16000", raw});
    std::vector<short> samples;
    if (r.exitCode != 0) return samples;
    std::string bytes = ReadFile(raw);
    // Integer division drops an odd trailing byte: 7 bytes give 3 samples, and 6 bytes are copied.
    samples.resize(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

std::vector<short> MakeSpeech(const std::string& dir, const std::string& text) {
    const std::string wav = dir + "/speech.wav";
    RunResult r = Run({"espeak-ng", "-s", "150", "-w", wav, text});
    if (r.exitCode != 0) return {};
    return DecodeToPcm(wav);
}

bool WriteWav16k(const std::string& path, const std::vector<short>& samples) {
    std::ofstream out(path, std::ios::binary);
    auto le32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto le16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data header make 36.
    le32(36 + bytes);
    out.write("WAVEfmt ", 8);
    le32(16);
    le16(1);
    le16(1);
    le32(16000);
    le32(32000);
    le16(2);
    le16(16);
    out.write("data", 4);
    le32(bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), bytes);
    return static_cast<bool>(out);
}

double Rms(const short* samples, size_t count) {
    double sum = 0;
    for (size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return count ? std::sqrt(sum / static_cast<double>(count)) : 0;
}

std::vector<double> Envelope(const std::vector<short>& samples) {
    std::vector<double> env;
    // A tail shorter than 320 samples is ignored, so 1000 samples give 3 windows. Adding 1 puts
    // digital silence at 0 dB instead of minus infinity.
    for (size_t at = 0; at + 320 <= samples.size(); at += 320) env.push_back(20 * std::log10(Rms(&samples[at], 320) + 1));
    return env;
}

double EnvelopeCorrelation(const std::vector<short>& a, const std::vector<short>& b, int maxLagWindows) {
    std::vector<double> ea = Envelope(a);
    std::vector<double> eb = Envelope(b);
    double best = -1;
    for (int lag = 0; lag <= maxLagWindows; ++lag) {
        // Only b is shifted, so a match is found when b runs late, not early. The size check keeps
        // the unsigned subtraction from wrapping; 50 and 45 windows at lag 10 overlap by 35.
        const size_t n = std::min(ea.size(), eb.size() > static_cast<size_t>(lag) ? eb.size() - lag : 0);
        if (n < 10) continue;
        double ma = 0, mb = 0;
        for (size_t i = 0; i < n; ++i) {
            ma += ea[i];
            mb += eb[i + lag];
        }
        ma /= n;
        mb /= n;
        double sab = 0, saa = 0, sbb = 0;
        for (size_t i = 0; i < n; ++i) {
            sab += (ea[i] - ma) * (eb[i + lag] - mb);
            saa += (ea[i] - ma) * (ea[i] - ma);
            sbb += (eb[i + lag] - mb) * (eb[i + lag] - mb);
        }
        // A flat envelope has no variance and would divide by zero. If no lag qualifies, the
        // result stays -1.
        if (saa > 0 && sbb > 0) best = std::max(best, sab / std::sqrt(saa * sbb));
    }
    return best;
}

}  // namespace kivtest

// Shared pieces of the encoder tests: a sink that records what it gets, speech made by
// espeak-ng, PCM read and written through ffmpeg, and envelope comparison.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/Sink.h"

namespace kivtest {

class RecordingSink : public CSink {
public:
    explicit RecordingSink(int id = 0) { m_sinkInfo.m_iId = id; }
    int StartSink() override { return 0; }
    int StopSink() override { return 0; }
    int PushData(std::shared_ptr<CCharBuffer> data) override {
        std::lock_guard<std::mutex> lock(mutex);
        bodies.emplace_back(data->m_pData, static_cast<size_t>(data->m_nSize));
        return 0;
    }
    void CloseRTMPSocket() override {}
    std::vector<std::string> Bodies() {
        std::lock_guard<std::mutex> lock(mutex);
        return bodies;
    }

    std::mutex mutex;
    std::vector<std::string> bodies;
};

// Speech of `text` by espeak-ng as 16 kHz mono 16-bit samples; empty when it failed.
std::vector<short> MakeSpeech(const std::string& dir, const std::string& text);
// Writes a 16 kHz mono 16-bit WAV file.
bool WriteWav16k(const std::string& path, const std::vector<short>& samples);
// Decodes any file ffmpeg reads to 16 kHz mono samples; empty when it failed.
std::vector<short> DecodeToPcm(const std::string& path);
// Energy envelope in 20 ms windows (dB).
std::vector<double> Envelope(const std::vector<short>& samples);
// The best correlation of the two envelopes over lags of up to `maxLagWindows` windows.
double EnvelopeCorrelation(const std::vector<short>& a, const std::vector<short>& b, int maxLagWindows = 10);
double Rms(const short* samples, size_t count);

}  // namespace kivtest

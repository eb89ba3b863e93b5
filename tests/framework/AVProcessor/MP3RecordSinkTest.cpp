// The MP3 recorder against ffmpeg and ffprobe: format, duration, the flushed tail, the LAME/Info
// tag, blocks larger than a chunk, and a worker that ended on a write error.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/KIVDataBuffer.h"
#include "framework/AVProcessor/MP3RecordSink.h"
#include "support/TestSupport.h"

namespace {

constexpr int kRate = 44100;
constexpr int kChannels = 2;
constexpr double kPi = 3.14159265358979323846;

// Interleaved stereo: 440 Hz left, 660 Hz right, amplitude 8000.
std::vector<int16_t> Tone(int frames) {
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * kChannels);
    for (int i = 0; i < frames; ++i) {
        pcm[2 * i] = static_cast<int16_t>(8000 * std::sin(2 * kPi * 440 * i / kRate));
        pcm[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(2 * kPi * 660 * i / kRate));
    }
    return pcm;
}

std::shared_ptr<CKIVDataBuffer> Block(const int16_t* samples, int count) {
    auto b = std::make_shared<CKIVDataBuffer>(count * 2);
    std::memcpy(b->m_pData, samples, static_cast<size_t>(count) * 2);
    b->m_iSize = count * 2;
    return b;
}

// Records `pcm` pushed in blocks of `blockSamples`; waits until every block was encoded.
void Record(const std::string& path, const std::vector<int16_t>& pcm, int blockSamples) {
    auto sink = std::make_shared<CMP3RecordSink>();
    ASSERT_EQ(sink->Init(path), 0);
    ASSERT_EQ(sink->StartThread(sink), 0);
    for (size_t at = 0; at < pcm.size(); at += static_cast<size_t>(blockSamples)) {
        const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(blockSamples), pcm.size() - at));
        EXPECT_EQ(sink->PushData(Block(pcm.data() + at, n)), 0);
    }
    ASSERT_TRUE(kivtest::WaitUntil([&] { return sink->Pending() == 0; }));
    EXPECT_EQ(sink->Stop(), 0);
}

std::string Probe(const std::string& path, const std::string& entries) {
    auto r = kivtest::Run({"ffprobe", "-v", "error", "-show_entries", entries, "-of", "default=nw=1", path});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
}

double Value(const std::string& probe, const std::string& key) {
    const size_t at = probe.find(key + "=");
    return at == std::string::npos ? -1 : std::atof(probe.c_str() + at + key.size() + 1);
}

// ffmpeg's decode as interleaved stereo samples.
std::vector<int16_t> Decode(const std::string& path, const kivtest::TempDir& dir) {
    const std::string raw = dir.File("decoded.raw");
    auto r = kivtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path, "-f", "s16le", "-ac", "2", "-ar",
                           "44100", raw});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "") << "ffmpeg complained";
    const std::string data = kivtest::ReadFile(raw);
    std::vector<int16_t> pcm(data.size() / 2);
    std::memcpy(pcm.data(), data.data(), pcm.size() * 2);
    return pcm;
}

double Rms(const int16_t* samples, size_t count) {
    double sum = 0;
    for (size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return count ? std::sqrt(sum / count) : 0;
}

// The file is 44100 Hz stereo MP3 whose duration matches what was pushed, in 10 ms blocks as the
// capture delivers them or in blocks larger than one encoder chunk; its first frame is the
// LAME/Info tag, and the decode keeps the tone to its very end (the encoder was flushed).
TEST(MP3RecordSink, DurationTagAndTail) {
    struct Case {
        const char* name;
        double seconds;
        int blockSamples;
    } cases[] = {
        {"10 s in 10 ms blocks", 10.0, 882},
        {"1 s in 10 ms blocks", 1.0, 882},
        {"2 s in 1 s blocks", 2.0, 88200},
        {"1.5 s in odd-sized blocks", 1.5, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kivtest::TempDir dir;
        const std::string path = dir.File("rec.mp3");
        const int frames = static_cast<int>(c.seconds * kRate);
        const std::vector<int16_t> pcm = Tone(frames);
        Record(path, pcm, c.blockSamples);

        const std::string probe = Probe(path, "stream=codec_name,sample_rate,channels:format=duration");
        EXPECT_NE(probe.find("codec_name=mp3"), std::string::npos) << probe;
        EXPECT_EQ(Value(probe, "sample_rate"), 44100) << probe;
        EXPECT_EQ(Value(probe, "channels"), 2) << probe;
        EXPECT_NEAR(Value(probe, "duration"), c.seconds, 0.1) << probe;

        const std::string file = kivtest::ReadFile(path);
        const std::string head = file.substr(0, 200);
        EXPECT_TRUE(head.find("Xing") != std::string::npos || head.find("Info") != std::string::npos)
            << "no Xing/Info tag in the first frame";
        EXPECT_NE(head.find("LAME"), std::string::npos) << "no LAME tag in the first frame";

        const std::vector<int16_t> decoded = Decode(path, dir);
        EXPECT_NEAR(static_cast<double>(decoded.size()) / kChannels / kRate, c.seconds, 0.1);
        // The last 100 ms of the input: as loud in the decode as in the input.
        const size_t tail = static_cast<size_t>(kRate / 10) * kChannels;
        // Within 10 ms of the input: without the flush some 50 ms of the end are gone.
        const long long missing = static_cast<long long>(pcm.size()) - static_cast<long long>(decoded.size());
        EXPECT_LE(std::llabs(missing) / kChannels, kRate / 100) << missing / kChannels << " sample frames short";
        ASSERT_GE(decoded.size(), tail);
        const size_t end = std::min(decoded.size(), pcm.size());
        const double expected = Rms(pcm.data() + pcm.size() - tail, tail);
        EXPECT_GT(Rms(decoded.data() + end - tail, tail), expected * 0.8) << "the tail is missing";
    }
}

// The frames of an MPEG-1 Layer III file: each header's bit rate (kbit/s), channel mode,
// original bit and the side information's main_data_begin (the bit reservoir's back pointer).
struct Mp3Frame {
    int kbps = 0;
    int mode = 0;  // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
    bool original = false;
    int mainDataBegin = 0;
    size_t offset = 0;
};

std::vector<Mp3Frame> Mp3Frames(const std::string& file) {
    static const int kKbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    std::vector<Mp3Frame> frames;
    size_t at = 0;
    while (at + 6 <= file.size()) {
        const auto* b = reinterpret_cast<const uint8_t*>(file.data() + at);
        // Sync, MPEG-1 (3), Layer III (1); a 44100 Hz sample rate (index 0).
        if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0 || ((b[1] >> 3) & 3) != 3 || ((b[1] >> 1) & 3) != 1 ||
            ((b[2] >> 2) & 3) != 0)
            break;
        Mp3Frame f;
        f.kbps = kKbps[b[2] >> 4];
        if (f.kbps == 0) break;
        f.mode = b[3] >> 6;
        f.original = (b[3] >> 2) & 1;
        const size_t side = (b[1] & 1) ? 4 : 6;  // a CRC follows the header when the bit is clear
        f.mainDataBegin = (static_cast<uint8_t>(file[at + side]) << 1) | (static_cast<uint8_t>(file[at + side + 1]) >> 7);
        f.offset = at;
        frames.push_back(f);
        at += static_cast<size_t>(144000 * f.kbps / kRate + ((b[2] >> 1) & 1));
    }
    return frames;
}

// What the recorder configures LAME with, read back from the file: every frame joint stereo and
// marked original, with the bit reservoir off; the first frame a Xing tag (a VBR stream, as the
// r3mix preset makes it, with frames of several bit rates) followed by the LAME tag, whose VBR
// method (4, "mtrh"), preset (V3, what LAME maps r3mix to) and stereo mode agree. The
// 128 kbit/s of the record leave no trace: the preset's VBR takes the place of a fixed rate.
TEST(MP3RecordSink, TheConfigurationReadsBackFromTheFile) {
    kivtest::TempDir dir;
    const std::string path = dir.File("config.mp3");
    std::vector<int16_t> pcm = Tone(3 * kRate);
    // Louder and quieter stretches, so a VBR stream uses several bit rates.
    for (size_t i = 0; i < pcm.size(); ++i)
        if ((i / (kRate / 2)) % 2) pcm[i] = static_cast<int16_t>(pcm[i] / 16 + ((i * 7919) % 200) - 100);
    Record(path, pcm, 1764);
    const std::string file = kivtest::ReadFile(path);
    const std::vector<Mp3Frame> frames = Mp3Frames(file);
    ASSERT_GT(frames.size(), 100u);
    std::set<int> rates;
    for (const Mp3Frame& f : frames) {
        EXPECT_EQ(f.mode, 1) << "frame at " << f.offset << " is not joint stereo";
        EXPECT_TRUE(f.original) << "frame at " << f.offset;
        EXPECT_EQ(f.mainDataBegin, 0) << "frame at " << f.offset << " uses the bit reservoir";
        rates.insert(f.kbps);
    }
    const std::string tag = file.substr(4 + 32, 4);
    const std::string lame = file.substr(4 + 32 + 120, 36);
    ASSERT_EQ(lame.substr(0, 4), "LAME");
    const int vbrMethod = static_cast<uint8_t>(lame[9]) & 0x0F;
    const int minKbps = static_cast<uint8_t>(lame[20]);
    const int stereoMode = (static_cast<uint8_t>(lame[24]) >> 2) & 7;
    const int preset = ((static_cast<uint8_t>(lame[26]) & 7) << 8) | static_cast<uint8_t>(lame[27]);
    std::printf("tag %s, VBR method %d, min %d kbit/s, stereo %d, preset %d, %zu bit rates from %d to %d\n",
                tag.c_str(), vbrMethod, minKbps, stereoMode, preset, rates.size(), *rates.begin(), *rates.rbegin());
    EXPECT_EQ(tag, "Xing") << "not a VBR stream";
    EXPECT_EQ(vbrMethod, 4);
    EXPECT_EQ(preset, 470);
    EXPECT_EQ(stereoMode, 3) << "not joint stereo";
    EXPECT_GT(rates.size(), 3u);
}

// A worker that could not write ends the recording; what is pushed after that is dropped rather
// than queued, and the stop still returns.
TEST(MP3RecordSink, WriteErrorEndsTheWorkerAndLaterPushesAreDropped) {
    auto sink = std::make_shared<CMP3RecordSink>();
    ASSERT_EQ(sink->Init("/dev/full"), 0);
    ASSERT_EQ(sink->StartThread(sink), 0);
    const std::vector<int16_t> pcm = Tone(kRate);
    for (size_t at = 0; at + 1764 <= pcm.size(); at += 1764) sink->PushData(Block(pcm.data() + at, 1764));
    ASSERT_TRUE(kivtest::WaitUntil([&] { return !sink->IsRunning(); })) << "the worker went on after a failed write";
    for (int i = 0; i < 100; ++i) sink->PushData(Block(pcm.data(), 1764));
    EXPECT_EQ(sink->Pending(), 0u);
    EXPECT_EQ(sink->Stop(), 0);
}

TEST(MP3RecordSink, InitFailsForAFolderThatDoesNotExist) {
    kivtest::TempDir dir;
    CMP3RecordSink sink;
    EXPECT_EQ(sink.Init(dir.File("missing/rec.mp3")), -1);
    EXPECT_EQ(sink.Stop(), 0);
}

// Stopped without a worker, the file still ends as a valid (empty) MP3 with its tag.
TEST(MP3RecordSink, StopWithoutWorkerClosesTheFile) {
    kivtest::TempDir dir;
    const std::string path = dir.File("empty.mp3");
    {
        CMP3RecordSink sink;
        ASSERT_EQ(sink.Init(path), 0);
        sink.PushData(Block(Tone(882).data(), 1764));
        EXPECT_EQ(sink.Stop(), 0);
        EXPECT_EQ(sink.Stop(), 0);
    }
    EXPECT_EQ(kivtest::ReadFile(path).substr(0, 1), "\xFF");
}

}  // namespace

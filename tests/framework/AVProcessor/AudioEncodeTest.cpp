// The microphone's encoder: frame collection and sequence headers per sink, AAC and Speex that
// decode back to the speech that went in, the echo canceller and the noise suppressor at work,
// the far-end list's cap, and start/stop cycles of capture and encoder while blocks flow.
#include <gtest/gtest.h>
#include <speex/speex.h>

#include <cmath>
#include <cstring>
#include <random>

#include "EncodeTestUtil.h"
#include "common/KIVDataBuffer.h"
#include "common/KIVUtility.h"
#include "common/ShortBuffer.h"
#include "framework/AVDevice/DeviceTimings.h"
#include "framework/AVCapture/AudioCapture.h"
#include "framework/AVDevice/AVDeviceHelper.h"
#include "framework/AVDevice/DeviceChangeWatcher.h"
#include "framework/AVProcessor/AudioEncodeProcessor.h"
#include "framework/AVProcessor/AudioProcessingChain.h"
#include "framework/AVProcessor/AudioEncodeTimings.h"
#include "framework/AVProcessor/AudioFarEnd.h"
#include "framework/Utility/AudioHandle.h"
#include "platform/Machine.h"
#include "platform/MicrophoneSim.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using kivtest::RecordingSink;

constexpr double kPi = 3.14159265358979323846;

class AudioEncodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        AudioEncodeTimings fast;
        fast.unInitDelayMs = 0;
        fast.seqHeaderDelayMs = 0;
        AudioEncodeTimings::SetForTest(fast);
        echo_data_write(nullptr);
    }
    void TearDown() override {
        AudioEncodeTimings::SetForTest(AudioEncodeTimings{});
        g_bAecEnabled = true;
        g_bNsEnabled = true;
    }
    static AVParam Param(int codec) {
        AVParam p;
        p.audio.iAudioCodecId = codec;
        return p;
    }
    static int Push(CAudioEncodeProcessor& enc, const short* samples, int count = 160) {
        auto block = std::make_shared<CKIVDataBuffer>(count * 2);
        std::memcpy(block->m_pData, samples, static_cast<size_t>(count) * 2);
        block->m_iSize = count * 2;
        return enc.PushData(block);
    }
    // Runs `pcm` through the encoder in 10 ms blocks; returns what one sink got.
    static std::vector<std::string> Encode(int codec, const std::vector<short>& pcm) {
        CAudioEncodeProcessor enc;
        AVParam p = Param(codec);
        EXPECT_EQ(enc.Init(&p), 0);
        auto sink = std::make_shared<RecordingSink>();
        enc.AddSink(sink);
        for (size_t at = 0; at + 160 <= pcm.size(); at += 160) EXPECT_EQ(Push(enc, &pcm[at]), 0);
        EXPECT_EQ(enc.UnInit(), 0);
        return sink->Bodies();
    }
};

std::string Hex(const std::string& s, size_t n) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < std::min(n, s.size()); ++i) {
        std::snprintf(b, sizeof b, "%02X", static_cast<uint8_t>(s[i]));
        out += b;
    }
    return out;
}

struct FrameCase {
    const char* name;
    int codec;
    int blocks;
    bool sinkBeforeInit;
    int frames;  // encoded frames the sink gets (the header not counted)
};

// AAC: 1024-sample frames from 160-sample blocks, every frame delivered (a sink added before
// Init too) once UnInit drained the encoder, whose output runs one frame behind; Speex: one
// frame per two blocks.
const FrameCase kFrameCases[] = {
    {"AAC, sink added after Init", 10, 64, false, 10 + 1},
    {"AAC, sink added before Init", 10, 64, true, 10 + 1},
    {"AAC, fewer blocks than a frame", 10, 6, false, 0},
    {"Speex, sink added after Init", 11, 20, false, 10},
    {"Speex, odd block count", 11, 21, true, 10},
};

TEST_F(AudioEncodeTest, FramesAndHeadersPerSink) {
    std::vector<short> tone(160);
    for (const FrameCase& c : kFrameCases) {
        SCOPED_TRACE(c.name);
        CAudioEncodeProcessor enc;
        auto sink = std::make_shared<RecordingSink>(10000);
        AVParam p = Param(c.codec);
        if (c.sinkBeforeInit) enc.AddSink(sink);
        ASSERT_EQ(enc.Init(&p), 0);
        if (!c.sinkBeforeInit) enc.AddSink(sink);
        long long n = 0;
        for (int b = 0; b < c.blocks; ++b) {
            for (short& s : tone) s = static_cast<short>(8000 * std::sin(2 * kPi * 440 * static_cast<double>(n++) / 16000));
            ASSERT_EQ(Push(enc, tone.data()), 0);
        }
        ASSERT_EQ(enc.UnInit(), 0);
        std::vector<std::string> bodies = sink->Bodies();
        if (c.codec == 10) {
            ASSERT_GE(bodies.size(), 1u);
            EXPECT_EQ(Hex(bodies[0], 8), "A6001408") << "the sequence header comes first";
            EXPECT_EQ(static_cast<int>(bodies.size()) - 1, c.frames);
            for (size_t i = 1; i < bodies.size(); ++i) EXPECT_EQ(Hex(bodies[i], 2), "A601") << i;
        } else {
            EXPECT_EQ(static_cast<int>(bodies.size()), c.frames);
            EXPECT_EQ(p.audio.iAudioCodecId, 11);
            for (const std::string& b : bodies) EXPECT_EQ(Hex(b, 1), "B6");
        }
    }
}

// The ADTS flag never puts bare ADTS frames into FLV sinks; a second sink added mid-stream gets
// the header at once; UnInit clears the sinks.
TEST_F(AudioEncodeTest, AdtsFlagAndLateSink) {
    CAudioEncodeProcessor enc;
    AVParam p = Param(10);
    p.iAdts = 1;
    ASSERT_EQ(enc.Init(&p), 0);
    auto first = std::make_shared<RecordingSink>(10000);
    enc.AddSink(first);
    std::vector<short> block(160, 1000);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(Push(enc, block.data()), 0);
    auto late = std::make_shared<RecordingSink>(10001);
    enc.AddSink(late);
    ASSERT_EQ(late->Bodies().size(), 1u);
    EXPECT_EQ(Hex(late->Bodies()[0], 4), "A6001408");
    for (const std::string& b : first->Bodies()) EXPECT_EQ(static_cast<uint8_t>(b[0]), 0xA6) << "no 0xFFF1 ADTS sync";
    enc.RemoveSink(10001);
    ASSERT_EQ(enc.UnInit(), 0);
    const size_t got = first->Bodies().size();
    EXPECT_EQ(Push(enc, block.data()), -1) << "not initialised";
    EXPECT_EQ(first->Bodies().size(), got);
}

TEST_F(AudioEncodeTest, RejectsWhatItCannotEncode) {
    CAudioEncodeProcessor enc;
    std::vector<short> block(882, 0);
    EXPECT_EQ(Push(enc, block.data(), 160), -1) << "before Init";
    AVParam bad = Param(12);
    EXPECT_EQ(enc.Init(&bad), -1);
    EXPECT_EQ(enc.Init(nullptr), -1);
    AVParam p = Param(10);
    ASSERT_EQ(enc.Init(&p), 0);
    EXPECT_EQ(Push(enc, block.data(), 882), -1) << "44.1 kHz stereo blocks are not 10 ms at 16 kHz";
    EXPECT_EQ(Push(enc, block.data(), 159), -1);
    EXPECT_EQ(enc.PushData(nullptr), -1);
    EXPECT_EQ(Push(enc, block.data(), 160), 0);
    EXPECT_EQ(enc.UnInit(), 0);
}

// A closed chain has no block buffers left, so it must not take blocks until it is opened again.
TEST(AudioProcessingChain, ReadyOnlyBetweenOpenAndClose) {
    CAudioProcessingChain chain;
    EXPECT_FALSE(chain.Ready()) << "before Open";
    chain.Open(16000);
    EXPECT_TRUE(chain.Ready()) << "after Open";
    chain.Close();
    EXPECT_FALSE(chain.Ready()) << "after Close";
    chain.Open(16000);
    EXPECT_TRUE(chain.Ready()) << "opened again";
    chain.Close();
}

class SpeechTest : public AudioEncodeTest {
protected:
    void SetUp() override {
        AudioEncodeTest::SetUp();
        speech = kivtest::MakeSpeech(dir.path(), "The quick brown fox jumps over the lazy dog. One, two, three, four.");
        ASSERT_GT(speech.size(), 16000u) << "espeak-ng made no speech";
    }
    // Plays the speech three times as the far end (chunks at `farRate`) while the microphone
    // hears it back 40 ms later at half level, through `e` (Init'ed for Speex, gain control
    // closed here); the level of the decoded output over the last loop, after the canceller
    // has converged. Ends with UnInit.
    double EchoResidual(CAudioEncodeProcessor& e, int farRate) {
        e.setAudioProcessMode(2, false, 0);
        auto sink = std::make_shared<RecordingSink>();
        e.AddSink(sink);
        const size_t delay = 640;  // 40 ms
        std::vector<short> far = speech;
        for (int loop = 0; loop < 2; ++loop) far.insert(far.end(), speech.begin(), speech.end());
        for (size_t at = 0; at + 160 <= far.size(); at += 160) {
            if (farRate == 16000) {
                auto played = std::make_shared<CShortBuffer>(160);
                std::memcpy(played->m_pData, &far[at], 320);
                echo_data_write(played);
            } else {
                const int n = farRate / 100;
                auto played = std::make_shared<CShortBuffer>(n);
                KIVUtility::resample_pcm16(&far[at], played->m_pData, 16000, farRate, 160, 1);
                echo_data_write_at(played, farRate, 1);
            }
            std::vector<short> near(160);
            for (size_t i = 0; i < 160; ++i) near[i] = at + i >= delay ? static_cast<short>(far[at + i - delay] / 2) : 0;
            Push(e, near.data());
        }
        e.UnInit();
        void* dec = speex_decoder_init(speex_lib_get_mode(SPEEX_MODEID_WB));
        SpeexBits bits;
        speex_bits_init(&bits);
        std::vector<short> out;
        std::vector<short> frame(320);
        for (const std::string& b : sink->Bodies()) {
            speex_bits_read_from(&bits, const_cast<char*>(b.data()) + 1, static_cast<int>(b.size()) - 1);
            speex_decode_int(dec, &bits, frame.data());
            out.insert(out.end(), frame.begin(), frame.end());
        }
        speex_bits_destroy(&bits);
        speex_decoder_destroy(dec);
        const size_t from = out.size() * 2 / 3;
        return kivtest::Rms(&out[from], out.size() - from);
    }

    kivtest::TempDir dir;
    std::vector<short> speech;
};

// AAC frames wrapped in ADTS by the shared helper decode with ffmpeg to the input's length
// (within the frame of encoder delay and the unfilled tail) and the speech comes back.
TEST_F(SpeechTest, AacDecodesToTheSpeech) {
    std::vector<std::string> bodies = Encode(10, speech);
    ASSERT_GT(bodies.size(), 2u);
    std::string adts;
    for (size_t i = 1; i < bodies.size(); ++i) {
        uint8_t header[7];
        const int raw = static_cast<int>(bodies[i].size()) - 2;
        ASSERT_EQ(KIVUtility::make_aac_header(header, 0, 0, 1, 16000, 1, raw), 0);
        adts.append(reinterpret_cast<char*>(header), 7);
        adts.append(bodies[i], 2, std::string::npos);
    }
    ASSERT_TRUE(kivtest::WriteFile(dir.File("out.aac"), adts));
    std::vector<short> decoded = kivtest::DecodeToPcm(dir.File("out.aac"));
    const long long in = static_cast<long long>(speech.size() / 160 * 160);
    EXPECT_NEAR(static_cast<double>(decoded.size()), static_cast<double>(in), 2048.0);
    EXPECT_GT(kivtest::EnvelopeCorrelation(speech, decoded), 0.7);
}

TEST_F(SpeechTest, SpeexDecodesToTheSpeech) {
    std::vector<std::string> bodies = Encode(11, speech);
    ASSERT_GT(bodies.size(), 10u);
    void* dec = speex_decoder_init(speex_lib_get_mode(SPEEX_MODEID_WB));
    SpeexBits bits;
    speex_bits_init(&bits);
    std::vector<short> decoded;
    std::vector<short> frame(320);
    for (const std::string& b : bodies) {
        speex_bits_read_from(&bits, const_cast<char*>(b.data()) + 1, static_cast<int>(b.size()) - 1);
        ASSERT_EQ(speex_decode_int(dec, &bits, frame.data()), 0);
        decoded.insert(decoded.end(), frame.begin(), frame.end());
    }
    speex_bits_destroy(&bits);
    speex_decoder_destroy(dec);
    EXPECT_NEAR(static_cast<double>(decoded.size()), static_cast<double>(speech.size()), 320.0);
    EXPECT_GT(kivtest::EnvelopeCorrelation(speech, decoded), 0.7);
}

// Noise suppression lowers the floor of noisy speech: the quiet stretches lose energy while the
// loud ones keep theirs.
TEST_F(SpeechTest, NoiseSuppressionLowersTheFloor) {
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 600);
    std::vector<short> noisy(speech.size() + 16000 * 2, 0);
    for (size_t i = 0; i < noisy.size(); ++i) {
        const double s = i >= 16000 && i - 16000 < speech.size() ? speech[i - 16000] : 0;
        noisy[i] = static_cast<short>(std::clamp(s + noise(random), -32768.0, 32767.0));
    }
    std::vector<short> cleaned = noisy;
    CAudioHandle ns;
    for (size_t at = 0; at + 160 <= cleaned.size(); at += 160) ns.getNsData(&cleaned[at], 160);
    // The first second is noise alone (after half a second for the estimate to settle).
    const double before = kivtest::Rms(&noisy[8000], 8000);
    const double after = kivtest::Rms(&cleaned[8000], 8000);
    EXPECT_GT(20 * std::log10(before / after), 10.0) << before << " -> " << after;
    const double speechBefore = kivtest::Rms(&noisy[16000], speech.size());
    const double speechAfter = kivtest::Rms(&cleaned[16000], speech.size());
    EXPECT_GT(speechAfter, speechBefore * 0.5);
}

// The echo canceller removes a far end that comes back into the microphone 40 ms later: the
// echo return loss enhancement of the chain (without gain control) is measured in dB, for a
// player at the canceller's rate and for one at 48 kHz (480-sample chunks, resampled).
TEST_F(SpeechTest, EchoCancellerReducesTheFarEnd) {
    g_bNsEnabled = false;
    // The chain's output with the canceller on and off.
    auto run = [&](bool aec, int farRate) {
        g_bAecEnabled = aec;
        CAudioEncodeProcessor e;
        AVParam q = Param(11);
        EXPECT_EQ(e.Init(&q), 0);
        return EchoResidual(e, farRate);
    };
    const double without = run(false, 16000);
    for (int rate : {16000, 48000}) {
        const double with = run(true, rate);
        const double erle = 20 * std::log10(without / (with + 1));
        std::printf("ERLE with the far end at %d Hz: %.1f dB\n", rate, erle);
        EXPECT_GT(erle, 5.0) << rate;
    }
}

// A publish's encoder and a screen recording's both take the microphone; the recording ends
// first. The publish keeps its echo cancellation: the far end still reaches its canceller.
TEST_F(SpeechTest, EchoCancellationOutlivesAnotherEncodersEnd) {
    g_bNsEnabled = false;
    auto run = [&](bool aec) {
        g_bAecEnabled = aec;
        CAudioEncodeProcessor publish;
        AVParam q = Param(11);
        EXPECT_EQ(publish.Init(&q), 0);
        {
            CAudioEncodeProcessor recording;
            AVParam r = Param(10);
            EXPECT_EQ(recording.Init(&r), 0);
            std::vector<short> silence(160, 0);
            for (int i = 0; i < 10; ++i) {
                Push(recording, silence.data());
                Push(publish, silence.data());
            }
            EXPECT_EQ(recording.UnInit(), 0);
        }
        return EchoResidual(publish, 16000);
    };
    const double without = run(false);
    const double with = run(true);
    const double erle = 20 * std::log10(without / (with + 1));
    std::printf("ERLE after the other encoder ended: %.1f dB\n", erle);
    EXPECT_GT(erle, 5.0);
}

// Nothing drains the far end while no block comes: the list keeps the newest chunks only; a far
// end at 48 kHz is brought to the canceller's rate.
TEST_F(AudioEncodeTest, FarEndIsCapped) {
    CAudioEncodeProcessor enc;
    AVParam p = Param(10);
    ASSERT_EQ(enc.Init(&p), 0);
    for (int i = 0; i < kMaxPlayedData + 50; ++i) {
        auto b = std::make_shared<CShortBuffer>(480);
        b->m_nParam1 = i;  // which chunk this was
        echo_data_write(b);
    }
    EXPECT_EQ(PlayedDataCount(), kMaxPlayedData);
    std::list<std::shared_ptr<CShortBuffer>> taken = TakePlayedData();
    ASSERT_EQ(taken.size(), static_cast<size_t>(kMaxPlayedData));
    EXPECT_EQ(taken.front()->m_nParam1, 50) << "the oldest went";
    echo_data_write_at(std::make_shared<CShortBuffer>(480), 48000, 1);
    std::vector<short> block(160, 0);
    EXPECT_EQ(Push(enc, block.data()), 0);
    EXPECT_EQ(PlayedDataCount(), 0);
    echo_data_write(nullptr);
    EXPECT_FALSE(g_bFarEndPresent.load());
    ASSERT_EQ(enc.UnInit(), 0);
    echo_data_write(std::make_shared<CShortBuffer>(160));
    EXPECT_EQ(PlayedDataCount(), 0) << "no canceller, no far end kept";
}

// Capture and encoder started and stopped 50 times while blocks flow in real time; UnInit runs
// while the streaming thread is inside the chain.
TEST_F(AudioEncodeTest, StartStopCyclesWhileBlocksFlow) {
    kivsim::ResetMachine();
    { DeviceTimings t; t.settleDelayMs = 0; DeviceTimings::SetForTest(t); }
    {
        webrtc::CAVDeviceHelper devices;
        ASSERT_EQ(devices.Init(), 0);
        CAudioCapture capture(&devices);
        auto sink = std::make_shared<RecordingSink>(10000);
        for (int cycle = 0; cycle < 50; ++cycle) {
            auto enc = std::make_shared<CAudioEncodeProcessor>();
            AVParam p = Param(cycle % 2 ? 11 : 10);
            ASSERT_EQ(enc->Init(&p), 0);
            enc->AddSink(sink);
            AVParam cp;
            ASSERT_EQ(capture.StartCapture(&cp), 0);
            capture.AddProcessor(enc);
            const long long seen = kivsim::DeliveredMicrophoneBlocks();
            ASSERT_TRUE(kivtest::WaitUntil([&] { return kivsim::DeliveredMicrophoneBlocks() >= seen + 3; }, 5s));
            EXPECT_EQ(enc->UnInit(), 0);
            if (cycle % 3 == 0) {
                ASSERT_EQ(enc->Init(&p), 0);
            }
            capture.StopCapture();
        }
        EXPECT_GT(sink->Bodies().size(), 0u);
        devices.UnInit();
    }
    EXPECT_EQ(kivsim::CaptureStreamingThreads(), 0);
    EXPECT_EQ(kivsim::LiveComObjects(), 0);
    kivsim::ResetMachine();
}

}  // namespace

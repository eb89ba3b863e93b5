// The media paths of the first engine's bridge: the audio frame observer, the local playback
// heard through SDL's disk driver, the frame exchange and the external video source.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "RtcHost.h"
#include "common/CharBuffer.h"
#include "framework/AVPlay/AudioLivePlayer.h"
#include "framework/rtc/agorartc/AGEngineEventHandler.h"
#include "framework/rtc/agorartc/AGInterface.h"
#include "framework/rtc/agorartc/AgoraVideoSource.h"
#include "framework/rtc/agorartc/AudioProcObserver.h"
#include "framework/rtc/agorartc/FrameExchange.h"

using namespace rtctest;
namespace sim = kivsim::agsdk;

namespace {

class RecordingPlayer : public CAudioLivePlayer {
public:
    int PushPcmData(std::shared_ptr<CCharBuffer> input) override {
        std::lock_guard<std::mutex> lock(mutex);
        sizes.push_back(input->m_nSize);
        const short* s = reinterpret_cast<const short*>(input->m_pData);
        samples.insert(samples.end(), s, s + input->m_nSize / 2);
        return 1;
    }
    std::mutex mutex;
    std::vector<int> sizes;
    std::vector<short> samples;
};

TEST(AudioObserver, RefusesBadFramesAndConvertsOtherFormats) {
    CAudioProcObserver observer;
    auto player = std::make_shared<RecordingPlayer>();
    observer.SetSink(player, 48000, 1);
    std::vector<short> pcm(44100 / 100 * 2 * 10, 1000);
    struct Case {
        const char* name;
        int samples, bytesPerSample, channels, rate;
        bool nullBuffer;
        int expectedBytes;  // 0: refused
    };
    const Case cases[] = {
        {"48 kHz mono", 480, 2, 1, 48000, false, 960},
        {"null data", 480, 2, 1, 48000, true, 0},
        {"no samples", 0, 2, 1, 48000, false, 0},
        {"negative samples", -480, 2, 1, 48000, false, 0},
        {"8-bit", 480, 1, 1, 48000, false, 0},
        {"no channels", 480, 2, 0, 48000, false, 0},
        {"too large", 192000, 2, 8, 192000, false, 0},
        {"44.1 kHz stereo to 48 kHz mono", 441, 2, 2, 44100, false, 960},
        {"16 kHz mono to 48 kHz", 160, 2, 1, 16000, false, 960},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        player->sizes.clear();
        agsdk::AudioFrame frame;
        frame.samples = c.samples;
        frame.bytesPerSample = c.bytesPerSample;
        frame.channels = c.channels;
        frame.samplesPerSec = c.rate;
        frame.buffer = c.nullBuffer ? nullptr : pcm.data();
        EXPECT_TRUE(observer.OnAudioFrame(frame));
        if (c.expectedBytes == 0) {
            EXPECT_TRUE(player->sizes.empty());
        } else {
            ASSERT_EQ(1u, player->sizes.size());
            EXPECT_EQ(c.expectedBytes, player->sizes[0]);
        }
    }
    // Any channel count is mixed down to the mean of all its channels.
    const std::vector<std::pair<std::vector<short>, short>> mixes = {
        {{1000, 3000}, 2000}, {{300, 600, 900}, 600}, {{1000, 2000, 3000, 6000}, 3000}, {{-8, -8, -8, -8, -8, -8}, -8}};
    agsdk::AudioFrame frame;
    for (const auto& [channels, mean] : mixes) {
        std::vector<short> pcm2 = channels;
        pcm2.insert(pcm2.end(), channels.begin(), channels.end());  // two samples
        frame.samples = 2;
        frame.channels = static_cast<int>(channels.size());
        frame.buffer = pcm2.data();
        player->samples.clear();
        observer.OnAudioFrame(frame);
        EXPECT_EQ((std::vector<short>{mean, mean}), player->samples) << channels.size() << " channels";
    }
    // Without a sink nothing is handed on.
    observer.ClearSink();
    player->sizes.clear();
    observer.OnAudioFrame(frame);
    EXPECT_TRUE(player->sizes.empty());
}

TEST(FrameExchange, BoundsAndTimestamps) {
    auto& exchange = CFrameExchange::GetInstance();
    std::vector<uint8_t> big(CFrameExchange::kFrameExchangeBytes + 1, 7);
    EXPECT_TRUE(exchange.PutFrame(big.data(), CFrameExchange::kFrameExchangeBytes, 42));
    EXPECT_FALSE(exchange.PutFrame(big.data(), big.size(), 43));
    uint32_t ts = 0;
    EXPECT_TRUE(exchange.GetFrame(nullptr, 0, ts));
    EXPECT_EQ(42u, ts);
    EXPECT_FALSE(exchange.GetFrame(big.data(), big.size(), ts));
    uint8_t first[4] = {};
    EXPECT_TRUE(exchange.GetFrame(first, sizeof(first), ts));
    EXPECT_EQ(7, first[3]);
}

class CountingConsumer : public agsdk::IVideoFrameConsumer {
public:
    void consumeRawVideoFrame(const unsigned char*, int format, int, int, int, long) override {
        EXPECT_EQ(1, format);
        frames.fetch_add(1);
    }
    std::atomic<int> frames{0};
};

TEST(VideoSource, OnePumpUntilDestroyedEvenWhenStartedTwice) {
    int baseline = kivtest::ThreadBaseline();
    CountingConsumer consumer;
    {
        CAgoraVideoSource source;
        source.onInitialize(&consumer);
        EXPECT_TRUE(source.onStart());
        EXPECT_TRUE(source.onStart());
        EXPECT_EQ(baseline + 1, kivtest::ThreadCount());
        source.SignalStart();
        EXPECT_TRUE(kivtest::WaitUntil([&] { return consumer.frames.load() >= 2; }));
        source.onStop();
        int after = consumer.frames.load();
        // Detached: no frame reaches the consumer any more.
        EXPECT_TRUE(kivtest::WaitUntil([&] { return consumer.frames.load() <= after + 1; }));
        // Destroyed while never signalled would wait forever without the stop flag; here the
        // destructor must end a pump that is running.
    }
    EXPECT_TRUE(kivtest::ThreadCountReturnsTo(baseline));
    {
        CAgoraVideoSource waiting;  // a pump waiting for its start event
        waiting.onStart();
    }
    EXPECT_TRUE(kivtest::ThreadCountReturnsTo(baseline));
}

// At process exit the adapter (a function-local static) goes, and with it its video source,
// whose pump takes frames from the exchange until it is joined: the exchange must outlive the
// adapter. An exit handler registered right after the adapter was built runs before the
// adapter's destructor, so what it finds is what the pump finds then.
void ExitWithThePumpRunning() {
    static CountingConsumer consumer;
    CAgoraVideoSource& source = CAGInterface::GetInstance().VideoSourceForTest();
    std::atexit([] {
        uint8_t frame[64];
        uint32_t ts = 0;
        if (!CFrameExchange::GetInstance().GetFrame(frame, sizeof(frame), ts)) std::_Exit(3);
    });
    source.onInitialize(&consumer);
    source.onStart();
    source.SignalStart();
    if (!kivtest::WaitUntil([] { return consumer.frames.load() >= 2; })) std::_Exit(2);
    std::exit(0);
}

TEST(FrameExchangeDeathTest, OutlivesTheAdapterAtExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no exchange built yet
    EXPECT_EXIT(ExitWithThePumpRunning(), ::testing::ExitedWithCode(0), "");
}

TEST(RelayLayout, UsersFillTheSmallestGridRowByRow) {
    struct Cell {
        int x, y, width, height;
    };
    const std::vector<std::vector<Cell>> cases = {
        {{0, 0, 640, 480}},
        {{0, 0, 320, 480}, {320, 0, 320, 480}},
        {{0, 0, 320, 240}, {320, 0, 320, 240}, {0, 240, 320, 240}},
        {{0, 0, 213, 240}, {213, 0, 213, 240}, {426, 0, 213, 240}, {0, 240, 213, 240}, {213, 240, 213, 240}},
    };
    for (const auto& cells : cases) {
        std::vector<unsigned int> uids;
        for (size_t i = 0; i < cells.size(); ++i) uids.push_back(100 + static_cast<unsigned>(i));
        const auto users = CAGEngineEventHandler::PlaceRelayUsers(uids);
        ASSERT_EQ(cells.size(), users.size());
        for (size_t i = 0; i < cells.size(); ++i) {
            SCOPED_TRACE(kivtest::Fmt("%zu users, cell %zu", cells.size(), i));
            EXPECT_EQ(uids[i], users[i].uid);
            EXPECT_EQ(cells[i].x, users[i].x);
            EXPECT_EQ(cells[i].y, users[i].y);
            EXPECT_EQ(cells[i].width, users[i].width);
            EXPECT_EQ(cells[i].height, users[i].height);
        }
    }
    // More users than the 5 x 5 grid: only its cells.
    EXPECT_EQ(25u, CAGEngineEventHandler::PlaceRelayUsers(std::vector<unsigned int>(30, 1)).size());
}

// The local audio the engine hands over is heard: SDL's disk driver file holds about half a
// second of silence, then the 1 kHz tone without a gap.
TEST(LocalPlayback, ToneThroughTheDiskDriver) {
    kivtest::TempDir dir;
    const std::string file = dir.File("played.raw");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    {
        RtcHost host;
        ASSERT_EQ(0, kiv::rtc::RTC_Init(kiv::kSdkAgora, "app", "room", 5, "", true, nullptr));
        ASSERT_TRUE(host.WaitFor(1));
        sim::StartAudioFeed({48000, 1, 1000, 8000});
        ASSERT_EQ(0, kiv::rtc::RTC_StartPlayback(kiv::kSdkAgora, kiv::kMediaAudio, nullptr, kiv::kVideoRes640x480));
        const size_t enough = 48000 * 2 * 2;  // two seconds
        EXPECT_TRUE(kivtest::WaitUntil([&] { return kivtest::ReadFile(file).size() >= enough; }));
        EXPECT_EQ(0, kiv::rtc::RTC_StopPlayback(kiv::kSdkAgora, kiv::kMediaAudio));
        EXPECT_EQ(0, kiv::rtc::RTC_UnInit(kiv::kSdkAgora));
        sim::StopAudioFeed();
    }
    SDL_Quit();
    std::string bytes = kivtest::ReadFile(file);
    std::vector<short> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    size_t at = 0;
    while (at < out.size() && std::abs(out[at]) < 100) ++at;
    ASSERT_LT(at, out.size()) << "nothing but silence";
    // The player drops what comes in its first half second after the open; the file starts
    // when playing starts, a little after the open.
    EXPECT_GT(at, 0u);
    EXPECT_LT(static_cast<double>(at) / 48, 750.0) << "ms of silence";
    // One and a quarter seconds of tone: no run of near-silence longer than 10 ms, and the
    // tone's period is 48 samples (1 kHz).
    const size_t end = std::min(out.size(), at + 60000);
    ASSERT_GT(end - at, 48000u);
    size_t quiet = 0, longest = 0, crossings = 0;
    for (size_t i = at; i < end; ++i) {
        quiet = std::abs(out[i]) < 100 ? quiet + 1 : 0;
        longest = std::max(longest, quiet);
        if (i > at && out[i - 1] < 0 && out[i] >= 0) ++crossings;
    }
    EXPECT_LE(longest, 480u);
    EXPECT_NEAR(static_cast<double>(crossings), (end - at) / 48.0, (end - at) / 48.0 * 0.02);
}

}  // namespace

namespace {

// A player that cannot open its output makes local playback fail instead of answering 0.
TEST(LocalPlayback, FailsWhenThePlayerCannotOpen) {
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    RtcHost host;
    ASSERT_EQ(0, kiv::rtc::RTC_Init(kiv::kSdkAgora, "app", "room", 5, "", true, nullptr));
    ASSERT_TRUE(host.WaitFor(1));
    EXPECT_EQ(-1, kiv::rtc::RTC_StartPlayback(kiv::kSdkAgora, kiv::kMediaAudio, nullptr, kiv::kVideoRes640x480));
    EXPECT_EQ(0, kiv::rtc::RTC_UnInit(kiv::kSdkAgora));
    SDL_Quit();
}

}  // namespace

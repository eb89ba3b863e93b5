// The live audio player: cutting pushed PCM into chunks, the callback's backlog rule driven
// through the fill function directly, and what SDL's disk driver wrote while a paced stream
// played (the first half second dropped, then every sample in order).
#include <gtest/gtest.h>

#include "framework/AVProcessor/AudioFarEnd.h"

#include <SDL.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <thread>
#include <vector>

#include "PlayTestUtil.h"
#include "common/CharBuffer.h"
#include "common/ShortBuffer.h"
#include "framework/AVPlay/AudioLivePlayer.h"
#include "framework/AVProcessor/AudioFarEnd.h"

using namespace kivtest;
using namespace playtest;

namespace {

PlayTimings NoDiscard() {
    PlayTimings t;
    t.liveDiscardMs = 0;
    t.liveFillWaitMs = 1;
    return t;
}

// `samples` 16-bit samples counting up from `first`.
std::shared_ptr<CCharBuffer> Ramp(int first, int samples) {
    auto b = std::make_shared<CCharBuffer>(samples * 2);
    auto* p = reinterpret_cast<short*>(b->m_pData);
    for (int i = 0; i < samples; ++i) p[i] = static_cast<short>(first + i);
    b->m_nSize = samples * 2;
    return b;
}

// Every sample of a chunk set to `value`.
std::shared_ptr<CCharBuffer> Flat(short value, int samples) {
    auto b = std::make_shared<CCharBuffer>(samples * 2);
    auto* p = reinterpret_cast<short*>(b->m_pData);
    for (int i = 0; i < samples; ++i) p[i] = value;
    b->m_nSize = samples * 2;
    return b;
}

std::vector<short> Fill(CAudioLivePlayer& player, int bytes) {
    std::vector<short> out(static_cast<size_t>(bytes / 2), 77);
    player.FillAudio(reinterpret_cast<uint8_t*>(out.data()), bytes);
    return out;
}

// 48 kHz mono (no noise suppression), 480-sample chunks, as the RTC bridge opens it.
constexpr int kChunkSamples = 480;
constexpr int kChunkBytes = kChunkSamples * 2;

}  // namespace

// Chunk size 320 bytes (160 samples): 743 bytes make two chunks and keep 103; 217 more make one chunk of
// the 103 kept bytes and the first 217 new ones. Fewer bytes than a chunk queue nothing.
TEST(LivePlayer, PushedPcmIsCutIntoChunksWithACarryOver) {
    ScopedTimings timings(NoDiscard());
    // 16000 Hz mono passes the noise suppressor, which would change the counted samples.
    g_bNsEnabled = false;
    struct NsBack {
        ~NsBack() { g_bNsEnabled = true; }
    } nsBack;
    CAudioLivePlayer player;
    player.SetFormatForTest(32000, 1, 160);  // 320-byte chunks; not 16 kHz, so no noise suppression
    EXPECT_EQ(player.PushPcmData(Ramp(0, 100)), 0);  // 200 bytes: below one chunk
    EXPECT_EQ(player.PushPcmData(Ramp(100, 60)), 1);  // 200 + 120 bytes: exactly one chunk
    // 743 bytes: an odd count splits a sample between chunks, which must not shift the rest.
    auto odd = std::make_shared<CCharBuffer>(743);
    for (int i = 0; i < 743; ++i) odd->m_pData[i] = static_cast<char>(i);
    odd->m_nSize = 743;
    EXPECT_EQ(player.PushPcmData(odd), 3);
    auto more = std::make_shared<CCharBuffer>(217);
    for (int i = 0; i < 217; ++i) more->m_pData[i] = static_cast<char>(743 + i);
    more->m_nSize = 217;
    EXPECT_EQ(player.PushPcmData(more), 4);

    player.Play();
    std::vector<short> first = Fill(player, 320);
    for (int i = 0; i < 160; ++i) ASSERT_EQ(first[static_cast<size_t>(i)], i);
    std::string bytes;
    for (int k = 0; k < 3; ++k) {
        std::vector<short> chunk = Fill(player, 320);
        bytes.append(reinterpret_cast<const char*>(chunk.data()), 320);
    }
    for (int i = 0; i < 960; ++i) ASSERT_EQ(static_cast<unsigned char>(bytes[static_cast<size_t>(i)]), i % 256) << i;
    // Nothing left: a period of silence.
    EXPECT_EQ(Fill(player, 320), std::vector<short>(160, 0));
}

// Only a 16 kHz mono player runs the noise suppressor on what it plays (the live decoders'
// output); the RTC bridge's 48 kHz player plays its chunks unchanged.
TEST(LivePlayer, OnlySixteenKilohertzMonoIsNoiseSuppressed) {
    ScopedTimings timings(NoDiscard());
    for (int rate : {16000, 48000}) {
        CAudioLivePlayer player;
        player.SetFormatForTest(rate, 1, 160);
        player.Play();
        std::vector<short> noise(160 * 20);
        unsigned seed = 1;
        for (short& v : noise) v = static_cast<short>((seed = seed * 1103515245 + 12345) >> 20) % 2000;
        bool changed = false;
        for (size_t k = 0; k < 20; ++k) {
            auto chunk = std::make_shared<CCharBuffer>(320);
            std::memcpy(chunk->m_pData, noise.data() + k * 160, 320);
            chunk->m_nSize = 320;
            player.PushPcmData(chunk);
            std::vector<short> out = Fill(player, 320);
            changed = changed || !std::equal(out.begin(), out.end(), noise.begin() + static_cast<long>(k * 160));
        }
        EXPECT_EQ(changed, rate == 16000) << rate;
    }
}

// Every chunk mixed out reaches the echo canceller's far end as a copy of what played; a
// player at another rate than the canceller's says its rate and channels.
TEST(LivePlayer, EveryMixedChunkGoesToTheFarEnd) {
    ScopedTimings timings(NoDiscard());
    g_bAecCreated = true;  // as while a microphone encoder exists
    for (int rate : {16000, 48000}) {
        echo_data_write(nullptr);
        CAudioLivePlayer player;
        player.SetFormatForTest(rate, 1, 160);
        player.Play();
        std::vector<std::vector<short>> played;
        for (int k = 1; k <= 3; ++k) {
            player.PushPcmData(Flat(static_cast<short>(100 * k), 160));
            played.push_back(Fill(player, 320));
        }
        std::list<std::shared_ptr<CShortBuffer>> farEnd = TakePlayedData();
        ASSERT_EQ(farEnd.size(), 3u) << rate;
        size_t k = 0;
        for (const auto& b : farEnd) {
            ASSERT_EQ(b->m_nCount, 160);
            EXPECT_EQ(std::vector<short>(b->m_pData, b->m_pData + 160), played[k++]) << rate;
            if (rate != 16000) {
                EXPECT_EQ(b->m_nParam1, rate);
            }
        }
    }
    echo_data_write(nullptr);
    g_bAecCreated = false;
}

// A chunk whose size is not the period SDL asks for is consumed and plays silence.
TEST(LivePlayer, AChunkOfAnotherSizeThanThePeriodIsSilence) {
    ScopedTimings timings(NoDiscard());
    CAudioLivePlayer player;
    player.SetFormatForTest(48000, 1, kChunkSamples);
    player.PushPcmData(Flat(5, kChunkSamples));
    player.PushPcmData(Flat(6, kChunkSamples));
    player.Play();
    EXPECT_EQ(Fill(player, kChunkBytes / 2), std::vector<short>(kChunkSamples / 2, 0));
    EXPECT_EQ(Fill(player, kChunkBytes), std::vector<short>(kChunkSamples, 6));
}

// The backlog rule: with chunk k holding the value k, a period that mixes two chunks shows
// their sum. 100 chunks queued: the first period doubles (99 left after its first take), then
// one more doubled period each time the backlog, after the first take, is 81, 61 or 41; below
// 40 every period plays one chunk.
TEST(LivePlayer, ABacklogAbove40ChunksDoublesPeriodsUntilItFallsBelow40) {
    ScopedTimings timings(NoDiscard());
    CAudioLivePlayer player;
    player.SetFormatForTest(48000, 1, kChunkSamples);
    for (int k = 1; k <= 100; ++k) player.PushPcmData(Flat(static_cast<short>(k), kChunkSamples));
    player.Play();
    std::vector<int> doubledAtLeft;  // chunks left after the first take of each doubled period
    int next = 1;
    while (next <= 100) {
        std::vector<short> out = Fill(player, kChunkBytes);
        if (out[0] == next) {
            ++next;
        } else {
            ASSERT_EQ(out[0], 2 * next + 1) << "period after chunk " << next;
            doubledAtLeft.push_back(100 - next);
            next += 2;
        }
        ASSERT_EQ(out, std::vector<short>(kChunkSamples, out[0]));
    }
    EXPECT_EQ(doubledAtLeft, (std::vector<int>{99, 81, 61, 41}));
}

// Exactly 40 left with burst mode off plays one chunk; 41 left doubles.
TEST(LivePlayer, ExactlyFortyLeftDoesNotDouble) {
    ScopedTimings timings(NoDiscard());
    struct Case {
        int queued;
        short expected;  // first period's value
    };
    for (Case c : {Case{41, 1}, Case{42, 3}}) {
        CAudioLivePlayer player;
        player.SetFormatForTest(48000, 1, kChunkSamples);
        for (int k = 1; k <= c.queued; ++k) player.PushPcmData(Flat(static_cast<short>(k), kChunkSamples));
        player.Play();
        EXPECT_EQ(Fill(player, kChunkBytes)[0], c.expected) << c.queued;
    }
}

// StopPlay empties the input; the next Play drops what the callback still held.
TEST(LivePlayer, StopPlayFlushesAndPlayStartsFresh) {
    ScopedTimings timings(NoDiscard());
    CAudioLivePlayer player;
    player.SetFormatForTest(48000, 1, kChunkSamples);
    player.Play();
    for (int k = 1; k <= 5; ++k) player.PushPcmData(Flat(static_cast<short>(k), kChunkSamples));
    EXPECT_EQ(Fill(player, kChunkBytes)[0], 1);  // the callback now holds 2..5
    player.StopPlay();
    EXPECT_EQ(player.QueueLengthForTest(), 0);
    EXPECT_EQ(player.PushPcmData(Flat(9, kChunkSamples)), 1);
    player.Play();
    EXPECT_EQ(Fill(player, kChunkBytes)[0], 9);
    EXPECT_EQ(Fill(player, kChunkBytes)[0], 0);
}

// The first half second after the first push is dropped; the first push itself too.
TEST(LivePlayer, TheFirstHalfSecondOfPushesIsDropped) {
    PlayTimings t = NoDiscard();
    t.liveDiscardMs = 300;
    ScopedTimings timings(t);
    CAudioLivePlayer player;
    player.SetFormatForTest(48000, 1, kChunkSamples);
    auto start = std::chrono::steady_clock::now();
    int dropped = 0;
    while (player.PushPcmData(Flat(1, kChunkSamples)) == 0) {
        ++dropped;
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a producer's pace
    }
    EXPECT_GE(dropped, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(player.QueueLengthForTest(), 1);
}

namespace {

// One player of a disk-driver run: the file its device writes, and the ramp it plays, which
// counts by `step` (+1 or -1) per sample so that each player's stream is its own.
struct DiskPlay {
    std::string file;
    int step = 1;
};

// `samples` 16-bit samples of the ramp of `step` whose sample 0 is 0, from sample `first` on.
std::shared_ptr<CCharBuffer> SteppedRamp(int first, int samples, int step) {
    auto b = Ramp(0, samples);
    auto* p = reinterpret_cast<short*>(b->m_pData);
    for (int i = 0; i < samples; ++i) p[i] = static_cast<short>(step * (first + i));
    return b;
}

// Plays `seconds` of each player's ramp at 48 kHz mono through SDL's disk driver, all at once,
// pushed at the pace of a live stream in 10 ms pieces, and returns what each device wrote. The
// driver reads the file name when a device opens, so each player's device writes its own file.
std::vector<std::vector<short>> PlayThroughDiskDriver(const std::vector<DiskPlay>& plays, int seconds,
                                                      bool closeWhilePlaying) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    std::vector<std::vector<short>> written(plays.size());
    {
        std::vector<std::unique_ptr<CAudioLivePlayer>> players;
        for (const DiskPlay& play : plays) {
            setenv("SDL_DISKAUDIOFILE", play.file.c_str(), 1);
            players.push_back(std::make_unique<CAudioLivePlayer>());
            EXPECT_EQ(players.back()->InitAudioLivePlayer(48000, 16, 1, kChunkSamples), 0);
            EXPECT_EQ(players.back()->Play(), 0);
        }
        const auto start = std::chrono::steady_clock::now();
        const int pieces = seconds * 100;
        for (int i = 0; i < pieces; ++i) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
            for (size_t k = 0; k < plays.size(); ++k)
                players[k]->PushPcmData(SteppedRamp(i * kChunkSamples, kChunkSamples, plays[k].step));
        }
        if (!closeWhilePlaying) {
            // The driver writes on at the stream's pace (silence once the chunks ran out): a
            // file longer than the stream plus a margin holds all of it.
            const size_t enough = static_cast<size_t>(seconds * 48000 * 2) + 48000 / 2;
            for (const DiskPlay& play : plays)
                EXPECT_TRUE(WaitUntil([&] { return ReadFile(play.file).size() >= enough; })) << play.file;
            for (auto& player : players) player->Stop();
        }
        // Destroying an open player closes its device first.
    }
    for (size_t k = 0; k < plays.size(); ++k) {
        std::string bytes = ReadFile(plays[k].file);
        written[k].resize(bytes.size() / 2);
        std::memcpy(written[k].data(), bytes.data(), written[k].size() * 2);
    }
    SDL_Quit();
    return written;
}

// What a device wrote for a `seconds` ramp of `step`: silence, then the ramp from about the
// half-second mark onwards, every sample in order with none missing, up to the end of what was
// pushed.
void ExpectRampAfterTheFirstHalfSecond(const std::vector<short>& out, int seconds, int step) {
    size_t at = 0;
    while (at < out.size() && out[at] == 0) ++at;
    ASSERT_LT(at, out.size()) << "nothing but silence";
    const int firstIndex = step * out[at];  // the ramp's sample number, below 32768 here
    // Half a second of 48 kHz is 24000 samples; pieces are dropped whole.
    EXPECT_NEAR(firstIndex, 24000, 4800) << "not this player's stream, or not from its start";
    EXPECT_EQ(firstIndex % kChunkSamples, 0);
    size_t n = 0;
    // The ramp (as 16-bit values) runs on without a gap until the pushes ended.
    const int last = seconds * 48000 - 1;
    for (int index = firstIndex; index <= last; ++index, ++n) {
        ASSERT_LT(at + n, out.size());
        ASSERT_EQ(out[at + n], static_cast<short>(step * index)) << "sample " << n;
    }
}

}  // namespace

// The disk driver's file: silence, then the ramp from about the half-second mark onwards,
// every sample in order with none missing, up to the end of what was pushed.
TEST(LivePlayer, TheDiskDriverPlaysTheStreamInOrderAfterTheFirstHalfSecond) {
    TempDir dir;
    std::vector<std::vector<short>> out = PlayThroughDiskDriver({{dir.File("played.raw"), 1}}, 2, false);
    ExpectRampAfterTheFirstHalfSecond(out[0], 2, 1);
}

// Two live streams played at once: the first player takes SDL's legacy device, the second one
// of its own, and each device plays its own stream whole, nothing of the other's.
TEST(LivePlayer, TwoPlayersAtOnceEachPlayTheirOwnStreamOnTheirOwnDevice) {
    TempDir dir;
    std::vector<std::vector<short>> out =
        PlayThroughDiskDriver({{dir.File("first.raw"), 1}, {dir.File("second.raw"), -1}}, 2, false);
    {
        SCOPED_TRACE("the first player's device");
        ExpectRampAfterTheFirstHalfSecond(out[0], 2, 1);
    }
    {
        SCOPED_TRACE("the second player's device");
        ExpectRampAfterTheFirstHalfSecond(out[1], 2, -1);
    }
}

// Destroying a player while SDL is calling it closes the device first.
TEST(LivePlayer, DestroyWhilePlayingClosesTheDevice) {
    TempDir dir;
    std::vector<std::vector<short>> out = PlayThroughDiskDriver({{dir.File("played.raw"), 1}}, 1, true);
    EXPECT_FALSE(out[0].empty());
}

// Several live streams starting at once open their players from their own decoder threads:
// SDL's set-up, the choice between its legacy device and a device of one's own, and the closes
// must not run into each other. Every player of every round opens, and the process survives.
TEST(LivePlayer, PlayersOpeningAndClosingAtOnceFromTheirOwnThreadsAllOpen) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    constexpr int kPlayers = 8;
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<CAudioLivePlayer>> players;
        for (int i = 0; i < kPlayers; ++i) players.push_back(std::make_unique<CAudioLivePlayer>());
        std::atomic<int> waiting{kPlayers};
        std::atomic<int> opened{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kPlayers; ++i) {
            threads.emplace_back([&, i] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) std::this_thread::yield();
                if (players[i]->InitAudioLivePlayer(16000, 16, 1, 320) == 0 && players[i]->Play() == 0) opened.fetch_add(1);
                SDL_TLSCleanup();  // as a decoder thread does when it ends
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(opened.load(), kPlayers);
        threads.clear();
        waiting = kPlayers;
        for (int i = 0; i < kPlayers; ++i) {
            threads.emplace_back([&, i] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) std::this_thread::yield();
                players[i]->Stop();
                players[i].reset();
                SDL_TLSCleanup();
            });
        }
        for (std::thread& t : threads) t.join();
        SDL_Quit();
    }
}

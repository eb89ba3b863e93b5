/*
 * Tests the receiver's audio in two halves: the stage that queues numbered packets, asks for
 * missing ones and decodes, and the player that takes PCM chunks and adjusts its speed. The queue
 * tests call StartProcess and then StopWait, so that packets leave only through the test's own
 * getData calls and the counts are exact. The decoding test leaves the stage running and collects
 * its output in a RecordingSink. A FakeLink takes the place of the network and keeps the
 * retransmission requests. The player tests run on SDL's dummy driver and need no sound device.
 */
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <climits>
#include <cmath>
#include <cstdlib>

#include "common/KIVUtility.h"
#include "framework/MiracastRecv/MiracastAudioDecode.h"
#include "framework/MiracastRecv/MiracastAudioPlayer.h"
#include "framework/MiracastRecv/MiracastSettings.h"
#include "MediaTestUtil.h"
#include "support/TestSupport.h"

namespace {

using mediatest::FakeLink;
using mediatest::RecordingSink;
using mediatest::SmallPacket;
using mediatest::ToBuffer;

// 1024 samples of 16 bits fix the chunk size the tests below expect: 4096 bytes for two channels,
// 2048 for one.
AudioParam Param(int rate, int channels) {
    AudioParam p;
    p.iSampleRate = rate;
    p.iChannels = channels;
    p.iSamplesPerFrame = 1024;
    return p;
}

// The best signal-to-noise ratio (dB) of `test` against `ref` over a range of sample lags.
double BestSnr(const std::vector<short>& ref, const std::vector<short>& test, int channels, int maxLag) {
    // Stays at -1e9 when no lag had a signal to compare, for example when `test` is too short, so
    // a threshold check then fails.
    double best = -1e9;
    for (int lag = -maxLag; lag <= maxLag; ++lag) {
        // A lag counts sample frames; multiplied by the channels it keeps left against left and
        // right against right.
        const long shift = static_cast<long>(lag) * channels;
        double signal = 0, noise = 0;
        // Skips 4096 frames at both ends, where a codec's start and end differ. The bound adds to
        // i instead of subtracting from the unsigned size, which would wrap for a short input.
        for (size_t i = 4096 * channels; i + 4096 * channels < test.size(); ++i) {
            const long j = static_cast<long>(i) + shift;
            if (j < 0 || j >= static_cast<long>(ref.size())) continue;
            const double d = static_cast<double>(test[i]) - ref[static_cast<size_t>(j)];
            signal += static_cast<double>(ref[static_cast<size_t>(j)]) * ref[static_cast<size_t>(j)];
            noise += d * d;
        }
        // The small constant avoids a division by zero for identical input. As a scale, noise with
        // a thousandth of the signal's power gives 30 dB, the limit DecodesLikeFfmpeg uses.
        if (signal > 0) best = std::max(best, 10 * std::log10(signal / (noise + 1e-9)));
    }
    return best;
}

// Reads the bytes as 16-bit samples in the machine's own byte order. Copying avoids unaligned
// access, and an odd last byte is dropped.
std::vector<short> Samples(const std::string& bytes) {
    std::vector<short> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

// Gives a test its own link and decoder. The timings are global to the process, so they are set
// before the decoder exists and put back once it has stopped.
class AudioReceiver : public ::testing::Test {
protected:
    void SetUp() override {
        MiracastMediaTimings t;
        t.audioRetransmitWaitMs = 100;
        MiracastMediaTimings::SetForTest(t);
        link = std::make_shared<FakeLink>();
        audio = std::make_shared<CMiracastAudioDecode>(link);
    }
    void TearDown() override {
        audio->StopProcess();
        MiracastMediaTimings::SetForTest(MiracastMediaTimings{});
    }
    std::shared_ptr<FakeLink> link;
    std::shared_ptr<CMiracastAudioDecode> audio;
};

TEST_F(AudioReceiver, ReserveResetAndRestart) {
    EXPECT_EQ(audio->PushData(SmallPacket(1)), -1);  // no parameters yet
    ASSERT_EQ(audio->StartProcess(Param(44100, 2)), 0);
    audio->StopWait();  // driven by hand below
    for (int s = 1; s <= 5; ++s) ASSERT_EQ(audio->PushData(SmallPacket(s)), 0);
    std::shared_ptr<CKIVDataBuffer> out;
    EXPECT_EQ(audio->getData(out), 772);  // five stay in reserve
    // The sixth packet lifts the queue above the reserve of five, so one packet, the oldest, can
    // be taken.
    ASSERT_EQ(audio->PushData(SmallPacket(6)), 0);
    ASSERT_EQ(audio->getData(out), 0);
    EXPECT_EQ(out->m_iSeq, 1);

    // Packets 2 to 6 are still queued, and these 200 make 205. The next read does not hand out 2:
    // it drops the backlog, returns the newest packet and leaves the queue empty.
    for (int s = 7; s <= 206; ++s) ASSERT_EQ(audio->PushData(SmallPacket(s)), 0);  // 205 queued
    out.reset();
    ASSERT_EQ(audio->getData(out), 0);
    EXPECT_EQ(out->m_iSeq, 206);
    EXPECT_EQ(audio->QueuedPackets(), 0u);
    EXPECT_EQ(audio->ReadCursor(), 207);

    // A pad that starts its numbers again is followed.
    EXPECT_EQ(audio->PushData(SmallPacket(100)), -1);
    EXPECT_EQ(audio->PushData(SmallPacket(1)), -1);  // 206 back: within the resync distance
    // These move the stream on to 5009. Number 3 then lies about 5000 back, far beyond the 206
    // refused above, so it is taken as a restart: the ten packets held are dropped and it is
    // queued alone.
    for (int s = 5000; s < 5010; ++s) ASSERT_EQ(audio->PushData(SmallPacket(s)), 0);
    ASSERT_EQ(audio->PushData(SmallPacket(3)), 0);
    EXPECT_EQ(audio->QueuedPackets(), 1u);
    EXPECT_EQ(audio->ComputeLostPacketRatio(), 100);  // nothing new since the restart
}

TEST_F(AudioReceiver, RetransmittedPacketPlaysInOrder) {
    ASSERT_EQ(audio->StartProcess(Param(44100, 2)), 0);
    audio->StopWait();
    link->answer = false;
    // Packet 4 reveals that 3 is missing, which makes one request for the range 3 to 3; the
    // packets after it do not repeat the request.
    for (int s : {1, 2, 4, 5, 6, 7, 8, 9}) ASSERT_EQ(audio->PushData(SmallPacket(s)), 0);
    ASSERT_EQ(link->Requests().size(), 1u);
    EXPECT_EQ(link->Requests()[0].mediaType, 8);
    EXPECT_EQ(link->Requests()[0].first, 3);
    EXPECT_EQ(link->Requests()[0].last, 3);
    mirrorpad::Packet p;
    p.seq = 3;
    p.bytes = "three";
    link->Provide(p);
    std::vector<int> order;
    std::shared_ptr<CKIVDataBuffer> out;
    // Eight packets pushed and the late one make nine. Five stay in reserve, so exactly four can
    // be read, with 3 in its place.
    for (int i = 0; i < 4; ++i) {
        out.reset();
        if (audio->getData(out) == 0) order.push_back(out->m_iSeq);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

// A failure notice for a number the stream has passed: the cursors stay and nothing held is
// asked for again.
TEST_F(AudioReceiver, FailureNoticeBehindTheCursorLosesOnlyThatPacket) {
    ASSERT_EQ(audio->StartProcess(Param(44100, 2)), 0);
    audio->StopWait();
    link->answer = false;
    for (int s : {1, 2, 4, 5, 6, 7, 8, 9}) ASSERT_EQ(audio->PushData(SmallPacket(s)), 0);
    audio->NotifyRetransmitFailed(3);
    // The write cursor is one past the highest number received, 9, and the read cursor is the next
    // number to play.
    EXPECT_EQ(audio->WriteCursor(), 10);
    EXPECT_EQ(audio->ReadCursor(), 1);
    ASSERT_EQ(audio->PushData(SmallPacket(10)), 0);
    EXPECT_EQ(link->Requests().size(), 1u);
    EXPECT_EQ(audio->QueuedPackets(), 9u);
    std::vector<int> order;
    // Nine packets are held and five stay in reserve, so the fifth read gets nothing. Number 3 is
    // passed over without holding up 4.
    for (int i = 0; i < 5; ++i) {
        std::shared_ptr<CKIVDataBuffer> out;
        if (audio->getData(out) == 0) order.push_back(out->m_iSeq);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 5}));
}

// Numbers up to INT_MAX: the gap below it is asked for and the cursor goes past it.
TEST_F(AudioReceiver, NumbersUpToIntMax) {
    ASSERT_EQ(audio->StartProcess(Param(44100, 2)), 0);
    audio->StopWait();
    EXPECT_EQ(audio->PushData(SmallPacket(-1)), -1);
    // The first packet sets where the stream begins, so nothing before it is asked for; the one
    // request is for the number skipped between the two.
    for (int s : {INT_MAX - 2, INT_MAX}) ASSERT_EQ(audio->PushData(SmallPacket(s)), 0);
    ASSERT_EQ(link->Requests().size(), 1u);
    EXPECT_EQ(link->Requests()[0].first, INT_MAX - 1);
    EXPECT_EQ(link->Requests()[0].last, INT_MAX - 1);
    // The cursor has to be wider than int: one past INT_MAX would overflow, hence the LL here.
    EXPECT_EQ(audio->WriteCursor(), INT_MAX + 1LL);
}

TEST_F(AudioReceiver, DecodesLikeFfmpeg) {
    kivtest::TempDir dir;
    for (int channels : {2, 1}) {
        SCOPED_TRACE(channels);
        // Called by hand so that each channel count gets a new link and decoder. With the TearDown
        // below, the framework's own TearDown comes on top, so StopProcess has to accept being
        // called twice.
        SetUp();
        auto media = mirrorpad::MakeMirrorAudio(dir.path(), 44100, channels, 2);
        // Also guards the subtraction below, which is unsigned and would wrap if there were fewer
        // packets than the reserve.
        ASSERT_GT(media.packets.size(), 50u);
        auto sink = std::make_shared<RecordingSink>();
        ASSERT_EQ(audio->StartProcess(Param(44100, channels)), 0);
        // Set before the first packet is pushed, so that no decoded chunk can miss the sink.
        audio->SetPlayer(sink);
        for (const auto& p : media.packets) ASSERT_EQ(audio->PushData(ToBuffer(p)), 0);
        // The last kReserve packets stay queued, as nothing arrives after them to push them out.
        // The wait accepts one chunk fewer still.
        const size_t expected = media.packets.size() - CMiracastAudioDecode::kReserve;
        ASSERT_TRUE(kivtest::WaitUntil([&] { return sink->Count() >= expected - 1; }));
        for (int size : sink->Sizes()) EXPECT_EQ(size, 1024 * 2 * channels);
        const double snr = BestSnr(Samples(media.pcm), Samples(sink->Bytes()), channels, 2048);
        EXPECT_GT(snr, 30.0);
        TearDown();
    }
}

// ---- the player ---------------------------------------------------------------------------------

TEST(MiracastPlaySpeed, FollowsBacklogAndLoss) {
    // Without loss a backlog below 25 plays at 0.95, 25 to 50 at 1.0 and 51 at 1.1. At a backlog
    // of 20, losses of 2 and 10 take off twice their percentage (0.96, 0.8), but 30 gives 0.5 and
    // not 0.4, so there is a floor. With a loss of 5, a backlog of 150 still plays at 0.95 and 151
    // at 1.1.
    struct Case {
        int backlog, loss, lastLoss;
        float speed;
    };
    const Case cases[] = {
        {30, 0, 0, 1.0f},  {10, 0, 0, 0.95f}, {24, 0, 0, 0.95f}, {25, 0, 0, 1.0f},  {50, 0, 0, 1.0f},
        {51, 0, 0, 1.1f},  {60, 1, 1, 1.1f},  {20, 10, 0, 0.8f}, {20, 30, 0, 0.5f}, {20, 0, 3, 1.0f},
        {20, 2, 0, 0.96f}, {100, 5, 0, 0.95f}, {150, 5, 0, 0.95f}, {151, 5, 0, 1.1f}, {99, 50, 0, 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.backlog << "/" << c.loss << "/" << c.lastLoss);
        EXPECT_NEAR(MiracastPlaySpeed(c.backlog, c.loss, c.lastLoss), c.speed, 1e-5);
    }
}

class AudioPlayer : public ::testing::Test {
protected:
    // SDL reads this variable when its audio subsystem starts, so it has to be set before a player
    // is started.
    void SetUp() override { setenv("SDL_AUDIODRIVER", "dummy", 1); }
};

TEST_F(AudioPlayer, RefusesWrongChunksAndWaitsForTwo) {
    CMiracastAudioPlayer player;
    ASSERT_EQ(player.StartPlay(Param(44100, 2)), 0);
    EXPECT_EQ(player.StartPlay(Param(44100, 2)), 0);
    EXPECT_EQ(player.ChunkSize(), 4096);
    auto wrong = std::make_shared<CKIVDataBuffer>(2000);
    wrong->m_iSize = 2000;
    // A chunk of another size than ChunkSize() is refused, while a null one is let through with 0.
    EXPECT_EQ(player.PushData(wrong), -1);
    EXPECT_EQ(player.PushData(nullptr), 0);
    EXPECT_EQ(player.StopPlay(), 0);
    EXPECT_EQ(player.StopPlay(), 0);
}

// SDL's dummy and disk drivers open one output device at a time, so the other player here is
// one that holds SDL's audio subsystem: it must stay initialised after our stop.
TEST_F(AudioPlayer, PlaysChunksAndLeavesSdlToOthers) {
    // SDL counts the users of a subsystem. This call holds one count for the test, and the player
    // must give back its own and no more.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0);
    {
        // Declared before the player, whose callback reads it, so that it outlives the player;
        // atomic because the player may call from another thread.
        std::atomic<int> loss{0};
        CMiracastAudioPlayer player([&] { return loss.load(); });
        ASSERT_EQ(player.StartPlay(Param(44100, 2)), 0);
        auto chunk = std::make_shared<CKIVDataBuffer>(4096);
        chunk->m_iSize = 4096;
        for (int i = 0; i < 4096 / 2; ++i) reinterpret_cast<short*>(chunk->m_pData)[i] = static_cast<short>(i * 7);
        // Forty chunks put the backlog in the range from 25 to 50, which plays at 1.0 without
        // loss. A loss of 30 then brings the speed down to its floor of 0.5.
        for (int i = 0; i < 40; ++i) player.PushData(chunk);
        EXPECT_TRUE(kivtest::WaitUntil([&] { return player.CurrentSpeed() == 1.0f; }));
        loss = 30;
        EXPECT_TRUE(kivtest::WaitUntil([&] { return player.CurrentSpeed() == 0.5f; }));
        EXPECT_EQ(player.StopPlay(), 0);
    }
    EXPECT_TRUE(SDL_WasInit(SDL_INIT_AUDIO));
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    // Had the player kept a count of its own, the subsystem would still be up after the test gave
    // back its count.
    EXPECT_FALSE(SDL_WasInit(SDL_INIT_AUDIO));
}

TEST_F(AudioPlayer, StopEndsAWaitingCallback) {
    CMiracastAudioPlayer player;
    ASSERT_EQ(player.StartPlay(Param(44100, 1)), 0) << SDL_GetError();
    auto chunk = std::make_shared<CKIVDataBuffer>(2048);
    chunk->m_iSize = 2048;
    std::memset(chunk->m_pData, 1, 2048);
    // Two chunks: the callback takes them and then waits inside for more.
    player.PushData(chunk);
    player.PushData(chunk);
    player.PushData(chunk);
    // A short backlog without loss is slowed: the callback has chosen a speed for it.
    ASSERT_TRUE(kivtest::WaitUntil([&] { return player.CurrentSpeed() == 0.95f; }));
    const unsigned start = KIVUtility::GetTickCountMs();
    // SDL closes a device only once its callback has returned, so a stop that did not wake the
    // waiting callback would hang here.
    EXPECT_EQ(player.StopPlay(), 0);
    EXPECT_LT(KIVUtility::GetTickCountMs() - start, 5000u);
}

}  // namespace

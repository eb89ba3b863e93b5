// The DirectSound renderer on the stand-in's manual clock: each advance plays one segment, so
// what was played, in what order, is exact. Also its opens and failures, and a stop that does
// not wait for a buffer that never plays.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstring>
#include <string>

#include "PlayTestUtil.h"
#include "common/KIVDataBuffer.h"
#include "framework/AVDevice/DeviceChangeWatcher.h"
#include "framework/AudioVodPlayer.h"
#include "platform/DirectSound.h"
#include "platform/Machine.h"
#include "platform/Synch.h"
#include "platform/WinUser.h"

using namespace kivtest;
using namespace playtest;

namespace {

LRESULT Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// 8 kHz mono 16-bit, 64-byte segments (32 samples).
constexpr int kSegment = 64;
const std::string kSilence(kSegment, '\xff');

std::shared_ptr<CKIVDataBuffer> Pcm(const std::string& bytes, long long ts) {
    auto b = std::make_shared<CKIVDataBuffer>(static_cast<int>(bytes.size()));
    std::memcpy(b->m_pData, bytes.data(), bytes.size());
    b->m_iSize = static_cast<int>(bytes.size());
    b->m_llTimestamp = ts;
    return b;
}

// `n` bytes counting up from `first`.
std::string Bytes(int first, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(first + i));
    return s;
}

class VodPlayer : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::ResetMachine();
        kivsim::SetSoundClock(kivsim::SoundClock::kManual);
        kivsim::ClearPlayedSound();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = Proc;
        wc.lpszClassName = u"vod_player_test";
        RegisterClassExW(&wc);
        m_window = CreateWindowExW(0, u"vod_player_test", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(m_window, nullptr);
        g_hDetectorWnd = m_window;
        PlayTimings t;
        t.vodOpenPollMs = 5;
        t.vodNotifyWaitMs = 50;
        PlayTimings::SetForTest(t);
        m_player = std::make_shared<CAudioVodPlayer>([this](int id, int code) {
            m_ends.Add(id * 100 + code);
        });
        m_player->SetPlayId(7);
    }
    void TearDown() override {
        if (m_player) {
            m_player->Stop();
            EXPECT_TRUE(m_player->WaitRunEnd(std::chrono::seconds(10)));
            m_player.reset();
        }
        // The pool's worker may hold the last reference a moment after the run ended: the
        // player (and with it its buffer and events) goes when that worker lets go.
        EXPECT_TRUE(WaitUntil([] { return kivsim::LiveSoundBuffers() == 0 && kivsim::LiveEvents() == 0; }))
            << kivsim::LiveSoundBuffers() << " buffers, " << kivsim::LiveEvents() << " events left";
        g_hDetectorWnd = nullptr;
        DestroyWindow(m_window);
        PlayTimings::SetForTest(PlayTimings{});
        kivsim::SetSoundClock(kivsim::SoundClock::kRealTime);
        kivsim::ClearPlayedSound();
        kivsim::ResetMachine();
    }

    // Opens, then starts the thread and waits for its first refill.
    void Start() {
        ASSERT_EQ(m_player->InitAudioVodPlayer(8000, 16, 1, kSegment), 0);
        ASSERT_EQ(m_player->StartThread(m_player), 0);
        ASSERT_TRUE(WaitUntil([] { return kivsim::CallCount("IDirectSoundBuffer::Unlock") >= 1; }));
    }
    // One segment played; returns once the renderer has refilled the next one.
    void Advance() {
        const int refills = kivsim::CallCount("IDirectSoundBuffer::Unlock");
        ASSERT_EQ(kivsim::AdvanceSoundBuffers(), 1);
        ASSERT_TRUE(WaitUntil([&] { return kivsim::CallCount("IDirectSoundBuffer::Unlock") > refills; }));
    }
    // What the buffer played after its first segment (the buffer's initial content).
    std::string Played() {
        std::string played = kivsim::PlayedSound();
        EXPECT_GE(played.size(), static_cast<size_t>(kSegment));
        EXPECT_EQ(played.substr(0, kSegment), std::string(kSegment, '\0'));
        return played.size() > kSegment ? played.substr(kSegment) : "";
    }

    HWND m_window = nullptr;
    std::shared_ptr<CAudioVodPlayer> m_player;
    EventRecorder m_ends;
};

}  // namespace

// Each failing step of the open answers its own code and leaves nothing behind; a later open
// succeeds, and a second one does not touch DirectSound again.
TEST_F(VodPlayer, OpenFailuresAnswerTheFailingStep) {
    struct Case {
        const char* call;
        int skip;
        int expected;
    };
    const Case cases[] = {
        {"DirectSoundCreate8", 0, -1},
        {"IDirectSound8::SetCooperativeLevel", 0, -2},
        {"IDirectSound8::CreateSoundBuffer", 0, -3},
        {"IDirectSoundBuffer::QueryInterface", 0, -4},
        {"IDirectSoundBuffer::QueryInterface", 1, -5},
    };
    for (const Case& c : cases) {
        kivsim::InjectFailure(c.call, E_FAIL, 1, c.skip);
        EXPECT_EQ(m_player->InitAudioVodPlayer(8000, 16, 1, kSegment), c.expected) << c.call;
        kivsim::ClearFailures();
        EXPECT_EQ(kivsim::LiveComObjects(), 0) << c.call;
    }
    // Without the device manager's window the cooperative level is refused.
    g_hDetectorWnd = nullptr;
    EXPECT_EQ(m_player->InitAudioVodPlayer(8000, 16, 1, kSegment), -2);
    g_hDetectorWnd = m_window;
    const int creates = kivsim::CallCount("DirectSoundCreate8");
    EXPECT_EQ(m_player->InitAudioVodPlayer(8000, 16, 1, kSegment), 0);
    EXPECT_EQ(m_player->InitAudioVodPlayer(8000, 16, 1, kSegment), 0);
    EXPECT_EQ(kivsim::CallCount("DirectSoundCreate8"), creates + 1);
}

// Segments play in the order queued, one per notification, starting one segment ahead of the
// cursor; a starved queue plays silence (0xFF); the position follows what was written.
TEST_F(VodPlayer, SegmentsPlayInOrderAndStarvationIsSilence) {
    ASSERT_EQ(m_player->InitAudioVodPlayer(8000, 16, 1, kSegment), 0);
    for (int k = 0; k < 3; ++k) m_player->PushData(Pcm(Bytes(k * kSegment, kSegment), 1000 + k * 4));
    ASSERT_EQ(m_player->StartThread(m_player), 0);
    ASSERT_TRUE(WaitUntil([] { return kivsim::CallCount("IDirectSoundBuffer::Unlock") >= 1; }));
    for (int i = 0; i < 5; ++i) Advance();
    EXPECT_EQ(Played(), Bytes(0, 3 * kSegment) + kSilence);
    EXPECT_EQ(m_player->GetPlayPosition(), 1008);
    EXPECT_EQ(m_player->GetListSize(), 0);
}

// The thread may start before the open: it waits, then plays at once.
TEST_F(VodPlayer, ThreadStartedBeforeTheOpenWaitsForIt) {
    ASSERT_EQ(m_player->StartThread(m_player), 0);
    EXPECT_EQ(kivsim::CallCount("DirectSoundCreate8"), 0);
    ASSERT_EQ(m_player->InitAudioVodPlayer(8000, 16, 1, kSegment), 0);
    ASSERT_TRUE(WaitUntil([] { return kivsim::CallCount("IDirectSoundBuffer::Unlock") >= 1; }));
    m_player->PushData(Pcm(Bytes(1, kSegment), 0));
    for (int i = 0; i < 3; ++i) Advance();
    // The first refill found nothing yet: silence, then the buffer.
    EXPECT_EQ(Played(), kSilence + Bytes(1, kSegment));
}

// Buffers shorter and longer than a segment are cut into segments without losing a byte; the
// stream's tail is padded with silence once the last segment is announced, and the end is
// reported once.
TEST_F(VodPlayer, ShortAndLongBuffersAreRechunkedWithoutLoss) {
    Start();
    std::string stream;
    const int sizes[] = {20, 20, 20, 150, 6, 40, 30};  // 286 bytes: four segments and 30 bytes
    int value = 0;
    for (int n : sizes) {
        std::string piece = Bytes(value, n);
        value += n;
        stream += piece;
        m_player->PushData(Pcm(piece, 0));
    }
    EXPECT_EQ(m_player->GetListSize(), 4);
    m_player->SetLastSegment(true);
    for (int i = 0; i < 8; ++i) Advance();
    std::string played = Played();
    // The first refill came before the pushes.
    ASSERT_GE(played.size(), static_cast<size_t>(6 * kSegment));
    EXPECT_EQ(played.substr(0, kSegment), kSilence);
    EXPECT_EQ(played.substr(kSegment, stream.size()), stream);
    EXPECT_EQ(played.substr(kSegment + stream.size(), 5 * kSegment - stream.size()),
              std::string(5 * kSegment - stream.size(), '\xff'));
    EXPECT_EQ(m_ends.Events(), std::vector<int>{700});
}

// Paused: silence is written, the queue and the position stand; Resume goes on with the next
// queued segment.
TEST_F(VodPlayer, PauseWritesSilenceAndKeepsTheQueue) {
    Start();
    m_player->Pause();
    for (int k = 0; k < 2; ++k) m_player->PushData(Pcm(Bytes(k * kSegment, kSegment), 500 + k));
    for (int i = 0; i < 3; ++i) Advance();
    EXPECT_EQ(m_player->GetListSize(), 2);
    EXPECT_EQ(m_player->GetPlayPosition(), 0);
    m_player->Resume();
    for (int i = 0; i < 3; ++i) Advance();
    // Six segments played: the first refill and three paused ones were silence.
    EXPECT_EQ(Played(), kSilence + kSilence + kSilence + kSilence + Bytes(0, kSegment));
    EXPECT_EQ(m_player->GetPlayPosition(), 501);
}

// A lost buffer is restored by the next refill and playing goes on in order.
TEST_F(VodPlayer, ALostBufferIsRestored) {
    Start();
    for (int k = 0; k < 4; ++k) m_player->PushData(Pcm(Bytes(k * kSegment, kSegment), 0));
    Advance();
    kivsim::LoseSoundBuffers();
    for (int i = 0; i < 4; ++i) Advance();
    EXPECT_EQ(kivsim::CallCount("IDirectSoundBuffer::Restore"), 1);
    std::string played = Played();
    // What was written before the loss is gone (the lost memory plays as zeros); the rest
    // follows in order.
    EXPECT_EQ(played.substr(0, 2 * kSegment), std::string(2 * kSegment, '\0'));
    EXPECT_EQ(played.substr(2 * kSegment), Bytes(kSegment, 2 * kSegment));
}

// Seek empties the queue and sets the position; with video the position stays where the seek
// put it.
TEST_F(VodPlayer, SeekEmptiesTheQueueAndSetsThePosition) {
    Start();
    m_player->SetHasVideo(true);
    for (int k = 0; k < 3; ++k) m_player->PushData(Pcm(Bytes(0, kSegment), 100 * k));
    m_player->PushData(Pcm(Bytes(0, 10), 400));
    Advance();
    EXPECT_EQ(m_player->GetPlayPosition(), 0);
    m_player->Seek(30000);
    EXPECT_EQ(m_player->GetListSize(), 0);
    EXPECT_EQ(m_player->GetPlayPosition(), 30000);
    m_player->SetLastSegment(true);  // the dropped tail is not played either
    for (int i = 0; i < 4; ++i) Advance();
    EXPECT_EQ(Played().substr(2 * kSegment), kSilence + kSilence);
    EXPECT_EQ(m_player->GetPlayPosition(), 30000);
    EXPECT_EQ(m_ends.Events(), std::vector<int>{700});
}

// A buffer that never plays (no notification ever comes) does not hold Stop up, and a wait
// that fails does not spin.
TEST_F(VodPlayer, StopIsBoundedAndAFailedWaitDoesNotSpin) {
    Start();
    kivsim::InjectFailure("WaitForMultipleObjects", 0, kivsim::kAlways);
    const int before = kivsim::CallCount("WaitForMultipleObjects");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(200); }));
    // A sleep after each failed wait: a few dozen waits in 200 ms, not millions.
    EXPECT_LT(kivsim::CallCount("WaitForMultipleObjects") - before, 1000);
    kivsim::ClearFailures();
    m_player->Stop();
    EXPECT_TRUE(m_player->WaitRunEnd(std::chrono::seconds(5)));
    EXPECT_EQ(kivsim::CallCount("IDirectSoundBuffer::Stop"), 1);
}

// On the real-time clock the cursor runs at the byte rate: queued audio plays out at its pace
// (and goes to SDL's output).
TEST_F(VodPlayer, TheRealTimeClockPlaysAtTheByteRate) {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    kivsim::SetSoundClock(kivsim::SoundClock::kRealTime);
    // 16 kHz mono, 320-byte segments (10 ms): 30 segments are 300 ms.
    ASSERT_EQ(m_player->InitAudioVodPlayer(16000, 16, 1, 320), 0);
    for (int k = 0; k < 30; ++k) m_player->PushData(Pcm(std::string(320, '\x10'), 10 * k));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(m_player->StartThread(m_player), 0);
    ASSERT_TRUE(WaitUntil([&] { return m_player->GetPlayPosition() == 290; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    // The audio system goes only once nothing plays through it any more.
    m_player->Stop();
    EXPECT_TRUE(m_player->WaitRunEnd(std::chrono::seconds(10)));
    m_player.reset();
    EXPECT_TRUE(WaitUntil([] { return kivsim::LiveSoundBuffers() == 0; }));
    SDL_Quit();
}

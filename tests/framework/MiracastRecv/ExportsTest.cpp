#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "common/KIVUtility.h"
#include "framework/MiracastRecv/MiracastAudioDecode.h"
#include "framework/MiracastRecv/MiracastAudioPlayer.h"
#include "framework/MiracastRecv/MiracastFrame.h"
#include "framework/MiracastRecv/MiracastMgr.h"
#include "framework/MiracastRecv/MiracastSettings.h"
#include "framework/MiracastRecv/MiracastVideoDisplaySink.h"
#include "framework/MiracastRecv/TcpServer.h"
#include "kiv/kiv.h"
#include "peers/MirrorMedia.h"
#include "platform/D3D9.h"
#include "platform/Machine.h"
#include "platform/WinUser.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using kivtest::WaitUntil;

struct Events {
    std::mutex mutex;
    std::vector<std::pair<unsigned, std::string>> list;
    bool Has(unsigned code) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.first == code; });
    }
    std::string Text(unsigned code) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& e : list)
            if (e.first == code) return e.second;
        return {};
    }
};

void OnEvent(unsigned, unsigned eventId, const char* text, void* user) {
    auto* events = static_cast<Events*>(user);
    std::lock_guard<std::mutex> lock(events->mutex);
    events->list.emplace_back(eventId, text ? text : "");
}

// Pictures the display was about to draw, checked against the reference as they come.
struct Shown {
    std::mutex mutex;
    std::vector<std::string> md5s;
    void Add(const CKIVDataBuffer& b) {
        std::lock_guard<std::mutex> lock(mutex);
        md5s.push_back(mirrorpad::Md5Hex(b.m_pData, static_cast<size_t>(b.m_iSize)));
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return md5s.size();
    }
    // Each shown picture's index in the reference (-1 when it is none of them).
    std::string Describe(const std::vector<std::string>& reference) {
        std::lock_guard<std::mutex> lock(mutex);
        std::string out;
        for (const auto& m : md5s) {
            auto it = std::find(reference.begin(), reference.end(), m);
            out += std::to_string(it == reference.end() ? -1 : static_cast<int>(it - reference.begin())) + " ";
        }
        return out;
    }
    // The reference index of the first shown picture (the reference's size when it is none).
    size_t FirstIndex(const std::vector<std::string>& reference) {
        std::lock_guard<std::mutex> lock(mutex);
        if (md5s.empty()) return reference.size();
        return static_cast<size_t>(std::find(reference.begin(), reference.end(), md5s.front()) - reference.begin());
    }
    // How many shown pictures are, in order, pictures of the reference (a subsequence).
    size_t MatchedInOrder(const std::vector<std::string>& reference) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t at = 0, matched = 0;
        for (const auto& m : md5s) {
            auto it = std::find(reference.begin() + static_cast<std::ptrdiff_t>(at), reference.end(), m);
            if (it == reference.end()) break;
            at = static_cast<size_t>(it - reference.begin()) + 1;
            ++matched;
        }
        return matched;
    }
};

// Sends media at its own pace: packets go in runs of whole FEC groups when their time has come.
void Stream(mirrorpad::CMirrorPad& pad, const std::vector<mirrorpad::Packet>& video,
            const std::vector<mirrorpad::Packet>& audio, double loss) {
    const auto start = std::chrono::steady_clock::now();
    size_t v = 0, a = 0;
    unsigned seed = 1;
    auto run = [&](bool isVideo, const std::vector<mirrorpad::Packet>& packets, size_t& next, int untilMs) {
        size_t end = next;
        while (end < packets.size() && packets[end].ts <= untilMs) ++end;
        end = std::min(packets.size(), next + (end - next + 2) / 3 * 3);
        if (end == next) return;
        std::vector<mirrorpad::Packet> chunk(packets.begin() + static_cast<std::ptrdiff_t>(next),
                                             packets.begin() + static_cast<std::ptrdiff_t>(end));
        mirrorpad::Impairment imp;
        imp.loss = loss;
        imp.seed = seed++;
        pad.SendPackets(isVideo, chunk, imp);
        next = end;
    };
    const int base = video.empty() ? 0 : video.front().ts;
    while (v < video.size() || a < audio.size()) {
        const int nowMs = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        run(true, video, v, base + nowMs);
        run(false, audio, a, nowMs);
        std::this_thread::sleep_for(10ms);  // the pad's frame clock
    }
}

class MirrorExports : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        MiracastNetTimings t;
        t.firstListenPort = kivtest::FreeLoopbackPort();
        t.commandTryMs = 5;
        t.udpWaitMs = 20;
        t.pollTickMs = 20;
        t.bindAddress = "127.0.0.1";
        MiracastNetTimings::SetForTest(t);
        MiracastMediaTimings m;
        m.heartbeatMs = 300;
        MiracastMediaTimings::SetForTest(m);
        CTcpServer::ResetForTest();
        ASSERT_EQ(kiv::Init(), 0);
        kiv::Miracast::SetCallback(&OnEvent, &events);
        window = kivsim::CreateHostWindow(640, 360);
    }
    void TearDown() override {
        kiv::Miracast::UnInitMiracast();
        kiv::Miracast::SetCallback(nullptr, nullptr);
        kiv::UnInit();
        CTcpServer::ResetForTest();
        kivsim::DestroyHostWindow(window);
        MiracastNetTimings::SetForTest(MiracastNetTimings{});
        MiracastMediaTimings::SetForTest(MiracastMediaTimings{});
    }
    void WatchDisplay() {
        auto sink = CMiracastMgr::GetInstance()->GetVideoPlayer();
        ASSERT_TRUE(sink);
        sink->SetFrameObserverForTest([this](const CKIVDataBuffer& b) { shown.Add(b); });
    }
    long long Window() const { return reinterpret_cast<long long>(window); }

    // Starts the server and registers the pad with it.
    void StartAndRegister(mirrorpad::CMirrorPad& pad) {
        if (port == 0) {
            ASSERT_EQ(kiv::Miracast::InitMiracast(port), 0);
        }
        ASSERT_TRUE(pad.Connect(port));
        ASSERT_TRUE(pad.Register(44100, 2));
        ASSERT_TRUE(WaitUntil([] { return CTcpServer::GetInstance()->HasPublishRole(); }));
    }

    // `measured` pictures and audio of the same length for MirrorAndCheck. Made before the pad
    // registers: a registered pad that sends no video for the receiver's time-out (20 s) is
    // ended, and encoding 720p can take that long on a loaded machine.
    struct Media {
        size_t measured = 0;
        mirrorpad::MirrorVideo video;
        mirrorpad::MirrorAudio audio;
    };
    Media MakeMedia(int width, int height, size_t measured) {
        // The pad streams on after the measured pictures: a receiver hands packets on only once
        // the stream has moved past them.
        return Media{measured,
                     mirrorpad::MakeMirrorVideo(dir.path(), width, height, 30, 30, static_cast<int>(measured) + 30, 5000),
                     mirrorpad::MakeMirrorAudio(dir.path(), 44100, 2, static_cast<int>(measured / 30) + 1, 7000)};
    }

    // Streams the media's pictures (and audio) with datagram loss from a registered pad, and
    // checks what the window showed: bit-exact pictures, at least 95 % of them. `during` runs on
    // a thread of its own while the pad streams.
    void MirrorAndCheck(mirrorpad::CMirrorPad& pad, const Media& media, double loss, const std::string& png,
                        const std::function<void()>& during = {}) {
        const size_t measured = media.measured;
        const mirrorpad::MirrorVideo& video = media.video;
        const mirrorpad::MirrorAudio& audio = media.audio;
        ASSERT_FALSE(video.packets.empty());
        ASSERT_FALSE(audio.packets.empty());
        std::thread alongside;
        if (during) alongside = std::thread(during);
        Stream(pad, video.packets, audio.packets, loss);
        if (alongside.joinable()) alongside.join();
        // Every datagram sent after command 12 reaches its stage: the first picture is shown.
        ASSERT_TRUE(WaitUntil([&] { return shown.Count() > 0; }, 20s));
        const size_t first = shown.FirstIndex(video.md5s);
        ASSERT_EQ(first, 0u) << shown.Describe(video.md5s);
        const std::vector<std::string> reference(video.md5s.begin() + static_cast<std::ptrdiff_t>(first),
                                                 video.md5s.begin() + static_cast<std::ptrdiff_t>(measured));
        ASSERT_TRUE(WaitUntil([&] { return shown.MatchedInOrder(reference) >= reference.size() * 95 / 100; }, 20s))
            << shown.MatchedInOrder(reference) << " of " << reference.size() << " shown, " << shown.Count()
            << " in all: " << shown.Describe(video.md5s);
        EXPECT_EQ(shown.MatchedInOrder(video.md5s), shown.Count()) << shown.Describe(video.md5s);  // all bit-exact
        EXPECT_TRUE(kivsim::SaveWindowPng(window, png));
        auto player = CMiracastMgr::GetInstance()->GetAudioPlayer();
        ASSERT_TRUE(player);
        EXPECT_GT(player->PlayedChunks(), measured / 2);  // audio plays (43 chunks a second)
    }

    Events events;
    Shown shown;
    HWND window = nullptr;
    int port = 0;  // the server's, once StartAndRegister started it
    kivtest::TempDir dir;
};

TEST_F(MirrorExports, MirrorsBitExactThroughLossAndAPadRestart) {
    int port = 0;
    ASSERT_EQ(kiv::Miracast::InitMiracast(port), 0);
    EXPECT_GT(port, 0);
    ASSERT_TRUE(WaitUntil([&] { return events.Has(203); }));  // the network state, once at start
    EXPECT_EQ(kiv::Miracast::StartMiracastPlayer(Window()), -1);  // no pad yet

    const Media media = MakeMedia(640, 360, 150);
    auto pad = std::make_unique<mirrorpad::CMirrorPad>("pad-1");
    ASSERT_TRUE(pad->Connect(port));
    ASSERT_TRUE(pad->Register(44100, 2));
    ASSERT_TRUE(WaitUntil([] { return CTcpServer::GetInstance()->HasPublishRole(); }));
    ASSERT_EQ(kiv::Miracast::StartMiracastPlayer(Window()), 0);
    EXPECT_TRUE(pad->WaitCommand(12, 5s).has_value());
    EXPECT_EQ(kiv::Miracast::StartMiracastPlayer(Window()), 0);  // already playing
    WatchDisplay();
    MirrorAndCheck(*pad, media, 0.02, "mirror_window.png");

    // The heartbeat carries the loss ratio; the host sees it as event 204.
    auto heartbeat = pad->WaitCommand(9, 5s);
    ASSERT_TRUE(heartbeat.has_value());
    EXPECT_EQ((*heartbeat)["usrId"].asString(), "pad-1");
    EXPECT_TRUE(heartbeat->isMember("iLPRatio"));
    ASSERT_TRUE(WaitUntil([&] { return events.Has(204); }));
    EXPECT_NE(events.Text(204).find("iLostPacketRatio"), std::string::npos);
    EXPECT_EQ(kiv::Miracast::PauseMiracast(static_cast<kiv::emPAUSE_STATUS>(0)), 0);
    EXPECT_EQ(kiv::Miracast::ResumeMiracast(static_cast<kiv::emPAUSE_STATUS>(0)), 0);

    // The pad restarts with its numbers from the beginning; mirroring goes on.
    pad.reset();
    ASSERT_TRUE(WaitUntil([] { return !CTcpServer::GetInstance()->HasPublishRole(); }));
    auto again = mirrorpad::MakeMirrorVideo(dir.path(), 640, 360, 30, 30, 90, 1);
    pad = std::make_unique<mirrorpad::CMirrorPad>("pad-2");
    ASSERT_TRUE(pad->Connect(port));
    ASSERT_TRUE(pad->Register(44100, 2));
    const size_t shownBefore = shown.Count();
    Stream(*pad, again.packets, {}, 0.0);
    ASSERT_TRUE(WaitUntil([&] { return shown.Count() >= shownBefore + 45; }, 20s))
        << shown.Count() - shownBefore;

    EXPECT_EQ(kiv::Miracast::StopMiracastPlayer(), 0);
    EXPECT_TRUE(pad->WaitCommand(13, 5s).has_value());
    EXPECT_EQ(kiv::Miracast::StopMiracastPlayer(), 0);
    EXPECT_EQ(kiv::Miracast::StopMiracastPublishConn(), 0);
    EXPECT_TRUE(pad->WaitCommand(4, 5s).has_value());
    EXPECT_EQ(kiv::Miracast::UnInitMiracast(), 0);
}

// What a person would watch: 30 s of 720p30 with 2 % datagram loss.
TEST_F(MirrorExports, ThirtySecondsAt720pWithLoss) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // Under the sanitizers decoding 720p runs several times slower than the pad sends, so this
    // soak measures the sanitizer; the bit-exact mirroring test above runs there instead.
    GTEST_SKIP() << "720p soak not run under a sanitizer";
#endif
    const Media media = MakeMedia(1280, 720, 900);
    mirrorpad::CMirrorPad pad("pad-1");
    ASSERT_NO_FATAL_FAILURE(StartAndRegister(pad));
    kivsim::DestroyHostWindow(window);
    window = kivsim::CreateHostWindow(1280, 720);
    ASSERT_EQ(kiv::Miracast::StartMiracastPlayer(Window()), 0);
    WatchDisplay();
    MirrorAndCheck(pad, media, 0.02, "mirror_window_720p.png");
    EXPECT_EQ(kiv::Miracast::StopMiracastPlayer(), 0);
}

// The pad streams the moment command 12 arrives, while the receive threads sit in their long
// waits: every datagram from then on reaches its stage, so the first picture is shown and, on a
// link that loses nothing, nothing is asked for again.
TEST_F(MirrorExports, PadStreamingOnCommand12LosesNothing) {
    MiracastNetTimings t = MiracastNetTimings::Get();
    t.udpWaitMs = 500;
    MiracastNetTimings::SetForTest(t);
    auto video = mirrorpad::MakeMirrorVideo(dir.path(), 640, 360, 30, 30, 60, 1);
    mirrorpad::CMirrorPad pad("pad-1");
    ASSERT_NO_FATAL_FAILURE(StartAndRegister(pad));
    ASSERT_FALSE(video.packets.empty());
    // The first burst stops short of the key picture's last packet, so that no picture can be
    // shown before the test watches the display.
    size_t burst = 0;
    while (burst < video.packets.size() &&
           !(video.packets[burst].frameType == 5 && video.packets[burst].pos == video.packets[burst].packetNum))
        ++burst;
    burst = burst / 3 * 3;
    ASSERT_GE(burst, 3u);
    const std::vector<mirrorpad::Packet> head(video.packets.begin(), video.packets.begin() + static_cast<std::ptrdiff_t>(burst));
    const std::vector<mirrorpad::Packet> rest(video.packets.begin() + static_cast<std::ptrdiff_t>(burst), video.packets.end());
    std::atomic<bool> watching{false};
    std::atomic<bool> streamed{false};
    std::thread streamer([&] {
        if (!pad.WaitCommand(12, 10s)) return;
        pad.SendPackets(true, head);
        if (!WaitUntil([&] { return watching.load(); })) return;
        Stream(pad, rest, {}, 0.0);
        streamed = true;
    });
    const int started = kiv::Miracast::StartMiracastPlayer(Window());
    if (started == 0) WatchDisplay();
    watching = true;
    streamer.join();
    ASSERT_EQ(started, 0);
    ASSERT_TRUE(streamed);
    ASSERT_TRUE(WaitUntil([&] { return shown.Count() > 0; }, 20s));
    EXPECT_EQ(shown.FirstIndex(video.md5s), 0u) << shown.Describe(video.md5s);
    EXPECT_TRUE(WaitUntil([&] { return shown.MatchedInOrder(video.md5s) >= 30; }, 20s)) << shown.Describe(video.md5s);
    EXPECT_EQ(pad.RetransmitRequests(), 0);
    EXPECT_EQ(kiv::Miracast::StopMiracastPlayer(), 0);
}

// A stranger's burst of commands 12 while the pad streams with loss: the pad's own command 6
// still reaches the host at once, and every picture is shown whole.
TEST_F(MirrorExports, AStrangersBurstHoldsUpNeitherCommandsNorPictures) {
    MiracastNetTimings t = MiracastNetTimings::Get();
    t.commandTryMs = 200;  // the pacing of production
    MiracastNetTimings::SetForTest(t);
    const Media media = MakeMedia(640, 360, 150);
    ASSERT_EQ(kiv::Miracast::InitMiracast(port), 0);
    // The stranger comes first, so the server reads it ahead of the pad.
    mirrorpad::CMirrorPad stranger("stranger");
    ASSERT_TRUE(stranger.Connect(port));
    ASSERT_TRUE(WaitUntil([] { return CTcpServer::GetInstance()->GetConnectionCount() == 1; }));
    mirrorpad::CMirrorPad pad("pad-1");
    ASSERT_NO_FATAL_FAILURE(StartAndRegister(pad));
    ASSERT_EQ(kiv::Miracast::StartMiracastPlayer(Window()), 0);
    ASSERT_TRUE(pad.WaitCommand(12, 5s).has_value());
    WatchDisplay();
    std::string burst;
    for (int i = 0; i < 25; ++i) burst += miracast::BuildMiracastFrame(stranger.Command(12));
    bool resumed = false;
    std::chrono::steady_clock::duration took{};
    MirrorAndCheck(pad, media, 0.02, "mirror_window_burst.png", [&] {
        if (!WaitUntil([&] { return shown.Count() >= 10; }, 20s)) return;
        Json::Value resume = pad.Command(6);
        resume["para"] = "{\"status\":0}";
        stranger.SendRaw(burst);
        const auto sent = std::chrono::steady_clock::now();
        pad.SendCommand(resume);
        resumed = WaitUntil([&] { return events.Has(6); }, 10s);
        took = std::chrono::steady_clock::now() - sent;
    });
    EXPECT_TRUE(resumed);
    EXPECT_LT(took, 2s);
    EXPECT_FALSE(pad.WaitCommand(12, 50ms).has_value());  // nothing of the stranger's was relayed
    EXPECT_EQ(kiv::Miracast::StopMiracastPlayer(), 0);
}

// The publisher leaves and a stranger gets its socket number at once: the heartbeat does not go
// to the stranger, and StopMiracastPublishConn leaves it connected.
TEST_F(MirrorExports, AStrangerOnTheLeftSocketIsLeftAlone) {
    mirrorpad::CMirrorPad pad("pad-1");
    ASSERT_NO_FATAL_FAILURE(StartAndRegister(pad));
    ASSERT_EQ(kiv::Miracast::StartMiracastPlayer(Window()), 0);  // arms StopMiracastPublishConn
    ASSERT_TRUE(pad.WaitCommand(12, 5s).has_value());
    ASSERT_TRUE(pad.WaitCommand(9, 5s).has_value());  // heartbeats run
    const int number = CTcpServer::GetInstance()->GetPublishSocket();
    pad.Disconnect();
    ASSERT_TRUE(WaitUntil([] { return !CTcpServer::GetInstance()->HasPublishRole(); }));
    const int stranger = mirrorpad::ConnectOnto(port, number, 5s);
    ASSERT_GE(stranger, 0);
    // What the stranger is sent over `span`, and whether it was closed.
    auto read = [&](std::chrono::milliseconds span, bool& closed) {
        std::string got;
        closed = false;
        const auto deadline = std::chrono::steady_clock::now() + span;
        while (!closed && std::chrono::steady_clock::now() < deadline) {
            pollfd p{stranger, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            char buf[4096];
            ssize_t n = recv(stranger, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) closed = true;
            else got.append(buf, static_cast<size_t>(n));
        }
        return got;
    };
    bool closed = false;
    EXPECT_EQ(read(3 * std::chrono::milliseconds(MiracastMediaTimings::Get().heartbeatMs), closed), "");
    EXPECT_EQ(kiv::Miracast::StopMiracastPublishConn(), 0);
    EXPECT_EQ(read(100ms, closed), "");
    EXPECT_FALSE(closed);
    EXPECT_EQ(CTcpServer::GetInstance()->GetConnectionCount(), 1u);
    close(stranger);
    EXPECT_EQ(kiv::Miracast::StopMiracastPlayer(), 0);
}

TEST_F(MirrorExports, DisplayFailureReleasesTheStagesAndReportsIt) {
    mirrorpad::CMirrorPad pad("pad-1");
    ASSERT_NO_FATAL_FAILURE(StartAndRegister(pad));
    const int baseline = kivtest::ThreadCount();
    kivsim::InjectFailure("IDirect3D9::CreateDevice", D3DERR_NOTAVAILABLE);
    EXPECT_EQ(kiv::Miracast::StartMiracastPlayer(Window()), -1);
    ASSERT_TRUE(WaitUntil([&] { return events.Has(201); }));
    EXPECT_NE(events.Text(201).find("pad-1"), std::string::npos);
    EXPECT_FALSE(CMiracastMgr::GetInstance()->GetVideoDecode());
    EXPECT_TRUE(kivtest::ThreadCountReturnsTo(baseline));
    EXPECT_EQ(kiv::Miracast::StopMiracastPlayer(), 0);
    ASSERT_EQ(kiv::Miracast::StartMiracastPlayer(Window()), 0);
    EXPECT_TRUE(pad.WaitCommand(12, 5s).has_value());
}

TEST_F(MirrorExports, DefaultsBeforeInit) {
    kiv::UnInit();
    int port = 0;
    EXPECT_EQ(kiv::Miracast::InitMiracast(port), -1);
    EXPECT_EQ(kiv::Miracast::StartMiracastPlayer(Window()), -1);
    EXPECT_EQ(kiv::Miracast::PauseMiracast(static_cast<kiv::emPAUSE_STATUS>(0)), 0);
    EXPECT_EQ(kiv::Miracast::ResumeMiracast(static_cast<kiv::emPAUSE_STATUS>(0)), 0);
    ASSERT_EQ(kiv::Init(), 0);
}

}  // namespace

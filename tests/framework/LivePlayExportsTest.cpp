// kiv::live playing through the exports, against ffmpeg publishing to nginx: the picture in the
// simulated window, the sound in SDL's disk driver file, the live events at the host's callback,
// the line choice, the ids, many plays at once and UnInit while playing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "framework/LivePlayTestUtil.h"
#include "framework/AVPlay/LivePlayTimings.h"
#include "framework/CallbackEventMgr.h"
#include "framework/LiveFarMgr.h"
#include "kiv/kiv.h"
#include "platform/D3D9.h"
#include "platform/Machine.h"
#include "platform/WinUser.h"
#include "rtmp/RtmpTimings.h"
#include "support/DisplayPictures.h"

using namespace std::chrono_literals;
using namespace liveplaytest;

namespace {

long long Handle(HWND window) { return static_cast<long long>(reinterpret_cast<UINT_PTR>(window)); }

class LivePlayExportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::ResetMachine();
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", m_dir.File("played.raw").c_str(), 1);
        RtmpTimings timings;
        timings.pullWaitMs = 500;  // the watchdog's events come after a pull or two of silence
        RtmpTimings::SetForTest(timings);
        KIVEvent stale;
        while (CCallbackEventMgr::GetInstance()->PopEvent(stale) == 0) {
        }
        ASSERT_EQ(kiv::Init(), 0);
        kiv::live::SetCallback(&LiveEvents::Callback, &m_events);
    }
    void TearDown() override {
        kiv::UnInit();
        for (HWND w : m_windows) kivsim::DestroyHostWindow(w);
        EXPECT_EQ(kivsim::LiveD3DDevices(), 0);
        RtmpTimings::SetForTest(RtmpTimings{});
        LivePlayTimings::SetForTest(LivePlayTimings{});
        unsetenv("SDL_DISKAUDIOFILE");
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        kivsim::ResetMachine();
    }

    HWND Window(int w, int h) {
        m_windows.push_back(kivsim::CreateHostWindow(w, h));
        return m_windows.back();
    }
    std::string DeadUrl() { return kivtest::Fmt("rtmp://127.0.0.1:%d/live/none", kivtest::FreeLoopbackPort()); }
    // A play of a stream that nginx has no publisher for yet still starts (nginx waits for one).
    int Play(kiv::enumMediaType type, const Json::Value& request, long long window = 0) {
        return kiv::live::StartMultiPlay(type, request, window);
    }

    kivtest::TempDir m_dir;
    LiveEvents m_events;
    std::vector<HWND> m_windows;
};

TEST_F(LivePlayExportsTest, StreamIsShownHeardAndReportedToTheHost) {
    const std::string flv = m_dir.File("still.flv");
    ASSERT_TRUE(MakeStillStream(flv, 20));
    kivtest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.Start());
    const std::string url = nginx.Url("still");
    kivtest::Process publisher;
    ASSERT_TRUE(StartPublisher(publisher, flv, url, m_dir.File("publisher.log")));

    HWND window = Window(640, 480);
    const int video = Play(kiv::kMediaVideo, Request({url}), Handle(window));
    const int audio = Play(kiv::kMediaAudio, Request({url}));
    ASSERT_GE(video, 1) << nginx.Log();
    ASSERT_GE(audio, 1);
    EXPECT_NE(video, audio);
    EXPECT_EQ(kiv::live::GetMultiPlayIndex(audio), 0);
    EXPECT_EQ(kiv::live::GetMultiPlayIndex(video), -1);

    ASSERT_TRUE(kivtest::WaitUntil([&] { return kivsim::GetDisplayCounters(window).presents >= 25; }, 30s))
        << nginx.Log();
    const std::vector<uint8_t> reference = ReferencePicture(m_dir.path(), flv, 640, 480);
    ASSERT_EQ(reference.size(), 640u * 480 * 3);
    double psnr = 0;
    EXPECT_TRUE(kivtest::WaitUntil(
        [&] {
            auto front = kivsim::GetFrontBuffer(window);
            return front && (psnr = kivtest::LumaPsnr(kivtest::FrontBufferRgb(*front), reference)) > 30.0;
        },
        10s))
        << psnr;
    EXPECT_TRUE(kivsim::SaveWindowPng(window, kivtest::PictureFolder() + "/live_play_exports_testsrc.png"));

    // Two seconds of the tone in the disk driver's file (16 kHz mono).
    const std::string played = m_dir.File("played.raw");
    auto audible = [&] {
        size_t loud = 0;
        for (short s : ReadPcm(played)) loud += s > 1000 || s < -1000;
        return loud;
    };
    ASSERT_TRUE(kivtest::WaitUntil([&] { return audible() > 16000; }, 30s))
        << kivtest::ReadFile(played).size() << " bytes, " << audible() << " loud samples";
    std::vector<short> pcm = ReadPcm(played);
    size_t first = 0;
    while (first < pcm.size() && pcm[first] == 0) ++first;
    EXPECT_NEAR(ToneFrequency(std::vector<short>(pcm.begin() + static_cast<long>(first), pcm.end())), 440.0, 20.0);

    // The publisher goes: each play's source reports the silence (6 after a pull, 2 after two).
    publisher.Stop();
    EXPECT_TRUE(kivtest::WaitUntil(
        [&] {
            return m_events.Has(video, 6) && m_events.Has(video, 2) && m_events.Has(audio, 6) && m_events.Has(audio, 2);
        },
        20s));
    for (int id : {video, audio}) {
        std::vector<unsigned> order;
        for (auto [eventId, event] : m_events.Events())
            if (eventId == static_cast<unsigned>(id) && (event == 6 || event == 2)) order.push_back(event);
        ASSERT_GE(order.size(), 2u);
        EXPECT_EQ(order[0], 6u) << "id " << id;
        EXPECT_EQ(order[1], 2u) << "id " << id;
    }

    EXPECT_EQ(kiv::live::StopMultiPlay(kiv::kMediaVideo, video), 0);
    EXPECT_EQ(kiv::live::StopMultiPlay(kiv::kMediaVideo, video), -1);
    EXPECT_EQ(kiv::live::StopMultiPlay(kiv::kMediaAudio, audio), 0);
    EXPECT_EQ(kiv::live::StopMultiPlay(kiv::kMediaAudio, audio), -1);
    EXPECT_EQ(kiv::live::GetMultiPlayIndex(audio), -1);
}

// The server goes away while two plays run: the connection reports 1 (the server closed it), not
// 0, and each play reports it once; a stop afterwards still succeeds.
TEST_F(LivePlayExportsTest, ServerGoneIsEventOneOncePerPlay) {
    kivtest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.Start());
    const std::string url = nginx.Url("gone");
    HWND window = Window(320, 240);
    const int video = Play(kiv::kMediaVideo, Request({url}), Handle(window));
    const int audio = Play(kiv::kMediaAudio, Request({url}));
    ASSERT_GE(video, 1);
    ASSERT_GE(audio, 1);
    nginx.Stop();
    ASSERT_TRUE(kivtest::WaitUntil([&] { return m_events.Has(video, 1) && m_events.Has(audio, 1); }, 20s));
    std::map<unsigned, int> ones;
    for (auto [id, event] : m_events.Events()) {
        EXPECT_NE(event, 0u) << "id " << id;
        if (event == 1) ++ones[id];
    }
    EXPECT_EQ(ones[video], 1);
    EXPECT_EQ(ones[audio], 1);
    EXPECT_EQ(kiv::live::StopMultiPlay(kiv::kMediaAudio, audio), 0);
    EXPECT_EQ(kiv::live::StopMultiPlay(kiv::kMediaVideo, video), 0);
}

// A window that can no longer be drawn into: the display's failure reaches the host as event 4.
TEST_F(LivePlayExportsTest, DisplayFailureIsEventFour) {
    const std::string flv = m_dir.File("still.flv");
    ASSERT_TRUE(MakeStillStream(flv, 5));
    kivtest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.Start());
    const std::string url = nginx.Url("fails");
    kivtest::Process publisher;
    ASSERT_TRUE(StartPublisher(publisher, flv, url, m_dir.File("publisher.log")));
    HWND window = Window(320, 240);
    const int video = Play(kiv::kMediaVideo, Request({url}), Handle(window));
    ASSERT_GE(video, 1);
    ASSERT_TRUE(kivtest::WaitUntil([&] { return kivsim::GetDisplayCounters(window).presents >= 1; }, 30s));
    kivsim::InjectFailure("IDirect3DDevice9::Present", D3DERR_INVALIDCALL, 1000000);
    EXPECT_TRUE(kivtest::WaitUntil([&] { return m_events.Has(video, 4); }, 20s));
    EXPECT_EQ(kiv::live::StopMultiPlay(kiv::kMediaVideo, video), 0);
}

TEST_F(LivePlayExportsTest, LineChoice) {
    kivtest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.Start());
    const std::string dead = DeadUrl();
    struct Case {
        const char* name;
        std::vector<std::string> lines;  // "" is a line nothing answers on
        int publishStatus;
        int playIndex;
        int expected;  // the line played, -1 none
    };
    const std::vector<Case> cases = {
        {"line 0 not published yet", {"a", "b", "c"}, 6, -1, 1},
        {"one line: the mask is not consulted", {"a"}, 0, -1, 0},
        {"no mask: every line eligible", {"", "", "c"}, -1, -1, 2},
        {"preferred line", {"", "b", "c"}, -1, 2, 2},
        {"preferred line unreachable", {"a", "", "c"}, -1, 1, 0},
        {"no line answers", {"", ""}, -1, -1, -1},
    };
    int caseNo = 0;
    for (const Case& c : cases) {
        std::vector<std::string> urls;
        for (const std::string& line : c.lines)
            urls.push_back(line.empty() ? dead : nginx.Url(kivtest::Fmt("case%d_%s", caseNo, line.c_str())));
        ++caseNo;
        const int id = Play(kiv::kMediaAudio, Request(urls, c.publishStatus, c.playIndex));
        if (c.expected < 0) {
            EXPECT_EQ(id, -1) << c.name;
            continue;
        }
        ASSERT_GE(id, 1) << c.name;
        EXPECT_EQ(kiv::live::GetMultiPlayIndex(id), c.expected) << c.name;
        EXPECT_EQ(kiv::live::StopMultiPlay(kiv::kMediaAudio, id), 0) << c.name;
    }

    // A line that started a moment ago and is asked for again is put aside...
    const std::vector<std::string> pair = {nginx.Url("r0"), nginx.Url("r1")};
    int id = Play(kiv::kMediaAudio, Request(pair));
    ASSERT_GE(id, 1);
    EXPECT_EQ(kiv::live::GetMultiPlayIndex(id), 0);
    EXPECT_EQ(kiv::live::StopMultiPlay(kiv::kMediaAudio, id), 0);
    id = Play(kiv::kMediaAudio, Request(pair));
    EXPECT_EQ(kiv::live::GetMultiPlayIndex(id), 1);
    EXPECT_EQ(kiv::live::StopMultiPlay(kiv::kMediaAudio, id), 0);
    // ... and tried last when nothing else plays.
    id = Play(kiv::kMediaAudio, Request({dead, pair[1]}, -1, 1));
    EXPECT_EQ(kiv::live::GetMultiPlayIndex(id), 1);
    EXPECT_EQ(kiv::live::StopMultiPlay(kiv::kMediaAudio, id), 0);
    // Once the window has passed, the first line plays again.
    LivePlayTimings timings;
    timings.recentLineMs = 0;
    LivePlayTimings::SetForTest(timings);
    id = Play(kiv::kMediaAudio, Request(pair));
    EXPECT_EQ(kiv::live::GetMultiPlayIndex(id), 0);
    EXPECT_EQ(kiv::live::StopMultiPlay(kiv::kMediaAudio, id), 0);

    // Video plays the first URL, whatever the mask and the preferred line say.
    HWND window = Window(320, 240);
    EXPECT_EQ(Play(kiv::kMediaVideo, Request({dead, nginx.Url("v")}, 2, 1), Handle(window)), -1);
    id = Play(kiv::kMediaVideo, Request({nginx.Url("v"), dead}, 2, 1), Handle(window));
    ASSERT_GE(id, 1);
    EXPECT_EQ(kiv::live::StopMultiPlay(kiv::kMediaVideo, id), 0);
}

TEST_F(LivePlayExportsTest, BadRequestsStartNothing) {
    Json::Value notArray(Json::objectValue);
    notArray["rtmpUrl"] = "rtmp://127.0.0.1/live/x";
    Json::Value noUrls(Json::objectValue);
    noUrls["playIndex"] = 0;
    const std::vector<std::pair<const char*, Json::Value>> requests = {
        {"not an object", Json::Value(5)},
        {"no rtmpUrl", noUrls},
        {"rtmpUrl not an array", notArray},
        {"rtmpUrl empty", Request({})},
        {"not a URL", Request({"nonsense"})},
    };
    for (const auto& [name, request] : requests) {
        EXPECT_EQ(Play(kiv::kMediaAudio, request), -1) << name;
        EXPECT_EQ(Play(kiv::kMediaVideo, request, 1), -1) << name;
    }
    EXPECT_EQ(Play(kiv::kMediaDesktop, Request({"rtmp://127.0.0.1/live/x"})), -1);
    EXPECT_EQ(kiv::live::StopMultiPlay(kiv::kMediaDesktop, -1), -1);
    EXPECT_EQ(kiv::live::StopMultiPlay(kiv::kMediaAudio, 7), -1);
    EXPECT_EQ(kiv::live::StopMultiPlay(kiv::kMediaAudio, -1), -1);
    EXPECT_EQ(kiv::live::StopMultiPlay(kiv::kMediaVideo, -1), -1);
    EXPECT_EQ(kiv::live::GetMultiPlayIndex(7), -1);
}

// Ids run 1..65534 and wrap to 1; a play still holding an id the counter comes back to gives way.
TEST_F(LivePlayExportsTest, IdsWrapAndTheOldHolderGivesWay) {
    kivtest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.Start());
    const Json::Value request = Request({nginx.Url("ids")});
    const int first = Play(kiv::kMediaAudio, request);
    ASSERT_EQ(first, 1);
    CLiveFarMgr::GetInstance()->SetPlayIdCounterForTest(CLiveFarMgr::kMaxPlayId - 1);
    EXPECT_EQ(Play(kiv::kMediaAudio, request), CLiveFarMgr::kMaxPlayId);
    HWND window = Window(320, 240);
    // The next id is 1 again: the audio play holding it keeps it (the maps are per kind).
    EXPECT_EQ(Play(kiv::kMediaVideo, request, Handle(window)), 1);
    EXPECT_EQ(Play(kiv::kMediaAudio, request), 2);
    CLiveFarMgr::GetInstance()->SetPlayIdCounterForTest(CLiveFarMgr::kMaxPlayId);
    EXPECT_EQ(Play(kiv::kMediaAudio, request), 1);  // replaces the first audio play
    EXPECT_EQ(kiv::live::StopMultiPlay(kiv::kMediaAudio, 1), 0);
    EXPECT_EQ(kiv::live::StopMultiPlay(kiv::kMediaAudio, 1), -1);
    EXPECT_EQ(kiv::live::StopMultiPlay(kiv::kMediaAudio, -1), 0);  // 2 and 65534
    EXPECT_EQ(kiv::live::StopMultiPlay(kiv::kMediaAudio, CLiveFarMgr::kMaxPlayId), -1);
    EXPECT_EQ(kiv::live::StopMultiPlay(kiv::kMediaVideo, -1), 0);
}

// Eight streams played at once, each as video into its own window and as audio, for a while
// (LIVEPLAY_SECONDS, 20 by default); then UnInit with everything playing returns quickly.
TEST_F(LivePlayExportsTest, EightPlaysAtOnceThenUnInitWhilePlaying) {
    constexpr int kPlays = 8;
    const char* secondsSetting = std::getenv("LIVEPLAY_SECONDS");
    const int seconds = secondsSetting ? std::atoi(secondsSetting) : 20;
    const std::string flv = m_dir.File("still.flv");
    ASSERT_TRUE(MakeStillStream(flv, 10));
    kivtest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.Start());
    std::vector<std::unique_ptr<kivtest::Process>> publishers;
    std::vector<HWND> windows;
    std::vector<int> ids;
    for (int i = 0; i < kPlays; ++i) {
        const std::string url = nginx.Url("eight" + std::to_string(i));
        publishers.push_back(std::make_unique<kivtest::Process>());
        ASSERT_TRUE(StartPublisher(*publishers.back(), flv, url, m_dir.File("publisher" + std::to_string(i) + ".log")));
        windows.push_back(Window(320, 240));
        const int video = Play(kiv::kMediaVideo, Request({url}), Handle(windows.back()));
        const int audio = Play(kiv::kMediaAudio, Request({url}));
        ASSERT_GE(video, 1);
        ASSERT_GE(audio, 1);
        ids.push_back(video);
        ids.push_back(audio);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<int> presents(kPlays, 0);
    // Every window keeps getting pictures over the whole run.
    while (std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < kPlays; ++i) {
            const int before = presents[static_cast<size_t>(i)];
            ASSERT_TRUE(kivtest::WaitUntil(
                [&] { return kivsim::GetDisplayCounters(windows[static_cast<size_t>(i)]).presents > before; }, 10s))
                << "window " << i;
            presents[static_cast<size_t>(i)] = kivsim::GetDisplayCounters(windows[static_cast<size_t>(i)]).presents;
        }
    }
    for (int i = 0; i < kPlays; ++i) EXPECT_GE(presents[static_cast<size_t>(i)], 25) << "window " << i;

    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(kiv::UnInit(), 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
    std::printf("UnInit with %d plays running took %lld ms\n", 2 * kPlays, static_cast<long long>(took.count()));
    EXPECT_LT(took, 2000ms);
    EXPECT_EQ(kivsim::LiveD3DDevices(), 0);
    for (auto& p : publishers) p->Stop();
}

}  // namespace

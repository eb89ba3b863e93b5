// HLS video on demand through the exports: ffmpeg-made streams served over loopback HTTP,
// played into a simulated window with the audio on SDL's dummy driver.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <vector>

#include "VodTestUtil.h"
#include "peers/HlsPeer.h"
#include "framework/VodMgr.h"
#include "framework/VodTimings.h"
#include "kiv/kiv.h"
#include "platform/D3D9.h"
#include "platform/WinUser.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace kivtest;
using namespace std::chrono_literals;

namespace {

bool Exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The sum of the playlist's EXTINF values, each truncated to whole ms.
long long TruncatedLength(const std::string& playlist) {
    long long total = 0;
    std::istringstream in(playlist);
    for (std::string line; std::getline(in, line);) {
        // The tag is 8 characters long, and stod stops at the comma behind the number. Truncating
        // each value matters: two segments of 0.9999 s give 999 + 999 = 1998, while truncating
        // their sum would give 1999.
        if (line.rfind("#EXTINF:", 0) == 0) total += static_cast<long long>(std::stod(line.substr(8)) * 1000);
    }
    return total;
}

// Files below `dir` (one level of subfolders) whose names end with `suffix`.
std::vector<std::string> FilesEndingIn(const std::string& dir, const std::string& suffix) {
    // The result has the order in which find prints, which is not sorted. Callers therefore
    // compare counts or look files up by name, not by position.
    RunResult r = Run({"find", dir, "-name", "*" + suffix});
    std::vector<std::string> files;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) files.push_back(line);
    return files;
}

// Gives each test a freshly initialised library, a folder that the server publishes and a separate
// one for what the player stores. Searching `local` therefore finds downloads only, never the
// generated originals.
class VodPlay : public ::testing::Test {
protected:
    void SetUp() override {
        // SDL reads this variable when its audio starts, so it has to be set before a play opens
        // the sound output.
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        VodSettings settings;
        settings.tsFolder = local.path() + "/ts_files";
        VodSettings::SetForTest(settings);
        VodTimings timings;
        timings.downloadRetryMs = 50;
        timings.endOfListMs = 50;
        // Settings and timings are process-wide, so they are in place before Init, and TearDown
        // restores both to keep them out of the next test.
        VodTimings::SetForTest(timings);
        // When this fails, gtest skips the test body but still runs TearDown, which then meets a
        // null log and a null window.
        ASSERT_EQ(kiv::Init(), 0);
        log = std::make_unique<LogCapture>();
        kiv::vod::SetCallback(Events::Record, &events);
        window = kivsim::CreateHostWindow(640, 480);
    }
    void TearDown() override {
        // UnInit goes first because it ends plays that are still running. Those draw into the
        // window and report into `events`, so both must outlive it.
        kiv::UnInit();
        log.reset();
        kivsim::DestroyHostWindow(window);
        VodSettings::SetForTest(VodSettings{});
        VodTimings::SetForTest(VodTimings{});
    }

    // Generates the stream and starts the server on its folder. The ASSERTs leave only this
    // helper, so the calling test carries on after a failure here. The local `log` hides the
    // member of that name and holds the text from MakeHls.
    void Serve(const HlsSpec& spec) {
        std::string log;
        ASSERT_TRUE(MakeHls(made.path(), spec, &log)) << log;
        ASSERT_TRUE(server.Start(made.path()));
    }

    long long Window() const { return static_cast<long long>(reinterpret_cast<uintptr_t>(window)); }

    // A play of a 4 s stream, paused once it has played 300 ms; -1 when that does not happen.
    int PlayAndPauseAt300Ms() {
        HlsSpec spec;
        spec.seconds = 4;
        Serve(spec);
        const int id = kiv::vod::PlayRemote(kiv::kVODProtocolHLS, server.Url("index.m3u8").c_str(), Window());
        // The position is polled, so the pause can land somewhat later than 300 ms. Callers read
        // the position again and do not count on the exact value.
        if (id < 1 || !WaitUntil([&] { return kiv::vod::QueryPosition(id) >= 300; }, 20s)) return -1;
        return kiv::vod::Pause(id) == 0 ? id : -1;
    }

    // Members are destroyed in reverse order, so the server goes before the folder it serves.
    TempDir made, local;
    HttpFolderServer server;
    Events events;
    HWND window = nullptr;
    std::unique_ptr<LogCapture> log;
};

TEST_F(VodPlay, PlaysToTheEndOnce) {
    HlsSpec spec;
    spec.playlist = "vod/index.m3u8";
    Serve(spec);
    const std::string playlist = ReadFile(made.File("vod/index.m3u8"));
    // The token is on the playlist URL only. The segment names resolve against the /vod/ folder
    // and carry no query, which the list of expected requests below confirms.
    const int id = kiv::vod::PlayRemote(kiv::kVODProtocolHLS, server.Url("vod/index.m3u8?token=secret").c_str(), Window());
    ASSERT_GE(id, 1);
    // The first check derives the length from the playlist as written, and the second pins the
    // default stream to three whole seconds.
    EXPECT_EQ(kiv::vod::QueryLength(id), TruncatedLength(playlist));
    EXPECT_EQ(kiv::vod::QueryLength(id), 3000);

    // Every segment arrives byte for byte in the play's own folder below ts_files.
    std::vector<std::string> names;
    // Stops at the first missing number, so `names` is in playing order and can serve as the
    // expected request order later.
    for (int i = 0; Exists(made.File("vod/index" + std::to_string(i) + ".ts")); ++i) {
        names.push_back("index" + std::to_string(i) + ".ts");
    }
    ASSERT_EQ(names.size(), 3u);
    // The copies have to be compared while the play is alive, because StopPlay removes them.
    ASSERT_TRUE(WaitUntil([&] { return FilesEndingIn(local.path() + "/ts_files", ".ts").size() == names.size(); }));
    for (const std::string& copy : FilesEndingIn(local.path() + "/ts_files", ".ts")) {
        const std::string name = copy.substr(copy.rfind('/') + 1);
        // Comparing inside EXPECT_TRUE makes a mismatch print the segment's name and not two
        // binary files.
        EXPECT_TRUE(ReadFile(copy) == ReadFile(made.File("vod/" + name))) << name;
    }

    EXPECT_TRUE(WaitUntil([&] { return kiv::vod::QueryPosition(id) >= 1000; }, 20s));
    ASSERT_TRUE(WaitUntil([&] { return events.Count(id, 0) > 0; }, 30s));
    // The final position may stay up to 100 ms short of the length: 2900 of 3000 is enough.
    EXPECT_GE(kiv::vod::QueryPosition(id), 2900);
    // The window shows the last picture.
    auto front = kivsim::GetFrontBuffer(window);
    ASSERT_TRUE(front.has_value());
    EXPECT_GT(kivsim::GetDisplayCounters(window).presents, 50);

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kiv::vod::StopPlay(id), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(kiv::vod::StopPlay(id), -1);
    // Event 0 is the end of the play, and event 1 reports a segment that could not be fetched.
    // Counting after StopPlay also catches a second end posted late.
    EXPECT_EQ(events.Count(id, 0), 1);
    EXPECT_EQ(events.Count(id, 1), 0);
    // The playlist once, then every segment once and in order.
    std::vector<std::string> expected = {"/vod/index.m3u8?token=secret"};
    for (const std::string& n : names) expected.push_back("/vod/" + n);
    EXPECT_EQ(server.Requests(), expected);
    EXPECT_TRUE(FilesEndingIn(local.path(), ".ts").empty());
    EXPECT_TRUE(FilesEndingIn(local.path(), ".part").empty());
    // The token never reached the log.
    EXPECT_GT(log->Count("CVodHLSLinker::StartPlay"), 0);
    // The count above shows that the capture saw this play. Without it an empty log would pass
    // this check too.
    EXPECT_EQ(log->Text().find("secret"), std::string::npos);
}

TEST_F(VodPlay, SegmentsWithAQueryStringPlayToTheEnd) {
    HlsSpec spec;
    Serve(spec);
    // As a signed playlist writes them: every segment carries its own token.
    std::string playlist = ReadFile(made.File("index.m3u8"));
    std::string signedList;
    std::istringstream in(playlist);
    for (std::string line; std::getline(in, line);) {
        // Only segment lines begin with "index", so index0.ts becomes index0.ts?token=secret&e=1
        // while the tags stay as they are. getline drops the line end, so it is put back.
        signedList += line + (line.rfind("index", 0) == 0 ? "?token=secret&e=1" : "") + "\n";
    }
    ASSERT_TRUE(WriteFile(made.File("signed.m3u8"), signedList));
    const int id = kiv::vod::PlayRemote(kiv::kVODProtocolHLS, server.Url("signed.m3u8").c_str(), Window());
    ASSERT_GE(id, 1);
    EXPECT_EQ(kiv::vod::QueryLength(id), 3000);
    ASSERT_TRUE(WaitUntil([&] { return events.Count(id, 0) == 1; }, 30s));
    EXPECT_GE(kiv::vod::QueryPosition(id), 2900);
    // The token went to the server, but not into a file name or the log.
    std::vector<std::string> expected = {"/signed.m3u8"};
    for (int i = 0; i < 3; ++i) expected.push_back("/index" + std::to_string(i) + ".ts?token=secret&e=1");
    EXPECT_EQ(server.Requests(), expected);
    // The query comes last in the URL, so a file stored under the unstripped name would end in
    // e=1.
    EXPECT_TRUE(FilesEndingIn(local.path(), "e=1").empty());
    EXPECT_EQ(kiv::vod::StopPlay(id), 0);
    EXPECT_EQ(log->Text().find("secret"), std::string::npos);
}

TEST_F(VodPlay, PauseSeekAndResume) {
    const int id = PlayAndPauseAt300Ms();
    ASSERT_GE(id, 1);
    // Out of range: refused, and nothing moves.
    const long long before = kiv::vod::QueryPosition(id);
    // The stream lasts 4 s, so this is one millisecond past its end.
    EXPECT_EQ(kiv::vod::Seek(id, 4001), -1);
    EXPECT_EQ(kiv::vod::Seek(id, -1), -1);
    // A small drift after the pause is let through. With `before` near 300 the bound is about 500,
    // far below where a seek to 4001 would have landed.
    EXPECT_LT(kiv::vod::QueryPosition(id), before + 200);
    // A seek while paused shows the new place and stays paused.
    EXPECT_EQ(kiv::vod::Seek(id, 2500), 0);
    EXPECT_TRUE(WaitUntil([&] { return kiv::vod::QueryPosition(id) >= 2500; })) << kiv::vod::QueryPosition(id);
    // Taken only after the position has moved, so the wait below needs a further present, which
    // shows that a paused play still draws.
    const int presents = kivsim::GetDisplayCounters(window).presents;
    ASSERT_TRUE(WaitUntil([&] { return kivsim::GetDisplayCounters(window).presents > presents; }));
    // The upper bound tells a paused play from one that simply ran on after the seek.
    EXPECT_LT(kiv::vod::QueryPosition(id), 2500 + 300);
    EXPECT_EQ(events.Count(id, 0), 0);
    EXPECT_EQ(kiv::vod::Resume(id), 0);
    ASSERT_TRUE(WaitUntil([&] { return events.Count(id, 0) == 1; }, 20s));
    EXPECT_GE(kiv::vod::QueryPosition(id), 3900);
    EXPECT_EQ(kiv::vod::StopPlay(id), 0);
}

TEST_F(VodPlay, TheEndIsPostedOnlyOnceBothSinksRanDryAndOnlyOnce) {
    const int id = PlayAndPauseAt300Ms();
    ASSERT_GE(id, 1);
    // A sink's end report while the pictures and sound decoded ahead are still queued.
    auto mgr = CVodMgr::GetInstance();
    // Event 0 is what a sink reports at its end, and -1 means that it was not passed on to the
    // host. Had it been posted here, the wait below would end at once with the position still near
    // 300.
    EXPECT_EQ(mgr->Callback(id, 0), -1);
    EXPECT_EQ(kiv::vod::Resume(id), 0);
    ASSERT_TRUE(WaitUntil([&] { return events.Count(id, 0) == 1; }, 20s));
    EXPECT_GE(kiv::vod::QueryPosition(id), 3900);
    // Both sinks report their end; the host hears it once.
    EXPECT_EQ(mgr->Callback(id, 0), -1);
    EXPECT_EQ(kiv::vod::StopPlay(id), 0);
    // Counted after StopPlay, so that a second end arriving late would show as 2.
    EXPECT_EQ(events.Count(id, 0), 1);
}

TEST_F(VodPlay, AMissingSegmentIsReportedAndPlaybackGoesOnOnceItIsBack) {
    HlsSpec spec;
    Serve(spec);
    // index1.ts is the middle one of three segments. Hiding the file leaves the playlist
    // unchanged, so the player still asks for it.
    ASSERT_EQ(std::rename(made.File("index1.ts").c_str(), made.File("held.ts").c_str()), 0);
    const int id = kiv::vod::PlayRemote(kiv::kVODProtocolHLS, server.Url("index.m3u8").c_str(), Window());
    ASSERT_GE(id, 1);
    ASSERT_TRUE(WaitUntil([&] { return events.Count(id, 1) >= 2; }, 20s));  // every retry reports
    // A play that gave up on the missing segment and ended would be caught here.
    EXPECT_EQ(events.Count(id, 0), 0);
    // A rename puts the whole file back in one step, so a retry cannot fetch a half-written
    // segment.
    ASSERT_EQ(std::rename(made.File("held.ts").c_str(), made.File("index1.ts").c_str()), 0);
    ASSERT_TRUE(WaitUntil([&] { return events.Count(id, 0) == 1; }, 30s));
    EXPECT_GE(kiv::vod::QueryPosition(id), 2900);
    EXPECT_EQ(kiv::vod::StopPlay(id), 0);
}

TEST_F(VodPlay, StopDuringASlowDownloadIsBoundedAndLeavesNoPartFile) {
    HlsSpec spec;
    spec.seconds = 2;
    Serve(spec);
    // The same stream with every segment served at 200 bytes a second.
    std::string playlist = ReadFile(made.File("index.m3u8"));
    // Matches names at the start of a line and turns index0.ts into /slow/index0.ts. The name
    // begins at `at` + 1, and after the six inserted characters it begins at `at` + 7, so the
    // search goes on behind the line just changed and cannot match it again.
    for (size_t at = playlist.find("\nindex"); at != std::string::npos; at = playlist.find("\nindex", at + 7)) {
        playlist.insert(at + 1, "/slow/");
    }
    ASSERT_TRUE(WriteFile(made.File("slow.m3u8"), playlist));
    const int id = kiv::vod::PlayRemote(kiv::kVODProtocolHLS, server.Url("slow.m3u8").c_str(), Window());
    ASSERT_GE(id, 1);
    // Stopping before a .part file exists would not interrupt a transfer, and the test would prove
    // nothing.
    ASSERT_TRUE(WaitUntil([&] { return !FilesEndingIn(local.path(), ".part").empty(); }));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kiv::vod::StopPlay(id), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(FilesEndingIn(local.path(), ".part").empty());
    EXPECT_TRUE(FilesEndingIn(local.path(), ".ts").empty());
}

// The peak resident memory of this process since the last reset, and the reset.
long long PeakRssKb() {
    std::istringstream in(ReadFile("/proc/self/status"));
    for (std::string line; std::getline(in, line);) {
        // VmHWM is the peak resident size in kB. stoll skips the blanks in front of the number and
        // stops at the unit.
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
    }
    return -1;
}
// On Linux, writing 5 here sets the peak back to the current resident size. A peak read straight
// afterwards is then a baseline for the growth that follows.
bool ResetPeakRss() { return WriteFile("/proc/self/clear_refs", "5"); }

TEST_F(VodPlay, APlaylistAboveTheCapIsAFailedDownloadWithMemoryFlat) {
    // 64 MiB that begins like a playlist (the rest a hole of zeros, cheap to keep on disk).
    const std::string huge = made.File("huge.m3u8");
    ASSERT_TRUE(WriteFile(huge, "#EXTM3U\n#EXTINF:1,\nindex0.ts\n"));
    ASSERT_EQ(::truncate(huge.c_str(), 64LL << 20), 0);
    ASSERT_TRUE(server.Start(made.path()));
    ASSERT_TRUE(ResetPeakRss());
    const long long before = PeakRssKb();
    const int id = kiv::vod::PlayRemote(kiv::kVODProtocolHLS, server.Url("huge.m3u8").c_str(), Window());
    ASSERT_GE(id, 1);
    // The file begins with a valid one-second entry, so parsing a cut-off body would give 1000.
    // Zero shows that the oversized list was dropped as a whole.
    EXPECT_EQ(kiv::vod::QueryLength(id), 0);
    EXPECT_TRUE(WaitUntil([&] { return events.Count(id, 0) == 1; }, 10s));
    EXPECT_EQ(kiv::vod::StopPlay(id), 0);
    // Holding the whole body would add about 65536 kB, well above this limit of 24576 kB.
    EXPECT_LT(PeakRssKb() - before, 24 * 1024) << "kB";
    EXPECT_TRUE(FilesEndingIn(local.path(), ".m3u8").empty());
}

TEST_F(VodPlay, ATricklingPlaylistServerCannotHoldTheCall) {
    HlsSpec spec;
    spec.seconds = 1;
    Serve(spec);
    // Starts from the current values, so the fixture's 50 ms waits stay in force and only the
    // playlist limit changes.
    VodTimings timings = VodTimings::Get();
    timings.playlistTimeoutMs = 500;
    VodTimings::SetForTest(timings);
    const auto t0 = std::chrono::steady_clock::now();
    // PlayRemote fetches the playlist before it returns, so the 500 ms limit is what bounds the
    // call. A list that timed out still gets an id, with length 0 and an end event.
    const int id = kiv::vod::PlayRemote(kiv::kVODProtocolHLS, server.Url("slow/index.m3u8").c_str(), Window());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    ASSERT_GE(id, 1);
    EXPECT_EQ(kiv::vod::QueryLength(id), 0);
    EXPECT_TRUE(WaitUntil([&] { return events.Count(id, 0) == 1; }, 10s));
    EXPECT_EQ(kiv::vod::StopPlay(id), 0);
}

TEST_F(VodPlay, UnInitEndsARunningPlay) {
    HlsSpec spec;
    spec.seconds = 2;
    Serve(spec);
    const int id = kiv::vod::PlayRemote(kiv::kVODProtocolHLS, server.Url("index.m3u8").c_str(), Window());
    ASSERT_GE(id, 1);
    ASSERT_TRUE(WaitUntil([&] { return kiv::vod::QueryPosition(id) > 0; }, 20s));
    const auto t0 = std::chrono::steady_clock::now();
    // TearDown calls UnInit once more after this test, so a repeated call has to be harmless.
    EXPECT_EQ(kiv::UnInit(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_TRUE(FilesEndingIn(local.path(), ".ts").empty());
    EXPECT_EQ(kiv::vod::QueryPosition(id), 0);  // after UnInit: the default
}

// One kind of stream and whether it is expected to play. `name` also becomes part of the test's
// name, so it must be unique and consist of letters, digits and underscores.
struct Variant {
    const char* name;
    HlsSpec spec;
    bool plays;  // false: the playlist yields no segments and the play ends at once
};

// gtest finds this by argument lookup. Without it a failure message would show the struct as raw
// bytes.
void PrintTo(const Variant& c, std::ostream* os) { *os << c.name; }

class VodVariants : public VodPlay, public ::testing::WithParamInterface<Variant> {};

TEST_P(VodVariants, PlayToTheEnd) {
    const Variant& v = GetParam();
    Serve(v.spec);
    std::string path = v.spec.playlist;
    // The variant is recognised by its name, so renaming it in the table silently drops this step.
    // The master list only points at the media playlist and has no segments of its own.
    if (std::string(v.name) == "master_playlist") {
        ASSERT_TRUE(WriteFile(made.File("master.m3u8"),
                              "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\n" + v.spec.playlist + "\n"));
        path = "master.m3u8";
    }
    const int id = kiv::vod::PlayRemote(kiv::kVODProtocolHLS, server.Url(path).c_str(), Window());
    ASSERT_GE(id, 1);
    ASSERT_TRUE(WaitUntil([&] { return events.Count(id, 0) == 1; }, 30s));
    if (v.plays) {
        // The bound is loose because the kinds of stream need not add up to exactly 2000 ms. The
        // position is therefore measured against the reported length.
        EXPECT_GT(kiv::vod::QueryLength(id), 1500);
        EXPECT_GE(kiv::vod::QueryPosition(id), kiv::vod::QueryLength(id) - 200);
    } else {
        EXPECT_EQ(kiv::vod::QueryLength(id), 0);
    }
    EXPECT_EQ(kiv::vod::StopPlay(id), 0);
}

// Builds a spec in one expression for the table below. `extra` holds ffmpeg arguments, each option
// followed by its value.
HlsSpec Spec(int seconds, std::string size, std::string rate, bool video, bool audio,
             std::vector<std::string> extra = {}, std::string playlist = "index.m3u8") {
    HlsSpec s;
    s.seconds = seconds;
    s.size = std::move(size);
    s.rate = std::move(rate);
    s.video = video;
    s.audio = audio;
    s.extra = std::move(extra);
    s.playlist = std::move(playlist);
    return s;
}

// base_url makes the playlist name its segments by absolute path, such as /index0.ts. In odd_size
// neither side is a multiple of 16 (250 = 15 * 16 + 10), so coded and visible size differ.
// ntsc_rate is about 29.97 pictures a second, which gives no whole number of milliseconds per
// picture.
INSTANTIATE_TEST_SUITE_P(
    Streams, VodVariants,
    ::testing::Values(Variant{"base_url", Spec(2, "320x240", "25", true, true, {"-hls_base_url", "/"}), true},
                      Variant{"master_playlist", Spec(2, "320x240", "25", true, true), false},
                      Variant{"fmp4_is_not_played", Spec(2, "320x240", "25", true, true, {"-hls_segment_type", "fmp4"}),
                              false},
                      Variant{"audio_only", Spec(2, "320x240", "25", false, true), true},
                      Variant{"video_only", Spec(2, "320x240", "25", true, false), true},
                      Variant{"odd_size", Spec(2, "250x170", "25", true, true), true},
                      Variant{"ntsc_rate", Spec(2, "320x240", "30000/1001", true, true), true}),
    [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

TEST_F(VodPlay, AnUnusableUrlStillGivesAPlayThatEndsAtOnce) {
    // The URLs fail in different ways: a scheme that is not supported, a port where no server is
    // expected, and no URL at all. Each still yields an id, so the host learns of the failure
    // through event 0 and a length of 0. Counting by id keeps the rounds apart.
    for (const char* url : {"ftp://127.0.0.1/a.m3u8", "http://127.0.0.1:1/none.m3u8", ""}) {
        const int id = kiv::vod::PlayRemote(kiv::kVODProtocolHLS, url, Window());
        ASSERT_GE(id, 1) << url;
        EXPECT_TRUE(WaitUntil([&] { return events.Count(id, 0) == 1; }, 10s)) << url;
        EXPECT_EQ(kiv::vod::QueryLength(id), 0);
        EXPECT_EQ(kiv::vod::StopPlay(id), 0);
    }
}

}  // namespace

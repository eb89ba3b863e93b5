/*
 * Runs CHLSDownloader end to end against fetchers that serve playlists and segments from memory,
 * or block and stop on demand. A test fills the served state, calls Start to fetch and parse the
 * playlist, then StartThread to have the segments downloaded, and reads them back with GetTsFile
 * and MoveNext as a player would. The fixture and its MemoryFetcher share one State, whose lists
 * are read under its mutex while the download thread may be running.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>

#include "MemoryFetcher.h"
#include "framework/HLSDownloader.h"
#include "framework/VodTimings.h"
#include "support/TestSupport.h"

using namespace kivtest;

namespace {

bool Exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

class Downloader : public ::testing::Test {
protected:
    void SetUp() override {
        // The timings are process-wide, so TearDown puts the defaults back. Waits of 5 ms keep the
        // tests that fail a segment several times short.
        VodTimings timings;
        timings.downloadRetryMs = 5;
        timings.endOfListMs = 5;
        VodTimings::SetForTest(timings);
        state = std::make_shared<MemoryFetcher::State>();
    }
    void TearDown() override { VodTimings::SetForTest(VodTimings{}); }

    // A playlist of `n` segments of `seconds` each at http://h/v/index.m3u8, each segment's
    // bytes naming it.
    void Serve(int n, const char* seconds = "1.5") {
        std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
        for (int i = 0; i < n; ++i) {
            playlist += std::string("#EXTINF:") + seconds + ",\nseg" + std::to_string(i) + ".ts\n";
            state->files["http://h/v/seg" + std::to_string(i) + ".ts"] = "segment " + std::to_string(i);
        }
        playlist += "#EXT-X-ENDLIST\n";
        state->files[kUrl] = playlist;
    }

    // The callback captures the fixture and expects id 7, so a test in which a segment fails calls
    // SetPlayId(7) before it starts the thread.
    std::shared_ptr<CHLSDownloader> Make() {
        return std::make_shared<CHLSDownloader>(dir.path() + "/play/", std::make_unique<MemoryFetcher>(state),
                                                [this](int id, int event) {
                                                    EXPECT_EQ(id, 7);
                                                    EXPECT_EQ(event, CHLSDownloader::kEventDownloadFailed);
                                                    ++failures;
                                                });
    }

    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->requests;
    }

    // Plays every segment as the decoder does: waits for it, then moves on. The start times.
    std::vector<long long> PlayAll(CHLSDownloader& d) {
        std::vector<long long> starts;
        for (;;) {
            long long startMs = 0;
            bool last = false;
            unsigned generation = 0;
            std::string path;
            // The wait ends on a path or on the end flag, because an empty path alone can also
            // mean the segment is not on disk yet.
            EXPECT_TRUE(WaitUntil([&] { return !(path = d.GetTsFile(startMs, last, generation)).empty() || last; }));
            if (last) return starts;
            starts.push_back(startMs);
            // Handing back the generation that came with the path lets the downloader ignore the
            // call if a seek came in between.
            d.MoveNext(generation);
        }
    }

    static constexpr const char* kUrl = "http://h/v/index.m3u8";
    TempDir dir;
    std::shared_ptr<MemoryFetcher::State> state;
    std::atomic<int> failures{0};
};

TEST_F(Downloader, FetchesThePlaylistOnceAndEverySegmentOnceInOrder) {
    Serve(3, "9.6");
    auto d = Make();
    d->SetPlayId(7);
    ASSERT_EQ(d->Start(kUrl), 0);
    // Three segments of 9.6 s make 28800 ms, and each start is the sum of the durations before it:
    // 0, 9600, 19200.
    EXPECT_EQ(d->GetTotalMs(), 28800);
    d->StartThread(d);
    EXPECT_EQ(PlayAll(*d), (std::vector<long long>{0, 9600, 19200}));
    ASSERT_TRUE(d->WaitRunEnd(std::chrono::seconds(10)));  // ends by itself once all are on disk
    EXPECT_EQ(Requests(), (std::vector<std::string>{kUrl, "http://h/v/seg0.ts", "http://h/v/seg1.ts",
                                                    "http://h/v/seg2.ts"}));
    EXPECT_EQ(ReadFile(d->LocalDir() + "seg1.ts"), "segment 1");
    EXPECT_EQ(failures, 0);
    const std::string folder = d->LocalDir();
    d->Clear();
    EXPECT_FALSE(Exists(folder + "seg0.ts"));
    EXPECT_FALSE(Exists(folder));
}

TEST_F(Downloader, StartRefusals) {
    Serve(1);
    state->files["http://h/html"] = "<html>not found</html>";
    // The scheme check is case-sensitive, as the upper-case entry shows. A body that is no
    // playlist still gives 0, so the result of Start alone does not tell a caller that there is
    // something to play.
    const std::pair<std::string, int> cases[] = {
        {"ftp://h/v/index.m3u8", -1}, {"HTTP://h/v/index.m3u8", -1}, {"file:///etc/passwd", -1},
        {"http://h/missing.m3u8", -1}, {"http://h/html", 0},  // fetched, but no playlist: no segments
    };
    for (const auto& [url, result] : cases) {
        auto d = Make();
        EXPECT_EQ(d->Start(url), result) << url;
        EXPECT_TRUE(d->Segments().empty()) << url;
        EXPECT_EQ(d->GetTotalMs(), 0) << url;
        long long startMs = -1;
        bool last = false;
        unsigned generation = 0;
        EXPECT_EQ(d->GetTsFile(startMs, last, generation), "") << url;
        // With no segments the end flag is set at once, so a play loop like PlayAll finishes
        // instead of waiting for a file.
        EXPECT_TRUE(last) << url;
    }
}

TEST_F(Downloader, AFailedSegmentIsReportedAndRetriedUntilItComes) {
    Serve(3);
    // seg1 fails three times and then succeeds. Each failed attempt raises one event, and the
    // start 1500 among the results shows the segment was retried in place, not skipped.
    state->failuresLeft["http://h/v/seg1.ts"] = 3;
    auto d = Make();
    d->SetPlayId(7);
    ASSERT_EQ(d->Start(kUrl), 0);
    d->StartThread(d);
    EXPECT_EQ(PlayAll(*d), (std::vector<long long>{0, 1500, 3000}));
    EXPECT_EQ(failures, 3);
}

TEST_F(Downloader, BodiesAboveTheCapsAreFailedDownloads) {
    Serve(2);
    state->files["http://h/v/seg1.ts"] = "segment 1!";  // one byte above the segment cap
    VodSettings caps;
    caps.playlistMaxBytes = static_cast<long long>(state->files[kUrl].size());
    // "segment 0" is 9 bytes and just fits, while "segment 1!" is 10 and fails on each attempt.
    caps.segmentMaxBytes = 9;
    VodSettings::SetForTest(caps);
    auto d = Make();
    d->SetPlayId(7);
    ASSERT_EQ(d->Start(kUrl), 0);  // exactly the cap
    d->StartThread(d);
    // The second failure shows the retry. seg1 can never fit, so the thread has to be stopped
    // here.
    EXPECT_TRUE(WaitUntil([&] { return failures >= 2; }));
    d->Stop();
    EXPECT_TRUE(d->WaitRunEnd(std::chrono::seconds(5)));
    EXPECT_EQ(ReadFile(d->LocalDir() + "seg0.ts"), "segment 0");
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        ASSERT_GE(state->caps.size(), 3u);
        EXPECT_EQ(state->caps[0], caps.playlistMaxBytes);
        for (size_t i = 1; i < state->caps.size(); ++i) EXPECT_EQ(state->caps[i], 9) << i;
    }
    // A playlist one byte above its cap: no playlist at all.
    state->files[kUrl] += "\n";
    auto over = Make();
    EXPECT_EQ(over->Start(kUrl), -1);
    EXPECT_TRUE(over->Segments().empty());
    VodSettings::SetForTest(VodSettings{});
}

TEST_F(Downloader, ANameOutsideTheFolderIsNeverWritten) {
    // After the last slash the name is ..\..\evil.ts, which climbs out of the folder where
    // backslashes separate paths. The downloader counts it as a failed download without asking the
    // fetcher for it, so no request contains "evil".
    state->files[kUrl] = "#EXTM3U\n#EXTINF:1,\nhttp://h/..\\..\\evil.ts\n#EXTINF:1,\nok.ts\n";
    state->files["http://h/..\\..\\evil.ts"] = "evil";
    state->files["http://h/v/ok.ts"] = "ok";
    auto d = Make();
    d->SetPlayId(7);
    ASSERT_EQ(d->Start(kUrl), 0);
    d->StartThread(d);
    EXPECT_TRUE(WaitUntil([&] { return failures >= 2; }));
    d->Stop();
    EXPECT_TRUE(d->WaitRunEnd(std::chrono::seconds(5)));
    for (const std::string& url : Requests()) EXPECT_EQ(url.find("evil"), std::string::npos);
}

TEST_F(Downloader, SeekRangeAndPosition) {
    Serve(4);  // 1500 ms each, 6000 in all
    auto d = Make();
    ASSERT_EQ(d->Start(kUrl), 0);
    EXPECT_EQ(d->Seek(-1), -1);
    EXPECT_EQ(d->Seek(6001), -1);
    ASSERT_EQ(d->Seek(0), 0);
    EXPECT_TRUE(d->IsSeeking());  // no download thread has taken it yet
    // 1499 is still in the first segment, 1500 opens the second and 4000 lies between 3000 and
    // 4500. The play resumes at a segment's start, not at the exact position asked for.
    const std::pair<long long, long long> cases[] = {{0, 0}, {1499, 0}, {1500, 1500}, {4000, 3000}, {6000, 3000}};
    for (const auto& [ms, start] : cases) {
        ASSERT_EQ(d->Seek(ms), 0) << ms;
        d->StartThread(d);
        long long startMs = -1;
        bool last = false;
        unsigned generation = 0;
        ASSERT_TRUE(WaitUntil([&] { return !d->GetTsFile(startMs, last, generation).empty(); })) << ms;
        EXPECT_EQ(startMs, start) << ms;
    }
}

TEST_F(Downloader, ASeekRestartsTheDownloadsFromTheSegmentHoldingIt) {
    Serve(30, "1");
    // Segment downloads wait for the test's go; the playlist does not.
    struct Gated : MemoryFetcher {
        using MemoryFetcher::MemoryFetcher;
        std::mutex mutex;
        std::condition_variable cv;
        // Permits for segment downloads. Two let seg0 and seg1 through, so seg2 is held at the
        // gate.
        int allowed = 2;
        std::atomic<int> asked{0};
        int Download(const std::string& url, const std::string& path, const std::function<bool()>& aborted,
                     long long maxBytes) override {
            if (url.find(".ts") != std::string::npos) {
                // Counted before the wait, so asked reaches 3 while the third download is still
                // blocked.
                ++asked;
                std::unique_lock<std::mutex> lock(mutex);
                while (allowed == 0) {
                    if (aborted()) return -1;
                    // The wait is timed because an abort does not signal cv; it is noticed at the
                    // next check of aborted.
                    cv.wait_for(lock, std::chrono::milliseconds(5));
                }
                --allowed;
            }
            return MemoryFetcher::Download(url, path, aborted, maxBytes);
        }
        void Open() {
            std::lock_guard<std::mutex> lock(mutex);
            allowed = 1000;
            cv.notify_all();
        }
    };
    auto fetcher = std::make_unique<Gated>(state);
    Gated* gate = fetcher.get();
    auto d = std::make_shared<CHLSDownloader>(dir.path() + "/play/", std::move(fetcher));
    ASSERT_EQ(d->Start(kUrl), 0);
    d->StartThread(d);
    // Two segments are on disk and the third is under way when the play moves to 20.5 s.
    ASSERT_TRUE(WaitUntil([&] { return gate->asked == 3; }));
    ASSERT_EQ(d->Seek(20500), 0);
    gate->Open();
    ASSERT_TRUE(d->WaitRunEnd(std::chrono::seconds(10)));
    std::vector<std::string> expected = {kUrl};
    // 20.5 s lies in seg20, which covers 20 to 21 s. seg2 was already under way and still
    // completes, then the downloads run from seg20 to the end and wrap round to fill 3 to 19,
    // without fetching 0 to 2 again.
    for (int i : {0, 1, 2}) expected.push_back("http://h/v/seg" + std::to_string(i) + ".ts");
    for (int i = 20; i < 30; ++i) expected.push_back("http://h/v/seg" + std::to_string(i) + ".ts");
    for (int i = 3; i < 20; ++i) expected.push_back("http://h/v/seg" + std::to_string(i) + ".ts");
    EXPECT_EQ(Requests(), expected);
    long long startMs = -1;
    bool last = false;
    unsigned generation = 0;
    EXPECT_FALSE(d->GetTsFile(startMs, last, generation).empty());
    // Downloading does not move the play position: without a MoveNext it stays at the sought
    // segment, although the thread has gone on to others.
    EXPECT_EQ(startMs, 20000);
}

TEST_F(Downloader, AMoveNextFromBeforeASeekDoesNotCount) {
    Serve(4);
    auto d = Make();
    ASSERT_EQ(d->Start(kUrl), 0);
    d->StartThread(d);
    long long startMs = -1;
    bool last = false;
    unsigned before = 0;
    ASSERT_TRUE(WaitUntil([&] { return !d->GetTsFile(startMs, last, before).empty(); }));
    ASSERT_EQ(d->Seek(3100), 0);
    d->MoveNext(before);  // the decoder finishing the segment it played before the seek
    unsigned after = 0;
    ASSERT_TRUE(WaitUntil([&] { return !d->GetTsFile(startMs, last, after).empty(); }));
    // 3100 lies in the segment from 3000 to 4500. Had the old MoveNext counted, the play would be
    // at 4500; the changed generation tells the stale call apart.
    EXPECT_EQ(startMs, 3000);
    EXPECT_NE(after, before);
}

TEST_F(Downloader, AStopAsADownloadCompletesLeavesNoFileBehind) {
    // The stop lands after the segment is on disk, before the download returns.
    struct StopsAtTheEnd : IUrlFetcher {
        // Not owned: the downloader owns this fetcher, so a shared_ptr back to it would keep both
        // alive for ever.
        CHLSDownloader* downloader = nullptr;
        int Download(const std::string& url, const std::string& path, const std::function<bool()>&,
                     long long) override {
            if (url.find("m3u8") != std::string::npos) return WriteFile(path, "#EXTM3U\n#EXTINF:1,\na.ts\n") ? 0 : -1;
            if (!WriteFile(path, "segment")) return -1;
            downloader->Stop();
            return 0;
        }
    };
    auto fetcher = std::make_unique<StopsAtTheEnd>();
    StopsAtTheEnd* raw = fetcher.get();
    auto d = std::make_shared<CHLSDownloader>(dir.path() + "/p/", std::move(fetcher));
    raw->downloader = d.get();
    ASSERT_EQ(d->Start("http://h/x.m3u8"), 0);
    d->StartThread(d);
    ASSERT_TRUE(d->WaitRunEnd(std::chrono::seconds(5)));
    // The file outlives the stopped thread; Clear is what removes it, along with the folder.
    EXPECT_TRUE(Exists(dir.path() + "/p/a.ts"));
    d->Clear();
    EXPECT_FALSE(Exists(dir.path() + "/p/a.ts"));
    EXPECT_FALSE(Exists(dir.path() + "/p"));
}

TEST_F(Downloader, ClearWaitsAtMostItsBound) {
    // A fetcher that never returns until aborted: Clear stops it and returns within its bound.
    struct Stuck : IUrlFetcher {
        std::string playlist;
        int Download(const std::string& url, const std::string& path, const std::function<bool()>& aborted,
                     long long) override {
            // Start fetches the playlist through this method too, so this branch must return at
            // once; only the segment download blocks until aborted.
            if (url.find("m3u8") != std::string::npos) return WriteFile(path, playlist) ? 0 : -1;
            while (!aborted()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return -1;
        }
    };
    auto fetcher = std::make_unique<Stuck>();
    fetcher->playlist = "#EXTM3U\n#EXTINF:1,\na.ts\n";
    auto d = std::make_shared<CHLSDownloader>(dir.path() + "/p/", std::move(fetcher));
    ASSERT_EQ(d->Start("http://h/x.m3u8"), 0);
    d->StartThread(d);
    const auto t0 = std::chrono::steady_clock::now();
    d->Clear();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_FALSE(d->IsRunning());
}

}  // namespace

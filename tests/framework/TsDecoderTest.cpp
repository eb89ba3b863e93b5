/*
 * These tests build small HLS streams with ffmpeg, serve them from memory to a real downloader,
 * and let a real decoder play them into sinks that record pictures and sound. What arrives is
 * compared by hash and by raw PCM with ffmpeg's decode of the same segment files. A test normally
 * calls Make, computes its expected results, then calls Play; tests that need another order or
 * their own files set up the downloader and decoder by hand. Downloader and decoder run on their
 * own threads, so tests wait for the sinks to fill before they look at them.
 */
#include <gtest/gtest.h>

#include <memory>

#include "VodTestUtil.h"
#include "framework/TsFileDecoder.h"
#include "framework/VodTimings.h"

using namespace kivtest;

namespace {

// A stream made by ffmpeg, decoded segment by segment by the TS decoder into recording sinks,
// against ffmpeg's own decode of each segment.
class TsDecoder : public ::testing::Test {
protected:
    // Short waits keep the tests quick. They are installed before any decoder exists, and a test
    // that needs other values starts from these through VodTimings::Get().
    void SetUp() override {
        VodTimings timings;
        timings.segmentWaitMs = 5;
        timings.sinkDrainMs = 2;
        timings.seekingWaitMs = 2;
        VodTimings::SetForTest(timings);
    }
    // The decoder is stopped and waited for before the downloader is cleared, because its thread
    // draws segments from that downloader. The null checks cover tests that fail before either was
    // made. Default timings are put back for whatever test runs next.
    void TearDown() override {
        if (decoder) {
            decoder->Stop();
            decoder->WaitRunEnd(std::chrono::seconds(10));
        }
        if (downloader) downloader->Clear();
        VodTimings::SetForTest(VodTimings{});
    }

    // Needs to run before Play, which serves from the state made here. The segment list ends at
    // the first missing or empty file, so it holds index0.ts, index1.ts and so on in play order. A
    // failed ASSERT leaves only this helper, not the calling test.
    void Make(const HlsSpec& spec) {
        std::string log;
        ASSERT_TRUE(MakeHls(made.path(), spec, &log)) << log;
        state = std::make_shared<MemoryFetcher::State>();
        segments.clear();
        for (int i = 0;; ++i) {
            const std::string name = "index" + std::to_string(i) + ".ts";
            if (ReadFile(made.File(name)).empty()) break;
            segments.push_back(name);
        }
        ASSERT_FALSE(segments.empty());
        // The playlist has to be served too, but goes into a copy so that the expected results are
        // computed from media segments alone.
        std::vector<std::string> names = segments;
        names.push_back("index.m3u8");
        ServeFolder(*state, made.path(), names);
    }

    // The playlist is loaded before the download thread starts, and the sinks are set before the
    // decoder thread can deliver anything to them.
    void Play() {
        downloader = std::make_shared<CHLSDownloader>(local.path() + "/p/", std::make_unique<MemoryFetcher>(state));
        ASSERT_EQ(downloader->Start("http://h/index.m3u8"), 0);
        downloader->StartThread(downloader);
        decoder = std::make_shared<CTsFileDecoder>();
        decoder->SetSinks(display, audio, downloader);
        decoder->StartThread(decoder);
    }

    // Each segment is decoded alone and the hashes are joined in play order, so with 40 ms frames
    // the hash at index i belongs to the picture at i * 40 ms.
    std::vector<std::string> ExpectedMd5s() {
        std::vector<std::string> all;
        for (const std::string& s : segments) {
            auto one = FfmpegFrameMd5s(made.File(s));
            all.insert(all.end(), one.begin(), one.end());
        }
        return all;
    }
    std::string ExpectedPcm() {
        std::string all;
        for (const std::string& s : segments) all += FfmpegMonoPcm(made.File(s));
        return all;
    }

    DeviceWindow deviceWindow;
    TempDir made, local;
    std::shared_ptr<MemoryFetcher::State> state;
    std::vector<std::string> segments;
    std::shared_ptr<RecordingDisplay> display = std::make_shared<RecordingDisplay>();
    std::shared_ptr<RecordingAudio> audio = std::make_shared<RecordingAudio>();
    std::shared_ptr<CHLSDownloader> downloader;
    std::shared_ptr<CTsFileDecoder> decoder;
};

TEST_F(TsDecoder, PicturesAndSoundMatchFfmpegsDecode) {
    Make(HlsSpec{});
    const std::vector<std::string> md5s = ExpectedMd5s();
    const std::string pcm = ExpectedPcm();
    ASSERT_FALSE(md5s.empty());
    ASSERT_FALSE(pcm.empty());
    Play();
    // The wait accepts more than expected, so surplus frames end it too and are then caught by the
    // exact size check.
    ASSERT_TRUE(WaitUntil([&] { return display->Frames().size() >= md5s.size() && audio->Pcm().size() >= pcm.size(); },
                          std::chrono::seconds(30)))
        << display->Frames().size() << " of " << md5s.size() << " frames, " << audio->Pcm().size() << " of "
        << pcm.size() << " bytes";
    const auto frames = display->Frames();
    ASSERT_EQ(frames.size(), md5s.size());
    // Starts below zero so that a first timestamp of 0 passes the strict comparison.
    long long previous = -1;
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].md5, md5s[i]) << "frame " << i;
        EXPECT_EQ(frames[i].width, 320);
        EXPECT_EQ(frames[i].height, 240);
        EXPECT_GT(frames[i].timestamp, previous) << "frame " << i;  // presentation order, B-frames and all
        previous = frames[i].timestamp;
    }
    EXPECT_EQ(frames.front().timestamp, 0);
    // Three seconds of 40 ms frames put the last one at 2960 ms; two frames of slack either way
    // are allowed.
    EXPECT_NEAR(frames.back().timestamp, 3000 - 40, 80);
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not the binary sound
    // data.
    EXPECT_TRUE(audio->Pcm() == pcm) << audio->Pcm().size() << " against " << pcm.size();
}

// Later segments of a play reuse the first one's decoders; a segment whose streams differ must
// still be decoded as its own, as ffmpeg decodes it alone.
TEST_F(TsDecoder, ASegmentWithOtherStreamsIsDecodedAsItsOwn) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::string size;
        bool audio;
    };
    // Each case changes one property of the second stream and leaves the rest equal to the first,
    // so a failure points to that property.
    const Case cases[] = {
        {"another video codec", {"-c:v", "mpeg2video"}, "320x240", true},
        {"another picture size", {}, "480x272", true},
        {"no sound", {}, "320x240", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        HlsSpec first;
        first.seconds = 2;
        first.playlist = "a.m3u8";
        HlsSpec second;
        second.seconds = 2;
        second.playlist = "b.m3u8";
        second.extra = c.extra;
        second.size = c.size;
        second.audio = c.audio;
        std::string log;
        ASSERT_TRUE(MakeHls(dir.path(), first, &log)) << log;
        ASSERT_TRUE(MakeHls(dir.path(), second, &log)) << log;
        const std::vector<std::string> names = {"a0.ts", "a1.ts", "b0.ts", "b1.ts"};
        std::vector<std::string> md5s;
        std::string pcm;
        // A handwritten playlist joins both streams, so a single play crosses from a1.ts to b0.ts,
        // where the format changes.
        std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
        for (const std::string& name : names) {
            ASSERT_FALSE(ReadFile(dir.File(name)).empty()) << name;
            auto one = FfmpegFrameMd5s(dir.File(name));
            md5s.insert(md5s.end(), one.begin(), one.end());
            pcm += FfmpegMonoPcm(dir.File(name));
            playlist += "#EXTINF:1.0,\n" + name + "\n";
        }
        playlist += "#EXT-X-ENDLIST\n";
        state = std::make_shared<MemoryFetcher::State>();
        ServeFolder(*state, dir.path(), names);
        state->files["http://h/index.m3u8"] = playlist;
        // New sinks for each case, since frames left from the previous one would count towards
        // this one's totals.
        display = std::make_shared<RecordingDisplay>();
        audio = std::make_shared<RecordingAudio>();
        Play();
        ASSERT_TRUE(WaitUntil([&] { return display->Frames().size() >= md5s.size() && audio->Pcm().size() >= pcm.size(); },
                              std::chrono::seconds(30)))
            << display->Frames().size() << " of " << md5s.size() << " frames";
        const auto frames = display->Frames();
        ASSERT_EQ(frames.size(), md5s.size());
        for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].md5, md5s[i]) << "frame " << i;
        EXPECT_TRUE(audio->Pcm() == pcm) << audio->Pcm().size() << " against " << pcm.size();
        // Play replaces both members, so the running decoder must have ended before the next case
        // starts.
        decoder->Stop();
        ASSERT_TRUE(decoder->WaitRunEnd(std::chrono::seconds(10)));
        downloader->Clear();
        decoder.reset();
        downloader.reset();
    }
}

// The decoder waits for a segment that is not on disk yet until it lands, not for its whole
// pause, and a stop ends that wait.
TEST_F(TsDecoder, AWaitForASegmentEndsWhenItLandsOrOnStop) {
    VodTimings timings = VodTimings::Get();
    // Longer than the 30 second limits below: a decoder that slept through its whole pause would
    // fail both checks.
    timings.segmentWaitMs = 120000;
    timings.downloadRetryMs = 20;
    VodTimings::SetForTest(timings);
    HlsSpec spec;
    spec.seconds = 1;
    spec.audio = false;
    Make(spec);
    const std::vector<std::string> md5s = ExpectedMd5s();
    // Set after Make, which replaces the state, and before Play, which starts the download.
    state->failuresLeft["http://h/" + segments.front()] = 2;  // on disk only after two retries
    Play();
    EXPECT_TRUE(WaitUntil([&] { return display->Frames().size() >= md5s.size(); }, std::chrono::seconds(30)))
        << display->Frames().size() << " of " << md5s.size() << " frames";
    // Past the last segment the decoder waits again; the stop ends it.
    decoder->Stop();
    EXPECT_TRUE(decoder->WaitRunEnd(std::chrono::seconds(30)));
}

// Both sides round down to a multiple of 16: 330 becomes 20 * 16 = 320 and 250 becomes 15 * 16 =
// 240.
TEST_F(TsDecoder, AnOddSizeIsCroppedToMultiplesOf16) {
    HlsSpec spec;
    spec.size = "330x250";
    spec.audio = false;
    spec.seconds = 1;
    Make(spec);
    const std::vector<std::string> md5s = ExpectedMd5s();
    Play();
    ASSERT_TRUE(WaitUntil([&] { return display->Frames().size() >= md5s.size(); }, std::chrono::seconds(30)));
    const auto frames = display->Frames();
    ASSERT_EQ(frames.size(), md5s.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].md5, md5s[i]) << "frame " << i;
        EXPECT_EQ(frames[i].width, 320);
        EXPECT_EQ(frames[i].height, 240);
    }
}

TEST_F(TsDecoder, AudioOnlyStampsEveryBlockWithItsPlayTime) {
    HlsSpec spec;
    spec.video = false;
    Make(spec);
    const std::string pcm = ExpectedPcm();
    Play();
    ASSERT_TRUE(WaitUntil([&] { return audio->Pcm().size() >= pcm.size(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(audio->Pcm() == pcm);
    // The timestamps are read directly from the sink while the decoder thread may still be
    // running, so its mutex is held.
    std::lock_guard<std::mutex> lock(audio->mutex);
    ASSERT_FALSE(audio->timestamps.empty());
    EXPECT_EQ(audio->timestamps.front(), 0);
    // Equal neighbours are allowed; only a step backwards fails.
    for (size_t i = 1; i < audio->timestamps.size(); ++i) EXPECT_GE(audio->timestamps[i], audio->timestamps[i - 1]);
    EXPECT_NEAR(audio->timestamps.back(), 3000, 100);
}

// Play is not used here because it would start both threads before the seek.
TEST_F(TsDecoder, ASeekShowsPicturesFromTheTargetOn) {
    Make(HlsSpec{});
    const std::vector<std::string> md5s = ExpectedMd5s();
    downloader = std::make_shared<CHLSDownloader>(local.path() + "/p/", std::make_unique<MemoryFetcher>(state));
    ASSERT_EQ(downloader->Start("http://h/index.m3u8"), 0);
    // Seek before the decoder starts: the first segment played is the one holding 1500 ms.
    decoder = std::make_shared<CTsFileDecoder>();
    decoder->SetSinks(display, audio, downloader);
    ASSERT_EQ(downloader->Seek(1500), 0);
    decoder->Seek(1500);
    downloader->StartThread(downloader);
    decoder->StartThread(decoder);
    ASSERT_TRUE(WaitUntil([&] {
        auto f = display->Frames();
        return !f.empty() && f.back().timestamp >= 2900;
    }, std::chrono::seconds(30)));
    const auto frames = display->Frames();
    EXPECT_GE(frames.front().timestamp, 1500);
    // No frame starts at 1500 ms. The next one is at 1520, and 1520 / 40 gives index 38 in
    // ffmpeg's list.
    EXPECT_LT(frames.front().timestamp, 1500 + 80);
    // The frame shown first is ffmpeg's frame at that time.
    const size_t index = static_cast<size_t>(frames.front().timestamp / 40);
    ASSERT_LT(index, md5s.size());
    EXPECT_EQ(frames.front().md5, md5s[index]);
}

TEST_F(TsDecoder, EverySeekShowsItsTargetFirst) {
    Make(HlsSpec{});
    const std::vector<std::string> md5s = ExpectedMd5s();
    Play();
    // The targets jump forwards and backwards, and include the very start and a point close to the
    // end. For 2500 the first frame due is at 2520, index 63.
    for (long long target : {2500LL, 300LL, 1700LL, 0LL, 2900LL, 1000LL}) {
        size_t mark = 0;
        // The downloader is moved first, then the decoder, as in the test above.
        ASSERT_EQ(downloader->Seek(target), 0);
        decoder->Seek(target);
        mark = display->Frames().size();  // nothing from before the seek comes after this
        ASSERT_TRUE(WaitUntil([&] { return display->Frames().size() > mark; }, std::chrono::seconds(30))) << target;
        const ShownFrame first = display->Frames()[mark];
        EXPECT_GE(first.timestamp, target) << target;
        EXPECT_LT(first.timestamp, target + 80) << target;
        const size_t index = static_cast<size_t>(first.timestamp / 40);
        ASSERT_LT(index, md5s.size());
        EXPECT_EQ(first.md5, md5s[index]) << target;
    }
}

// The decoder's thread is never started; play_ts_file is called directly, so its result can be
// checked.
TEST_F(TsDecoder, AFileThatIsNotTransportStreamIsNotProbed) {
    // A "segment" that is a playlist naming a local file: it must not be opened as one.
    state = std::make_shared<MemoryFetcher::State>();
    const std::string secret = made.File("secret.ts");
    ASSERT_TRUE(WriteFile(secret, "secret"));
    state->files["http://h/index.m3u8"] = "#EXTM3U\n#EXTINF:1,\nevil.ts\n";
    state->files["http://h/evil.ts"] = "#EXTM3U\n#EXTINF:1,\nfile://" + secret + "\n#EXT-X-ENDLIST\n";
    downloader = std::make_shared<CHLSDownloader>(local.path() + "/p/", std::make_unique<MemoryFetcher>(state));
    ASSERT_EQ(downloader->Start("http://h/index.m3u8"), 0);
    downloader->StartThread(downloader);
    decoder = std::make_shared<CTsFileDecoder>();
    long long startMs = 0;
    bool last = false;
    unsigned generation = 0;
    std::string path;
    // An empty path means the file is not available yet. The predicate keeps the path it finds for
    // the call below.
    ASSERT_TRUE(WaitUntil([&] { return !(path = downloader->GetTsFile(startMs, last, generation)).empty(); }));
    decoder->SetSinks(display, audio, downloader);
    EXPECT_EQ(decoder->play_ts_file(path, 0), -1);
    EXPECT_TRUE(display->Frames().empty());
    EXPECT_TRUE(audio->Pcm().empty());
}

TEST_F(TsDecoder, WithoutARendererThePicturesStillPlayToTheEnd) {
    Make(HlsSpec{});
    const std::vector<std::string> md5s = ExpectedMd5s();
    // Cleared before Play, so the decoder never sees a window. Only frames are waited for, as no
    // sound is expected to arrive.
    g_hDetectorWnd = nullptr;  // the renderer cannot open
    Play();
    ASSERT_TRUE(WaitUntil([&] { return display->Frames().size() >= md5s.size(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(audio->Pcm().empty());
}

}  // namespace

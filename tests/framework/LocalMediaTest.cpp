/*
 * Tests local file playback at three levels: the decoder alone, the linker that owns a play, and
 * the exported calls. Media is generated with ffmpeg, and the decoder's recorded sound is compared
 * byte for byte with ffmpeg's own mono decode, so a lost, repeated or misplaced sample shows up.
 * Decoding runs on other threads, so the tests wait on atomic counters and recorded events. Hooks
 * and timings are shared settings that the decoder fixture puts back after each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "VodTestUtil.h"
#include "framework/LocalMediaDecoder.h"
#include "framework/LocalMediaLinker.h"
#include "framework/MediaFile.h"
#include "framework/VodTimings.h"
#include "kiv/kiv.h"
#include "platform/WinUser.h"
#include "support/TestSupport.h"

using namespace kivtest;
using namespace std::chrono_literals;

namespace {

// The name does three jobs: its extension makes ffmpeg choose the container, ".mkv" asks for a
// picture as well, and the part after the dot names the test.
struct MediaFile {
    const char* name;
    std::vector<std::string> args;  // ffmpeg output options
    size_t maxFrameBytes;           // one decoded frame, mono 16-bit, at most
};

void PrintTo(const MediaFile& c, std::ostream* os) { *os << c.name; }

// Two seconds of a 440 Hz tone (and a test picture for mkv) in the given format.
bool MakeMedia(const std::string& path, const std::vector<std::string>& args, bool video = false) {
    // Order matters to ffmpeg: both inputs must come before the output options, and the caller's
    // options must come before the path they apply to.
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=44100:duration=2"};
    if (video) {
        for (const char* a : {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2"}) argv.push_back(a);
    }
    for (const char* a : {"-ac", "2"}) argv.push_back(a);
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(path);
    return Run(argv, 60s).exitCode == 0;
}

long long FfprobeDurationMs(const std::string& path) {
    // The path must be a file ffprobe can read, since std::stod throws when there is no number.
    // The cast cuts off the fraction: 2.0347 s becomes 2034 ms.
    RunResult r = Run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path});
    return static_cast<long long>(std::stod(r.output) * 1000);
}

// A decoder feeding recording sinks, with short drain sleeps.
class DecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        VodTimings timings;
        timings.sinkDrainMs = 2;
        VodTimings::SetForTest(timings);
    }
    void TearDown() override {
        // A hook may refer to local variables of the test that set it, so it must not stay
        // installed for the next one.
        VodHooks::SetForTest(VodHooks{});
        VodTimings::SetForTest(VodTimings{});
    }
    DeviceWindow deviceWindow;
    TempDir dir;
};

class LocalMediaFiles : public DecoderTest, public ::testing::WithParamInterface<MediaFile> {};

// Plays a whole file and checks its length, its single end event and its sound.
TEST_P(LocalMediaFiles, DurationAndSoundMatchFfmpeg) {
    const MediaFile& m = GetParam();
    const std::string path = dir.File(m.name);
    ASSERT_TRUE(MakeMedia(path, m.args, std::string(m.name).find(".mkv") != std::string::npos));
    EXPECT_EQ(CLocalMediaDecoder::GetMediaFileDuration(path), FfprobeDurationMs(path));

    std::atomic<int> ends{0};
    auto display = std::make_shared<RecordingDisplay>();
    auto audio = std::make_shared<RecordingAudio>();
    auto decoder = std::make_shared<CLocalMediaDecoder>([&](int id, int event) {
        EXPECT_EQ(id, 5);
        EXPECT_EQ(event, 0);
        ++ends;
    });
    decoder->SetInput(display, audio, path);
    // The id is set before the thread starts, because the callback expects to see 5 in the end
    // event.
    decoder->SetPlayId(5);
    decoder->StartThread(decoder);
    ASSERT_TRUE(WaitUntil([&] { return ends == 1; }, 30s));
    EXPECT_TRUE(decoder->WaitRunEnd(5s));
    EXPECT_EQ(decoder->GetDuration(), FfprobeDurationMs(path));
    EXPECT_TRUE(display->Frames().empty());  // the picture of a file is never shown

    // ffmpeg's decode without the first frame.
    const std::string theirs = FfmpegMonoPcm(path);
    const std::string ours = audio->Pcm();
    ASSERT_GT(ours.size(), 0u);
    // Strictly less: the decoder's output has to lack something at the start, and the next check
    // limits that to one frame.
    ASSERT_LT(ours.size(), theirs.size());
    EXPECT_LE(theirs.size() - ours.size(), m.maxFrameBytes);
    // Lines up the two ends, so the offset is the number of bytes missing at the start. If 2048
    // bytes are missing, all the recorded sound must equal theirs from byte 2048 on.
    EXPECT_TRUE(theirs.compare(theirs.size() - ours.size(), ours.size(), ours) == 0);
    // The timestamps are read directly from the recorder, so its mutex has to be held here.
    std::lock_guard<std::mutex> lock(audio->mutex);
    for (size_t i = 1; i < audio->timestamps.size(); ++i) EXPECT_GE(audio->timestamps[i], audio->timestamps[i - 1]);
    EXPECT_NEAR(audio->timestamps.back(), 2000, 120);
}

// The last number is a frame's samples times two bytes: 1024 for AAC gives 2048, 1152 for MP3
// gives 2304, and 960 for 20 ms of Opus at 48 kHz gives 1920.
INSTANTIATE_TEST_SUITE_P(Formats, LocalMediaFiles,
                         ::testing::Values(MediaFile{"tone.m4a", {"-c:a", "aac"}, 2048},
                                           MediaFile{"tone.mp3", {"-c:a", "libmp3lame"}, 2304},
                                           MediaFile{"tone.wav", {"-c:a", "pcm_s16le"}, 8192},
                                           MediaFile{"tone.opus", {"-c:a", "libopus"}, 1920},
                                           MediaFile{"tone.mkv", {"-c:a", "aac", "-c:v", "libx264"}, 2048}),
                         [](const ::testing::TestParamInfo<MediaFile>& info) {
                             // GoogleTest does not accept a dot in a test name, so "tone.m4a"
                             // becomes "m4a".
                             std::string n = info.param.name;
                             return n.substr(n.find('.') + 1);
                         });

// Seconds of white noise (no two stretches alike, so a stretch of sound tells where it came from).
bool MakeNoise(const std::string& path, int seconds, const std::vector<std::string>& args) {
    // The fixed seed makes the same noise on each run.
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     Fmt("anoisesrc=d=%d:c=white:r=44100:a=0.5:seed=7", seconds), "-ac", "2"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(path);
    return Run(argv, 60s).exitCode == 0;
}

// Where in ffmpeg's mono decode `ours` begins, in ms; -1 when its first stretch is not in it.
long long PlaceInDecode(const std::string& theirs, const std::string& ours, int rate) {
    // The first 8192 bytes, 4096 samples, serve as the fingerprint, so callers check first that
    // there is more than that. A match at byte 132300 is sample 66150, which at 44100 Hz is 1500
    // ms.
    const size_t at = theirs.find(ours.substr(0, 8192));
    return at == std::string::npos ? -1 : static_cast<long long>(at / 2) * 1000 / rate;
}

// In the cases with a second seek, the expected place is that of the second: the latest target
// wins, whether it lies ahead of the first or behind it.
struct SeekCase {
    const char* name;
    long long first;
    long long second;  // -1: none; else sought while the decoder is still taking the first
    long long expected;
};

void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.name; }

class LocalMediaSeek : public DecoderTest, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(LocalMediaSeek, PlaysFromTheTargetAsFfmpegDecodesIt) {
    const SeekCase& c = GetParam();
    const std::string path = dir.File("noise.wav");
    ASSERT_TRUE(MakeNoise(path, 4, {"-c:a", "pcm_s16le"}));
    std::atomic<int> ends{0};
    auto audio = std::make_shared<RecordingAudio>();
    auto decoder = std::make_shared<CLocalMediaDecoder>([&](int, int) { ++ends; });
    std::atomic<int> seeksTaken{0};
    VodHooks hooks;
    hooks.afterLocalSeek = [&] {
        // The counter lets only the first seek issue another; without it the second seek would set
        // off a third, and so on.
        if (seeksTaken++ == 0 && c.second >= 0) decoder->Seek(c.second);
    };
    // Installed before the thread starts, so the first seek cannot be missed.
    VodHooks::SetForTest(hooks);
    decoder->SetInput(std::make_shared<RecordingDisplay>(), audio, path);
    decoder->Pause();  // nothing is read before the seek
    decoder->StartThread(decoder);
    ASSERT_TRUE(WaitUntil([&] { return decoder->GetDuration() > 0; }));
    decoder->Seek(c.first);
    // Resuming earlier could let sound from the start of the file into the recording, and the
    // place found would then be near 0.
    ASSERT_TRUE(WaitUntil([&] { return seeksTaken > 0; }));
    decoder->Resume();
    ASSERT_TRUE(WaitUntil([&] { return ends == 1; }, 30s));
    EXPECT_TRUE(decoder->WaitRunEnd(5s));

    const std::string theirs = FfmpegMonoPcm(path);
    const std::string ours = audio->Pcm();
    ASSERT_GT(ours.size(), 8192u);
    const long long place = PlaceInDecode(theirs, ours, 44100);
    EXPECT_NEAR(place, c.expected, 60);
    // From there on, every sample to the end of the file.
    if (place >= 0) {
        // The place in ms is rounded, so the exact byte offset is looked up again. Equal lengths
        // then show that nothing is missing or added up to the end of the file.
        const size_t at = theirs.find(ours.substr(0, 8192));
        EXPECT_EQ(theirs.size() - at, ours.size());
        EXPECT_TRUE(theirs.compare(at, ours.size(), ours) == 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, LocalMediaSeek,
                         ::testing::Values(SeekCase{"one_seek", 1500, -1, 1500},
                                           SeekCase{"second_seek_while_the_first_is_taken", 500, 2500, 2500},
                                           SeekCase{"second_seek_back", 3000, 1000, 1000}),
                         [](const ::testing::TestParamInfo<SeekCase>& info) { return std::string(info.param.name); });

// A seek in the middle of the play: nothing the decoder held of the old place is heard. (Vorbis
// overlaps each packet with the one before, so a decoder not flushed at the seek would mix the
// old place into the first block of the new one.)
TEST_F(DecoderTest, ASeekMidPlayHearsNothingOfTheOldPlace) {
    const std::string path = dir.File("noise.ogg");
    ASSERT_TRUE(MakeNoise(path, 30, {"-c:a", "libvorbis"}));
    std::atomic<int> ends{0};
    auto audio = std::make_shared<RecordingAudio>();
    auto decoder = std::make_shared<CLocalMediaDecoder>([&](int, int) { ++ends; });
    decoder->SetInput(std::make_shared<RecordingDisplay>(), audio, path);
    decoder->StartThread(decoder);
    // Some sound must have come out first, so that the decoder really holds something of the old
    // place when the seek arrives.
    ASSERT_TRUE(WaitUntil([&] { return !audio->Pcm().empty(); }));
    decoder->Pause();
    decoder->Seek(20000);
    const size_t before = audio->Pcm().size();  // nothing from before the seek comes after this
    ASSERT_EQ(ends, 0);
    // 44100 samples of two bytes for 15 s is 1323000 bytes. Staying below that keeps the old place
    // well short of the 20 s target, so leftover sound cannot pass for the new place.
    ASSERT_LT(before, 44100u * 2 * 15) << "the decoder ran too far before it was paused";
    decoder->Resume();
    ASSERT_TRUE(WaitUntil([&] { return ends == 1; }, 30s));
    const std::string ours = audio->Pcm().substr(before);
    const std::string theirs = FfmpegMonoPcm(path);
    ASSERT_GT(ours.size(), 8192u);
    // Ogg seeks to the start of the page that holds the target.
    const long long place = PlaceInDecode(theirs, ours, 44100);
    // The window is lopsided because the start of the page lies at or before the target: up to a
    // second early is accepted, but only 50 ms late.
    EXPECT_GE(place, 19000);
    EXPECT_LE(place, 20050);
    if (place >= 0) {
        const size_t at = theirs.find(ours.substr(0, 8192));
        EXPECT_TRUE(theirs.compare(at, ours.size(), ours) == 0);
    }
}

// AV_NOPTS_VALUE is the lowest 64-bit integer, so taking a start off it would overflow; it has to
// be recognised first. For a real time, (216000 - 126000) / 90000 is 1 s, or 1000 ms. The fallback
// of 7 differs from the results of the real times, so it cannot be mistaken for one.
TEST(StreamTime, NoTimeIsCheckedBeforeTheStartIsTakenOff) {
    struct Case {
        int64_t ts, start;
        int64_t expected;
    };
    constexpr int64_t kFallback = 7;
    const Case cases[] = {
        {AV_NOPTS_VALUE, 126000, kFallback},  // no time in a stream that starts at 1.4 s
        {AV_NOPTS_VALUE, 0, kFallback},
        {126000 + 90000, 126000, 1000},
        {126000, 126000, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StreamTimeMs(c.ts, c.start, AVRational{1, 90000}, kFallback), c.expected) << c.ts << " " << c.start;
    }
}

TEST(LocalMediaDecoder, UnreadableFiles) {
    DeviceWindow deviceWindow;
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.File("junk.mp3"), "not a media file at all"));
    // A playlist that only points at another file must be refused like junk, not followed.
    ASSERT_TRUE(WriteFile(dir.File("list.m3u8"), "#EXTM3U\n#EXTINF:1,\nfile:///etc/hostname\n"));
    for (const std::string& path : {dir.File("missing.m4a"), dir.File("junk.mp3"), dir.File("list.m3u8")}) {
        EXPECT_EQ(CLocalMediaDecoder::GetMediaFileDuration(path), 0) << path;
        std::atomic<int> ends{0};
        auto audio = std::make_shared<RecordingAudio>();
        auto decoder = std::make_shared<CLocalMediaDecoder>([&](int, int) { ++ends; });
        decoder->SetInput(std::make_shared<RecordingDisplay>(), audio, path);
        // Called directly rather than through StartThread, so the result is there on return and no
        // waiting is needed.
        EXPECT_EQ(decoder->play_media_file(path), -1) << path;
        EXPECT_TRUE(audio->Pcm().empty());
    }
}

// A plain TEST on purpose: the DecoderTest fixture holds a DeviceWindow, which would let the audio
// open.
TEST(LocalMediaDecoder, WithoutARendererTheEndStillComes) {
    TempDir dir;
    const std::string path = dir.File("tone.m4a");
    ASSERT_TRUE(MakeMedia(path, {"-c:a", "aac"}));
    std::atomic<int> ends{0};
    auto audio = std::make_shared<RecordingAudio>();  // no device window: it cannot open
    auto decoder = std::make_shared<CLocalMediaDecoder>([&](int, int) { ++ends; });
    decoder->SetInput(std::make_shared<RecordingDisplay>(), audio, path);
    decoder->StartThread(decoder);
    EXPECT_TRUE(WaitUntil([&] { return ends == 1; }, 20s));
    EXPECT_TRUE(audio->Pcm().empty());
}

// The owner's callback runs on an element's thread; stopping its own play from there must return
// (the stop does not wait for the delivery it is called from), and nothing is delivered after.
TEST_F(DecoderTest, ACallbackMayStopItsOwnPlay) {
    // Declared ahead of its creation because the callback captures it by reference and calls
    // StopPlay through it. It is assigned before StartPlay, so it is set by the time an event
    // comes.
    std::shared_ptr<CLocalMediaLinker> linker;
    std::atomic<int> events{0};
    std::atomic<bool> stoppedInCallback{false};
    linker = std::make_shared<CLocalMediaLinker>([&](int id, int event) {
        EXPECT_EQ(id, 7);
        EXPECT_EQ(event, 0);
        if (++events == 1) stoppedInCallback = linker->StopPlay() == 0;
    });
    linker->SetPlayId(7);
    // StartPlay returns 0 even for a file that is not there; the failure arrives only as the end
    // event.
    ASSERT_EQ(linker->StartPlay(dir.File("none.m4a"), 0), 0);  // does not open: the end comes at once
    ASSERT_TRUE(WaitUntil([&] { return stoppedInCallback.load(); }, 20s));
    EXPECT_EQ(linker->StopPlay(), 0);
    // The linker is released before the count is checked, so an event delivered during its
    // destruction would be caught too.
    linker.reset();
    EXPECT_EQ(events, 1);
}

// Through the exports.

class LocalMediaPlay : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before Init so that SDL finds the dummy driver whenever it opens audio, and no sound
        // card is needed.
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_EQ(kiv::Init(), 0);
        kiv::media::SetCallback(Events::Record, &events);
        window = kivsim::CreateHostWindow(320, 240);
        ASSERT_TRUE(MakeMedia(dir.File("tone.m4a"), {"-c:a", "aac"}));
    }
    void TearDown() override {
        // Plays are shut down before the window they were given is destroyed.
        kiv::UnInit();
        kivsim::DestroyHostWindow(window);
    }
    // The exports take the window handle as an integer.
    long long Window() const { return static_cast<long long>(reinterpret_cast<uintptr_t>(window)); }

    TempDir dir;
    Events events;
    HWND window = nullptr;
};

TEST_F(LocalMediaPlay, PlaysAnM4aToTheEndOnce) {
    const std::string path = dir.File("tone.m4a");
    const long long duration = FfprobeDurationMs(path);
    EXPECT_EQ(kiv::media::QueryMediaFileDuration(path.c_str()), duration);
    EXPECT_EQ(kiv::media::QueryMediaFileDuration(dir.File("none.m4a").c_str()), 0);
    const int id = kiv::media::PlayLocal(path.c_str(), Window());
    ASSERT_GE(id, 1);
    EXPECT_EQ(kiv::media::QueryLength(id), duration);  // known as soon as the play is
    EXPECT_TRUE(WaitUntil([&] { return kiv::media::QueryPosition(id) >= 500; }, 10s));
    ASSERT_TRUE(WaitUntil([&] { return events.Count(id, 0) > 0; }, 20s));
    // The clip lasts about 2000 ms, so the position may trail the end by some 200 ms.
    EXPECT_GE(kiv::media::QueryPosition(id), 1800);
    EXPECT_EQ(kiv::media::StopPlay(id), 0);
    // The first stop uses up the id, so a second one is refused. The count is checked after both,
    // which shows that stopping adds no second end event.
    EXPECT_EQ(kiv::media::StopPlay(id), -1);
    EXPECT_EQ(events.Count(id, 0), 1);
}

TEST_F(LocalMediaPlay, PauseSeekResume) {
    const int id = kiv::media::PlayLocal(dir.File("tone.m4a").c_str(), Window());
    ASSERT_GE(id, 1);
    ASSERT_TRUE(WaitUntil([&] { return kiv::media::QueryPosition(id) >= 200; }, 10s));
    EXPECT_EQ(kiv::media::Pause(id), 0);
    // A negative target is refused, and the valid seek after it still works.
    EXPECT_EQ(kiv::media::Seek(id, -5), -1);
    EXPECT_EQ(kiv::media::Seek(id, 1500), 0);
    // The exact value can be expected because the play is paused: the position reports the target
    // at once, before any sound from there is played.
    EXPECT_EQ(kiv::media::QueryPosition(id), 1500);
    EXPECT_EQ(kiv::media::Resume(id), 0);
    ASSERT_TRUE(WaitUntil([&] { return events.Count(id, 0) == 1; }, 20s));
    EXPECT_GE(kiv::media::QueryPosition(id), 1800);
    EXPECT_EQ(kiv::media::StopPlay(id), 0);
}

TEST_F(LocalMediaPlay, AFileThatDoesNotOpenEndsAtOnceWithItsId) {
    // A missing file still gets a valid id, because the failure is reported through the callback.
    // The length stays 0, and the id must still be stopped like that of any other play.
    const int id = kiv::media::PlayLocal(dir.File("none.m4a").c_str(), Window());
    ASSERT_GE(id, 1);
    ASSERT_TRUE(WaitUntil([&] { return events.Count(id, 0) == 1; }, 10s));
    EXPECT_EQ(kiv::media::QueryLength(id), 0);
    EXPECT_EQ(kiv::media::StopPlay(id), 0);
}

}  // namespace

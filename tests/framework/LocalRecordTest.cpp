// Recording through the exports alone: the microphone to MP3 (106), the screen with the
// microphone to FLV (108), snapshots, and starts that cannot succeed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "framework/AVDevice/DeviceTimings.h"
#include "kiv/kiv.h"
#include "platform/DeviceRegistry.h"
#include "platform/Machine.h"
#include "platform/MicrophoneSim.h"
#include "platform/Screen.h"
#include "support/TestSupport.h"

namespace {

// Runs ffprobe on the file, which goes last, after the caller's arguments. A failed run is noted
// with EXPECT, so the caller still gets whatever was printed and goes on.
std::string Probe(const std::string& file, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ffprobe", "-v", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(file);
    kivtest::RunResult r = kivtest::Run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
}

// Splits at newlines and keeps a last piece that has none, so "a\nb\n" and "a\nb" both give two
// lines and a final newline adds no empty one.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// The container's length in seconds. "csv=p=0" drops the section name, leaving a bare number for
// stod; an empty output gives 0 because stod throws on an empty string.
double Duration(const std::string& file) {
    const std::string out = Probe(file, {"-show_entries", "format=duration", "-of", "csv=p=0"});
    return out.empty() ? 0 : std::stod(out);
}

// A desktop region of w by h with its corner at (16, 8), at 20 frames a second. The size is passed
// on unchecked, which lets the failure test ask for a width of 0; audio fields keep their
// defaults.
AVParam ScreenRegion(int w, int h) {
    AVParam p;
    p.video.iX = 16;
    p.video.iY = 8;
    p.video.iWidth = w;
    p.video.iHeight = h;
    p.video.iFps = 20;
    p.bIsDesktop = true;
    p.bHasVideo = true;
    return p;
}

// Waits the wall time given, polling: the recordings run in real time.
void RecordFor(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    // The limit lies five seconds past the span, so it is the clock condition that ends the wait,
    // not the limit.
    kivtest::WaitUntil([&] { return std::chrono::steady_clock::now() >= until; }, span + std::chrono::seconds(5));
}

// Gives a test a freshly reset machine and screen and an initialised library, and checks after
// shutdown that no capture outlived it.
class LocalRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::ResetMachine();
        kivsim::ResetScreen();
        DeviceTimings t;
        t.settleDelayMs = 0;
        DeviceTimings::SetForTest(t);
        ASSERT_EQ(kiv::Init(), 0);
    }
    void TearDown() override {
        // UnInit goes first so that the two checks see what the library leaves running; the resets
        // go last because they would wipe that evidence.
        kiv::UnInit();
        EXPECT_TRUE(kivsim::RunningMicrophones().empty()) << "a microphone is still capturing";
        EXPECT_EQ(kivsim::RunningCaptureGraphs(), 0);
        kivsim::ResetMachine();
        kivsim::ResetScreen();
    }
    kivtest::TempDir dir;
};

}  // namespace

TEST_F(LocalRecordTest, TheMicrophoneIsRecordedToMp3) {
    const std::string mp3 = dir.File("voice.mp3");
    const auto start = std::chrono::steady_clock::now();
    // The id returned follows from the media type (106 audio, 107 video, 108 desktop) and is what
    // the stop, snapshot and duration calls take.
    ASSERT_EQ(kiv::live::StartRecord(kiv::kMediaAudio, mp3.c_str(), nullptr, nullptr), 106);
    RecordFor(std::chrono::milliseconds(2500));
    EXPECT_EQ(kiv::live::StopRecord(106), 0);
    // Read after StopRecord returns, so the time includes starting and stopping; the 0.2 s
    // tolerance below has to cover both.
    const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(Probe(mp3, {"-show_entries", "stream=codec_name,sample_rate,channels", "-of", "csv=p=0"}),
              "mp3,44100,2\n");
    EXPECT_NEAR(Duration(mp3), recorded, 0.2);
    // Checked here as well as in TearDown because there UnInit has already run: this shows that
    // StopRecord itself lets the microphone go.
    EXPECT_TRUE(kivsim::RunningMicrophones().empty());
}

TEST_F(LocalRecordTest, TheScreenAndTheMicrophoneAreRecordedToFlvWithSnapshots) {
    const std::string flv = dir.File("screen.flv");
    AVParam p = ScreenRegion(320, 180);
    p.audio.iAudioCodecId = 10;  // AAC (the default record carries Speex)
    const auto start = std::chrono::steady_clock::now();
    // An empty second text is accepted just as a null one is; a text with content makes the start
    // fail, as IdsWithoutARecording shows.
    ASSERT_EQ(kiv::live::StartRecord(kiv::kMediaDesktop, flv.c_str(), "", &p), 108);

    int last = 0;
    // Twenty steps of 100 ms make about two seconds of recording. The duration may stand still
    // between two reads but not fall, and must have passed 1000 by the end.
    for (int i = 0; i < 20; ++i) {
        RecordFor(std::chrono::milliseconds(100));
        const int now = kiv::live::GetCurrFileDuration(108);
        EXPECT_GE(now, last) << "the duration went back";
        last = now;
    }
    EXPECT_GT(last, 1000);
    const std::string jpeg = dir.File("shot.jpg");
    EXPECT_EQ(kiv::live::GrabOneFrame(108, jpeg), 0);
    // A 0 from GrabOneFrame does not promise that the picture is on disk yet, so the file is
    // polled until it has content. Recording then runs on for half a second before the stop.
    ASSERT_TRUE(kivtest::WaitUntil([&] { return !kivtest::ReadFile(jpeg).empty(); }));
    RecordFor(std::chrono::milliseconds(500));
    EXPECT_EQ(kiv::live::StopRecord(108), 0);
    const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(Probe(jpeg, {"-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0"}), "mjpeg,320,180\n");
    std::vector<std::string> streams = Lines(
        Probe(flv, {"-show_entries", "stream=codec_name,width,height,sample_rate,channels", "-of", "csv=p=0"}));
    // Sorted so that the check does not depend on which stream the file lists first: "aac" comes
    // before "h264".
    std::sort(streams.begin(), streams.end());
    EXPECT_EQ(streams, (std::vector<std::string>{"aac,16000,1", "h264,320,180"}));
    EXPECT_NEAR(Duration(flv), recorded, 0.2 + 0.5);  // the encoders open after the captures start
    // Decodes the whole file and throws the pictures and sound away. At "-v error" ffmpeg prints
    // nothing but errors, so an empty output means that the file decoded without one.
    kivtest::RunResult decode = kivtest::Run({"ffmpeg", "-v", "error", "-i", flv, "-enc_time_base", "-1", "-f", "null", "-"});
    EXPECT_EQ(decode.output, "");
    EXPECT_EQ(kiv::live::GetCurrFileDuration(108), 0);  // no recording any more
}

TEST_F(LocalRecordTest, Mp3AndFlvRecordAtOnceFromTheSameMicrophone) {
    const std::string mp3 = dir.File("a.mp3"), flv = dir.File("b.flv");
    AVParam p = ScreenRegion(160, 90);
    ASSERT_EQ(kiv::live::StartRecord(kiv::kMediaAudio, mp3.c_str(), nullptr, nullptr), 106);
    ASSERT_EQ(kiv::live::StartRecord(kiv::kMediaDesktop, flv.c_str(), nullptr, &p), 108);
    // The two recordings do not share a capture: the one microphone is opened twice, and each stop
    // has its own to end.
    EXPECT_EQ(kivsim::RunningMicrophones().size(), 2u);
    RecordFor(std::chrono::milliseconds(1200));
    EXPECT_EQ(kiv::live::StopRecord(108), 0);
    EXPECT_EQ(kiv::live::StopRecord(106), 0);
    // Lower bounds for about 1.2 s of recording. The FLV's is looser, as it is started second and
    // stopped first.
    EXPECT_GT(Duration(mp3), 0.8);
    EXPECT_GT(Duration(flv), 0.5);
}

TEST_F(LocalRecordTest, IdsWithoutARecording) {
    // A second text is refused before anything is made.
    EXPECT_EQ(kiv::live::StartRecord(kiv::kMediaDesktop, dir.File("x").c_str(), "not empty", nullptr), -1);
    // A start that returns its id need not have a recording behind it: 107 comes back here, yet
    // StopRecord(107) below gives -1.
    EXPECT_EQ(kiv::live::StartRecord(kiv::kMediaVideo, dir.File("v.flv").c_str(), nullptr, nullptr), 107);
    AVParam none;
    EXPECT_EQ(kiv::live::StartRecord(kiv::kMediaAudioVideo, dir.File("y.flv").c_str(), nullptr, &none), -1);
    EXPECT_EQ(kiv::live::StopRecord(107), -1);
    EXPECT_EQ(kiv::live::StopRecord(999), -1);
    // A snapshot of a known id with nothing recording still returns 0, while an id outside the
    // set, such as 5, gives -1.
    EXPECT_EQ(kiv::live::GrabOneFrame(107, dir.File("z.jpg")), 0);
    EXPECT_EQ(kiv::live::GrabOneFrame(5, dir.File("z.jpg")), -1);
    EXPECT_EQ(kiv::live::GetCurrFileDuration(108), 0);
    EXPECT_EQ(kivtest::ReadFile(dir.File("x")), "");
}

TEST_F(LocalRecordTest, FailedStartsLeaveNothingCapturingAndNoEmptyFile) {
    // `type` is the number of a kiv::enumMediaType, cast below; `width` goes into the region, and
    // `noMicrophone` leaves the machine with a speaker alone.
    struct Case {
        const char* name;
        bool noMicrophone;
        int width;
        int type;
    } cases[] = {
        {"mp3 without a microphone", true, 0, 0},
        {"screen without a microphone", true, 320, 2},
        {"a region of width 0", false, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp or the case before has left the library initialised, so it is shut down before the
        // devices change. The reset also brings back the default devices for the last case, which
        // must fail on its width alone.
        kiv::UnInit();
        kivsim::ResetMachine();
        if (c.noMicrophone) kivsim::SetAudioEndpoints({kivsim::MakeSpeaker("Speaker", 1)});
        ASSERT_EQ(kiv::Init(), 0);
        const std::string file = dir.File(std::string("failed_") + std::to_string(c.type) + ".out");
        AVParam p = ScreenRegion(c.width, 180);
        const auto type = static_cast<kiv::enumMediaType>(c.type);
        EXPECT_EQ(kiv::live::StartRecord(type, file.c_str(), nullptr, &p), -1);
        EXPECT_TRUE(kivsim::RunningMicrophones().empty());
        EXPECT_EQ(kivsim::RunningCaptureGraphs(), 0);
        // Opening the file tells a missing one from an empty one; comparing ReadFile's result with
        // "" would accept both.
        FILE* f = std::fopen(file.c_str(), "rb");
        EXPECT_EQ(f, nullptr) << "a failed start left a file";
        if (f) std::fclose(f);
    }
}

TEST_F(LocalRecordTest, UnInitFinishesARecordingThatIsStillRunning) {
    const std::string mp3 = dir.File("left.mp3");
    ASSERT_EQ(kiv::live::StartRecord(kiv::kMediaAudio, mp3.c_str(), nullptr, nullptr), 106);
    RecordFor(std::chrono::milliseconds(800));
    // Shutting down stands in for StopRecord here: the microphone must stop and the MP3 must be
    // finished well enough for ffprobe to read its length.
    kiv::UnInit();
    EXPECT_TRUE(kivsim::RunningMicrophones().empty());
    EXPECT_GT(Duration(mp3), 0.5);
    // Initialised again so that the UnInit in TearDown has an Init to match.
    ASSERT_EQ(kiv::Init(), 0);
}

// The FLV recorder fed by the x264 encoder and by AAC or Speex tag bodies, read back by ffprobe
// and decoded by ffmpeg; and what it writes for the odd inputs (a PPS before any SPS, a picture
// of several slices, pushes after the stop).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/KIVDataBuffer.h"
#include "framework/AVProcessor/AVRecorder.h"
#include "framework/AVProcessor/VideoEncodeProcessor.h"
#include "peers/PublishMedia.h"
#include "peers/RtmpPeers.h"
#include "support/NumberedFrames.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using kivtest::MediaUnit;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFps = 20;

AVParam RecordParam(bool audio, bool video, int audioCodec) {
    AVParam p;
    p.bHasAudio = audio;
    p.bHasVideo = video;
    p.audio.iSampleRate = 16000;
    p.audio.iBitsPerSample = 16;
    p.audio.iChannels = 1;
    p.audio.iAudioCodecId = audioCodec;
    p.video.iWidth = kWidth;
    p.video.iHeight = kHeight;
    p.video.iFps = kFps;
    return p;
}

std::shared_ptr<CKIVDataBuffer> Picture(int number) {
    std::vector<uint8_t> frame = kivtest::MakeNumberedI420(kWidth, kHeight, number);
    auto buffer = std::make_shared<CKIVDataBuffer>(static_cast<int>(frame.size()));
    std::memcpy(buffer->m_pData, frame.data(), frame.size());
    buffer->m_iSize = static_cast<int>(frame.size());
    return buffer;
}

// The value of the number property `name` of an onMetaData body, or -1.
double MetaNumber(const std::string& body, const std::string& name) {
    std::string key;
    key += static_cast<char>(name.size() >> 8);
    key += static_cast<char>(name.size() & 0xFF);
    key += name;
    const size_t at = body.find(key);
    if (at == std::string::npos || at + key.size() + 9 > body.size() || body[at + key.size()] != 0) return -1;
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | static_cast<uint8_t>(body[at + key.size() + 1 + i]);
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

struct FlvCase {
    const char* name;
    bool audio;
    bool video;
    const char* encoder;  // ffmpeg's audio encoder
    const char* codec;    // what ffprobe must read
    bool stopAfterKeyFrame;
};

const FlvCase kFlvCases[] = {
    {"AAC", true, false, "aac", "aac", false},
    {"Speex", true, false, "libspeex", "speex", false},
    {"video", false, true, "", "", false},
    {"video, stop after a key frame", false, true, "", "", true},
    {"video and AAC", true, true, "aac", "aac", false},
    {"video and Speex", true, true, "libspeex", "speex", false},
    {"video and AAC, stop after a key frame", true, true, "aac", "aac", true},
    {"video and Speex, stop after a key frame", true, true, "libspeex", "speex", true},
};

// Records for `seconds` at the pace a capture would deliver: audio bodies at their timestamps,
// pictures at 20 per second through the encoder. Where asked, the encoder is restarted at the
// end so that the last thing pushed is a key frame, and the recorder stops right after it.
// Checks on the way that the current duration never goes back. Answers the pictures pushed.
int Feed(CAVRecorder& recorder, const FlvCase& c, const std::vector<MediaUnit>& audio, double seconds) {
    auto encoder = std::make_shared<CVideoEncodeProcessor>();
    AVParam vp = RecordParam(false, true, 10);
    std::shared_ptr<CAVRecorder> alias(std::shared_ptr<CAVRecorder>{}, &recorder);
    encoder->AddSink(alias);
    EXPECT_EQ(encoder->Init(&vp), 0);

    const auto start = std::chrono::steady_clock::now();
    const int endMs = static_cast<int>(seconds * 1000);
    size_t nextAudio = 0;
    int picture = 0;
    int lastDuration = 0;
    auto check = [&] {
        const int d = recorder.GetCurrFileDuration();
        EXPECT_GE(d, lastDuration) << "the current duration went back";
        lastDuration = d;
    };
    while (true) {
        const int audioAt = c.audio && nextAudio < audio.size() ? audio[nextAudio].timestamp : endMs;
        const int videoAt = c.video ? picture * 1000 / kFps : endMs;
        const int at = std::min(audioAt, videoAt);
        if (at >= endMs) break;
        std::this_thread::sleep_until(start + std::chrono::milliseconds(at));
        if (audioAt <= videoAt) {
            recorder.PushData(audio[nextAudio++].Buffer());
        } else {
            EXPECT_EQ(encoder->PushData(Picture(picture)), 0);
            ++picture;
        }
        check();
    }
    if (c.stopAfterKeyFrame) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(endMs));
        encoder->UnInit();
        EXPECT_EQ(encoder->Init(&vp), 0);
        EXPECT_EQ(encoder->PushData(Picture(picture)), 0);
        ++picture;
    } else {
        EXPECT_TRUE(kivtest::WaitUntil([&] { return recorder.Pending() == 0; }));
    }
    check();
    EXPECT_EQ(recorder.StopSink(), 0);
    encoder->ClearSinks();
    return picture;
}

// Audio, video or both, AAC or Speex, stopped normally or right after a key frame: ffprobe reads
// the codecs, the size and the sample rate, the patched duration agrees with the last packet,
// ffmpeg decodes the file without a complaint and every picture number is there in order.
TEST(AVRecorder, FfprobeReadsEveryRecording) {
    constexpr double kSeconds = 2.0;
    for (const FlvCase& c : kFlvCases) {
        SCOPED_TRACE(c.name);
        kivtest::TempDir dir;
        std::vector<MediaUnit> audio;
        if (c.audio) {
            audio = kivtest::MakeAudioUnits(dir.path(), c.encoder, 3);
            ASSERT_FALSE(audio.empty()) << "ffmpeg made no " << c.encoder;
        }
        const std::string path = dir.File("rec.flv");
        CAVRecorder recorder;
        const int codecId = std::string(c.encoder) == "aac" ? 10 : 11;
        ASSERT_EQ(recorder.Init(path, RecordParam(c.audio, c.video, codecId)), 0);
        ASSERT_EQ(recorder.StartSink(), 0);
        const int pictures = Feed(recorder, c, audio, kSeconds);

        std::vector<kivtest::FlvTag> tags;
        ASSERT_TRUE(kivtest::ReadFlvTags(path, tags));
        ASSERT_FALSE(tags.empty());
        ASSERT_EQ(tags[0].type, 18);
        const double patched = MetaNumber(tags[0].body, "duration");
        EXPECT_NEAR(patched, kSeconds, 0.3);
        EXPECT_EQ(MetaNumber(tags[0].body, "filesize"), static_cast<double>(kivtest::ReadFile(path).size()));
        EXPECT_EQ(recorder.GetCurrFileDuration(), static_cast<int>(patched * 1000 + 0.5));

        kivtest::ProbeResult probe = kivtest::ProbeStreamsAndPackets(path, 1000);
        ASSERT_TRUE(probe.ok) << probe.output;
        if (c.audio) {
            EXPECT_EQ(probe.StreamValue("audio", "codec_name"), c.codec) << probe.output;
            EXPECT_EQ(probe.StreamValue("audio", "sample_rate"), "16000") << probe.output;
        }
        if (c.video) {
            EXPECT_EQ(probe.StreamValue("video", "codec_name"), "h264") << probe.output;
            EXPECT_EQ(probe.StreamValue("video", "width"), std::to_string(kWidth)) << probe.output;
            EXPECT_EQ(probe.StreamValue("video", "height"), std::to_string(kHeight)) << probe.output;
        }
        EXPECT_EQ(probe.StreamValue("video", "codec_name").empty(), !c.video);
        EXPECT_EQ(probe.StreamValue("audio", "codec_name").empty(), !c.audio);
        long long lastDts = 0;
        for (const auto& p : probe.packets) lastDts = std::max(lastDts, p.dts);
        EXPECT_NEAR(lastDts / 1000.0, patched, 0.1) << "the patched duration is not that of the last packet";
        auto format = kivtest::Run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path});
        EXPECT_NEAR(std::atof(format.output.c_str()), patched, 0.1) << format.output;

        auto decode = kivtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-enc_time_base", "-1", "-f", "null", "-"});
        EXPECT_EQ(decode.exitCode, 0);
        EXPECT_EQ(decode.output, "") << "ffmpeg complained";

        if (c.video) {
            std::vector<int> numbers;
            std::string error;
            ASSERT_TRUE(kivtest::DecodeFrameNumbers(path, kWidth, kHeight, numbers, &error)) << error;
            // A stop right after a key frame may drop it; otherwise every picture is there.
            EXPECT_GE(static_cast<int>(numbers.size()), pictures - (c.stopAfterKeyFrame ? 1 : 0));
            EXPECT_EQ(kivtest::CheckConsecutive(numbers, 0, static_cast<int>(numbers.size())), "");
        }
    }
}

// A 10 s recording of camera pictures and AAC: ffprobe reads 10 s within 0.2 s.
TEST(AVRecorder, TenSecondRecording) {
    kivtest::TempDir dir;
    const FlvCase c = kFlvCases[4];
    auto audio = kivtest::MakeAudioUnits(dir.path(), c.encoder, 11);
    ASSERT_FALSE(audio.empty());
    const std::string path = dir.File("ten.flv");
    CAVRecorder recorder;
    ASSERT_EQ(recorder.Init(path, RecordParam(true, true, 10)), 0);
    ASSERT_EQ(recorder.StartSink(), 0);
    Feed(recorder, c, audio, 10.0);
    auto format = kivtest::Run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path});
    EXPECT_NEAR(std::atof(format.output.c_str()), 10.0, 0.2) << format.output;
    auto streams = kivtest::ProbeStreams(path);
    EXPECT_EQ(streams, (std::vector<std::string>{"aac,audio", "h264,video"}));
}

std::shared_ptr<CCharBuffer> VideoUnit(int kind, const std::string& bytes) {
    MediaUnit u;
    u.msgType = 9;
    u.nalKind = kind;
    u.bytes = bytes;
    return u.Buffer();
}

// A PPS before any SPS writes nothing; a picture of two slices becomes one tag holding both
// units, each after its length; pushes after the stop leave the file as it was.
TEST(AVRecorder, OddVideoInputs) {
    kivtest::TempDir dir;
    const std::string path = dir.File("odd.flv");
    CAVRecorder recorder;
    ASSERT_EQ(recorder.Init(path, RecordParam(false, true, 10)), 0);
    const std::string sps("\0\0\0\1\x67\x4d\x40\x1e\xaa", 9);
    const std::string pps("\0\0\0\1\x68\xee\x3c\x80", 8);
    const std::string twoSlices("\0\0\0\1\x65\x88\x01\0\0\1\x65\x88\x02\x03", 14);
    recorder.PushData(VideoUnit(8, pps));  // before StartSink: waits, then written (nothing)
    ASSERT_EQ(recorder.StartSink(), 0);
    recorder.PushData(VideoUnit(7, sps));
    recorder.PushData(VideoUnit(8, pps));
    recorder.PushData(VideoUnit(5, twoSlices));
    recorder.PushData(VideoUnit(6, std::string("\0\0\0\1\x06\x05", 6)));  // SEI: no tag
    ASSERT_TRUE(kivtest::WaitUntil([&] { return recorder.Pending() == 0; }));
    EXPECT_EQ(recorder.StopSink(), 0);
    const std::string closed = kivtest::ReadFile(path);
    recorder.PushData(VideoUnit(5, twoSlices));
    EXPECT_EQ(recorder.StopSink(), 0);
    EXPECT_EQ(kivtest::ReadFile(path), closed) << "written after the stop";

    std::vector<kivtest::FlvTag> tags;
    ASSERT_TRUE(kivtest::ReadFlvTags(path, tags));
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[1].type, 9);
    EXPECT_EQ(tags[1].timestamp, 0u);
    EXPECT_EQ(tags[1].body.substr(0, 2), std::string("\x17\0", 2)) << "one sequence header, from the SPS and PPS";
    EXPECT_EQ(tags[2].body, std::string("\x17\x01\0\0\x28" "\0\0\0\3\x65\x88\x01" "\0\0\0\4\x65\x88\x02\x03", 20));
}

// A stop right after a burst of large pictures ends the writer before the file closes: no tag
// is written after the patch (the patched duration is the current duration), and a recorder
// reopened at once gets no tag of the run before.
TEST(AVRecorder, StopEndsTheWriterBeforeTheFileCloses) {
    kivtest::TempDir dir;
    CAVRecorder recorder;
    // One slice (type 1) of `size` bytes more, each the run's letter: no start code inside.
    auto picture = [](char run, size_t size) {
        return VideoUnit(1, std::string("\0\0\0\1\x41", 5) + std::string(size, run));
    };
    for (int cycle = 0; cycle < 10; ++cycle) {
        SCOPED_TRACE(kivtest::Fmt("cycle %d", cycle));
        const std::string first = dir.File(kivtest::Fmt("first%d.flv", cycle));
        ASSERT_EQ(recorder.Init(first, RecordParam(false, true, 10)), 0);
        ASSERT_EQ(recorder.StartSink(), 0);
        for (int i = 0; i < 6; ++i) recorder.PushData(picture('A', 4 << 20));
        ASSERT_TRUE(kivtest::WaitUntil([&] { return recorder.Pending() < 6; }));  // the writer is busy
        EXPECT_EQ(recorder.StopSink(), 0);
        EXPECT_FALSE(recorder.IsRunning()) << "the writer outlived the stop";
        const int duration = recorder.GetCurrFileDuration();

        const std::string second = dir.File(kivtest::Fmt("second%d.flv", cycle));
        ASSERT_EQ(recorder.Init(second, RecordParam(false, true, 10)), 0);
        ASSERT_EQ(recorder.StartSink(), 0);
        for (int i = 0; i < 3; ++i) recorder.PushData(picture('B', 100));
        ASSERT_TRUE(kivtest::WaitUntil([&] { return recorder.Pending() == 0; }));
        EXPECT_EQ(recorder.StopSink(), 0);

        std::vector<kivtest::FlvTag> tags;
        ASSERT_TRUE(kivtest::ReadFlvTags(first, tags));
        ASSERT_FALSE(tags.empty());
        EXPECT_EQ(static_cast<int>(MetaNumber(tags[0].body, "duration") * 1000 + 0.5), duration);
        EXPECT_EQ(MetaNumber(tags[0].body, "filesize"), static_cast<double>(kivtest::ReadFile(first).size()));
        tags.clear();
        ASSERT_TRUE(kivtest::ReadFlvTags(second, tags));
        int ours = 0;
        for (const auto& tag : tags) {
            if (tag.type != 9) continue;
            EXPECT_EQ(tag.body.back(), 'B') << "a tag of the run before";
            ++ours;
        }
        EXPECT_EQ(ours, 3);
    }
}

TEST(AVRecorder, InitFailsForAFolderThatDoesNotExist) {
    kivtest::TempDir dir;
    CAVRecorder recorder;
    EXPECT_EQ(recorder.Init(dir.File("missing/x.flv"), RecordParam(true, true, 10)), -1);
    EXPECT_EQ(recorder.StartSink(), -1);
    EXPECT_EQ(recorder.StopSink(), 0);
    EXPECT_EQ(recorder.GetCurrFileDuration(), 0);
}

}  // namespace

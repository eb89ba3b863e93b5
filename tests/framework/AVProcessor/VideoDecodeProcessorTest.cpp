#include <gtest/gtest.h>

#include <cstring>

#include "VideoTestUtil.h"
#include "framework/AVProcessor/VideoDecodeProcessor.h"
#include "support/DisplayPictures.h"
#include "support/HexBytes.h"
#include "support/TestSupport.h"

using kivtest::PictureRecorder;
using kivtest::QueuedPullSource;

namespace {

std::shared_ptr<CCharBuffer> Body(const kivtest::Bytes& bytes) {
    auto b = std::make_shared<CCharBuffer>(static_cast<int>(bytes.size()));
    std::memcpy(b->m_pData, bytes.data(), bytes.size());
    b->m_nSize = static_cast<int>(bytes.size());
    b->m_nMsgType = 9;
    return b;
}

struct Decoded {
    std::vector<PictureRecorder::Picture> pictures;
    bool complete = false;
};

// Plays `tags` through a decoder's thread and collects what it pushes, until `expected`
// pictures came (or the deadline passed).
Decoded DecodeThroughThread(const std::vector<std::shared_ptr<CCharBuffer>>& tags, size_t expected,
                            bool keepBytes = false) {
    auto source = std::make_shared<QueuedPullSource>();
    auto recorder = std::make_shared<PictureRecorder>(keepBytes);
    auto decoder = std::make_shared<CVideoDecodeProcessor>();
    decoder->SetSource(source);
    decoder->SetSink(recorder);
    for (const auto& tag : tags) source->Add(tag);
    Decoded d;
    if (decoder->StartProcess() != 0) return d;
    d.complete = kivtest::WaitUntil([&] { return recorder->Count() >= expected && source->Left() == 0; },
                                    std::chrono::seconds(60));
    decoder->StopProcess();
    decoder.reset();  // joins
    d.pictures = recorder->Pictures();
    return d;
}

struct StreamCase {
    const char* name;
    int width, height;
    std::vector<std::string> encoderArgs;
    // 4:2:0 pictures are ffmpeg's bit for bit; others are converted by libyuv where ffmpeg's
    // reference goes through its bicubic scaler, so they are compared by PSNR.
    bool exact = true;
};
// Test names stay the same from build to build.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class DecodeMatchesFfmpeg : public ::testing::TestWithParam<StreamCase> {};

// Every picture is ffmpeg's own decode of the same file (bit-exact for 4:2:0, within 45 dB for
// converted layouts), whatever the slicing, and is written tightly packed out of the decoder's
// wider lines.
TEST_P(DecodeMatchesFfmpeg, EveryPictureHasFfmpegsMd5) {
    const StreamCase& c = GetParam();
    kivtest::TempDir dir;
    const std::string flv = dir.File("in.flv");
    ASSERT_TRUE(kivtest::MakeVideoFlv(flv, c.width, c.height, 2.0, c.encoderArgs));
    const auto tags = kivtest::ReadVideoTags(flv);
    const auto reference = kivtest::FfmpegFrameMd5s(flv);
    ASSERT_EQ(reference.size(), 50u);
    const auto frames = c.exact ? std::vector<std::vector<uint8_t>>{} : kivtest::FfmpegFrames(flv, c.width, c.height);
    if (!c.exact) {
        ASSERT_EQ(frames.size(), reference.size());
    }
    Decoded d = DecodeThroughThread(tags, reference.size(), !c.exact);
    ASSERT_TRUE(d.complete) << d.pictures.size() << " of " << reference.size();
    ASSERT_EQ(d.pictures.size(), reference.size());
    for (size_t i = 0; i < reference.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(d.pictures[i].width, c.width);
        EXPECT_EQ(d.pictures[i].height, c.height);
        EXPECT_EQ(d.pictures[i].size, c.width * c.height * 3 / 2);
        if (c.exact) {
            EXPECT_EQ(d.pictures[i].md5, reference[i]);
        } else {
            EXPECT_GE(kivtest::Psnr(d.pictures[i].bytes, frames[i]), 45.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, DecodeMatchesFfmpeg,
                         ::testing::Values(StreamCase{"cif", 352, 288, {}},
                                           StreamCase{"four_slices", 352, 288, {"-x264-params", "slices=4"}},
                                           StreamCase{"hd_slices", 1280, 720, {"-x264-params", "slices=3"}},
                                           StreamCase{"width_not_aligned", 328, 184, {}},
                                           StreamCase{"vga_444", 640, 480, {"-pix_fmt", "yuv444p"}, false},
                                           StreamCase{"hd_422_slices", 1280, 720,
                                                      {"-pix_fmt", "yuv422p", "-x264-params", "slices=3"}, false},
                                           StreamCase{"width_not_aligned_444", 1000, 562, {"-pix_fmt", "yuv444p"},
                                                      false},
                                           // Full range is no layout libyuv takes: FFmpeg's scaler converts it.
                                           StreamCase{"vga_full_range_444", 640, 480, {"-pix_fmt", "yuvj444p"},
                                                      false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pictures that are not 8-bit 4:2:0 are converted, keeping their size.
TEST(VideoDecodeProcessorTest, ConvertsOtherPixelFormatsTo420) {
    kivtest::TempDir dir;
    const std::string flv = dir.File("444.flv");
    ASSERT_TRUE(kivtest::MakeVideoFlv(flv, 320, 240, 1.0, {"-pix_fmt", "yuv444p"}));
    const auto reference = kivtest::FfmpegFrameMd5s(flv);
    ASSERT_EQ(reference.size(), 25u);
    Decoded d = DecodeThroughThread(kivtest::ReadVideoTags(flv), reference.size());
    ASSERT_TRUE(d.complete);
    for (const auto& p : d.pictures) {
        EXPECT_EQ(p.width, 320);
        EXPECT_EQ(p.height, 240);
        EXPECT_EQ(p.size, 320 * 240 * 3 / 2);
    }
}

// Broken tags between good ones are dropped; the stream around them decodes as before.
TEST(VideoDecodeProcessorTest, MalformedTagsAreDropped) {
    kivtest::TempDir dir;
    const std::string flv = dir.File("in.flv");
    ASSERT_TRUE(kivtest::MakeVideoFlv(flv, 320, 240, 1.0));
    const auto good = kivtest::ReadVideoTags(flv);
    const auto reference = kivtest::FfmpegFrameMd5s(flv);
    ASSERT_GE(good.size(), 2u);
    const kivtest::Bytes broken[] = {
        kivtest::Hex("27 01 00 00 28 00 00 ff ff 41 9a"),                 // unit length past the end
        kivtest::Hex("17 00 00 00 00 01 42 00 1e ff e1 7f ff 67 42"),     // SPS length past the body
        kivtest::Hex("17 00 00 00 00 01 42 00 1e ff e1 00 01 67 01 ff"),  // PPS cut
        kivtest::Hex("27 01"),
        kivtest::Hex("57 01 00 00 00 00 00 00 01 65"),
    };
    std::vector<std::shared_ptr<CCharBuffer>> tags;
    for (size_t i = 0; i < good.size(); ++i) {
        tags.push_back(good[i]);
        tags.push_back(Body(broken[i % std::size(broken)]));
    }
    auto audio = Body(kivtest::Hex("af 01 21 10"));
    audio->m_nMsgType = 8;
    tags.push_back(audio);
    Decoded d = DecodeThroughThread(tags, reference.size());
    ASSERT_TRUE(d.complete);
    ASSERT_EQ(d.pictures.size(), reference.size());
    for (size_t i = 0; i < reference.size(); ++i) EXPECT_EQ(d.pictures[i].md5, reference[i]) << i;
}

// Restarting at once opens a new codec context only after the previous run let go of its own:
// a tight start/stop loop neither crashes nor leaves the decoder unable to decode.
TEST(VideoDecodeProcessorTest, QuickRestartsDecodeWithAFreshContext) {
    kivtest::TempDir dir;
    const std::string flv = dir.File("in.flv");
    ASSERT_TRUE(kivtest::MakeVideoFlv(flv, 320, 240, 1.0));
    const auto tags = kivtest::ReadVideoTags(flv);
    const int baseline = kivtest::ThreadBaseline();
    auto source = std::make_shared<QueuedPullSource>();
    auto recorder = std::make_shared<PictureRecorder>();
    {
        CVideoDecodeProcessor decoder;
        decoder.SetSource(source);
        decoder.SetSink(recorder);
        for (int round = 0; round < 20; ++round) {
            for (const auto& tag : tags) source->Add(tag);
            ASSERT_EQ(decoder.StartProcess(), 0);
            decoder.StopProcess();
        }
        // The last run keeps going until it is stopped: one whole pass decodes.
        ASSERT_EQ(decoder.StartProcess(), 0);
        for (const auto& tag : tags) source->Add(tag);
        EXPECT_TRUE(kivtest::WaitUntil([&] { return source->Left() == 0; }));
        decoder.StopProcess();
    }
    EXPECT_GT(recorder->Count(), 0u);
    EXPECT_TRUE(kivtest::ThreadCountReturnsTo(baseline));
}

// Without a source or a display the thread idles and stops cleanly.
TEST(VideoDecodeProcessorTest, RunsAndStopsWithoutSourceOrSink) {
    const int baseline = kivtest::ThreadBaseline();
    {
        CVideoDecodeProcessor decoder;
        ASSERT_EQ(decoder.StartProcess(), 0);
        EXPECT_TRUE(decoder.IsRunning());
        auto source = std::make_shared<QueuedPullSource>();
        source->Add(Body(kivtest::Hex("27 01 00 00 28 00 00 00 02 41 9a")));
        decoder.SetSource(source);
        EXPECT_TRUE(kivtest::WaitUntil([&] { return source->Left() == 0; }));
        decoder.StopProcess();
        EXPECT_TRUE(decoder.WaitRunEnd(std::chrono::seconds(5)));
    }
    EXPECT_TRUE(kivtest::ThreadCountReturnsTo(baseline));
}

}  // namespace

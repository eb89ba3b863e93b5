// The x264 encoder: what it hands its sink (parameter sets alone, SEI dropped, 4-byte start
// codes, one unit per picture), read back by ffprobe and decoded by ffmpeg picture by picture.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/CharBuffer.h"
#include "common/KIVDataBuffer.h"
#include "framework/AVProcessor/AnnexB.h"
#include "framework/AVProcessor/VideoEncodeProcessor.h"
#include "support/NumberedFrames.h"
#include "support/TestSupport.h"

namespace {

// Keeps what the encoder pushes.
class CollectingSink : public CSink {
public:
    int StartSink() override { return 0; }
    int StopSink() override { return 0; }
    int PushData(std::shared_ptr<CCharBuffer> data) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_buffers.push_back(std::move(data));
        return 0;
    }
    void CloseRTMPSocket() override {}
    std::vector<std::shared_ptr<CCharBuffer>> Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::move(m_buffers);
    }

private:
    std::mutex m_mutex;
    std::vector<std::shared_ptr<CCharBuffer>> m_buffers;
};

AVParam ParamOf(int width, int height, int fps = 20, int bitrate = 0) {
    AVParam p;
    p.video.iWidth = width;
    p.video.iHeight = height;
    p.video.iFps = fps;
    p.video.iBitRate = bitrate;
    p.bHasVideo = true;
    return p;
}

std::shared_ptr<CKIVDataBuffer> Picture(int width, int height, int number) {
    std::vector<uint8_t> frame = kivtest::MakeNumberedI420(width, height, number);
    auto buffer = std::make_shared<CKIVDataBuffer>(static_cast<int>(frame.size()));
    std::memcpy(buffer->m_pData, frame.data(), frame.size());
    buffer->m_iSize = static_cast<int>(frame.size());
    buffer->m_videoParam.iWidth = width;
    buffer->m_videoParam.iHeight = height;
    return buffer;
}

std::vector<AnnexBUnit> Units(const CCharBuffer& b) {
    return SplitAnnexB(reinterpret_cast<const uint8_t*>(b.m_pData), static_cast<size_t>(b.m_nSize));
}

std::vector<std::shared_ptr<CCharBuffer>> Encode(CVideoEncodeProcessor& encoder, CollectingSink& sink, int width,
                                                 int height, int first, int count) {
    for (int i = first; i < first + count; ++i) EXPECT_EQ(encoder.PushData(Picture(width, height, i)), 0);
    return sink.Take();
}

// An encoder opened at a size, pushing into a collecting sink.
struct OpenEncoder {
    OpenEncoder(int w, int h) : width(w), height(h) {
        encoder.AddSink(sink);
        AVParam p = ParamOf(w, h);
        opened = encoder.Init(&p) == 0;
    }
    // Encodes `count` numbered pictures from `first`; every buffer pushed, in order.
    std::vector<std::shared_ptr<CCharBuffer>> Encode(int first, int count) {
        return ::Encode(encoder, *sink, width, height, first, count);
    }
    int width, height;
    std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
    CVideoEncodeProcessor encoder;
    bool opened = false;
};

TEST(VideoEncode, RateFollowsTheRecord) {
    struct Case {
        int width, height, bitrate, kbps, vbv;
    } cases[] = {
        {640, 480, 0, 614, 737},
        {1280, 720, 0, 1843, 2211},
        {640, 480, 500000, 500, 600},
    };
    for (const Case& c : cases) {
        const auto rate = CVideoEncodeProcessor::RateFor(ParamOf(c.width, c.height, 20, c.bitrate).video);
        EXPECT_EQ(rate.bitrateKbps, c.kbps) << c.width << "x" << c.height;
        EXPECT_EQ(rate.vbvMaxKbps, c.vbv) << c.width << "x" << c.height;
    }
}

// The first picture gives SPS, PPS and the IDR picture, each alone with a 4-byte start code;
// the SEI x264 writes with it never leaves the encoder. Later pictures are one slice each.
TEST(VideoEncode, ParameterSetsAloneAndNoSei) {
    OpenEncoder e(320, 240);
    ASSERT_TRUE(e.opened);
    auto first = e.Encode(0, 1);
    ASSERT_EQ(first.size(), 3u);
    const int kinds[] = {7, 8, 5};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(first[i]->m_nParam, kinds[i]);
        EXPECT_EQ(first[i]->m_nMsgType, 9);
        EXPECT_EQ(first[i]->m_nTimestamp, 0);
        auto units = Units(*first[i]);
        ASSERT_EQ(units.size(), 1u) << "buffer " << i;
        EXPECT_EQ(units[0].begin(), 0u);
        EXPECT_EQ(units[0].startCodeSize, 4);
        EXPECT_EQ(units[0].type, kinds[i]);
    }
    EXPECT_EQ(std::string(first[2]->m_pData, 5), std::string("\0\0\0\1\x65", 5));

    auto rest = e.Encode(1, 30);
    ASSERT_EQ(rest.size(), 30u);
    for (const auto& b : rest) {
        EXPECT_EQ(b->m_nParam, 1);
        auto units = Units(*b);
        ASSERT_EQ(units.size(), 1u);
        EXPECT_EQ(units[0].startCodeSize, 4);
        EXPECT_EQ(units[0].type, 1);
    }
}

// The Annex B stream is H.264 main profile at the encode size, and its pictures decode to every
// number in order.
TEST(VideoEncode, FfmpegDecodesEveryPictureInOrder) {
    constexpr int kCount = 90;
    for (auto [w, h] : {std::pair{320, 240}, std::pair{640, 360}}) {
        SCOPED_TRACE(kivtest::Fmt("%dx%d", w, h));
        OpenEncoder e(w, h);
        ASSERT_TRUE(e.opened);
        std::string stream;
        for (const auto& b : e.Encode(0, kCount)) stream.append(b->m_pData, b->m_nSize);
        kivtest::TempDir dir;
        const std::string path = dir.File("out.h264");
        ASSERT_TRUE(kivtest::WriteFile(path, stream));

        auto probe = kivtest::Run({"ffprobe", "-v", "error", "-f", "h264", "-show_streams", "-of", "flat", path});
        ASSERT_EQ(probe.exitCode, 0) << probe.output;
        // With CABAC off (fast decoding) and no B-frames x264 signals the constrained baseline
        // subset of main: constraint_set1 tells a main-profile decoder it can take the stream.
        const bool main = probe.output.find("profile=\"Main\"") != std::string::npos;
        const bool constrained = probe.output.find("profile=\"Constrained Baseline\"") != std::string::npos;
        EXPECT_TRUE(main || constrained) << probe.output;
        ASSERT_GT(stream.size(), 6u);
        EXPECT_TRUE(main || (static_cast<uint8_t>(stream[6]) & 0x40)) << "constraint_set1 (main-compatible)";
        EXPECT_NE(probe.output.find(kivtest::Fmt("width=%d", w)), std::string::npos) << probe.output;
        EXPECT_NE(probe.output.find(kivtest::Fmt("height=%d", h)), std::string::npos) << probe.output;

        std::vector<int> numbers;
        std::string error;
        ASSERT_TRUE(kivtest::DecodeFrameNumbers(path, w, h, numbers, &error, {"-f", "h264"})) << error;
        EXPECT_EQ(error, "") << "ffmpeg complained";
        EXPECT_EQ(kivtest::CheckConsecutive(numbers, 0, kCount), "");
    }
}

// Key frames come at x264's default interval, each after its own SPS and PPS; a restart of the
// encoder begins with a key frame again.
TEST(VideoEncode, KeyFramesAndRestart) {
    OpenEncoder e(160, 120);
    ASSERT_TRUE(e.opened);
    auto all = e.Encode(0, 260);
    std::vector<int> keyPictures;
    int picture = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        const int kind = all[i]->m_nParam;
        if (kind == 5) {
            keyPictures.push_back(picture);
            ASSERT_GE(i, 2u);
            EXPECT_EQ(all[i - 2]->m_nParam, 7) << "SPS before the key frame of picture " << picture;
            EXPECT_EQ(all[i - 1]->m_nParam, 8) << "PPS before the key frame of picture " << picture;
        }
        if (kind == 5 || kind == 1) ++picture;
    }
    EXPECT_EQ(picture, 260);
    EXPECT_EQ(keyPictures, (std::vector<int>{0, 250}));

    EXPECT_EQ(e.encoder.UnInit(), 0);
    EXPECT_EQ(e.encoder.PushData(Picture(160, 120, 0)), 0) << "a closed encoder swallows pictures";
    EXPECT_TRUE(e.sink->Take().empty());
    AVParam p = ParamOf(160, 120);
    ASSERT_EQ(e.encoder.Init(&p), 0);
    auto restarted = e.Encode(0, 2);
    ASSERT_EQ(restarted.size(), 4u);
    EXPECT_EQ(restarted[2]->m_nParam, 5);
    EXPECT_EQ(restarted[3]->m_nParam, 1);
}

// Sizes x264 cannot take, or whose picture would not fit a buffer, are refused at Init; the
// encoder then stays closed and swallows pictures. A short picture is refused.
TEST(VideoEncode, RefusesBadSizesAndShortPictures) {
    const std::pair<int, int> refused[] = {{321, 240}, {320, 241}, {0, 240}, {320, -2}, {8000, 8000}};
    for (auto [w, h] : refused) {
        OpenEncoder e(w, h);
        EXPECT_FALSE(e.opened) << w << "x" << h;
        EXPECT_EQ(e.encoder.PushData(Picture(320, 240, 0)), 0);
        EXPECT_TRUE(e.sink->Take().empty());
    }
    CVideoEncodeProcessor encoder;
    EXPECT_EQ(encoder.Init(nullptr), -1);
    AVParam p = ParamOf(320, 240);
    ASSERT_EQ(encoder.Init(&p), 0);
    EXPECT_EQ(encoder.PushData(Picture(160, 120, 0)), -1);
    EXPECT_EQ(encoder.PushData(nullptr), -1);
    EXPECT_EQ(encoder.PushData(Picture(320, 240, 0)), 0) << "no sink: encoded and dropped";
    auto sink = std::make_shared<CollectingSink>();
    encoder.AddSink(sink);
    EXPECT_EQ(encoder.PushData(Picture(320, 240, 1)), 0);
    EXPECT_EQ(sink->Take().size(), 1u);
    encoder.ClearSinks();
    EXPECT_EQ(encoder.PushData(Picture(320, 240, 2)), 0);
    EXPECT_TRUE(sink->Take().empty());
}

// What x264 itself says it was opened with: the average bit rate mode, the record's target and
// the record's frame rate; a record without one keeps x264's own (25), since a
// rate of 1 would give every picture a whole second's bits.
TEST(VideoEncode, X264IsOpenedWithTheRecordsRate) {
    struct Case {
        int width, height, fps, bitrate;
        int kbps;
        uint32_t fpsNum, fpsDen;
    } cases[] = {
        {640, 480, 20, 0, 614, 20, 1},
        {320, 240, 30, 500000, 500, 30, 1},
        {320, 240, 0, 0, 153, 25, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kivtest::Fmt("%dx%d at %d", c.width, c.height, c.fps));
        CVideoEncodeProcessor encoder;
        CVideoEncodeProcessor::OpenSettings settings;
        EXPECT_FALSE(encoder.GetOpenSettings(&settings));
        AVParam p = ParamOf(c.width, c.height, c.fps, c.bitrate);
        ASSERT_EQ(encoder.Init(&p), 0);
        ASSERT_TRUE(encoder.GetOpenSettings(&settings));
        EXPECT_TRUE(settings.averageBitRate);
        EXPECT_EQ(settings.bitrateKbps, c.kbps);
        EXPECT_EQ(settings.fpsNum, c.fpsNum);
        EXPECT_EQ(settings.fpsDen, c.fpsDen);
    }
}

// Solid pictures of distinct chroma decode to the same chroma: the U and V planes reach x264 in
// their own places.
TEST(VideoEncode, ChromaPlanesKeepTheirPlaces) {
    constexpr int kW = 160, kH = 120;
    struct Case {
        uint8_t y, u, v;
    } cases[] = {{128, 60, 200}, {90, 210, 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(kivtest::Fmt("U %d V %d", c.u, c.v));
        OpenEncoder e(kW, kH);
        ASSERT_TRUE(e.opened);
        std::string stream;
        for (int i = 0; i < 10; ++i) {
            auto picture = std::make_shared<CKIVDataBuffer>(kW * kH * 3 / 2);
            std::memset(picture->m_pData, c.y, kW * kH);
            std::memset(picture->m_pData + kW * kH, c.u, kW * kH / 4);
            std::memset(picture->m_pData + kW * kH * 5 / 4, c.v, kW * kH / 4);
            picture->m_iSize = kW * kH * 3 / 2;
            ASSERT_EQ(e.encoder.PushData(picture), 0);
        }
        for (const auto& b : e.sink->Take()) stream.append(b->m_pData, b->m_nSize);
        kivtest::TempDir dir;
        const std::string in = dir.File("solid.h264");
        const std::string out = dir.File("solid.yuv");
        ASSERT_TRUE(kivtest::WriteFile(in, stream));
        auto r = kivtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "h264", "-i", in, "-f", "rawvideo",
                               "-pix_fmt", "yuv420p", out});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const std::string yuv = kivtest::ReadFile(out);
        const size_t plane = static_cast<size_t>(kW) * kH;
        ASSERT_GE(yuv.size(), plane * 3 / 2);
        auto mean = [&](size_t from, size_t count) {
            double sum = 0;
            for (size_t i = from; i < from + count; ++i) sum += static_cast<uint8_t>(yuv[i]);
            return sum / static_cast<double>(count);
        };
        EXPECT_NEAR(mean(0, plane), c.y, 3);
        EXPECT_NEAR(mean(plane, plane / 4), c.u, 3);
        EXPECT_NEAR(mean(plane * 5 / 4, plane / 4), c.v, 3);
    }
}

TEST(AnnexB, SplitsOnThreeAndFourByteStartCodes) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::pair<size_t, size_t>> units;  // (offset, size)
        std::vector<int> codes;
    } cases[] = {
        {"empty", "", {}, {}},
        {"no start code", std::string("\x65\x01\x02", 3), {}, {}},
        {"one unit", std::string("\0\0\0\1\x65\x01", 6), {{4, 2}}, {4}},
        {"three-byte", std::string("\0\0\1\x41\x01\x02", 6), {{3, 3}}, {3}},
        {"two units", std::string("\0\0\0\1\x65\x01\0\0\1\x65\x02\x03", 12), {{4, 2}, {9, 3}}, {4, 3}},
        {"four after four", std::string("\0\0\0\1\x67\x01\0\0\0\1\x68\x02", 12), {{4, 2}, {10, 2}}, {4, 4}},
        {"empty unit skipped", std::string("\0\0\0\1\0\0\0\1\x41", 9), {{8, 1}}, {4}},
        {"trailing start code", std::string("\0\0\1\x41\0\0\1", 7), {{3, 1}}, {3}},
        {"junk before", std::string("\x09\x09\0\0\1\x41", 6), {{5, 1}}, {3}},
    };
    for (const Case& c : cases) {
        auto units = SplitAnnexB(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        ASSERT_EQ(units.size(), c.units.size()) << c.name;
        for (size_t i = 0; i < units.size(); ++i) {
            EXPECT_EQ(units[i].offset, c.units[i].first) << c.name;
            EXPECT_EQ(units[i].size, c.units[i].second) << c.name;
            EXPECT_EQ(units[i].startCodeSize, c.codes[i]) << c.name;
            EXPECT_EQ(units[i].type, c.bytes[units[i].offset] & 0x1F) << c.name;
        }
    }
    EXPECT_TRUE(SplitAnnexB(nullptr, 5).empty());
}

}  // namespace

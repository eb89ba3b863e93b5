/*
 * Checks yuv420p_to_jpeg by sending pictures through it and judging the file with independent
 * tools. ffmpeg makes a raw I420 frame, the function under test encodes it, ffprobe reports the
 * format and size, and ffmpeg decodes it again so that the samples can be compared plane by plane.
 * The other tests cover quality, replacing a file, rejected arguments and an encoder error, where
 * the answer must be -1 with a log line and no file left. ffmpeg and ffprobe must be installed for
 * the tests that use them.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/KIVUtility.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace {

// Chroma planes are half size rounded up, so odd sizes keep their last column and row. For 17x9
// the planes are 9x5, giving 153 + 2 * 45 = 243 bytes.
std::size_t I420Size(int w, int h) {
    std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    return static_cast<std::size_t>(w) * h + 2 * cw * ch;
}

// One test-pattern frame from ffmpeg, as raw I420.
std::string MakeFrame(const kivtest::TempDir& dir, int w, int h) {
    std::string path = dir.File("frame.yuv");
    auto r = kivtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                           "testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=1", "-frames:v", "1",
                           "-pix_fmt", "yuv420p", "-f", "rawvideo", path});
    // EXPECT is used because ASSERT cannot return from a function with a result. After a failed
    // run the caller still gets whatever the file holds.
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return kivtest::ReadFile(path);
}

// ffprobe prints one key=value pair per line, and the text is split at the first equals sign. A
// field that is absent later reads as an empty string through operator[], which fails the
// comparison instead of crashing.
std::map<std::string, std::string> Probe(const std::string& path) {
    auto r = kivtest::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=codec_name,width,height,pix_fmt", "-of", "default=noprint_wrappers=1", path});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::map<std::string, std::string> fields;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

// The JPEG decoded by ffmpeg, with its samples as stored (full-range 4:2:0, no range change).
std::string DecodeBack(const kivtest::TempDir& dir, const std::string& jpeg) {
    std::string path = dir.File("back.yuv");
    auto r = kivtest::Run(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", jpeg, "-pix_fmt", "yuvj420p", "-f", "rawvideo", path});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return kivtest::ReadFile(path);
}

// Peak signal-to-noise ratio in dB over one plane, higher meaning closer. If every sample is off
// by 1, the mean squared error is 1 and the result is about 48.1. Both strings must hold at least
// from + count bytes, as the loop does not check.
double Psnr(const std::string& a, const std::string& b, std::size_t from, std::size_t count) {
    double se = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        // Plain char may be signed, so without the casts a sample of 200 could read as -56. The
        // subtraction itself is done in int and may go negative.
        double d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
        se += d * d;
    }
    // Identical planes would divide by zero below, so they get a fixed figure above every bound
    // used here.
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (se / count));
}

struct SizeCase {
    int w, h;
};

// GoogleTest finds this by its name and the argument's namespace, and prints 17x9 instead of raw
// bytes when a case fails.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.w << "x" << c.h; }

class JpegRoundTrip : public ::testing::TestWithParam<SizeCase> {};

// Odd sizes check the chroma geometry: a V plane placed at w*h + w*h/4 shifts every colour.
INSTANTIATE_TEST_SUITE_P(Sizes, JpegRoundTrip, ::testing::Values(SizeCase{320, 240}, SizeCase{2, 2}, SizeCase{1, 1},
                                                                 SizeCase{17, 9}, SizeCase{641, 361},
                                                                 SizeCase{1920, 1080}),
                         [](const auto& info) {
                             // Test name suffixes may hold only letters, digits and underscores,
                             // and must be unique within the suite.
                             return std::to_string(info.param.w) + "x" + std::to_string(info.param.h);
                         });

TEST_P(JpegRoundTrip, FfmpegReadsTheSizeAndDecodesCloseToTheSource) {
    const auto [w, h] = GetParam();
    kivtest::TempDir dir;
    std::string frame = MakeFrame(dir, w, h);
    // This has to stop the test: the encoder gets only a pointer with w and h, so a short frame
    // would be read past its end.
    ASSERT_EQ(frame.size(), I420Size(w, h));
    std::string jpeg = dir.File("snap.jpg");
    ASSERT_EQ(KIVUtility::yuv420p_to_jpeg(jpeg, reinterpret_cast<uint8_t*>(frame.data()), w, h, 100), 0);

    auto info = Probe(jpeg);
    EXPECT_EQ(info["codec_name"], "mjpeg");
    EXPECT_EQ(info["width"], std::to_string(w));
    EXPECT_EQ(info["height"], std::to_string(h));
    EXPECT_EQ(info["pix_fmt"], "yuvj420p");

    std::string back = DecodeBack(dir, jpeg);
    // Equal sizes keep the Psnr calls below inside both strings.
    ASSERT_EQ(back.size(), frame.size());
    std::size_t ySize = static_cast<std::size_t>(w) * h;
    // The planes follow each other as Y, U, V. For 17x9, U starts at 153 and V at 153 + 45 = 198.
    std::size_t cSize = (frame.size() - ySize) / 2;
    // Tiny pictures carry too few samples for a meaningful figure; they must still come back.
    double bound = w * h >= 64 ? 35.0 : 20.0;
    EXPECT_GT(Psnr(frame, back, 0, ySize), bound) << "Y";
    EXPECT_GT(Psnr(frame, back, ySize, cSize), bound) << "U";
    EXPECT_GT(Psnr(frame, back, ySize + cSize, cSize), bound) << "V";
}

TEST(JpegSnapshot, LowerQualityGivesASmallerFileThatStillDecodes) {
    kivtest::TempDir dir;
    std::string frame = MakeFrame(dir, 320, 240);
    auto* pic = reinterpret_cast<uint8_t*>(frame.data());
    ASSERT_EQ(KIVUtility::yuv420p_to_jpeg(dir.File("q100.jpg"), pic, 320, 240, 100), 0);
    ASSERT_EQ(KIVUtility::yuv420p_to_jpeg(dir.File("q30.jpg"), pic, 320, 240, 30), 0);
    // Both files come from the same frame, so only the quality argument can account for the
    // difference in size.
    EXPECT_LT(kivtest::ReadFile(dir.File("q30.jpg")).size(), kivtest::ReadFile(dir.File("q100.jpg")).size());
    std::string back = DecodeBack(dir, dir.File("q30.jpg"));
    EXPECT_GT(Psnr(frame, back, 0, 320 * 240), 25.0);
}

TEST(JpegSnapshot, ExistingFileIsReplaced) {
    kivtest::TempDir dir;
    std::string path = dir.File("snap.jpg");
    // The old file is 1 MiB, far larger than the new picture. Writing over it without truncating
    // would leave the length at 1048576.
    kivtest::WriteFile(path, std::string(1 << 20, 'z'));
    std::vector<uint8_t> grey(I420Size(16, 16), 128);
    ASSERT_EQ(KIVUtility::yuv420p_to_jpeg(path, grey.data(), 16, 16, 100), 0);
    EXPECT_LT(kivtest::ReadFile(path).size(), 10000u);
    EXPECT_EQ(Probe(path)["width"], "16");
}

TEST(JpegSnapshot, BadArgumentsAnswerMinusOneAndWriteNothing) {
    kivtest::TempDir dir;
    kivtest::LogCapture log;
    std::vector<uint8_t> pic(I420Size(8, 8), 16);
    struct Case {
        std::string path;
        uint8_t* picture;
        int w, h;
        const char* logged;
    } cases[] = {
        {"", pic.data(), 8, 8, "strJpegPath is empty!"},
        {dir.File("a.jpg"), pic.data(), 0, 8, "image_width == 0 || image_height == 0"},
        {dir.File("b.jpg"), pic.data(), 8, 0, "image_width == 0 || image_height == 0"},
        {dir.File("c.jpg"), pic.data(), -8, 8, "image_width == 0 || image_height == 0"},
        {dir.File("d.jpg"), pic.data(), 8, -1, "image_width == 0 || image_height == 0"},
        {dir.File("e.jpg"), nullptr, 8, 8, "picture is null"},
        // The file cannot be created: a failure, not a success.
        {dir.File("missing/dir/f.jpg"), pic.data(), 8, 8, "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        // Several rows expect the same message and share one capture, so each row checks that the
        // count grows by exactly one.
        int before = log.Count(c.logged);
        EXPECT_EQ(KIVUtility::yuv420p_to_jpeg(c.path, c.picture, c.w, c.h, 100), -1);
        EXPECT_EQ(log.Count(c.logged), before + 1);
        // The empty path names no file to look for.
        if (!c.path.empty()) {
            EXPECT_EQ(access(c.path.c_str(), F_OK), -1);
        }
    }
}

TEST(JpegSnapshot, EncoderErrorIsReturnedNotFatal) {
    // Wider than a JPEG can be: libjpeg's own handler would end the process here.
    kivtest::TempDir dir;
    kivtest::LogCapture log;
    // JPEG stores the width in 16 bits, so 70000 cannot be represented. A height of 2 keeps the
    // picture to 140000 + 2 * 35000 = 210000 bytes.
    const int w = 70000, h = 2;
    std::vector<uint8_t> pic(I420Size(w, h), 100);
    EXPECT_EQ(KIVUtility::yuv420p_to_jpeg(dir.File("wide.jpg"), pic.data(), w, h, 100), -1);
    EXPECT_EQ(log.Count("libjpeg error"), 1) << log.Text();
    // The failed encode must not leave a partial file behind.
    EXPECT_EQ(access(dir.File("wide.jpg").c_str(), F_OK), -1);
    // The encoder still works afterwards.
    EXPECT_EQ(KIVUtility::yuv420p_to_jpeg(dir.File("ok.jpg"), pic.data(), 64, 2, 100), 0);
}

}  // namespace

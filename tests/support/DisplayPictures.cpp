/*
 * Makes raw test frames, has ffmpeg render the expected picture from them, and scores it against
 * what a simulated window holds. An I420 frame goes into FfmpegScaledPadded for the reference;
 * FrontBufferRgb brings the window's pixels into the same RGB24 layout, so that Psnr or LumaPsnr
 * can compare the two byte by byte. The ffmpeg helpers exchange data through files in the caller's
 * folder and return an empty vector on failure, which both scores turn into 0.
 */
#include "support/DisplayPictures.h"

#include <cmath>
#include <filesystem>

#include "support/TestSupport.h"

namespace kivtest {

std::vector<uint8_t> SolidI420(int w, int h, uint8_t y, uint8_t u, uint8_t v) {
    std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3 / 2);
    // U and V each take a quarter of the luma size: a 4 x 2 frame has 12 bytes, Y in 0 to 7, U in
    // 8 and 9, V in 10 and 11.
    const size_t luma = static_cast<size_t>(w) * h;
    std::fill(frame.begin(), frame.begin() + luma, y);
    std::fill(frame.begin() + luma, frame.begin() + luma * 5 / 4, u);
    std::fill(frame.begin() + luma * 5 / 4, frame.end(), v);
    return frame;
}

std::vector<uint8_t> PatternI420(const std::string& dir, const std::string& pattern, int w, int h) {
    const std::string out = dir + "/" + pattern + ".yuv";
    RunResult r = Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", Fmt("%s=size=%dx%d:rate=1", pattern.c_str(), w, h),
                       "-frames:v", "1", "-pix_fmt", "yuv420p", "-f", "rawvideo", out});
    if (r.exitCode != 0) return {};
    std::string bytes = ReadFile(out);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::vector<uint8_t> FfmpegScaledPadded(const std::string& dir, const std::vector<uint8_t>& i420, int w, int h,
                                        int sw, int sh, int cw, int ch, int x, int y) {
    const std::string in = dir + "/frame.yuv", out = dir + "/scaled.rgb";
    if (!WriteFile(in, std::string(i420.begin(), i420.end()))) return {};
    // Raw video has no header, so the options before -i must give the input's format and size.
    RunResult r = Run({"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", Fmt("%dx%d", w, h),
                       "-i", in, "-vf", Fmt("scale=%d:%d:flags=bilinear,pad=%d:%d:%d:%d:black", sw, sh, cw, ch, x, y),
                       "-pix_fmt", "rgb24", "-f", "rawvideo", out});
    if (r.exitCode != 0) return {};
    std::string bytes = ReadFile(out);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::vector<uint8_t> FrontBufferRgb(const kivsim::FrontBuffer& front) {
    std::vector<uint8_t> rgb;
    rgb.reserve(front.pixels.size() * 3);
    for (uint32_t p : front.pixels) {
        // Red sits in bits 16 to 23 and the top byte is dropped: 0xFF102030 becomes 10 20 30.
        rgb.push_back(static_cast<uint8_t>(p >> 16));
        rgb.push_back(static_cast<uint8_t>(p >> 8));
        rgb.push_back(static_cast<uint8_t>(p));
    }
    return rgb;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.size());
    // A zero error would divide by zero, hence the fixed 100; an error of 1 in every byte gives
    // about 48.1 dB.
    return mse == 0 ? 100.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

double LumaPsnr(const std::vector<uint8_t>& rgbA, const std::vector<uint8_t>& rgbB) {
    auto luma = [](const std::vector<uint8_t>& rgb) {
        std::vector<uint8_t> y(rgb.size() / 3);
        for (size_t i = 0; i < y.size(); ++i) {
            // The weights add up to 1000 and the 500 rounds to nearest, so white stays 255.
            y[i] = static_cast<uint8_t>((299 * rgb[3 * i] + 587 * rgb[3 * i + 1] + 114 * rgb[3 * i + 2] + 500) / 1000);
        }
        return y;
    };
    return rgbA.size() == rgbB.size() ? Psnr(luma(rgbA), luma(rgbB)) : 0;
}

std::string PictureFolder() { return std::filesystem::current_path().string(); }

}  // namespace kivtest

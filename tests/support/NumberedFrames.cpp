/*
 * Draws a number into a picture as a row of light and dark luma blocks and reads it back after the
 * picture has been through a codec. MakeNumberedI420 and ReadFrameNumber both take the block size
 * from BlockSize, so they agree on the layout only when given the same width. DecodeFrameNumbers
 * has ffmpeg write the luma planes of a stream to a file and reads one number from each;
 * CheckConsecutive then turns gaps, repeats and unreadable pictures into text.
 */
#include "support/NumberedFrames.h"

#include <algorithm>
#include <cstring>

#include "support/TestSupport.h"

namespace kivtest {

namespace {

int BlockSize(int width) {
    // Rounded down to a multiple of 8, and at least 8: width 640 gives 40, width 320 gives 16
    // (from 20). Halves and quarters of a block are therefore whole numbers.
    int block = (width / kFrameNumberBits) & ~7;
    return block < 8 ? 8 : block;
}

}  // namespace

std::vector<uint8_t> MakeNumberedI420(int width, int height, int number) {
    const int cw = width / 2;
    const int ch = height / 2;
    std::vector<uint8_t> frame(static_cast<size_t>(width) * height + 2 * static_cast<size_t>(cw) * ch);
    uint8_t* y = frame.data();
    uint8_t* u = y + static_cast<size_t>(width) * height;
    uint8_t* v = u + static_cast<size_t>(cw) * ch;
    // A diagonal gradient that moves with the number: the encoder has real motion to code.
    for (int r = 0; r < height; ++r) {
        // The luma stays within 40 to 167, and the pattern shifts by three pixels per number.
        for (int c = 0; c < width; ++c) y[r * width + c] = static_cast<uint8_t>(40 + ((r + c + 3 * number) & 127));
    }
    for (int r = 0; r < ch; ++r) {
        for (int c = 0; c < cw; ++c) {
            u[r * cw + c] = static_cast<uint8_t>(96 + ((c + number) & 63));
            v[r * cw + c] = static_cast<uint8_t>(96 + ((r + 2 * number) & 63));
        }
    }
    const int block = BlockSize(width);
    for (int bit = 0; bit < kFrameNumberBits; ++bit) {
        // The leftmost block is the highest bit: number 5 lights blocks 13 and 15, counted from 0.
        // Only the low 16 bits are drawn.
        const uint8_t level = (number >> (kFrameNumberBits - 1 - bit)) & 1 ? 235 : 16;
        for (int r = 0; r < block && r < height; ++r) {
            std::memset(y + static_cast<size_t>(r) * width + bit * block, level, static_cast<size_t>(block));
        }
        for (int r = 0; r < block / 2 && r < ch; ++r) {
            // Neutral chroma keeps the background's colour out of the blocks; the planes have half
            // the resolution, hence half the block size and offset.
            std::memset(u + static_cast<size_t>(r) * cw + bit * block / 2, 128, static_cast<size_t>(block / 2));
            std::memset(v + static_cast<size_t>(r) * cw + bit * block / 2, 128, static_cast<size_t>(block / 2));
        }
    }
    return frame;
}

int ReadFrameNumber(const uint8_t* luma, int width, int height) {
    const int block = BlockSize(width);
    if (block > height) return -1;
    int number = 0;
    for (int bit = 0; bit < kFrameNumberBits; ++bit) {
        // The inner half of the block: edges blur under compression.
        long sum = 0;
        int count = 0;
        // For a block of 8 this covers rows and columns 2 to 5, 16 samples, so `count` is not zero
        // below.
        for (int r = block / 4; r < block * 3 / 4; ++r) {
            for (int c = bit * block + block / 4; c < bit * block + block * 3 / 4; ++c) {
                sum += luma[r * width + c];
                ++count;
            }
        }
        const long mean = sum / count;
        // Written levels are 16 and 235. A mean of up to 90 reads as 0 and one from 160 as 1;
        // anything between makes the whole number unreadable.
        if (mean > 90 && mean < 160) return -1;
        number = number << 1 | (mean >= 160 ? 1 : 0);
    }
    return number;
}

int ReadMirroredFrameNumber(const uint8_t* luma, int width, int height) {
    // The rows are reversed in a copy, which leaves the caller's plane as it was.
    std::vector<uint8_t> plane(luma, luma + static_cast<size_t>(width) * height);
    for (int r = 0; r < height; ++r) {
        uint8_t* row = plane.data() + static_cast<size_t>(r) * width;
        std::reverse(row, row + width);
    }
    return ReadFrameNumber(plane.data(), width, height);
}

bool DecodeFrameNumbers(const std::string& input, int width, int height, std::vector<int>& numbers,
                        std::string* error, const std::vector<std::string>& inputArgs, bool mirrored) {
    TempDir dir;
    const std::string out = dir.File("luma.raw");
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"};
    argv.insert(argv.end(), inputArgs.begin(), inputArgs.end());
    // Every picture, with the input's own times: at the nominal frame rate, two pictures a loaded
    // machine delivered closer than one frame interval apart would round to one time and be
    // reported, although the stream's times rise.
    argv.insert(argv.end(), {"-i", input, "-map", "0:v:0", "-vsync", "passthrough", "-enc_time_base", "-1", "-f",
                             "rawvideo", "-pix_fmt", "gray", out});
    RunResult r = Run(argv, std::chrono::seconds(120));
    if (error) *error = r.output;
    if (r.exitCode != 0) return false;
    const std::string data = ReadFile(out);
    const size_t plane = static_cast<size_t>(width) * height;
    // Gray output has one byte per pixel, so the file must be a whole number of planes. An empty
    // file passes and gives no numbers; `numbers` keeps its old content on failure.
    if (data.size() % plane != 0) return false;
    numbers.clear();
    for (size_t at = 0; at < data.size(); at += plane) {
        const auto* luma = reinterpret_cast<const uint8_t*>(data.data()) + at;
        // An unreadable picture is stored as -1, so each index still matches its picture.
        numbers.push_back(mirrored ? ReadMirroredFrameNumber(luma, width, height) : ReadFrameNumber(luma, width, height));
    }
    return true;
}

std::string CheckConsecutive(const std::vector<int>& numbers, int first, int count) {
    std::string problems;
    for (size_t i = 0; i < numbers.size(); ++i) {
        // The expected value comes from the position, so one lost picture shifts all later ones:
        // with `first` 10, the numbers 10, 12, 13 report pictures 1 and 2. The length limit below
        // keeps such a message short.
        if (numbers[i] != first + static_cast<int>(i)) {
            problems += Fmt("picture %zu shows %d, not %d; ", i, numbers[i], first + static_cast<int>(i));
            if (problems.size() > 400) break;
        }
    }
    if (static_cast<int>(numbers.size()) != count) problems += Fmt("%zu pictures, not %d", numbers.size(), count);
    return problems;
}

}  // namespace kivtest

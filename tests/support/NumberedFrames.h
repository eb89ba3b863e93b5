// Test pictures that carry their own number, drawn as a row of 16 black or white blocks over a
// moving background, so that pictures lost, repeated or reordered by an encoder, a transport or
// a decoder show in what comes out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivtest {

constexpr int kFrameNumberBits = 16;

// One I420 picture (Y, then U and V of (width / 2) x (height / 2)) showing `number`.
// `width` must be at least 16 x 8 pixels and the height at least 8.
std::vector<uint8_t> MakeNumberedI420(int width, int height, int number);

// The number shown by a picture's luma plane; -1 when a block is neither dark nor light.
int ReadFrameNumber(const uint8_t* luma, int width, int height);

// Decodes `input` with ffmpeg (`inputArgs` go before -i, e.g. {"-f", "h264"}) and reads the
// number of every picture in decode order. False, with ffmpeg's output in `error`, when ffmpeg
// failed or a picture had the wrong size. `mirrored`: the pictures show the number mirrored left
// to right (a camera capture's picture of a numbered scene) and are read as mirrored back.
bool DecodeFrameNumbers(const std::string& input, int width, int height, std::vector<int>& numbers,
                        std::string* error = nullptr, const std::vector<std::string>& inputArgs = {},
                        bool mirrored = false);

// The number shown mirrored left to right by a luma plane (see DecodeFrameNumbers).
int ReadMirroredFrameNumber(const uint8_t* luma, int width, int height);

// "" when `numbers` is first, first + 1, ... first + count - 1; else what is wrong.
std::string CheckConsecutive(const std::vector<int>& numbers, int first, int count);

}  // namespace kivtest

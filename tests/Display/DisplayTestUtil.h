// Pictures for the display tests: I420 frames made here or by ffmpeg, and the comparison of what
// a simulated window shows with what ffmpeg makes of the same frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/D3D9.h"

namespace kivtest {

// A w x h I420 frame of one colour.
std::vector<uint8_t> SolidI420(int w, int h, uint8_t y, uint8_t u, uint8_t v);

// One frame of ffmpeg's "testsrc" pattern as I420; empty when ffmpeg failed.
std::vector<uint8_t> TestsrcI420(const std::string& dir, int w, int h);

// What ffmpeg makes of an I420 frame scaled bilinearly to sw x sh and padded into a cw x ch
// black picture at (x, y): RGB24 bytes, empty when ffmpeg failed.
std::vector<uint8_t> FfmpegScaledPadded(const std::string& dir, const std::vector<uint8_t>& i420, int w, int h,
                                        int sw, int sh, int cw, int ch, int x, int y);

// The front buffer as RGB24 bytes.
std::vector<uint8_t> FrontBufferRgb(const kivsim::FrontBuffer& front);

// PSNR in dB of two byte pictures of the same size (a large value for identical ones).
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// Where a person looks at the pictures a test drew: the test program's working folder.
std::string PictureFolder();

}  // namespace kivtest

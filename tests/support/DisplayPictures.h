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

// One frame of an ffmpeg test pattern ("testsrc", "smptebars") as I420; empty when ffmpeg failed.
std::vector<uint8_t> PatternI420(const std::string& dir, const std::string& pattern, int w, int h);

// What ffmpeg makes of an I420 frame scaled bilinearly to sw x sh and padded into a cw x ch
// black picture at (x, y): RGB24 bytes, empty when ffmpeg failed.
std::vector<uint8_t> FfmpegScaledPadded(const std::string& dir, const std::vector<uint8_t>& i420, int w, int h,
                                        int sw, int sh, int cw, int ch, int x, int y);

// The front buffer as RGB24 bytes.
std::vector<uint8_t> FrontBufferRgb(const kivsim::FrontBuffer& front);

// PSNR in dB of two byte pictures of the same size (a large value for identical ones).
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
// The same on the BT.601 luma of two RGB24 pictures: what the eye judges, without the colour
// fringes that two bilinear filters leave differently on hard colour edges.
double LumaPsnr(const std::vector<uint8_t>& rgbA, const std::vector<uint8_t>& rgbB);

// Where a person looks at the pictures a test drew: the test program's working folder.
std::string PictureFolder();

}  // namespace kivtest

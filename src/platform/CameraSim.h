// The control side of the simulated cameras: the sizes each camera offers and the one it starts
// at, how it answers a format it is asked for, whether it has a preview pin, its frame rate and
// what it shows. A running camera graph delivers bottom-up BGR24 frames (rows of width x 3
// bytes, the last row first) to the grabber's callback at the camera's frame rate on a streaming
// thread of the graph, or frames pumped by a test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/MicrophoneSim.h"
#include "platform/WinTypes.h"

namespace kivsim {

struct CameraPattern {
    enum Kind {
        kColourBars,  // eight vertical bars: white, yellow, cyan, green, magenta, red, blue, black
        kSolid,       // one colour (r, g, b)
        kNumbered,    // the frame number as a row of 16 black or white blocks over a moving gradient
    };
    Kind kind = kColourBars;
    uint8_t r = 0, g = 0, b = 0;
};

// "bars", "numbers", "solid:RRGGBB" (hex). False (and `pattern` untouched) for anything else.
bool ParseCameraPattern(const std::string& text, CameraPattern& pattern);

struct CameraSize {
    int width = 0;
    int height = 0;
    bool operator==(const CameraSize&) const = default;
};
// "<width>x<height>", both 1..8192. False (and `size` untouched) otherwise.
bool ParseCameraSize(const std::string& text, CameraSize& size);

struct CameraSettings {
    // The sizes IAMStreamConfig::SetFormat accepts, one capability entry each.
    std::vector<CameraSize> sizes{{640, 480}, {320, 240}, {352, 288}, {1280, 720}};
    CameraSize defaultSize{640, 480};  // the format until one is set
    int fps = 30;                      // frames per second until a format sets AvgTimePerFrame
    bool ignoresSetFormat = false;     // SetFormat answers S_OK and keeps the current format
    bool hasPreviewPin = true;         // without it RenderStream of the preview category fails
    CameraPattern pattern;
};

// The settings of one camera (by its filter key: device path, else friendly name, else
// description) or of every camera without its own (key "").
void SetCameraSettings(const std::string& cameraKey, const CameraSettings& settings);
CameraSettings GetCameraSettings(const std::string& cameraKey);

// Applies to camera graphs run from now on (CaptureClock of MicrophoneSim.h: real-time streams
// on a thread of the graph; pump waits for PumpCameraFrames).
void SetCameraClock(CaptureClock clock);
// Delivers `frames` frames to every running camera graph of pump mode, on this thread, in turn;
// returns how many callbacks were made.
int PumpCameraFrames(int frames);
// The keys of the cameras that running graphs capture, in start order.
std::vector<std::string> RunningCameras();
// The windows of the default video renderers of running camera graphs (class
// kVideoRendererClass): made hidden when the stream is rendered, shown when the graph runs
// unless auto-show was turned off.
inline constexpr char16_t kVideoRendererClass[] = u"VideoRenderer";
std::vector<HWND> CameraRendererWindows();

// Default settings and the real-time clock. Part of ResetMachine.
void ResetCameraSimulation();

// The host's settings of every camera from the environment (ApplyHostEnvironment calls it):
// KIVSIM_CAMERA_PATTERN (as ParseCameraPattern takes it), KIVSIM_CAMERA_SIZE (as
// ParseCameraSize; becomes the default size and is offered), KIVSIM_CAMERA_FPS (1..120).
// Values that do not parse are ignored.
void ApplyCameraEnvironment();

}  // namespace kivsim

namespace kivsim::detail {

// Draws one camera's frames.
class FrameGenerator {
public:
    FrameGenerator(const CameraPattern& pattern, int width, int height);
    // Fills width x height x 3 bytes with frame `index`, bottom-up BGR.
    void Fill(uint8_t* out, long long index) const;

private:
    // The colour of pixel (x, y), y counted from the top.
    void Pixel(int x, int y, long long index, uint8_t& r, uint8_t& g, uint8_t& b) const;

    CameraPattern m_pattern;
    int m_width;
    int m_height;
    int m_block;  // numbered: the side of one number block
};

CaptureClock CurrentCameraClock();

}  // namespace kivsim::detail

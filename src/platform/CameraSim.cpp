/*
 * Keeps one process-wide table of simulated camera settings plus the capture clock, and draws the
 * frames those cameras show. Text from the environment goes through the parsers into the entry
 * with the empty key, which GetCameraSettings returns for cameras that have no entry of their own.
 * A CameraPattern from such settings then drives a FrameGenerator, which turns a frame number into
 * pixels and holds no changing state. The table's mutex guards settings and clock alike; it is not
 * recursive, so code holding it must not call the public setters or getters.
 */
#include "platform/CameraSim.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace kivsim {

namespace {

constexpr int kMaxSide = 8192;
constexpr int kMaxFps = 120;
constexpr int kNumberBits = 16;

struct CameraTable {
    std::mutex mutex;
    std::map<std::string, CameraSettings> settings;  // "" is every camera's
    CaptureClock clock = CaptureClock::kRealTime;
};

// A function-local static is built on first use, thread-safely, so callers in other static
// initialisers find it ready.
CameraTable& Table() {
    static CameraTable table;
    return table;
}

// A whole decimal number in [lo, hi] taking all of `text`; -1 otherwise.
int ParseBounded(const char* text, const char** end, int lo, int hi) {
    char* stop = nullptr;
    const long v = std::strtol(text, &stop, 10);
    // Catches text without digits and, through the range test, overflow, which strtol clamps to
    // the limits of long. `end` is left pointing just past the number, and the callers decide what
    // may follow. -1 can serve as failure because they pass a `lo` of 1.
    if (stop == text || v < lo || v > hi) return -1;
    *end = stop;
    return static_cast<int>(v);
}

}  // namespace

bool ParseCameraPattern(const std::string& text, CameraPattern& pattern) {
    // Filled separately and copied out at the end, so a bad digit halfway leaves the caller's
    // pattern alone.
    CameraPattern parsed;
    if (text == "bars") {
        parsed.kind = CameraPattern::kColourBars;
    } else if (text == "numbers") {
        parsed.kind = CameraPattern::kNumbered;
    } else if (text.rfind("solid:", 0) == 0 && text.size() == 12) {
        parsed.kind = CameraPattern::kSolid;
        // Each digit shifts in four bits. "solid:FF8000" gives 0xFF8000, which splits into r 255,
        // g 128, b 0.
        unsigned rgb = 0;
        for (size_t i = 6; i < 12; ++i) {
            const char c = text[i];
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (digit < 0) return false;
            rgb = rgb << 4 | static_cast<unsigned>(digit);
        }
        parsed.r = static_cast<uint8_t>(rgb >> 16);
        parsed.g = static_cast<uint8_t>(rgb >> 8);
        parsed.b = static_cast<uint8_t>(rgb);
    } else {
        return false;
    }
    pattern = parsed;
    return true;
}

bool ParseCameraSize(const std::string& text, CameraSize& size) {
    const char* p = text.c_str();
    const char* end = p;
    const int w = ParseBounded(p, &end, 1, kMaxSide);
    // For "640x480" the first number stops at the x and the second starts right after it. The
    // later test for the string's end rejects trailing text, as in "640x480p".
    if (w < 0 || (*end != 'x' && *end != 'X')) return false;
    p = end + 1;
    const int h = ParseBounded(p, &end, 1, kMaxSide);
    if (h < 0 || *end != 0) return false;
    size = CameraSize{w, h};
    return true;
}

void SetCameraSettings(const std::string& cameraKey, const CameraSettings& settings) {
    std::lock_guard<std::mutex> lock(Table().mutex);
    Table().settings[cameraKey] = settings;
}

CameraSettings GetCameraSettings(const std::string& cameraKey) {
    std::lock_guard<std::mutex> lock(Table().mutex);
    auto& all = Table().settings;
    auto it = all.find(cameraKey);
    // An entry is used whole: a camera with its own settings inherits nothing from the shared
    // ones. The result is a copy, so it stays valid after the lock is released.
    if (it == all.end()) it = all.find("");
    return it == all.end() ? CameraSettings{} : it->second;
}

void SetCameraClock(CaptureClock clock) {
    std::lock_guard<std::mutex> lock(Table().mutex);
    Table().clock = clock;
}


void ResetCameraSimulation() {
    std::lock_guard<std::mutex> lock(Table().mutex);
    Table().settings.clear();
    Table().clock = CaptureClock::kRealTime;
}

void ApplyCameraEnvironment() {
    // Starting from the current shared settings keeps the values whose variables are unset or do
    // not parse.
    CameraSettings settings = GetCameraSettings("");
    bool changed = false;
    if (const char* text = std::getenv("KIVSIM_CAMERA_PATTERN")) changed |= ParseCameraPattern(text, settings.pattern);
    if (const char* text = std::getenv("KIVSIM_CAMERA_SIZE")) {
        CameraSize size;
        if (ParseCameraSize(text, size)) {
            settings.defaultSize = size;
            bool offered = false;
            for (const CameraSize& s : settings.sizes) offered |= s == size;
            // A size not yet offered goes to the front; adding 800x600 to the four defaults gives
            // five. One already listed is not repeated.
            if (!offered) settings.sizes.insert(settings.sizes.begin(), size);
            changed = true;
        }
    }
    if (const char* text = std::getenv("KIVSIM_CAMERA_FPS")) {
        const char* end = text;
        const int fps = ParseBounded(text, &end, 1, kMaxFps);
        if (fps > 0 && *end == 0) {
            settings.fps = fps;
            changed = true;
        }
    }
    if (changed) SetCameraSettings("", settings);
}

namespace detail {

CaptureClock CurrentCameraClock() {
    std::lock_guard<std::mutex> lock(Table().mutex);
    return Table().clock;
}

FrameGenerator::FrameGenerator(const CameraPattern& pattern, int width, int height)
    : m_pattern(pattern), m_width(width), m_height(height) {
    // As wide as 16 blocks fit, in steps of 8 pixels (whole macroblock halves survive coding).
    m_block = (width / kNumberBits) & ~7;
    // Pictures under 128 pixels wide would get a block of 0, and Pixel divides by it. With 8, a
    // width of 64 shows just the upper 8 of the 16 bits. Wider examples: 640 gives 40, 352 gives
    // 16.
    if (m_block < 8) m_block = 8;
}

void FrameGenerator::Pixel(int x, int y, long long index, uint8_t& r, uint8_t& g, uint8_t& b) const {
    switch (m_pattern.kind) {
        case CameraPattern::kSolid:
            r = m_pattern.r;
            g = m_pattern.g;
            b = m_pattern.b;
            return;
        case CameraPattern::kColourBars: {
            // White, yellow, cyan, green, magenta, red, blue, black, left to right.
            static const uint8_t kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                                {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
            // Widened so that the product can't overflow. At width 640 a bar is 80 pixels: x 79 is
            // bar 0, x 80 is bar 1, and 639 is bar 7, so x below the width stays inside the table.
            const int bar = static_cast<int>(static_cast<long long>(x) * 8 / m_width);
            r = kBars[bar][0];
            g = kBars[bar][1];
            b = kBars[bar][2];
            return;
        }
        case CameraPattern::kNumbered: {
            const int bit = x / m_block;
            if (y < m_block && bit < kNumberBits) {
                // The highest bit is leftmost: for index 5, blocks 13 and 15 are white. Numbers
                // repeat after 65536 frames.
                const uint8_t level = (index >> (kNumberBits - 1 - bit)) & 1 ? 255 : 0;
                r = g = b = level;
                return;
            }
            // A diagonal gradient that moves with the number: the encoder has motion to code.
            const int v = 40 + static_cast<int>((x + y + 3 * index) & 127);
            // The mask limits v to 40..167, so the cast loses nothing; blue stays within 96..159.
            r = static_cast<uint8_t>(v);
            g = static_cast<uint8_t>(v);
            b = static_cast<uint8_t>(96 + ((x + index) & 63));
            return;
        }
    }
    r = g = b = 0;
}

void FrameGenerator::Fill(uint8_t* out, long long index) const {
    const size_t stride = static_cast<size_t>(m_width) * 3;
    if (m_pattern.kind != CameraPattern::kNumbered) {
        // Every row is the same: draw one and copy it.
        uint8_t* first = out;
        for (int x = 0; x < m_width; ++x) {
            uint8_t r, g, b;
            Pixel(x, 0, index, r, g, b);
            first[x * 3] = b;
            first[x * 3 + 1] = g;
            first[x * 3 + 2] = r;
        }
        // Equal rows also make the bottom-up order irrelevant here.
        for (int row = 1; row < m_height; ++row) std::memcpy(out + row * stride, first, stride);
        return;
    }
    for (int y = 0; y < m_height; ++y) {
        // y counts from the top, so row 0 is written last in memory; this keeps the number blocks
        // at the top of the displayed picture.
        uint8_t* row = out + static_cast<size_t>(m_height - 1 - y) * stride;  // bottom-up
        for (int x = 0; x < m_width; ++x) {
            uint8_t r, g, b;
            Pixel(x, y, index, r, g, b);
            row[x * 3] = b;
            row[x * 3 + 1] = g;
            row[x * 3 + 2] = r;
        }
    }
}

}  // namespace detail

}  // namespace kivsim

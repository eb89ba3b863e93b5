#include "platform/Screen.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/Machine.h"
#include "platform/SystemInfo.h"
#include "platform/WideText.h"
#include "platform/WinUser.h"

namespace kivsim::detail {
HMODULE MagnificationModule();  // the simulated magnification library
}  // namespace kivsim::detail

namespace {

using kivsim::CursorShape;
using kivsim::CursorState;
using kivsim::Display;

constexpr uint32_t kBackground = 0xFF303030;  // dark grey, opaque
constexpr uint32_t kTransparentMask = 0x00FFFFFF;

bool Fails(const char* call) { return kivsim::detail::TakeFailure(call); }

// ---- the simulated screen ------------------------------------------------------------------
class SimulatedScreen : public kivsim::ScreenBackEnd {
public:
    SimulatedScreen() { Reset(); }

    void Reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_displays = {Display(0, 0, 1280, 720)};
        m_shapes.clear();
        m_shapes[1] = Arrow();
        m_shapes[2] = IBeam();
        m_cursor = CursorState{true, 100, 100, 1};
        m_dpi = 96;
        LayOutLocked(kBackground);
    }

    std::vector<Display> Displays() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_displays;
    }
    bool ReadPixels(int x, int y, int width, int height, uint8_t* dest, int destStride) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int row = 0; row < height; ++row) {
            uint32_t* out = reinterpret_cast<uint32_t*>(dest + static_cast<std::ptrdiff_t>(row) * destStride);
            for (int col = 0; col < width; ++col) out[col] = PixelLocked(x + col, y + row);
        }
        return true;
    }
    bool Cursor(CursorState* state) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        *state = m_cursor;
        return true;
    }
    bool Shape(int shapeId, CursorShape* shape) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_shapes.find(shapeId);
        if (it == m_shapes.end()) return false;
        *shape = it->second;
        return true;
    }
    int Dpi() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_dpi;
    }

    void SetDisplays(const std::vector<Display>& displays) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_displays = displays;
        LayOutLocked(kBackground);
    }
    void Paint(int x, int y, int width, int height, const uint8_t* bgra, int stride) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int row = 0; row < height; ++row) {
            const uint32_t* in = reinterpret_cast<const uint32_t*>(bgra + static_cast<std::ptrdiff_t>(row) * stride);
            for (int col = 0; col < width; ++col) {
                if (uint32_t* p = PixelAddressLocked(x + col, y + row)) *p = in[col];
            }
        }
    }
    void Fill(int x, int y, int width, int height, uint32_t bgra) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int row = 0; row < height; ++row)
            for (int col = 0; col < width; ++col)
                if (uint32_t* p = PixelAddressLocked(x + col, y + row)) *p = bgra;
    }
    void SetCursor(const CursorState& state) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cursor = state;
    }
    void SetDpi(int dpi) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_dpi = dpi;
    }

private:
    // The canvas covers the bounding box of the displays; only pixels inside a display exist.
    void LayOutLocked(uint32_t fill) {
        int left = 0, top = 0, right = 0, bottom = 0;
        bool first = true;
        for (const Display& d : m_displays) {
            if (!d.attached) continue;
            if (first) {
                left = d.x, top = d.y, right = d.x + d.width, bottom = d.y + d.height;
                first = false;
            } else {
                left = std::min(left, d.x), top = std::min(top, d.y);
                right = std::max(right, d.x + d.width), bottom = std::max(bottom, d.y + d.height);
            }
        }
        m_left = left, m_top = top, m_width = right - left, m_height = bottom - top;
        m_pixels.assign(static_cast<std::size_t>(m_width) * m_height, fill);
    }
    bool OnDisplayLocked(int x, int y) const {
        for (const Display& d : m_displays)
            if (d.attached && x >= d.x && x < d.x + d.width && y >= d.y && y < d.y + d.height) return true;
        return false;
    }
    uint32_t* PixelAddressLocked(int x, int y) {
        if (!OnDisplayLocked(x, y)) return nullptr;
        return &m_pixels[static_cast<std::size_t>(y - m_top) * m_width + (x - m_left)];
    }
    uint32_t PixelLocked(int x, int y) {
        uint32_t* p = PixelAddressLocked(x, y);
        return p ? *p : 0xFF000000;  // opaque black outside the displays, as GDI reads it
    }

    // A 12 × 19 arrow as a monochrome cursor: white inside, black border.
    static CursorShape Arrow() {
        static const char* rows[] = {
            "X...........", "XX..........", "X#X.........", "X##X........", "X###X.......", "X####X......",
            "X#####X.....", "X######X....", "X#######X...", "X########X..", "X#####XXXXX.", "X##X##X.....",
            "X#X.X##X....", "XX..X##X....", "X....X##X...", ".....X##X...", "......X##X..", "......X##X..",
            ".......XX...",
        };
        CursorShape s;
        s.width = 12, s.height = 19;
        s.mask.assign(static_cast<std::size_t>(s.width) * s.height * 2, 0);
        for (int y = 0; y < s.height; ++y) {
            for (int x = 0; x < s.width; ++x) {
                const char c = rows[y][x];
                uint32_t& andValue = s.mask[y * s.width + x];
                uint32_t& xorValue = s.mask[(s.height + y) * s.width + x];
                andValue = c == '.' ? kTransparentMask : 0;
                xorValue = c == '#' ? kTransparentMask : 0;  // white inside, black border
            }
        }
        return s;
    }
    // A 7 × 16 I-beam that inverts the screen: AND shows through, XOR set.
    static CursorShape IBeam() {
        CursorShape s;
        s.width = 7, s.height = 16, s.hotspotX = 3, s.hotspotY = 8;
        s.mask.assign(static_cast<std::size_t>(s.width) * s.height * 2, 0);
        for (int y = 0; y < s.height; ++y) {
            for (int x = 0; x < s.width; ++x) {
                const bool beam = x == 3 || ((y == 0 || y == s.height - 1) && x != 3 && (x == 1 || x == 2 || x == 4 || x == 5));
                s.mask[y * s.width + x] = kTransparentMask;  // the screen shows through...
                s.mask[(s.height + y) * s.width + x] = beam ? kTransparentMask : 0;  // ...inverted on the beam
            }
        }
        return s;
    }

    std::mutex m_mutex;
    std::vector<Display> m_displays;
    int m_left = 0, m_top = 0, m_width = 0, m_height = 0;
    std::vector<uint32_t> m_pixels;
    std::map<int, CursorShape> m_shapes;
    CursorState m_cursor;
    int m_dpi = 96;
};

SimulatedScreen& Simulated() {
    static SimulatedScreen screen;
    return screen;
}

struct ScreenState {
    std::mutex mutex;
    std::shared_ptr<kivsim::ScreenBackEnd> backEnd;  // null: the simulated screen
    std::string inputDesktop = "Default";
    std::map<std::string, bool> libraries{{"dwmapi.dll", true}, {"magnification.dll", true}};
    int composition = -1;
};
ScreenState& State() {
    static ScreenState state;
    return state;
}

// KIVSIM_SCREEN=x11 (the display named by DISPLAY) or x11:<display> makes a host capture the
// real screen of an X display instead of the simulated one. Read once, at the first screen call.
std::shared_ptr<kivsim::ScreenBackEnd> BackEndFromEnvironment() {
    const char* setting = std::getenv("KIVSIM_SCREEN");
    if (!setting) return nullptr;
    const std::string value(setting);
    if (value == "x11") {
        const char* display = std::getenv("DISPLAY");
        return display ? kivsim::MakeX11ScreenBackEnd(display) : nullptr;
    }
    if (value.rfind("x11:", 0) == 0) return kivsim::MakeX11ScreenBackEnd(value.substr(4));
    return nullptr;
}

// The back end in use, kept alive for the call.
std::shared_ptr<kivsim::ScreenBackEnd> BackEnd() {
    ScreenState& s = State();
    static std::once_flag environmentRead;
    std::call_once(environmentRead, [&s] {
        std::shared_ptr<kivsim::ScreenBackEnd> fromEnvironment = BackEndFromEnvironment();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.backEnd) s.backEnd = std::move(fromEnvironment);
    });
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.backEnd) return s.backEnd;
    return std::shared_ptr<kivsim::ScreenBackEnd>(std::shared_ptr<kivsim::ScreenBackEnd>{}, &Simulated());
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

// ---- GDI objects ---------------------------------------------------------------------------
struct Bitmap {
    int width = 0, height = 0;  // height > 0
    std::vector<uint32_t> pixels;  // top-down
    void* bits = nullptr;  // what CreateDIBSection handed out: pixels.data()
};
struct Dc {
    bool screen = false;
    std::shared_ptr<Bitmap> selected;  // memory DCs
    HGDIOBJ selectedHandle = nullptr;
};
struct Desktop {
    std::string name;
    bool owned = true;  // false: a thread's own handle, which nobody closes
};

struct GdiTable {
    std::mutex mutex;
    std::map<HDC, Dc> dcs;
    std::map<HGDIOBJ, std::shared_ptr<Bitmap>> bitmaps;
    std::map<HDESK, Desktop> desktops;
    std::uintptr_t next = 0x1000;
};
GdiTable& Gdi() {
    static GdiTable table;
    return table;
}
template <class H>
H NewHandleLocked(GdiTable& t) {
    t.next += 0x10;
    return reinterpret_cast<H>(t.next);
}

// The desktop each thread works on ("Default" until one is assigned) and its handle (made on the
// first GetThreadDesktop when none was assigned).
thread_local std::string t_threadDesktop = "Default";
thread_local HDESK t_threadDesktopHandle = nullptr;

// A display's device key as the capturers compare it.
std::u16string DeviceKeyOf(const Display& d, DWORD index) {
    std::string key = d.deviceKey.empty()
                          ? "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\{kiv}\\000" +
                                std::to_string(index)
                          : d.deviceKey;
    return AnsiToWide(key);
}
std::u16string DeviceNameOf(DWORD index) { return AnsiToWide("\\\\.\\DISPLAY" + std::to_string(index + 1)); }

void VirtualScreen(const std::vector<Display>& displays, RECT* out) {
    bool first = true;
    *out = RECT{0, 0, 0, 0};
    for (const Display& d : displays) {
        if (!d.attached) continue;
        RECT r{d.x, d.y, d.x + d.width, d.y + d.height};
        if (first) {
            *out = r;
            first = false;
        } else {
            out->left = std::min(out->left, r.left), out->top = std::min(out->top, r.top);
            out->right = std::max(out->right, r.right), out->bottom = std::max(out->bottom, r.bottom);
        }
    }
}

// ---- libraries -----------------------------------------------------------------------------
HMODULE const kDwmModule = reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(0x7FF810000000ull));

long DwmEnableCompositionSim(UINT action) {
    ScreenState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.composition = static_cast<int>(action);
    return S_OK;
}

FARPROC DwmProc(const char* name) {
    if (std::string(name) == "DwmEnableComposition") return reinterpret_cast<FARPROC>(&DwmEnableCompositionSim);
    return nullptr;
}

}  // namespace

// ---- system metrics and displays -----------------------------------------------------------
int GetSystemMetrics(int index) {
    const std::vector<Display> displays = BackEnd()->Displays();
    RECT v;
    VirtualScreen(displays, &v);
    const Display* primary = nullptr;
    int monitors = 0;
    for (const Display& d : displays) {
        if (!d.attached) continue;
        ++monitors;
        if (!primary || (d.x == 0 && d.y == 0)) primary = &d;
    }
    switch (index) {
        case SM_CXSCREEN: return primary ? primary->width : 0;
        case SM_CYSCREEN: return primary ? primary->height : 0;
        case SM_XVIRTUALSCREEN: return v.left;
        case SM_YVIRTUALSCREEN: return v.top;
        case SM_CXVIRTUALSCREEN: return v.right - v.left;
        case SM_CYVIRTUALSCREEN: return v.bottom - v.top;
        case SM_CMONITORS: return monitors;
        default: return 0;
    }
}

BOOL EnumDisplayDevicesW(LPCWSTR device, DWORD index, DISPLAY_DEVICEW* displayDevice, DWORD) {
    if (Fails("EnumDisplayDevicesW") || device || !displayDevice) return FALSE;
    const std::vector<Display> displays = BackEnd()->Displays();
    if (index >= displays.size()) return FALSE;
    const Display& d = displays[index];
    const DWORD cb = displayDevice->cb;
    std::memset(displayDevice, 0, sizeof *displayDevice);
    displayDevice->cb = cb;
    CopyWide(displayDevice->DeviceName, 32, DeviceNameOf(index));
    CopyWide(displayDevice->DeviceString, 128, u"Simulated Display Adapter");
    displayDevice->StateFlags = (d.attached ? DISPLAY_DEVICE_ATTACHED_TO_DESKTOP : 0) |
                                (d.attached && d.x == 0 && d.y == 0 ? DISPLAY_DEVICE_PRIMARY_DEVICE : 0);
    CopyWide(displayDevice->DeviceKey, 128, DeviceKeyOf(d, index));
    return TRUE;
}

BOOL EnumDisplaySettingsExW(LPCWSTR deviceName, DWORD modeNum, DEVMODEW* devMode, DWORD) {
    if (Fails("EnumDisplaySettingsExW") || !deviceName || !devMode || modeNum != ENUM_CURRENT_SETTINGS) return FALSE;
    const std::vector<Display> displays = BackEnd()->Displays();
    for (DWORD i = 0; i < displays.size(); ++i) {
        if (DeviceNameOf(i) != std::u16string(deviceName)) continue;
        const Display& d = displays[i];
        if (!d.attached) return FALSE;
        devMode->dmPosition = POINTL{d.x, d.y};
        devMode->dmPelsWidth = static_cast<DWORD>(d.width);
        devMode->dmPelsHeight = static_cast<DWORD>(d.height);
        devMode->dmBitsPerPel = 32;
        return TRUE;
    }
    return FALSE;
}

// ---- device contexts and bitmaps -----------------------------------------------------------
HDC GetDC(HWND window) {
    if (Fails("GetDC") || window) return nullptr;  // only the screen's DC is needed here
    GdiTable& t = Gdi();
    std::lock_guard<std::mutex> lock(t.mutex);
    HDC dc = NewHandleLocked<HDC>(t);
    t.dcs[dc].screen = true;
    return dc;
}

int ReleaseDC(HWND, HDC dc) {
    GdiTable& t = Gdi();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.dcs.find(dc);
    if (it == t.dcs.end() || !it->second.screen) return 0;
    t.dcs.erase(it);
    return 1;
}

HDC CreateCompatibleDC(HDC dc) {
    if (Fails("CreateCompatibleDC")) return nullptr;
    GdiTable& t = Gdi();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (dc && !t.dcs.count(dc)) return nullptr;
    HDC memory = NewHandleLocked<HDC>(t);
    t.dcs[memory];
    return memory;
}

BOOL DeleteDC(HDC dc) {
    GdiTable& t = Gdi();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.dcs.find(dc);
    if (it == t.dcs.end() || it->second.screen) return FALSE;
    t.dcs.erase(it);
    return TRUE;
}

int GetDeviceCaps(HDC dc, int index) {
    if (Fails("GetDeviceCaps")) return 0;
    {
        GdiTable& t = Gdi();
        std::lock_guard<std::mutex> lock(t.mutex);
        if (!t.dcs.count(dc)) return 0;
    }
    if (index == LOGPIXELSX || index == LOGPIXELSY) return BackEnd()->Dpi();
    return 0;
}

HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD) {
    if (bits) *bits = nullptr;
    if (Fails("CreateDIBSection") || !info || usage != DIB_RGB_COLORS || section) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const BITMAPINFOHEADER& h = info->bmiHeader;
    if (h.biBitCount != 32 || h.biPlanes != 1 || h.biWidth <= 0 || h.biHeight == 0 || h.biCompression != BI_RGB) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto bitmap = std::make_shared<Bitmap>();
    bitmap->width = h.biWidth;
    bitmap->height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    bitmap->pixels.assign(static_cast<std::size_t>(bitmap->width) * bitmap->height, 0);
    bitmap->bits = bitmap->pixels.data();
    GdiTable& t = Gdi();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (dc && !t.dcs.count(dc)) return nullptr;
    HBITMAP handle = NewHandleLocked<HBITMAP>(t);
    t.bitmaps[handle] = bitmap;
    if (bits) *bits = bitmap->bits;
    return handle;
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
    if (Fails("SelectObject")) return nullptr;
    GdiTable& t = Gdi();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto dcIt = t.dcs.find(dc);
    if (dcIt == t.dcs.end() || dcIt->second.screen) return nullptr;
    // The stock bitmap a memory DC starts with.
    static int stockBitmap;
    HGDIOBJ previous = dcIt->second.selectedHandle ? dcIt->second.selectedHandle : &stockBitmap;
    if (object == &stockBitmap) {
        dcIt->second.selected.reset();
        dcIt->second.selectedHandle = nullptr;
        return previous;
    }
    auto bmIt = t.bitmaps.find(object);
    if (bmIt == t.bitmaps.end()) return nullptr;
    dcIt->second.selected = bmIt->second;
    dcIt->second.selectedHandle = object;
    return previous;
}

BOOL DeleteObject(HGDIOBJ object) {
    GdiTable& t = Gdi();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.bitmaps.find(object);
    if (it == t.bitmaps.end()) return FALSE;
    // A bitmap still selected into a DC stays alive there until it is selected out, as GDI does.
    t.bitmaps.erase(it);
    return TRUE;
}

BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC src, int srcX, int srcY, DWORD rop) {
    if (Fails("BitBlt") || (rop & 0x00FFFFFF) != SRCCOPY || width < 0 || height < 0) return FALSE;
    std::shared_ptr<Bitmap> target, source;
    bool fromScreen = false;
    {
        GdiTable& t = Gdi();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto d = t.dcs.find(dest);
        auto s = t.dcs.find(src);
        if (d == t.dcs.end() || s == t.dcs.end() || !d->second.selected) return FALSE;
        target = d->second.selected;
        fromScreen = s->second.screen;
        source = s->second.selected;
        if (!fromScreen && !source) return FALSE;
    }
    // Clip to the destination bitmap.
    const int x0 = std::max(0, x), y0 = std::max(0, y);
    const int x1 = std::min(target->width, x + width), y1 = std::min(target->height, y + height);
    if (x0 >= x1 || y0 >= y1) return TRUE;
    const int w = x1 - x0, h = y1 - y0;
    uint8_t* out = reinterpret_cast<uint8_t*>(target->pixels.data() + static_cast<std::size_t>(y0) * target->width + x0);
    const int outStride = target->width * 4;
    if (fromScreen) return BackEnd()->ReadPixels(srcX + (x0 - x), srcY + (y0 - y), w, h, out, outStride) ? TRUE : FALSE;
    for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
            const int sx = srcX + (x0 - x) + col, sy = srcY + (y0 - y) + row;
            uint32_t value = 0xFF000000;
            if (sx >= 0 && sy >= 0 && sx < source->width && sy < source->height)
                value = source->pixels[static_cast<std::size_t>(sy) * source->width + sx];
            reinterpret_cast<uint32_t*>(out + static_cast<std::ptrdiff_t>(row) * outStride)[col] = value;
        }
    }
    return TRUE;
}

int GetObjectW(HGDIOBJ object, int size, void* out) {
    if (Fails("GetObjectW")) return 0;
    GdiTable& t = Gdi();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.bitmaps.find(object);
    if (it == t.bitmaps.end() || size < static_cast<int>(sizeof(BITMAP)) || !out) return 0;
    BITMAP bm{};
    bm.bmWidth = it->second->width;
    bm.bmHeight = it->second->height;
    bm.bmWidthBytes = it->second->width * 4;
    bm.bmPlanes = 1;
    bm.bmBitsPixel = 32;
    std::memcpy(out, &bm, sizeof bm);
    return sizeof bm;
}

int GetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, void* bits, BITMAPINFO* info, UINT usage) {
    if (Fails("GetDIBits") || !info || usage != DIB_RGB_COLORS) return 0;
    GdiTable& t = Gdi();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (!t.dcs.count(dc)) return 0;
    auto it = t.bitmaps.find(bitmap);
    if (it == t.bitmaps.end()) return 0;
    const Bitmap& b = *it->second;
    const BITMAPINFOHEADER& h = info->bmiHeader;
    if (h.biBitCount != 32 || h.biWidth != b.width) return 0;
    const bool topDown = h.biHeight < 0;
    if (start >= static_cast<UINT>(b.height)) return 0;
    const UINT count = std::min<UINT>(lines, static_cast<UINT>(b.height) - start);
    if (bits) {
        auto* out = static_cast<uint32_t*>(bits);
        for (UINT i = 0; i < count; ++i) {
            const UINT line = start + i;
            const UINT srcRow = topDown ? line : static_cast<UINT>(b.height) - 1 - line;
            std::memcpy(out + static_cast<std::size_t>(i) * b.width, &b.pixels[static_cast<std::size_t>(srcRow) * b.width],
                        static_cast<std::size_t>(b.width) * 4);
        }
    }
    return static_cast<int>(count);
}

// ---- desktops --------------------------------------------------------------------------------
namespace {
HDESK NewDesktop(const std::string& name, bool owned = true) {
    GdiTable& t = Gdi();
    std::lock_guard<std::mutex> lock(t.mutex);
    HDESK handle = NewHandleLocked<HDESK>(t);
    t.desktops[handle] = Desktop{name, owned};
    return handle;
}
}  // namespace

HDESK OpenInputDesktop(DWORD, BOOL, DWORD) {
    if (Fails("OpenInputDesktop")) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::string name;
    {
        ScreenState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        name = s.inputDesktop;
    }
    return NewDesktop(name);
}

HDESK GetThreadDesktop(DWORD threadId) {
    if (Fails("GetThreadDesktop") || threadId != GetCurrentThreadId()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The thread's own handle is not owned by the caller: it is made once per thread and kept.
    if (!t_threadDesktopHandle) t_threadDesktopHandle = NewDesktop(t_threadDesktop, false);
    return t_threadDesktopHandle;
}

BOOL SetThreadDesktop(HDESK desktop) {
    if (Fails("SetThreadDesktop")) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    GdiTable& t = Gdi();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.desktops.find(desktop);
    if (it == t.desktops.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    t_threadDesktop = it->second.name;
    t_threadDesktopHandle = desktop;
    return TRUE;
}

BOOL CloseDesktop(HDESK desktop) {
    if (Fails("CloseDesktop")) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    GdiTable& t = Gdi();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.desktops.find(desktop);
    if (it == t.desktops.end() || !it->second.owned) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    t.desktops.erase(it);
    return TRUE;
}

BOOL GetUserObjectInformationW(HANDLE object, int index, void* info, DWORD length, DWORD* lengthNeeded) {
    if (Fails("GetUserObjectInformationW") || index != UOI_NAME) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string name;
    {
        GdiTable& t = Gdi();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.desktops.find(static_cast<HDESK>(object));
        if (it == t.desktops.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        name = AnsiToWide(it->second.name);
    }
    const DWORD needed = static_cast<DWORD>((name.size() + 1) * sizeof(WCHAR));
    if (lengthNeeded) *lengthNeeded = needed;
    if (!info || length < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(info, name.c_str(), needed);
    return TRUE;
}

DWORD GetCurrentThreadId() {
    static std::atomic<DWORD> next{1000};
    thread_local DWORD id = next.fetch_add(4);
    return id;
}

EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE flags) {
    if (Fails("SetThreadExecutionState")) return 0;
    thread_local EXECUTION_STATE previous = 0x80000000u;  // ES_CONTINUOUS
    const EXECUTION_STATE result = previous;
    previous = flags;
    return result;
}

// ---- cursor --------------------------------------------------------------------------------
namespace {
HICON CursorHandle(int shapeId) {
    return shapeId > 0 ? reinterpret_cast<HICON>(static_cast<std::uintptr_t>(0x20000 + 0x10 * shapeId)) : nullptr;
}
int ShapeIdOf(HICON icon) {
    const auto value = reinterpret_cast<std::uintptr_t>(icon);
    if (value < 0x20010 || (value - 0x20000) % 0x10) return 0;
    return static_cast<int>((value - 0x20000) / 0x10);
}
HBITMAP BitmapOf(int width, int height, const std::vector<uint32_t>& pixels) {
    auto bitmap = std::make_shared<Bitmap>();
    bitmap->width = width;
    bitmap->height = height;
    bitmap->pixels = pixels;
    bitmap->bits = bitmap->pixels.data();
    GdiTable& t = Gdi();
    std::lock_guard<std::mutex> lock(t.mutex);
    HBITMAP handle = NewHandleLocked<HBITMAP>(t);
    t.bitmaps[handle] = bitmap;
    return handle;
}
}  // namespace

BOOL GetCursorInfo(CURSORINFO* info) {
    if (Fails("GetCursorInfo") || !info || info->cbSize != sizeof(CURSORINFO)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    CursorState state;
    if (!BackEnd()->Cursor(&state)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    info->flags = state.showing && state.shapeId > 0 ? CURSOR_SHOWING : 0;
    info->hCursor = CursorHandle(state.shapeId);
    info->ptScreenPos = POINT{state.x, state.y};
    return TRUE;
}

BOOL GetIconInfo(HICON icon, ICONINFO* info) {
    CursorShape shape;
    if (Fails("GetIconInfo") || !info || !BackEnd()->Shape(ShapeIdOf(icon), &shape)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const bool colour = !shape.color.empty();
    const int maskHeight = colour ? shape.height : shape.height * 2;
    if (shape.width <= 0 || shape.height <= 0 ||
        shape.mask.size() != static_cast<std::size_t>(shape.width) * maskHeight ||
        (colour && shape.color.size() != static_cast<std::size_t>(shape.width) * shape.height)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    info->fIcon = FALSE;
    info->xHotspot = static_cast<DWORD>(shape.hotspotX);
    info->yHotspot = static_cast<DWORD>(shape.hotspotY);
    info->hbmMask = BitmapOf(shape.width, maskHeight, shape.mask);
    info->hbmColor = colour ? BitmapOf(shape.width, shape.height, shape.color) : nullptr;
    return TRUE;
}

// ---- libraries -----------------------------------------------------------------------------
HMODULE LoadLibraryW(LPCWSTR name) {
    if (!name || Fails("LoadLibraryW")) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    const std::string lower = Lower(WideToAnsi(name));
    {
        ScreenState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.libraries.find(lower);
        if (it == s.libraries.end() || !it->second) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
    }
    static const bool registered = (kivsim::detail::RegisterModule(kDwmModule, &DwmProc), true);
    (void)registered;
    if (lower == "dwmapi.dll") return kDwmModule;
    if (lower == "magnification.dll") return kivsim::detail::MagnificationModule();
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

BOOL FreeLibrary(HMODULE module) { return module ? TRUE : FALSE; }

namespace kivsim {

void ResetScreen() {
    Simulated().Reset();
    ScreenState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.backEnd.reset();
    s.inputDesktop = "Default";
    s.libraries = {{"dwmapi.dll", true}, {"magnification.dll", true}};
    s.composition = -1;
    SetMagnifierImage(MagnifierImage::kNormal);
}

void SetDisplays(const std::vector<Display>& displays) { Simulated().SetDisplays(displays); }
void PaintScreen(int x, int y, int width, int height, const uint8_t* bgra, int stride) {
    Simulated().Paint(x, y, width, height, bgra, stride);
}
void FillScreen(int x, int y, int width, int height, uint32_t bgra) { Simulated().Fill(x, y, width, height, bgra); }
void SetCursor(const CursorState& state) { Simulated().SetCursor(state); }
void SetScreenDpi(int dpi) { Simulated().SetDpi(dpi); }

void SetInputDesktopName(const std::string& name) {
    ScreenState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.inputDesktop = name;
}

void SetLibraryPresent(const std::string& name, bool present) {
    ScreenState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.libraries[Lower(name)] = present;
}

void SetScreenBackEnd(std::shared_ptr<ScreenBackEnd> backEnd) {
    ScreenState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.backEnd = std::move(backEnd);
}

int LiveGdiObjects() {
    GdiTable& t = Gdi();
    std::lock_guard<std::mutex> lock(t.mutex);
    int owned = 0;  // a thread's own desktop handle is not the caller's to close
    for (const auto& [handle, desktop] : t.desktops) owned += desktop.owned;
    return static_cast<int>(t.dcs.size() + t.bitmaps.size()) + owned;
}

int LastCompositionSetting() {
    ScreenState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.composition;
}

}  // namespace kivsim

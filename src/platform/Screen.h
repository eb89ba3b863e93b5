// The screen: displays, the virtual screen, device contexts and DIB sections, BitBlt, desktops,
// the keep-awake call, the cursor and its shape bits, and the libraries the screen capturers may
// load. The calls read pixels, displays and the cursor from one screen back end: the simulated
// one (a BGRA canvas that tests paint) by default, or the X11 one (the root window of an X
// display) when a host asks for it.
// Failure injection: "GetDC", "CreateCompatibleDC", "CreateDIBSection", "SelectObject", "BitBlt",
// "GetDeviceCaps", "EnumDisplayDevicesW", "EnumDisplaySettingsExW", "OpenInputDesktop",
// "GetThreadDesktop", "GetUserObjectInformationW", "SetThreadDesktop", "CloseDesktop",
// "SetThreadExecutionState", "GetCursorInfo", "GetIconInfo", "GetObjectW", "GetDIBits",
// "LoadLibraryW".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/WinTypes.h"
#include "platform/WinUser.h"

KIV_DECLARE_HANDLE(HDC);
KIV_DECLARE_HANDLE(HBITMAP);
KIV_DECLARE_HANDLE(HDESK);

using POINTL = POINT;

constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;

// ---- system metrics ------------------------------------------------------------------------
constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
constexpr int SM_XVIRTUALSCREEN = 76;
constexpr int SM_YVIRTUALSCREEN = 77;
constexpr int SM_CXVIRTUALSCREEN = 78;
constexpr int SM_CYVIRTUALSCREEN = 79;
constexpr int SM_CMONITORS = 80;
int GetSystemMetrics(int index);

// ---- displays ------------------------------------------------------------------------------
constexpr DWORD DISPLAY_DEVICE_ATTACHED_TO_DESKTOP = 0x00000001;
constexpr DWORD DISPLAY_DEVICE_PRIMARY_DEVICE = 0x00000004;
struct DISPLAY_DEVICEW {
    DWORD cb;
    WCHAR DeviceName[32];
    WCHAR DeviceString[128];
    DWORD StateFlags;
    WCHAR DeviceID[128];
    WCHAR DeviceKey[128];
};
static_assert(sizeof(DISPLAY_DEVICEW) == 840, "display device record");
BOOL EnumDisplayDevicesW(LPCWSTR device, DWORD index, DISPLAY_DEVICEW* displayDevice, DWORD flags);

constexpr DWORD ENUM_CURRENT_SETTINGS = static_cast<DWORD>(-1);
struct DEVMODEW {
    WCHAR dmDeviceName[32];
    WORD dmSpecVersion;
    WORD dmDriverVersion;
    WORD dmSize;
    WORD dmDriverExtra;
    DWORD dmFields;
    POINTL dmPosition;
    DWORD dmDisplayOrientation;
    DWORD dmDisplayFixedOutput;
    short dmColor;
    short dmDuplex;
    short dmYResolution;
    short dmTTOption;
    short dmCollate;
    WCHAR dmFormName[32];
    WORD dmLogPixels;
    DWORD dmBitsPerPel;
    DWORD dmPelsWidth;
    DWORD dmPelsHeight;
    DWORD dmDisplayFlags;
    DWORD dmDisplayFrequency;
    DWORD dmICMMethod;
    DWORD dmICMIntent;
    DWORD dmMediaType;
    DWORD dmDitherType;
    DWORD dmReserved1;
    DWORD dmReserved2;
    DWORD dmPanningWidth;
    DWORD dmPanningHeight;
};
static_assert(sizeof(DEVMODEW) == 220, "display mode record");
BOOL EnumDisplaySettingsExW(LPCWSTR deviceName, DWORD modeNum, DEVMODEW* devMode, DWORD flags);

// ---- device contexts and bitmaps -----------------------------------------------------------
constexpr int LOGPIXELSX = 88;
constexpr int LOGPIXELSY = 90;
constexpr UINT DIB_RGB_COLORS = 0;
constexpr DWORD BI_RGB = 0;
constexpr DWORD SRCCOPY = 0x00CC0020;
constexpr DWORD CAPTUREBLT = 0x40000000;
constexpr LONG LCS_WINDOWS_COLOR_SPACE = 0x57696E20;  // 'Win '
constexpr LONG LCS_GM_BUSINESS = 1;

struct RGBQUAD {
    BYTE rgbBlue, rgbGreen, rgbRed, rgbReserved;
};
struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
};
struct CIEXYZTRIPLE {
    LONG values[9];
};
struct BITMAPV5HEADER {
    DWORD bV5Size;
    LONG bV5Width;
    LONG bV5Height;
    WORD bV5Planes;
    WORD bV5BitCount;
    DWORD bV5Compression;
    DWORD bV5SizeImage;
    LONG bV5XPelsPerMeter;
    LONG bV5YPelsPerMeter;
    DWORD bV5ClrUsed;
    DWORD bV5ClrImportant;
    DWORD bV5RedMask;
    DWORD bV5GreenMask;
    DWORD bV5BlueMask;
    DWORD bV5AlphaMask;
    LONG bV5CSType;
    CIEXYZTRIPLE bV5Endpoints;
    DWORD bV5GammaRed;
    DWORD bV5GammaGreen;
    DWORD bV5GammaBlue;
    DWORD bV5Intent;
    DWORD bV5ProfileData;
    DWORD bV5ProfileSize;
    DWORD bV5Reserved;
};
static_assert(sizeof(BITMAPV5HEADER) == 124, "bitmap v5 header");
struct BITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
};
static_assert(sizeof(BITMAP) == 32, "bitmap record");

// GetDC(nullptr): the whole virtual screen of the input desktop.
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);
HDC CreateCompatibleDC(HDC dc);
BOOL DeleteDC(HDC dc);
int GetDeviceCaps(HDC dc, int index);
// A 32-bit DIB section (other depths are refused); `section` must be null here.
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD offset);
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
BOOL DeleteObject(HGDIOBJ object);
// Copies from a screen DC (virtual-screen coordinates) or a memory DC into a memory DC's bitmap.
BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC src, int srcX, int srcY, DWORD rop);
int GetObjectW(HGDIOBJ object, int size, void* out);
// Reads `lines` rows of a bitmap as 32-bit pixels into `bits` (header: top-down when its height
// is negative).
int GetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, void* bits, BITMAPINFO* info, UINT usage);

// ---- desktops --------------------------------------------------------------------------------
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD GENERIC_EXECUTE = 0x20000000u;
constexpr int UOI_NAME = 2;
HDESK OpenInputDesktop(DWORD flags, BOOL inherit, DWORD access);
HDESK GetThreadDesktop(DWORD threadId);
BOOL SetThreadDesktop(HDESK desktop);
BOOL CloseDesktop(HDESK desktop);
BOOL GetUserObjectInformationW(HANDLE object, int index, void* info, DWORD length, DWORD* lengthNeeded);
DWORD GetCurrentThreadId();

// ---- power ---------------------------------------------------------------------------------
using EXECUTION_STATE = DWORD;
constexpr EXECUTION_STATE ES_SYSTEM_REQUIRED = 0x00000001;
constexpr EXECUTION_STATE ES_DISPLAY_REQUIRED = 0x00000002;
EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE flags);

// ---- cursor --------------------------------------------------------------------------------
constexpr DWORD CURSOR_SHOWING = 0x00000001;
struct CURSORINFO {
    DWORD cbSize;
    DWORD flags;
    HCURSOR hCursor;
    POINT ptScreenPos;
};
static_assert(sizeof(CURSORINFO) == 24, "cursor info record");
struct ICONINFO {
    BOOL fIcon;
    DWORD xHotspot;
    DWORD yHotspot;
    HBITMAP hbmMask;
    HBITMAP hbmColor;
};
static_assert(sizeof(ICONINFO) == 32, "icon info record");
BOOL GetCursorInfo(CURSORINFO* info);
// The mask (and, for a colour cursor, the colour) bitmap of a cursor; the caller deletes both.
BOOL GetIconInfo(HICON icon, ICONINFO* info);

// ---- libraries -----------------------------------------------------------------------------
// "dwmapi.dll" (DwmEnableComposition) and "Magnification.dll" (the magnifier's entry points) can
// be loaded while the simulated machine has them (kivsim::SetLibraryPresent).
HMODULE LoadLibraryW(LPCWSTR name);
BOOL FreeLibrary(HMODULE module);

namespace kivsim {

// ---- the screen back end ---------------------------------------------------------------------
struct Display {
    Display() = default;
    Display(int x_, int y_, int width_, int height_, bool attached_ = true, std::string deviceKey_ = "")
        : x(x_), y(y_), width(width_), height(height_), attached(attached_), deviceKey(std::move(deviceKey_)) {}
    int x = 0, y = 0, width = 0, height = 0;
    bool attached = true;   // attached to the desktop
    std::string deviceKey;  // empty: made from the index
};

// A cursor shape as the platform keeps it. A colour cursor has BGRA `color` pixels (alpha may be
// all 0) and an AND `mask` of the same size; a monochrome cursor has no colour and a mask of
// twice the height: the AND mask above the XOR mask. Mask pixels are 32-bit values, 0x00FFFFFF
// where the screen shows through and 0 where it is covered.
struct CursorShape {
    int width = 0, height = 0;
    int hotspotX = 0, hotspotY = 0;
    std::vector<uint32_t> color;
    std::vector<uint32_t> mask;
};
struct CursorState {
    bool showing = true;
    int x = 0, y = 0;
    int shapeId = 0;  // 0: no cursor
};

// What the screen calls read. Pixels are BGRA, rows top-down; what lies outside every display
// reads as black. Every operation may fail (false).
class ScreenBackEnd {
public:
    virtual ~ScreenBackEnd() = default;
    virtual std::vector<Display> Displays() = 0;
    virtual bool ReadPixels(int x, int y, int width, int height, uint8_t* dest, int destStride) = 0;
    virtual bool Cursor(CursorState* state) = 0;
    virtual bool Shape(int shapeId, CursorShape* shape) = 0;
    virtual int Dpi() { return 96; }
};

// The simulated screen (the default): one 1280 × 720 display filled with a dark grey, an arrow
// cursor at (100, 100). ResetScreen brings that back.
void ResetScreen();
void SetDisplays(const std::vector<Display>& displays);
// Paints `width` × `height` BGRA pixels (rows top-down, `stride` bytes apart) at (x, y) of the
// virtual screen; parts outside every display are dropped.
void PaintScreen(int x, int y, int width, int height, const uint8_t* bgra, int stride);
void FillScreen(int x, int y, int width, int height, uint32_t bgra);
void SetCursor(const CursorState& state);
void SetScreenDpi(int dpi);
// The input desktop's name ("Default"; a locked workstation shows "Winlogon").
void SetInputDesktopName(const std::string& name);
void SetLibraryPresent(const std::string& name, bool present);
// Replaces the simulated screen (null brings it back).
void SetScreenBackEnd(std::shared_ptr<ScreenBackEnd> backEnd);
// The X11 back end for the named display (":99"); null when it cannot connect.
std::shared_ptr<ScreenBackEnd> MakeX11ScreenBackEnd(const std::string& displayName);

// Screen and memory DCs, bitmaps and desktop handles alive now.
int LiveGdiObjects();
// Calls of SetThreadExecutionState and DwmEnableComposition (the last value given; -1 none).
int LastCompositionSetting();

}  // namespace kivsim

// ---- windows, modules and thread-local slots the magnifier host needs -----------------------
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOACTIVATE = 0x0010;
BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int width, int height, UINT flags);
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;
BOOL GetModuleHandleExA(DWORD flags, const char* moduleName, HMODULE* module);
constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFFu;
DWORD TlsAlloc();
BOOL TlsFree(DWORD index);
LPVOID TlsGetValue(DWORD index);
BOOL TlsSetValue(DWORD index, LPVOID value);

// ---- the magnification library ("Magnification.dll") --------------------------------------
// Failure injection: "MagInitialize", "MagSetWindowSource", "MagSetWindowFilterList",
// "MagSetImageScalingCallback", "SetWindowPos", "GetModuleHandleExA".
struct MAGIMAGEHEADER {
    UINT width;
    UINT height;
    GUID format;
    UINT stride;
    UINT offset;
    std::size_t cbSize;
};
using HRGN = void*;
using MagImageScalingCallback = BOOL (*)(HWND hwnd, void* srcdata, MAGIMAGEHEADER srcheader, void* destdata,
                                         MAGIMAGEHEADER destheader, RECT unclipped, RECT clipped, HRGN dirty);
constexpr DWORD MW_FILTERMODE_EXCLUDE = 0;
// {F5C7AD2D-6A8D-43DD-A7A8-A29935261AE9}
constexpr GUID GUID_WICPixelFormat32bppRGBA = {0xf5c7ad2d, 0x6a8d, 0x43dd, {0xa7, 0xa8, 0xa2, 0x99, 0x35, 0x26, 0x1a, 0xe9}};
using MagInitializeFunc = BOOL (*)();
using MagUninitializeFunc = BOOL (*)();
using MagSetWindowSourceFunc = BOOL (*)(HWND hwnd, RECT rect);
using MagSetWindowFilterListFunc = BOOL (*)(HWND hwnd, DWORD dwFilterMode, int count, HWND* pHWND);
using MagSetImageScalingCallbackFunc = BOOL (*)(HWND hwnd, MagImageScalingCallback callback);

namespace kivsim {
// What the simulated magnifier hands its scaling callback: the screen image as it should be, one
// in another pixel format, or a header of width and height 0.
enum class MagnifierImage { kNormal, kOtherFormat, kEmptyHeader };
void SetMagnifierImage(MagnifierImage image);
}  // namespace kivsim

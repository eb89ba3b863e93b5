// Direct3D 9, as far as the video displays use it, in software: a windowed device whose back
// buffer is the window's client size, YV12 off-screen surfaces whose pitch is wider than their
// width, StretchRect from YV12 into the ARGB back buffer with bilinear scaling, and Present into a
// front buffer kept per window, which tests read back (kivsim::GetFrontBuffer) or save as PNG.
// The pixels are made only when they are read: what the device does on the CPU in place of a GPU
// is timed apart (kivsim::DisplayPixelCpuSeconds).
// Failure injection: "Direct3DCreate9", "IDirect3D9::CreateDevice",
// "IDirect3DDevice9::CreateOffscreenPlainSurface", "IDirect3DSurface9::LockRect",
// "IDirect3DSurface9::UnlockRect", "IDirect3DDevice9::Present" (the COM calls fail with the
// injected HRESULT, Direct3DCreate9 with null).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Com.h"
#include "platform/WinUser.h"

using D3DCOLOR = DWORD;

constexpr UINT D3D_SDK_VERSION = 32;
constexpr UINT D3DADAPTER_DEFAULT = 0;
constexpr DWORD D3DCREATE_SOFTWARE_VERTEXPROCESSING = 0x00000020;
constexpr DWORD D3DCLEAR_TARGET = 0x00000001;
constexpr DWORD D3DLOCK_DONOTWAIT = 0x00004000;

constexpr DWORD MakeFourCC(char a, char b, char c, char d) {
    return static_cast<DWORD>(static_cast<BYTE>(a)) | static_cast<DWORD>(static_cast<BYTE>(b)) << 8 |
           static_cast<DWORD>(static_cast<BYTE>(c)) << 16 | static_cast<DWORD>(static_cast<BYTE>(d)) << 24;
}

enum D3DFORMAT : DWORD {
    D3DFMT_UNKNOWN = 0,
    D3DFMT_A8R8G8B8 = 21,
    D3DFMT_X8R8G8B8 = 22,
    D3DFMT_YV12 = MakeFourCC('Y', 'V', '1', '2'),
};
enum D3DDEVTYPE { D3DDEVTYPE_HAL = 1 };
enum D3DPOOL { D3DPOOL_DEFAULT = 0 };
enum D3DSWAPEFFECT { D3DSWAPEFFECT_DISCARD = 1 };
enum D3DMULTISAMPLE_TYPE { D3DMULTISAMPLE_NONE = 0 };
enum D3DBACKBUFFER_TYPE { D3DBACKBUFFER_TYPE_MONO = 0 };
enum D3DTEXTUREFILTERTYPE { D3DTEXF_NONE = 0, D3DTEXF_POINT = 1, D3DTEXF_LINEAR = 2 };

constexpr HRESULT D3DERR_WASSTILLDRAWING = MakeHResult(0x8876021Cu);
constexpr HRESULT D3DERR_DEVICELOST = MakeHResult(0x88760868u);
constexpr HRESULT D3DERR_NOTAVAILABLE = MakeHResult(0x8876086Au);
constexpr HRESULT D3DERR_INVALIDCALL = MakeHResult(0x8876086Cu);

struct D3DPRESENT_PARAMETERS {
    UINT BackBufferWidth;
    UINT BackBufferHeight;
    D3DFORMAT BackBufferFormat;
    UINT BackBufferCount;
    D3DMULTISAMPLE_TYPE MultiSampleType;
    DWORD MultiSampleQuality;
    D3DSWAPEFFECT SwapEffect;
    HWND hDeviceWindow;
    BOOL Windowed;
    BOOL EnableAutoDepthStencil;
    D3DFORMAT AutoDepthStencilFormat;
    DWORD Flags;
    UINT FullScreen_RefreshRateInHz;
    UINT PresentationInterval;
};

struct D3DLOCKED_RECT {
    INT Pitch;
    void* pBits;
};

extern const IID IID_IDirect3D9;
extern const IID IID_IDirect3DDevice9;
extern const IID IID_IDirect3DSurface9;

struct IDirect3DSurface9 : IUnknown {
    // YV12: Y rows at the pitch, then the V plane and the U plane at half the pitch.
    virtual HRESULT LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) = 0;
    virtual HRESULT UnlockRect() = 0;
};

struct IDirect3DDevice9 : IUnknown {
    virtual HRESULT CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                                IDirect3DSurface9** surface, HANDLE* sharedHandle) = 0;
    virtual HRESULT Clear(DWORD count, const void* rects, DWORD flags, D3DCOLOR color, float z, DWORD stencil) = 0;
    virtual HRESULT BeginScene() = 0;
    virtual HRESULT EndScene() = 0;
    virtual HRESULT GetBackBuffer(UINT swapChain, UINT index, D3DBACKBUFFER_TYPE type,
                                  IDirect3DSurface9** backBuffer) = 0;
    virtual HRESULT StretchRect(IDirect3DSurface9* source, const RECT* sourceRect, IDirect3DSurface9* dest,
                                const RECT* destRect, D3DTEXTUREFILTERTYPE filter) = 0;
    virtual HRESULT Present(const RECT* sourceRect, const RECT* destRect, HWND destWindowOverride,
                            const void* dirtyRegion) = 0;
};

struct IDirect3D9 : IUnknown {
    virtual HRESULT CreateDevice(UINT adapter, D3DDEVTYPE type, HWND focusWindow, DWORD behaviorFlags,
                                 D3DPRESENT_PARAMETERS* params, IDirect3DDevice9** device) = 0;
};

// Null for an SDK version other than D3D_SDK_VERSION.
IDirect3D9* Direct3DCreate9(UINT sdkVersion);

namespace kivsim {

// What has been presented into a window: ARGB pixels (0xAARRGGBB), rows back to back.
struct FrontBuffer {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

struct DisplayCounters {
    int devices = 0;   // devices created on the window
    int resets = 0;    // devices created on it after the first (re-initialisations)
    int presents = 0;  // successful presents
    int pictures = 0;  // presents that showed something other than the present before
};

std::optional<FrontBuffer> GetFrontBuffer(HWND window);
DisplayCounters GetDisplayCounters(HWND window);
// Direct3D devices and surfaces alive now, in the whole process.
int LiveD3DDevices();
int LiveD3DSurfaces();
// CPU seconds all threads have spent so far on the simulated display's pixel work (scaling,
// conversion, composing, copies of presented surfaces, PNG files): the work a GPU does on the
// real platform.
double DisplayPixelCpuSeconds();

// Writes a window's front buffer as an RGB PNG file; false without one or when writing failed.
bool SaveWindowPng(HWND window, const std::string& path);
// Saves every `every`th present of every window into `folder` as
// "window_<handle in hex>_<present number>.png"; an empty folder stops it.
void SetPresentCapture(const std::string& folder, int every);

// Called on the presenting thread after every successful present (empty: none), for tests and
// benchmarks that time what reaches the screen.
void SetPresentObserver(std::function<void(HWND)> observer);

// Reads the display settings of the simulated machine from the environment:
// KIVSIM_WINDOW_SIZE=<w>x<h> (the size of a host window the library meets first),
// KIVSIM_PNG_DIR=<folder> and KIVSIM_PNG_EVERY=<n> (default 25): presented frames saved as PNG.
void ApplyDisplayEnvironment();

// Forgets front buffers, counters and the capture setting (part of ResetMachine).
void ResetDisplay();

// Writes RGB24 pixels (rows of width × 3 bytes) as a PNG file.
bool WritePngRgb(const std::string& path, int width, int height, const uint8_t* rgb);

}  // namespace kivsim

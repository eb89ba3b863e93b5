// The mirroring display's Direct3D 9 drawing: a windowed device on the host window, one YV12
// off-screen surface of the frame size, and the frame stretched over the whole client area. A
// changed client area, a missing device or surface, or a failed present re-initialises it.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/D3D9.h"

class CMiracastD3DDisplay {
public:
    CMiracastD3DDisplay() = default;
    ~CMiracastD3DDisplay();
    CMiracastD3DDisplay(const CMiracastD3DDisplay&) = delete;
    CMiracastD3DDisplay& operator=(const CMiracastD3DDisplay&) = delete;

    // Whether a device can be made on the window; leaves nothing behind.
    static bool IsD3DCanUse(HWND window);
    int InitD3D(HWND window, unsigned width, unsigned height);
    // One I420 frame of the initialised size: 0 or -1.
    int Display(const uint8_t* frame, int size);
    int Reset(HWND window, int width, int height);
    int Cleanup();

private:
    IDirect3D9* m_pDirect3D9 = nullptr;
    IDirect3DDevice9* m_pDirect3DDevice = nullptr;
    IDirect3DSurface9* m_pDirect3DSurfaceRender = nullptr;
    RECT m_rtViewport{};
    bool m_bInited = false;
    uint32_t m_nWidth = 0;
    uint32_t m_nHeight = 0;
    HWND m_hWnd = nullptr;
    std::mutex m_mutex;
    bool m_bReportDeviceFailure = true;
};

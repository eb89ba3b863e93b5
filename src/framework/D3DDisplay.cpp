/*
 * Builds a Direct3D 9 device and a YV12 surface for a window, then copies each frame into the
 * surface and presents it letterboxed. Display compares the window's present state with what
 * InitD3D recorded and goes through Reset when they differ, so a resize rebuilds the device,
 * surface and rectangle together. The window handle and frame size outlive Cleanup, which lets
 * Display pass them back to Reset. A frame that cannot be uploaded is skipped with 0, while -1
 * tells the caller that the display itself failed.
 */
#include "framework/D3DDisplay.h"

#include "common/KIVLog.h"
#include "framework/D3DPresent.h"

RECT LetterboxRect(const RECT& client, unsigned width, unsigned height) {
    RECT dest = client;
    // An unknown frame size fills the whole client area and avoids dividing by zero below.
    if (width == 0 || height == 0) return dest;
    // Signed: a frame wider (or taller) than the client's ratio leaves negative spare room, which
    // means no bars in that direction.
    const int64_t cw = client.right - client.left;
    // For a 1000x1000 client and a 1920x1080 frame, fw is 1777 and fh is 562, so dx is -777 and dy
    // is 438. Only the second test passes: top and bottom each move in by 219, leaving a picture
    // 562 high.
    const int64_t ch = client.bottom - client.top;
    const int64_t fw = ch * width / height;
    const int64_t fh = cw * height / width;
    const int64_t dx = cw - fw;
    const int64_t dy = ch - fh;
    if (dx > 10) {
        dest.left += static_cast<LONG>(dx / 2);
        dest.right -= static_cast<LONG>(dx / 2);
    }
    if (dy > 10) {
        dest.top += static_cast<LONG>(dy / 2);
        dest.bottom -= static_cast<LONG>(dy / 2);
    }
    return dest;
}

CD3DDisplay::CD3DDisplay(std::function<bool()> hidePlay) : m_hidePlay(std::move(hidePlay)) {}

CD3DDisplay::~CD3DDisplay() { Cleanup(); }

int CD3DDisplay::InitD3D(HWND window, unsigned width, unsigned height) {
    if (m_bInited) return 0;
    if (!window) {
        KIV_LOG(0, "CD3DDisplay::InitD3D pWindow = NULL!!!");
        return -1;
    }
    // An earlier attempt may have failed halfway and left a Direct3D object or device behind; it
    // is released before the pointers are overwritten.
    Cleanup();
    m_pDirect3D9 = Direct3DCreate9(D3D_SDK_VERSION);
    if (!m_pDirect3D9) {
        KIV_LOG(0, "CD3DDisplay::InitD3D m_pDirect3D9 = NULL!!!");
        return -1;
    }
    D3DPRESENT_PARAMETERS params = WindowedPresentParameters();

    // Kept as the reference size that Display compares with on each frame.
    GetClientRect(window, &m_rtClient);
    m_rtDest = LetterboxRect(m_rtClient, width, height);

    if (!(m_hidePlay && m_hidePlay())) ShowWindow(window, SW_SHOW);

    HRESULT hr = m_pDirect3D9->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window,
                                            D3DCREATE_SOFTWARE_VERTEXPROCESSING, &params, &m_pDirect3DDevice);
    if (FAILED(hr)) {
        KIV_LOG(0, "CD3DDisplay::InitD3D m_pDirect3D9->CreateDevice fail = %ld!!!", static_cast<long>(hr));
        return -1;
    }
    m_hWnd = window;
    hr = m_pDirect3DDevice->CreateOffscreenPlainSurface(width, height, D3DFMT_YV12, D3DPOOL_DEFAULT,
                                                        &m_pDirect3DSurfaceRender, nullptr);
    if (FAILED(hr)) {
        KIV_LOG(0, "CD3DDisplay::InitD3D m_pDirect3DDevice->CreateOffscreenPlainSurface fail = %ld!!!",
                static_cast<long>(hr));
        return -1;
    }
    m_nWidth = width;
    m_nHeight = height;
    m_bInited = true;
    m_bPlaying.store(true);
    return 0;
}

int CD3DDisplay::Display(const uint8_t* frame, int size, bool unchanged) {
    if (!m_hWnd) {
        KIV_LOG(0, "CD3DDisplay::Display hwnd = NULL!!!");
        return -1;
    }
    if (m_bPlaying.load() && !IsWindowVisible(m_hWnd)) {
        if (Reset(m_hWnd, static_cast<int>(m_nWidth), static_cast<int>(m_nHeight)) != 0) return -1;
    }
    RECT client{};
    GetClientRect(m_hWnd, &client);
    const LONG cw = client.right - client.left, ch = client.bottom - client.top;
    // A minimised window has an empty client area, which must not trigger a rebuild; the old size
    // stays the reference until a real one returns.
    if (cw >= 1 && ch >= 1 &&
        (cw != m_rtClient.right - m_rtClient.left || ch != m_rtClient.bottom - m_rtClient.top)) {
        if (Reset(m_hWnd, static_cast<int>(m_nWidth), static_cast<int>(m_nHeight)) != 0) return -1;
    }
    if (!m_pDirect3DSurfaceRender) return -1;

    const size_t w = m_nWidth, h = m_nHeight;
    // A frame shorter than the surface's picture is skipped rather than read past its end.
    if (!frame || size < 0 || static_cast<size_t>(size) < w * h * 3 / 2) {
        KIV_LOG(0, "CD3DDisplay::Display frame of %d bytes for %zux%zu skipped", size, w, h);
        return 0;
    }
    if (!unchanged || !m_bUploaded) {
        // Cleared before the lock, so a failed upload makes the next call copy even when it is
        // told the frame is unchanged. With D3DLOCK_DONOTWAIT a busy surface fails at once instead
        // of stalling the render thread.
        m_bUploaded = false;
        D3DLOCKED_RECT locked;
        if (FAILED(m_pDirect3DSurfaceRender->LockRect(&locked, nullptr, D3DLOCK_DONOTWAIT))) return 0;
        CopyI420ToYV12(frame, w, h, static_cast<uint8_t*>(locked.pBits), static_cast<size_t>(locked.Pitch));
        if (FAILED(m_pDirect3DSurfaceRender->UnlockRect())) return 0;
        m_bUploaded = true;
    }
    if (!m_pDirect3DDevice) return -1;

    if (FAILED(PresentSurface(m_pDirect3DDevice, m_pDirect3DSurfaceRender, &m_rtDest))) {
        // Failures one to four in a row still answer 0 and the fifth answers -1; a single
        // successful present starts the count again.
        return ++m_iPresentFailures >= kMaxPresentFailures ? -1 : 0;
    }
    m_iPresentFailures = 0;
    return 0;
}

int CD3DDisplay::Reset(HWND window, int width, int height) {
    // Without this InitD3D would return 0 at once and leave the display with nothing to draw on.
    m_bInited = false;
    Cleanup();
    return InitD3D(window, static_cast<unsigned>(width), static_cast<unsigned>(height));
}

int CD3DDisplay::Cleanup() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bUploaded = false;
    // Children go before their parents: the surface belongs to the device, and the device to the
    // Direct3D object.
    ReleaseAll(m_pDirect3DSurfaceRender);
    ReleaseAll(m_pDirect3DDevice);
    ReleaseAll(m_pDirect3D9);
    return 0;
}

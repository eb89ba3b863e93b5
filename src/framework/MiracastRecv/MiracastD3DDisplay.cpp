/*
 * Draws I420 frames in a window through a chain of Direct3D 9 interface, device and YV12 surface.
 * InitD3D builds the chain and remembers the window, client area and frame size; Display copies a
 * frame into the surface and presents it. When the chain no longer fits, Display calls Reset,
 * which rebuilds it from the remembered values.
 */
#include "framework/MiracastRecv/MiracastD3DDisplay.h"

#include "common/KIVLog.h"
#include "framework/D3DPresent.h"

CMiracastD3DDisplay::~CMiracastD3DDisplay() { Cleanup(); }

bool CMiracastD3DDisplay::IsD3DCanUse(HWND window) {
    if (!window) {
        KIV_LOG(1, "CMiracastD3DDisplay::InitD3D pWindow = NULL!!!");
        return false;
    }
    IDirect3D9* d3d = Direct3DCreate9(D3D_SDK_VERSION);
    if (!d3d) {
        KIV_LOG(1, "CMiracastD3DDisplay::InitD3D m_pDirect3D9 = NULL!!!");
        return false;
    }
    D3DPRESENT_PARAMETERS params = WindowedPresentParameters();
    IDirect3DDevice9* device = nullptr;
    HRESULT hr = d3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window, D3DCREATE_SOFTWARE_VERTEXPROCESSING,
                                   &params, &device);
    // Both objects are released before the result is examined, so the failing path leaves nothing
    // behind either.
    ReleaseAll(device);
    ReleaseAll(d3d);
    if (FAILED(hr)) {
        KIV_LOG(1, "CMiracastD3DDisplay::InitD3D m_pDirect3D9->CreateDevice fail = %ld!!!", static_cast<long>(hr));
        return false;
    }
    return true;
}

int CMiracastD3DDisplay::InitD3D(HWND window, unsigned width, unsigned height) {
    // An initialised display ignores a new window or size here; Reset is the way to change them.
    if (m_bInited) return 0;
    if (!window) {
        KIV_LOG(0, "pWindow = NULL!!!");
        return -1;
    }
    // An earlier attempt may have stopped halfway, for example with a device but no surface; those
    // objects must go before their pointers are overwritten.
    Cleanup();
    m_pDirect3D9 = Direct3DCreate9(D3D_SDK_VERSION);
    if (!m_pDirect3D9) {
        KIV_LOG(0, "m_pDirect3D9 = NULL!!!");
        return -1;
    }
    GetClientRect(window, &m_rtViewport);
    D3DPRESENT_PARAMETERS params = WindowedPresentParameters();
    HRESULT hr = m_pDirect3D9->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window,
                                            D3DCREATE_SOFTWARE_VERTEXPROCESSING, &params, &m_pDirect3DDevice);
    if (FAILED(hr)) {
        // Display can retry on every frame, so this failure is logged once per object to keep the
        // log readable.
        if (m_bReportDeviceFailure) KIV_LOG(0, "m_pDirect3D9->CreateDevice fail = %ld!!!", static_cast<long>(hr));
        m_bReportDeviceFailure = false;
        return -1;
    }
    m_hWnd = window;
    hr = m_pDirect3DDevice->CreateOffscreenPlainSurface(width, height, D3DFMT_YV12, D3DPOOL_DEFAULT,
                                                        &m_pDirect3DSurfaceRender, nullptr);
    if (FAILED(hr)) {
        KIV_LOG(0, "m_pDirect3DDevice->CreateOffscreenPlainSurface fail = %ld!!!", static_cast<long>(hr));
        return -1;
    }
    m_nWidth = width;
    m_nHeight = height;
    m_bInited = true;
    return 0;
}

int CMiracastD3DDisplay::Display(const uint8_t* frame, int size) {
    if (!m_hWnd) {
        KIV_LOG(1, "CMiracastD3DDisplay::Display hwnd = NULL!!!");
        return -1;
    }
    const int w = static_cast<int>(m_nWidth), h = static_cast<int>(m_nHeight);
    RECT client{};
    GetClientRect(m_hWnd, &client);
    // A client rectangle starts at 0,0, so right and bottom alone give its size.
    if (client.right != m_rtViewport.right || client.bottom != m_rtViewport.bottom) {
        if (Reset(m_hWnd, w, h) != 0) return -1;
    }
    if (!m_pDirect3DSurfaceRender && Reset(m_hWnd, w, h) != 0) return -1;
    // I420 takes 12 bits per pixel: 1280 x 720 needs 1382400 bytes. A longer buffer is accepted.
    if (!frame || size < 0 || static_cast<size_t>(size) < static_cast<size_t>(w) * h * 3 / 2) return -1;
    D3DLOCKED_RECT locked;
    // With DONOTWAIT a surface still in use fails the lock, and the frame is dropped instead of
    // stalling the caller.
    if (FAILED(m_pDirect3DSurfaceRender->LockRect(&locked, nullptr, D3DLOCK_DONOTWAIT))) return -1;
    CopyI420ToYV12(frame, m_nWidth, m_nHeight, static_cast<uint8_t*>(locked.pBits), static_cast<size_t>(locked.Pitch));
    if (FAILED(m_pDirect3DSurfaceRender->UnlockRect())) return -1;
    if (!m_pDirect3DDevice && Reset(m_hWnd, w, h) != 0) return -1;
    if (FAILED(PresentSurface(m_pDirect3DDevice, m_pDirect3DSurfaceRender, &m_rtViewport)))
        return Reset(m_hWnd, w, h) == 0 ? 0 : -1;
    return 0;
}

int CMiracastD3DDisplay::Reset(HWND window, int width, int height) {
    // Without this InitD3D would return at once and leave the released chain empty. Cleanup does
    // not clear the flag itself.
    m_bInited = false;
    Cleanup();
    return InitD3D(window, static_cast<unsigned>(width), static_cast<unsigned>(height));
}

int CMiracastD3DDisplay::Cleanup() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Released in the reverse order of creation: surface, device, interface.
    ReleaseAll(m_pDirect3DSurfaceRender);
    ReleaseAll(m_pDirect3DDevice);
    ReleaseAll(m_pDirect3D9);
    return 0;
}

#include "platform/D3D9.h"

#include <libyuv.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "platform/Machine.h"

const IID IID_IDirect3D9 = {0x81BDCBCA, 0x64D4, 0x426D, {0xAE, 0x8D, 0xAD, 0x01, 0x47, 0xF4, 0x27, 0x5C}};
const IID IID_IDirect3DDevice9 = {0xD0223B96, 0xBF7A, 0x43FD, {0x92, 0xBD, 0xA4, 0x3B, 0x0D, 0x82, 0xB9, 0xEB}};
const IID IID_IDirect3DSurface9 = {0x0CFBAF3A, 0x9FF6, 0x429A, {0x99, 0xB3, 0xA2, 0x79, 0x6A, 0xF8, 0xB8, 0x9B}};

namespace {

using kivsim::detail::ComObject;
using kivsim::detail::TakeHResult;

constexpr int kDefaultPngEvery = 25;

std::atomic<int> g_liveDevices{0};
std::atomic<int> g_liveSurfaces{0};

struct WindowDisplay {
    kivsim::FrontBuffer front;
    kivsim::DisplayCounters counters;
};

struct DisplayStore {
    std::mutex mutex;
    std::map<UINT_PTR, WindowDisplay> windows;
    std::string pngFolder;
    int pngEvery = kDefaultPngEvery;
    std::shared_ptr<std::function<void(HWND)>> observer;
};

// Never destroyed: render threads that end during process exit may still present.
DisplayStore& Store() {
    static DisplayStore* store = new DisplayStore();
    return *store;
}

UINT_PTR Key(HWND hwnd) { return reinterpret_cast<UINT_PTR>(hwnd); }

// A surface's pixels: YV12 planes at a pitch wider than the width, or the device's ARGB back
// buffer.
class Surface : public ComObject<IDirect3DSurface9> {
public:
    // A YV12 off-screen surface; the pitch leaves room past the width, as video memory does.
    Surface(UINT width, UINT height)
        : ComObject(IID_IDirect3DSurface9), m_yv12(true), m_width(width), m_height(height),
          m_pitch(static_cast<int>((width + 63) / 64 * 64 + 64)),
          m_bytes(static_cast<size_t>(m_pitch) * height * 3 / 2) {
        ++g_liveSurfaces;
    }
    // The back buffer, 32-bit ARGB rows of width pixels.
    Surface(UINT width, UINT height, bool)
        : ComObject(IID_IDirect3DSurface9), m_yv12(false), m_width(width), m_height(height),
          m_pitch(static_cast<int>(width * 4)), m_bytes(static_cast<size_t>(width) * height * 4) {
        ++g_liveSurfaces;
    }
    ~Surface() override { --g_liveSurfaces; }

    HRESULT LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD) override {
        HRESULT hr = TakeHResult("IDirect3DSurface9::LockRect");
        if (FAILED(hr)) return hr;
        if (!locked || rect || m_locked) return D3DERR_INVALIDCALL;
        m_locked = true;
        locked->Pitch = m_pitch;
        locked->pBits = m_bytes.data();
        return S_OK;
    }
    // An injected failure is reported after the surface was unlocked.
    HRESULT UnlockRect() override {
        if (!m_locked) return D3DERR_INVALIDCALL;
        m_locked = false;
        return TakeHResult("IDirect3DSurface9::UnlockRect");
    }

    bool yv12() const { return m_yv12; }
    bool locked() const { return m_locked; }
    int width() const { return static_cast<int>(m_width); }
    int height() const { return static_cast<int>(m_height); }
    int pitch() const { return m_pitch; }
    uint8_t* bits() { return m_bytes.data(); }
    uint32_t* argb() { return reinterpret_cast<uint32_t*>(m_bytes.data()); }

private:
    const bool m_yv12;
    const UINT m_width;
    const UINT m_height;
    const int m_pitch;
    std::vector<uint8_t> m_bytes;
    bool m_locked = false;
};

bool InsideSurface(const RECT& r, const Surface& s) {
    return r.left >= 0 && r.top >= 0 && r.left < r.right && r.top < r.bottom && r.right <= s.width() &&
           r.bottom <= s.height();
}

class Device : public ComObject<IDirect3DDevice9> {
public:
    Device(HWND window, UINT width, UINT height)
        : ComObject(IID_IDirect3DDevice9), m_window(window), m_back(new Surface(width, height, true)) {
        ++g_liveDevices;
    }
    ~Device() override {
        m_back->Release();
        --g_liveDevices;
    }

    HRESULT CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                        IDirect3DSurface9** surface, HANDLE* sharedHandle) override {
        if (!surface) return D3DERR_INVALIDCALL;
        *surface = nullptr;
        HRESULT hr = TakeHResult("IDirect3DDevice9::CreateOffscreenPlainSurface");
        if (FAILED(hr)) return hr;
        // YV12 planes need an even size.
        if (format != D3DFMT_YV12 || pool != D3DPOOL_DEFAULT || sharedHandle || width == 0 || height == 0 ||
            width % 2 || height % 2 || width > 16384 || height > 16384)
            return D3DERR_INVALIDCALL;
        *surface = new Surface(width, height);
        return S_OK;
    }

    HRESULT Clear(DWORD count, const void* rects, DWORD flags, D3DCOLOR color, float, DWORD) override {
        if (count != 0 || rects) return D3DERR_INVALIDCALL;
        if (flags & D3DCLEAR_TARGET) {
            uint32_t* p = m_back->argb();
            std::fill(p, p + static_cast<size_t>(m_back->width()) * m_back->height(), color);
        }
        return S_OK;
    }
    HRESULT BeginScene() override {
        if (m_inScene) return D3DERR_INVALIDCALL;
        m_inScene = true;
        return S_OK;
    }
    HRESULT EndScene() override {
        if (!m_inScene) return D3DERR_INVALIDCALL;
        m_inScene = false;
        return S_OK;
    }

    HRESULT GetBackBuffer(UINT swapChain, UINT index, D3DBACKBUFFER_TYPE type, IDirect3DSurface9** backBuffer) override {
        if (!backBuffer) return D3DERR_INVALIDCALL;
        *backBuffer = nullptr;
        if (swapChain != 0 || index != 0 || type != D3DBACKBUFFER_TYPE_MONO) return D3DERR_INVALIDCALL;
        m_back->AddRef();
        *backBuffer = m_back;
        return S_OK;
    }

    // YV12 into ARGB: the planes are scaled to the destination size first (bilinear, or nearest
    // for D3DTEXF_NONE/POINT), then converted with the BT.601 limited-range matrix.
    HRESULT StretchRect(IDirect3DSurface9* source, const RECT* sourceRect, IDirect3DSurface9* dest,
                        const RECT* destRect, D3DTEXTUREFILTERTYPE filter) override {
        auto* src = static_cast<Surface*>(source);
        auto* dst = static_cast<Surface*>(dest);
        if (!src || !dst || !src->yv12() || dst != m_back || src->locked()) return D3DERR_INVALIDCALL;
        RECT s = sourceRect ? *sourceRect : RECT{0, 0, src->width(), src->height()};
        RECT d = destRect ? *destRect : RECT{0, 0, dst->width(), dst->height()};
        if (!InsideSurface(s, *src) || !InsideSurface(d, *dst) || s.left % 2 || s.top % 2) return D3DERR_INVALIDCALL;
        const int sw = s.right - s.left, sh = s.bottom - s.top;
        const int dw = d.right - d.left, dh = d.bottom - d.top;
        const int pitch = src->pitch(), chromaPitch = pitch / 2;
        const uint8_t* y = src->bits() + static_cast<size_t>(s.top) * pitch + s.left;
        const uint8_t* vPlane = src->bits() + static_cast<size_t>(pitch) * src->height();
        const uint8_t* uPlane = vPlane + static_cast<size_t>(chromaPitch) * (src->height() / 2);
        const size_t chromaOffset = static_cast<size_t>(s.top / 2) * chromaPitch + s.left / 2;
        const int cw = (dw + 1) / 2, ch = (dh + 1) / 2;
        m_scaled.resize(static_cast<size_t>(dw) * dh + 2 * static_cast<size_t>(cw) * ch);
        uint8_t* sy = m_scaled.data();
        uint8_t* su = sy + static_cast<size_t>(dw) * dh;
        uint8_t* sv = su + static_cast<size_t>(cw) * ch;
        const auto mode = filter == D3DTEXF_LINEAR ? libyuv::kFilterBilinear : libyuv::kFilterNone;
        if (libyuv::I420Scale(y, pitch, uPlane + chromaOffset, chromaPitch, vPlane + chromaOffset, chromaPitch, sw, sh,
                              sy, dw, su, cw, sv, cw, dw, dh, mode) != 0)
            return D3DERR_INVALIDCALL;
        uint8_t* out = reinterpret_cast<uint8_t*>(dst->argb() + static_cast<size_t>(d.top) * dst->width() + d.left);
        libyuv::I420ToARGB(sy, dw, su, cw, sv, cw, out, dst->pitch(), dw, dh);
        return S_OK;
    }

    HRESULT Present(const RECT* sourceRect, const RECT* destRect, HWND override, const void* dirty) override {
        HRESULT hr = TakeHResult("IDirect3DDevice9::Present");
        if (FAILED(hr)) return hr;
        if (sourceRect || destRect || override || dirty || m_inScene) return D3DERR_INVALIDCALL;
        if (!IsWindow(m_window)) return D3DERR_DEVICELOST;
        const int w = m_back->width(), h = m_back->height();
        std::string pngPath;
        std::vector<uint32_t> pngPixels;
        std::shared_ptr<std::function<void(HWND)>> observer;
        {
            DisplayStore& store = Store();
            std::lock_guard<std::mutex> lock(store.mutex);
            WindowDisplay& wd = store.windows[Key(m_window)];
            wd.front.width = w;
            wd.front.height = h;
            wd.front.pixels.assign(m_back->argb(), m_back->argb() + static_cast<size_t>(w) * h);
            const int number = ++wd.counters.presents;
            observer = store.observer;
            if (!store.pngFolder.empty() && number % store.pngEvery == 0) {
                char name[96];
                std::snprintf(name, sizeof(name), "/window_%llx_%06d.png", static_cast<unsigned long long>(Key(m_window)),
                              number);
                pngPath = store.pngFolder + name;
                pngPixels = wd.front.pixels;
            }
        }
        if (!pngPath.empty()) {
            std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
            libyuv::ARGBToRAW(reinterpret_cast<const uint8_t*>(pngPixels.data()), w * 4, rgb.data(), w * 3, w, h);
            std::error_code ec;
            std::filesystem::create_directories(std::filesystem::path(pngPath).parent_path(), ec);
            kivsim::WritePngRgb(pngPath, w, h, rgb.data());
        }
        if (observer) (*observer)(m_window);
        return S_OK;
    }

private:
    const HWND m_window;
    Surface* const m_back;
    bool m_inScene = false;
    std::vector<uint8_t> m_scaled;
};

class Direct3D : public ComObject<IDirect3D9> {
public:
    Direct3D() : ComObject(IID_IDirect3D9) {}

    HRESULT CreateDevice(UINT adapter, D3DDEVTYPE type, HWND focusWindow, DWORD, D3DPRESENT_PARAMETERS* params,
                         IDirect3DDevice9** device) override {
        if (!device) return D3DERR_INVALIDCALL;
        *device = nullptr;
        HRESULT hr = TakeHResult("IDirect3D9::CreateDevice");
        if (FAILED(hr)) return hr;
        if (adapter != D3DADAPTER_DEFAULT || type != D3DDEVTYPE_HAL || !params || !params->Windowed) {
            return D3DERR_INVALIDCALL;
        }
        HWND window = params->hDeviceWindow ? params->hDeviceWindow : focusWindow;
        RECT client{};
        if (!window || !GetClientRect(window, &client)) return D3DERR_INVALIDCALL;
        // A zero back-buffer size follows the client area; a minimised window still gets one pixel.
        UINT width = params->BackBufferWidth ? params->BackBufferWidth : static_cast<UINT>(client.right);
        UINT height = params->BackBufferHeight ? params->BackBufferHeight : static_cast<UINT>(client.bottom);
        width = std::max<UINT>(width, 1);
        height = std::max<UINT>(height, 1);
        params->BackBufferWidth = width;
        params->BackBufferHeight = height;
        if (params->BackBufferFormat == D3DFMT_UNKNOWN) params->BackBufferFormat = D3DFMT_X8R8G8B8;
        *device = new Device(window, width, height);
        {
            DisplayStore& store = Store();
            std::lock_guard<std::mutex> lock(store.mutex);
            kivsim::DisplayCounters& c = store.windows[Key(window)].counters;
            if (++c.devices > 1) ++c.resets;
        }
        return S_OK;
    }
};

}  // namespace

IDirect3D9* Direct3DCreate9(UINT sdkVersion) {
    if (kivsim::detail::TakeFailure("Direct3DCreate9") || sdkVersion != D3D_SDK_VERSION) return nullptr;
    return new Direct3D();
}

namespace kivsim {

std::optional<FrontBuffer> GetFrontBuffer(HWND window) {
    DisplayStore& store = Store();
    std::lock_guard<std::mutex> lock(store.mutex);
    auto it = store.windows.find(Key(window));
    if (it == store.windows.end() || it->second.front.pixels.empty()) return std::nullopt;
    return it->second.front;
}

DisplayCounters GetDisplayCounters(HWND window) {
    DisplayStore& store = Store();
    std::lock_guard<std::mutex> lock(store.mutex);
    auto it = store.windows.find(Key(window));
    return it == store.windows.end() ? DisplayCounters{} : it->second.counters;
}

int LiveD3DDevices() { return g_liveDevices.load(); }
int LiveD3DSurfaces() { return g_liveSurfaces.load(); }

bool SaveWindowPng(HWND window, const std::string& path) {
    std::optional<FrontBuffer> front = GetFrontBuffer(window);
    if (!front) return false;
    std::vector<uint8_t> rgb(static_cast<size_t>(front->width) * front->height * 3);
    libyuv::ARGBToRAW(reinterpret_cast<const uint8_t*>(front->pixels.data()), front->width * 4, rgb.data(),
                      front->width * 3, front->width, front->height);
    return WritePngRgb(path, front->width, front->height, rgb.data());
}

void SetPresentCapture(const std::string& folder, int every) {
    DisplayStore& store = Store();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.pngFolder = folder;
    store.pngEvery = every > 0 ? every : kDefaultPngEvery;
}

void SetPresentObserver(std::function<void(HWND)> observer) {
    DisplayStore& store = Store();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.observer = observer ? std::make_shared<std::function<void(HWND)>>(std::move(observer)) : nullptr;
}

void ApplyDisplayEnvironment() {
    if (const char* size = std::getenv("KIVSIM_WINDOW_SIZE")) {
        int w = 0, h = 0;
        if (std::sscanf(size, "%dx%d", &w, &h) == 2 && w > 0 && h > 0) SetDefaultHostWindowSize(w, h);
    }
    const char* folder = std::getenv("KIVSIM_PNG_DIR");
    const char* every = std::getenv("KIVSIM_PNG_EVERY");
    if (folder && *folder) SetPresentCapture(folder, every ? std::atoi(every) : kDefaultPngEvery);
}

void ResetDisplay() {
    DisplayStore& store = Store();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.windows.clear();
    store.observer.reset();
    store.pngFolder.clear();
    store.pngEvery = kDefaultPngEvery;
}

}  // namespace kivsim

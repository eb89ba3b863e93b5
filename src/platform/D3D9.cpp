#include "platform/D3D9.h"

#include <libyuv.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "platform/Machine.h"

const IID IID_IDirect3D9 = {0x81BDCBCA, 0x64D4, 0x426D, {0xAE, 0x8D, 0xAD, 0x01, 0x47, 0xF4, 0x27, 0x5C}};
const IID IID_IDirect3DDevice9 = {0xD0223B96, 0xBF7A, 0x43FD, {0x92, 0xBD, 0xA4, 0x3B, 0x0D, 0x82, 0xB9, 0xEB}};
const IID IID_IDirect3DSurface9 = {0x0CFBAF3A, 0x9FF6, 0x429A, {0x99, 0xB3, 0xA2, 0x79, 0x6A, 0xF8, 0xB8, 0x9B}};

// The device does on the CPU what a GPU would do, and only when its pixels can be seen: a
// StretchRect or a Clear only records what the back buffer is to hold (a scene), Present swaps
// that scene into the window, and the scene becomes ARGB pixels when someone reads the window
// (a read-back, a PNG) or locks the back buffer. A picture drawn again unchanged is composed at
// most once. A surface whose pixels a scene still refers to is copied when it is locked again,
// so a presented picture never changes under the window. All of that work is timed
// (kivsim::DisplayPixelCpuSeconds) so that benchmarks can print it apart from the library's own.

namespace {

using kivsim::detail::ComObject;
using kivsim::detail::TakeHResult;

constexpr int kDefaultPngEvery = 25;
// Draws recorded on a target that was not cleared before it is composed into pixels.
constexpr size_t kMaxPendingBlits = 8;

std::atomic<int> g_liveDevices{0};
std::atomic<int> g_liveSurfaces{0};
std::atomic<int64_t> g_pixelNanoseconds{0};

int64_t ThreadNanoseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Adds the calling thread's CPU time between construction and destruction to the pixel work.
class PixelWork {
public:
    PixelWork() : m_start(ThreadNanoseconds()) {}
    ~PixelWork() { g_pixelNanoseconds.fetch_add(ThreadNanoseconds() - m_start, std::memory_order_relaxed); }
    PixelWork(const PixelWork&) = delete;
    PixelWork& operator=(const PixelWork&) = delete;

private:
    const int64_t m_start;
};

using Planes = std::shared_ptr<uint8_t[]>;
using Pixels = std::vector<uint32_t>;

// One StretchRect: the YV12 pixels it reads (no longer written by anyone), their layout, and the
// rectangles and filter it was given.
struct Blit {
    std::shared_ptr<const uint8_t[]> planes;
    int pitch = 0;
    int height = 0;  // of the source surface: where the chroma planes start
    RECT source{};
    RECT dest{};
    D3DTEXTUREFILTERTYPE filter = D3DTEXF_NONE;

    bool operator==(const Blit& o) const {
        return planes == o.planes && pitch == o.pitch && height == o.height && std::memcmp(&source, &o.source, sizeof(RECT)) == 0 &&
               std::memcmp(&dest, &o.dest, sizeof(RECT)) == 0 && filter == o.filter;
    }
};

// What a target holds: a base (pixels composed before, or else a colour everywhere) with the
// blits drawn over it in order.
struct Scene {
    int width = 0;
    int height = 0;
    D3DCOLOR color = 0;
    std::shared_ptr<const Pixels> base;
    std::vector<Blit> blits;

    bool operator==(const Scene& o) const {
        return width == o.width && height == o.height && base == o.base && (base || color == o.color) &&
               blits == o.blits;
    }
};

// YV12 into ARGB: the planes are scaled to the destination size first (bilinear, or nearest for
// D3DTEXF_NONE/POINT), then converted with the BT.601 limited-range matrix.
void Draw(const Blit& b, Pixels& target, int targetWidth, std::vector<uint8_t>& scratch) {
    const RECT& s = b.source;
    const RECT& d = b.dest;
    const int sw = s.right - s.left, sh = s.bottom - s.top;
    const int dw = d.right - d.left, dh = d.bottom - d.top;
    const int pitch = b.pitch, chromaPitch = pitch / 2;
    const uint8_t* bits = b.planes.get();
    const uint8_t* y = bits + static_cast<size_t>(s.top) * pitch + s.left;
    const uint8_t* vPlane = bits + static_cast<size_t>(pitch) * b.height;
    const uint8_t* uPlane = vPlane + static_cast<size_t>(chromaPitch) * (b.height / 2);
    const size_t chromaOffset = static_cast<size_t>(s.top / 2) * chromaPitch + s.left / 2;
    const int cw = (dw + 1) / 2, ch = (dh + 1) / 2;
    scratch.resize(static_cast<size_t>(dw) * dh + 2 * static_cast<size_t>(cw) * ch);
    uint8_t* sy = scratch.data();
    uint8_t* su = sy + static_cast<size_t>(dw) * dh;
    uint8_t* sv = su + static_cast<size_t>(cw) * ch;
    const auto mode = b.filter == D3DTEXF_LINEAR ? libyuv::kFilterBilinear : libyuv::kFilterNone;
    if (libyuv::I420Scale(y, pitch, uPlane + chromaOffset, chromaPitch, vPlane + chromaOffset, chromaPitch, sw, sh, sy,
                          dw, su, cw, sv, cw, dw, dh, mode) != 0)
        return;
    uint8_t* out = reinterpret_cast<uint8_t*>(target.data() + static_cast<size_t>(d.top) * targetWidth + d.left);
    libyuv::I420ToARGB(sy, dw, su, cw, sv, cw, out, targetWidth * 4, dw, dh);
}

void Fill(Pixels& p, int width, int left, int top, int right, int bottom, uint32_t color) {
    for (int row = top; row < bottom; ++row) {
        uint32_t* line = p.data() + static_cast<size_t>(row) * width;
        std::fill(line + left, line + right, color);
    }
}

// The scene's pixels. A cleared target drawn once is filled only where the picture does not
// cover it (the bars).
Pixels Compose(const Scene& scene) {
    PixelWork work;
    const int w = scene.width, h = scene.height;
    Pixels out;
    if (scene.base) {
        out = *scene.base;
    } else if (scene.blits.size() == 1) {
        out.resize(static_cast<size_t>(w) * h);
        const RECT& d = scene.blits[0].dest;
        Fill(out, w, 0, 0, w, d.top, scene.color);
        Fill(out, w, 0, d.bottom, w, h, scene.color);
        Fill(out, w, 0, d.top, d.left, d.bottom, scene.color);
        Fill(out, w, d.right, d.top, w, d.bottom, scene.color);
    } else {
        out.assign(static_cast<size_t>(w) * h, scene.color);
    }
    std::vector<uint8_t> scratch;
    for (const Blit& b : scene.blits) Draw(b, out, w, scratch);
    return out;
}

// What a window shows: the presented scene, and its pixels once someone has needed them.
struct WindowDisplay {
    std::mutex mutex;
    bool presented = false;
    Scene scene;
    std::shared_ptr<const Pixels> pixels;  // null until composed
    kivsim::DisplayCounters counters;

    // Called with the mutex held.
    const Pixels& Composed() {
        if (!pixels) pixels = std::make_shared<const Pixels>(Compose(scene));
        return *pixels;
    }
};

struct Settings {
    std::string pngFolder;
    int pngEvery = kDefaultPngEvery;
    std::function<void(HWND)> observer;
};

struct DisplayStore {
    std::mutex mutex;  // guards the map; each window has its own lock for its pixels
    std::map<UINT_PTR, std::shared_ptr<WindowDisplay>> windows;
    std::atomic<uint64_t> generation{0};  // changes when the map is emptied
    std::atomic<std::shared_ptr<const Settings>> settings{std::make_shared<const Settings>()};
};

// Never destroyed: render threads that end during process exit may still present.
DisplayStore& Store() {
    static DisplayStore* store = new DisplayStore();
    return *store;
}

UINT_PTR Key(HWND hwnd) { return reinterpret_cast<UINT_PTR>(hwnd); }

std::shared_ptr<WindowDisplay> WindowOf(HWND window, bool create) {
    DisplayStore& store = Store();
    std::lock_guard<std::mutex> lock(store.mutex);
    auto it = store.windows.find(Key(window));
    if (it != store.windows.end()) return it->second;
    if (!create) return nullptr;
    auto wd = std::make_shared<WindowDisplay>();
    store.windows.emplace(Key(window), wd);
    return wd;
}

void UpdateSettings(const std::function<void(Settings&)>& change) {
    DisplayStore& store = Store();
    std::lock_guard<std::mutex> lock(store.mutex);
    auto next = std::make_shared<Settings>(*store.settings.load());
    change(*next);
    store.settings.store(std::move(next));
}

class Device;

// A surface: a YV12 off-screen surface with its planes at a pitch wider than the width, or the
// device's ARGB back buffer, whose pixels are its device's scene.
class Surface : public ComObject<IDirect3DSurface9> {
public:
    // A YV12 off-screen surface; the pitch leaves room past the width, as video memory does.
    Surface(UINT width, UINT height)
        : ComObject(IID_IDirect3DSurface9), m_device(nullptr), m_width(width), m_height(height),
          m_pitch(static_cast<int>((width + 63) / 64 * 64 + 64)),
          m_size(static_cast<size_t>(m_pitch) * height * 3 / 2), m_planes(std::make_shared<uint8_t[]>(m_size)) {
        ++g_liveSurfaces;
    }
    // The back buffer of `device`, 32-bit ARGB rows of width pixels.
    Surface(Device* device, UINT width, UINT height)
        : ComObject(IID_IDirect3DSurface9), m_device(device), m_width(width), m_height(height),
          m_pitch(static_cast<int>(width * 4)), m_size(0) {
        ++g_liveSurfaces;
    }
    ~Surface() override { --g_liveSurfaces; }

    HRESULT LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD) override;
    HRESULT UnlockRect() override;

    bool yv12() const { return m_device == nullptr; }
    bool locked() const { return m_locked; }
    int width() const { return static_cast<int>(m_width); }
    int height() const { return static_cast<int>(m_height); }
    int pitch() const { return m_pitch; }

    // The planes as they are now, for a scene: from here on they are only read.
    std::shared_ptr<const uint8_t[]> Share() {
        m_shared = true;
        return m_planes;
    }

private:
    Device* const m_device;  // set for a back buffer
    const UINT m_width;
    const UINT m_height;
    const int m_pitch;
    const size_t m_size;
    Planes m_planes;
    bool m_shared = false;  // a scene may refer to m_planes: write a copy
    Planes m_before;        // while locked: the shared planes this lock copied
    Planes m_spare;         // planes no scene ever saw, for the next copy
    Pixels m_backPixels;    // while a back buffer is locked
    bool m_locked = false;
};

bool InsideSurface(const RECT& r, const Surface& s) {
    return r.left >= 0 && r.top >= 0 && r.left < r.right && r.top < r.bottom && r.right <= s.width() &&
           r.bottom <= s.height();
}

class Device : public ComObject<IDirect3DDevice9> {
public:
    Device(HWND window, UINT width, UINT height)
        : ComObject(IID_IDirect3DDevice9), m_window(window), m_back(new Surface(this, width, height)) {
        m_scene.width = static_cast<int>(width);
        m_scene.height = static_cast<int>(height);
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
        if (count != 0 || rects || m_back->locked()) return D3DERR_INVALIDCALL;
        if (flags & D3DCLEAR_TARGET) {
            m_scene.color = color;
            m_scene.base.reset();
            m_scene.blits.clear();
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

    HRESULT StretchRect(IDirect3DSurface9* source, const RECT* sourceRect, IDirect3DSurface9* dest,
                        const RECT* destRect, D3DTEXTUREFILTERTYPE filter) override {
        auto* src = static_cast<Surface*>(source);
        auto* dst = static_cast<Surface*>(dest);
        if (!src || !dst || !src->yv12() || dst != m_back || src->locked() || dst->locked()) return D3DERR_INVALIDCALL;
        RECT s = sourceRect ? *sourceRect : RECT{0, 0, src->width(), src->height()};
        RECT d = destRect ? *destRect : RECT{0, 0, dst->width(), dst->height()};
        if (!InsideSurface(s, *src) || !InsideSurface(d, *dst) || s.left % 2 || s.top % 2) return D3DERR_INVALIDCALL;
        if (m_scene.blits.size() >= kMaxPendingBlits) Flatten();
        m_scene.blits.push_back(Blit{src->Share(), src->pitch(), src->height(), s, d, filter});
        return S_OK;
    }

    HRESULT Present(const RECT* sourceRect, const RECT* destRect, HWND override, const void* dirty) override {
        HRESULT hr = TakeHResult("IDirect3DDevice9::Present");
        if (FAILED(hr)) return hr;
        if (sourceRect || destRect || override || dirty || m_inScene || m_back->locked()) return D3DERR_INVALIDCALL;
        if (!IsWindow(m_window)) return D3DERR_DEVICELOST;
        DisplayStore& store = Store();
        const uint64_t generation = store.generation.load();
        if (!m_windowDisplay || generation != m_generation) {
            m_windowDisplay = WindowOf(m_window, true);
            m_generation = generation;
        }
        const std::shared_ptr<const Settings> settings = store.settings.load();
        std::string pngPath;
        std::shared_ptr<const Pixels> pngPixels;
        {
            WindowDisplay& wd = *m_windowDisplay;
            std::lock_guard<std::mutex> lock(wd.mutex);
            // The window takes the back buffer's scene (a few references, no pixels); the back
            // buffer keeps it too, as its pixels stay after a present. An unchanged picture keeps
            // the pixels composed for it.
            if (!wd.presented || !(wd.scene == m_scene)) {
                wd.pixels.reset();
                wd.scene = m_scene;
                ++wd.counters.pictures;
            }
            wd.presented = true;
            const int number = ++wd.counters.presents;
            if (!settings->pngFolder.empty() && number % settings->pngEvery == 0) {
                char name[96];
                std::snprintf(name, sizeof(name), "/window_%llx_%06d.png", static_cast<unsigned long long>(Key(m_window)),
                              number);
                pngPath = settings->pngFolder + name;
                wd.Composed();
                pngPixels = wd.pixels;
            }
        }
        if (pngPixels) {
            PixelWork work;
            const int w = m_back->width(), h = m_back->height();
            std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
            libyuv::ARGBToRAW(reinterpret_cast<const uint8_t*>(pngPixels->data()), w * 4, rgb.data(), w * 3, w, h);
            std::error_code ec;
            std::filesystem::create_directories(std::filesystem::path(pngPath).parent_path(), ec);
            kivsim::WritePngRgb(pngPath, w, h, rgb.data());
        }
        if (settings->observer) settings->observer(m_window);
        return S_OK;
    }

    // The back buffer's pixels, for a lock of it: the scene composed, then a base of its own.
    Pixels TakeBackPixels() {
        Pixels pixels = Compose(m_scene);
        m_scene.base.reset();
        m_scene.blits.clear();
        return pixels;
    }
    void PutBackPixels(Pixels pixels) { m_scene.base = std::make_shared<const Pixels>(std::move(pixels)); }

private:
    // Draws the pending blits into a base, so that a target drawn on without clears stays small.
    void Flatten() {
        Pixels pixels = Compose(m_scene);
        m_scene.blits.clear();
        m_scene.base = std::make_shared<const Pixels>(std::move(pixels));
    }

    const HWND m_window;
    Surface* const m_back;
    Scene m_scene;  // what the back buffer holds
    bool m_inScene = false;
    std::shared_ptr<WindowDisplay> m_windowDisplay;
    uint64_t m_generation = 0;
};

HRESULT Surface::LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD) {
    HRESULT hr = TakeHResult("IDirect3DSurface9::LockRect");
    if (FAILED(hr)) return hr;
    if (!locked || rect || m_locked) return D3DERR_INVALIDCALL;
    m_locked = true;
    locked->Pitch = m_pitch;
    if (m_device) {
        m_backPixels = m_device->TakeBackPixels();
        locked->pBits = m_backPixels.data();
        return S_OK;
    }
    if (m_shared) {
        // A presented picture may still be composed from these planes: the caller writes a copy.
        PixelWork work;
        m_before = std::move(m_planes);
        m_planes = m_spare ? std::move(m_spare) : std::make_shared_for_overwrite<uint8_t[]>(m_size);
        std::memcpy(m_planes.get(), m_before.get(), m_size);
        m_shared = false;
    }
    locked->pBits = m_planes.get();
    return S_OK;
}

// An injected failure is reported after the surface was unlocked.
HRESULT Surface::UnlockRect() {
    if (!m_locked) return D3DERR_INVALIDCALL;
    m_locked = false;
    if (m_device) {
        m_device->PutBackPixels(std::move(m_backPixels));
        m_backPixels = Pixels();
    } else if (m_before) {
        // The same picture written again: keep the planes the window already has, so that it
        // is not composed again.
        PixelWork work;
        if (std::memcmp(m_planes.get(), m_before.get(), m_size) == 0) {
            m_spare = std::move(m_planes);
            m_planes = std::move(m_before);
            m_shared = true;
        }
        m_before.reset();
    }
    return TakeHResult("IDirect3DSurface9::UnlockRect");
}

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
            std::shared_ptr<WindowDisplay> wd = WindowOf(window, true);
            std::lock_guard<std::mutex> lock(wd->mutex);
            if (++wd->counters.devices > 1) ++wd->counters.resets;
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
    std::shared_ptr<WindowDisplay> wd = WindowOf(window, false);
    if (!wd) return std::nullopt;
    std::lock_guard<std::mutex> lock(wd->mutex);
    if (!wd->presented) return std::nullopt;
    FrontBuffer front;
    front.width = wd->scene.width;
    front.height = wd->scene.height;
    front.pixels = wd->Composed();
    return front;
}

DisplayCounters GetDisplayCounters(HWND window) {
    std::shared_ptr<WindowDisplay> wd = WindowOf(window, false);
    if (!wd) return DisplayCounters{};
    std::lock_guard<std::mutex> lock(wd->mutex);
    return wd->counters;
}

int LiveD3DDevices() { return g_liveDevices.load(); }
int LiveD3DSurfaces() { return g_liveSurfaces.load(); }

double DisplayPixelCpuSeconds() { return static_cast<double>(g_pixelNanoseconds.load()) / 1e9; }

bool SaveWindowPng(HWND window, const std::string& path) {
    std::optional<FrontBuffer> front = GetFrontBuffer(window);
    if (!front) return false;
    std::vector<uint8_t> rgb(static_cast<size_t>(front->width) * front->height * 3);
    libyuv::ARGBToRAW(reinterpret_cast<const uint8_t*>(front->pixels.data()), front->width * 4, rgb.data(),
                      front->width * 3, front->width, front->height);
    return WritePngRgb(path, front->width, front->height, rgb.data());
}

void SetPresentCapture(const std::string& folder, int every) {
    UpdateSettings([&](Settings& s) {
        s.pngFolder = folder;
        s.pngEvery = every > 0 ? every : kDefaultPngEvery;
    });
}

void SetPresentObserver(std::function<void(HWND)> observer) {
    UpdateSettings([&](Settings& s) { s.observer = std::move(observer); });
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
    ++store.generation;
    store.settings.store(std::make_shared<const Settings>());
}

}  // namespace kivsim

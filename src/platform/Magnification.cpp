// The simulated magnification library, thread-local slots and the few window calls the
// magnifier host needs. The magnifier control's scaling callback runs synchronously inside
// MagSetWindowSource, on the calling thread, with the screen image of the source rectangle.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/Machine.h"
#include "platform/Screen.h"
#include "platform/SystemInfo.h"

namespace {

bool Fails(const char* call) { return kivsim::detail::TakeFailure(call); }

// The mutex guards the other three fields, which are shared by all threads. Window handles are
// only keys here; the windows are not owned.
struct MagnifierState {
    std::mutex mutex;
    int initialised = 0;
    std::map<HWND, MagImageScalingCallback> callbacks;
    kivsim::MagnifierImage image = kivsim::MagnifierImage::kNormal;
};
MagnifierState& Mag() {
    static MagnifierState state;
    return state;
}

const char16_t kMagnifierClass[] = u"Magnifier";

// An injected failure returns before the counter is touched, so a failed start needs no matching
// uninitialise. The window class is registered only when the count goes from 0 to 1.
BOOL MagInitializeSim() {
    if (Fails("MagInitialize")) return FALSE;
    MagnifierState& m = Mag();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (m.initialised++ == 0) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);  // the module the host window is created for
        wc.lpszClassName = kMagnifierClass;
        RegisterClassExW(&wc);  // an existing registration is fine
    }
    return TRUE;
}

BOOL MagUninitializeSim() {
    MagnifierState& m = Mag();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Stopping at zero keeps surplus calls from driving the count negative, which would make a
    // later MagInitializeSim skip the registration.
    if (m.initialised > 0) --m.initialised;
    return TRUE;
}

BOOL MagSetImageScalingCallbackSim(HWND hwnd, MagImageScalingCallback callback) {
    // Fails comes first in the condition, so the call is counted even when the window turns out
    // not to exist.
    if (Fails("MagSetImageScalingCallback") || !IsWindow(hwnd)) return FALSE;
    MagnifierState& m = Mag();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.callbacks[hwnd] = callback;
    return TRUE;
}

// Only the arguments are checked: the list is not stored, and the image made by
// MagSetWindowSourceSim does not depend on it. A count of 0 with a null list is accepted.
BOOL MagSetWindowFilterListSim(HWND hwnd, DWORD, int count, HWND* list) {
    if (Fails("MagSetWindowFilterList") || !IsWindow(hwnd) || count < 0 || (count > 0 && !list)) return FALSE;
    return TRUE;
}

BOOL MagSetWindowSourceSim(HWND hwnd, RECT rect) {
    if (Fails("MagSetWindowSource") || !IsWindow(hwnd)) return FALSE;
    MagImageScalingCallback callback = nullptr;
    kivsim::MagnifierImage image;
    {
        // The callback and image kind are copied out under the lock, which ends with this block.
        // The callback then runs unlocked and may itself call MagSetImageScalingCallbackSim, which
        // would otherwise block on the same non-recursive mutex.
        MagnifierState& m = Mag();
        std::lock_guard<std::mutex> lock(m.mutex);
        auto it = m.callbacks.find(hwnd);
        if (it != m.callbacks.end()) callback = it->second;
        image = m.image;
    }
    const int width = rect.right - rect.left, height = rect.bottom - rect.top;
    // With no callback or an empty rectangle there is nothing to deliver, yet the call still
    // succeeds. Past this point both sizes are positive, which the pixel buffer and the header
    // rely on.
    if (!callback || width <= 0 || height <= 0) return TRUE;

    // The screen as the magnifier shows it, read through the screen calls.
    std::vector<uint32_t> pixels(static_cast<std::size_t>(width) * height);
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
    bmi.bmiHeader.biWidth = width;
    // A negative height asks GDI for a top-down bitmap, so row 0 in memory is the top row of the
    // source rectangle.
    bmi.bmiHeader.biHeight = -height;
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
    // If the bitmap or the memory context could not be made, the copy is skipped and the callback
    // still runs, with the all-zero pixels the vector started with.
    if (bitmap && memory) {
        HGDIOBJ old = SelectObject(memory, bitmap);
        BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
        // The bitmap must be out of the context before DeleteObject below, since GDI does not
        // delete a bitmap that is still selected.
        SelectObject(memory, old);
        // Rows of 32-bit pixels have no padding, so a single copy takes the whole image. It has to
        // happen before the bitmap is deleted, because that frees the memory behind bits.
        std::memcpy(pixels.data(), bits, pixels.size() * 4);
    }
    if (bitmap) DeleteObject(bitmap);
    if (memory) DeleteDC(memory);
    if (screen) ReleaseDC(nullptr, screen);

    MAGIMAGEHEADER header{};
    header.width = static_cast<UINT>(width);
    header.height = static_cast<UINT>(height);
    header.format = GUID_WICPixelFormat32bppRGBA;
    header.stride = static_cast<UINT>(width * 4);
    header.cbSize = pixels.size() * 4;
    // Flipping the lowest bit of Data1 is enough to make the GUID differ from the RGBA format
    // while the pixels stay as they are.
    if (image == kivsim::MagnifierImage::kOtherFormat) header.format.Data1 ^= 1;
    // Only the dimensions become zero; stride and cbSize still describe the full image.
    if (image == kivsim::MagnifierImage::kEmptyHeader) header.width = header.height = 0;
    callback(hwnd, pixels.data(), header, nullptr, header, rect, rect, nullptr);
    return TRUE;
}

// A made-up handle that only identifies the module: MagnificationModule registers it together with
// the lookup below, and no code here reads memory through it.
HMODULE const kMagnificationModule = reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(0x7FF820000000ull));

// Maps an exported name to its simulated function. The generic FARPROC must be cast back to the
// right signature by the caller, so a change to a parameter list above has to be matched there.
FARPROC MagnificationProc(const char* name) {
    const std::string_view n(name);
    if (n == "MagInitialize") return reinterpret_cast<FARPROC>(&MagInitializeSim);
    if (n == "MagUninitialize") return reinterpret_cast<FARPROC>(&MagUninitializeSim);
    if (n == "MagSetWindowSource") return reinterpret_cast<FARPROC>(&MagSetWindowSourceSim);
    if (n == "MagSetWindowFilterList") return reinterpret_cast<FARPROC>(&MagSetWindowFilterListSim);
    if (n == "MagSetImageScalingCallback") return reinterpret_cast<FARPROC>(&MagSetImageScalingCallbackSim);
    return nullptr;
}

// ---- thread-local slots --------------------------------------------------------------------
constexpr DWORD kTlsSlots = 64;
// One bit per slot, set while the slot is allocated. The 64 bits are why kTlsSlots cannot grow
// without a wider mask.
std::atomic<uint64_t> g_tlsUsed{0};
thread_local LPVOID t_tlsValues[kTlsSlots];

}  // namespace

namespace kivsim::detail {
HMODULE MagnificationModule() {
    // The comma expression registers the module and yields true. As the initialiser of a
    // function-local static it runs once, even if several threads arrive together.
    static const bool registered = (RegisterModule(kMagnificationModule, &MagnificationProc), true);
    (void)registered;
    return kMagnificationModule;
}
}  // namespace kivsim::detail

// Checks its arguments and reports success, but neither moves nor resizes the window.
BOOL SetWindowPos(HWND window, HWND, int, int, int width, int height, UINT) {
    if (Fails("SetWindowPos") || !IsWindow(window) || width < 0 || height < 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// The flags and the address are ignored: success yields the handle of the process's main module.
BOOL GetModuleHandleExA(DWORD, const char*, HMODULE* module) {
    if (!module) return FALSE;
    if (Fails("GetModuleHandleExA")) {
        *module = nullptr;
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    *module = GetModuleHandleW(nullptr);
    return TRUE;
}

// Claims the lowest free slot without a lock. With used at binary 1011 the scan stops at index 2
// and tries to store 1111. If another thread changed the mask meanwhile, the exchange fails and
// loads the new value into used, and the scan starts again from 0.
DWORD TlsAlloc() {
    uint64_t used = g_tlsUsed.load();
    for (;;) {
        DWORD index = 0;
        while (index < kTlsSlots && (used >> index & 1)) ++index;
        if (index == kTlsSlots) return TLS_OUT_OF_INDEXES;
        if (g_tlsUsed.compare_exchange_weak(used, used | (uint64_t{1} << index))) return index;
    }
}

BOOL TlsFree(DWORD index) {
    // The range check also protects the shift below, which is undefined for 64 or more.
    if (index >= kTlsSlots) return FALSE;
    g_tlsUsed.fetch_and(~(uint64_t{1} << index));
    return TRUE;
}

LPVOID TlsGetValue(DWORD index) { return index < kTlsSlots ? t_tlsValues[index] : nullptr; }

BOOL TlsSetValue(DWORD index, LPVOID value) {
    if (index >= kTlsSlots) return FALSE;
    t_tlsValues[index] = value;
    return TRUE;
}

namespace kivsim {
// Takes effect from the next MagSetWindowSourceSim call, which reads the kind once under the same
// lock.
void SetMagnifierImage(MagnifierImage image) {
    MagnifierState& m = Mag();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.image = image;
}
}  // namespace kivsim

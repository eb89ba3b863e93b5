/*
 * Captures a display by pointing a hidden magnifier control at it and copying the picture that the
 * library passes to a callback. Start loads the library and builds the windows; each Capture
 * readies a frame, sets the control's source, and the callback fills that frame before the call
 * returns. A thread-local slot leads the static callback back to its capturer, so Start and
 * Capture belong on the same thread. When the magnifier is not ready, cannot show the selection or
 * yields no usable picture, the request goes to the fallback capturer, which reports to the same
 * callback.
 */
#include "desktop_capture/ScreenCapturerWinMagnifier.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/TickTime.h"
#include "desktop_capture/CapturedFrameDelivery.h"
#include "desktop_capture/ScreenCaptureUtils.h"
#include "platform/SystemInfo.h"

namespace webrtc {

namespace {

constexpr char16_t kMagnifierHostClass[] = u"ScreenCapturerWinMagnifierHost";
constexpr char16_t kHostWindowName[] = u"MagnifierHost";
constexpr char16_t kMagnifierWindowClass[] = u"Magnifier";
constexpr char16_t kMagnifierWindowName[] = u"MagnifierWindow";
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_EX_LAYERED = 0x00080000;
constexpr int kSwHide = 0;
constexpr DWORD kTlsNone = TLS_OUT_OF_INDEXES;

// The slot that lets the scaling callback find the capturer it works for (the library calls it
// on the capturing thread).
std::atomic<DWORD> g_tls_index{kTlsNone};

// With `with_error` set, the thread's last error is read here, so call this before any other
// system call can overwrite it.
void PrintFailure(const char* text, bool with_error) {
    if (with_error)
        std::printf("Failed to initialize ScreenCapturerWinMagnifier: %s%u\n", text, static_cast<unsigned>(GetLastError()));
    else
        std::printf("Failed to initialize ScreenCapturerWinMagnifier: %s\n", text);
}

}  // namespace

ScreenCapturerWinMagnifier::ScreenCapturerWinMagnifier(std::unique_ptr<ScreenCapturer> fallback_capturer)
    : fallback_capturer_(std::move(fallback_capturer)) {}

ScreenCapturerWinMagnifier::~ScreenCapturerWinMagnifier() {
    // DestroyWindow must be called before MagUninitialize; the magnifier window goes with its host.
    if (host_window_) DestroyWindow(host_window_);
    // The flag is set only at the end of a successful setup; a setup that failed after
    // MagInitialize has already been undone by its own failure path. The library is unloaded
    // afterwards because this pointer leads into it.
    if (magnifier_initialized_) mag_uninitialize_func_();
    if (mag_lib_handle_) FreeLibrary(mag_lib_handle_);
    if (desktop_dc_) ReleaseDC(nullptr, desktop_dc_);
}

// The result of the setup is not needed here: a failure leaves `magnifier_initialized_` false,
// which sends each Capture to the fallback.
void ScreenCapturerWinMagnifier::Start(Callback* callback) {
    callback_ = callback;
    InitializeMagnifier();
}

void ScreenCapturerWinMagnifier::Capture(const DesktopRegion& region) {
    const int64_t capture_start_time = TickTime::Now();
    queue_.MoveToNextFrame();

    // Without ES_CONTINUOUS this call only restarts the idle timers once, so it is repeated for
    // every frame. The flag keeps a lasting failure from printing a line each time.
    if (!SetThreadExecutionState(ES_DISPLAY_REQUIRED | ES_SYSTEM_REQUIRED) && !set_thread_execution_state_failed_) {
        set_thread_execution_state_failed_ = true;
        std::printf("Failed to make system & display power assertion: %u\n", static_cast<unsigned>(GetLastError()));
    }

    // Follow the input desktop.
    std::unique_ptr<DesktopHandle> input_desktop = DesktopHandle::GetInputDesktop();
    if (input_desktop && !desktop_.IsSame(*input_desktop)) {
        // The context belongs to the desktop being left, so it is released before the thread
        // switches.
        if (desktop_dc_) {
            ReleaseDC(nullptr, desktop_dc_);
            desktop_dc_ = nullptr;
        }
        desktop_.SetThreadDesktop(std::move(input_desktop));
    }
    // The screen's context went with the old desktop; every frame's resolution is read from it.
    if (!desktop_dc_) desktop_dc_ = GetDC(nullptr);

    bool succeeded = false;
    // `magnifier_capture_succeeded_` starts out true so that the first attempt is made; afterwards
    // it holds the outcome of the last picture requested.
    if (magnifier_initialized_ && IsCapturingPrimaryScreenOnly() && magnifier_capture_succeeded_) {
        const DesktopRect rect = GetScreenRect(current_screen_id_, current_device_key_);
        // The frame must exist with the display's size before the capture, because OnCaptured
        // copies into the current frame and refuses a picture whose size differs.
        CreateCurrentFrameIfNecessary(rect.size());
        succeeded = CaptureImage(rect);
    }

    if (!succeeded) {
        // Once a magnified capture failed, the fallback serves every later one.
        std::printf("Switching to the fallback screen capturer.\n");
        // This has an effect only the first time; later rounds go straight on to the capture.
        StartFallbackCapturer();
        fallback_capturer_->region = this->region;  // the fallback copies what this capturer was asked for
        fallback_capturer_->Capture(region);
        return;
    }

    DeliverCapturedFrame(queue_, differ_, helper_, desktop_dc_, capture_start_time, callback_);
}

void ScreenCapturerWinMagnifier::SetExcludedWindow(HWND window) {
    excluded_window_ = window;
    // Before the magnifier is set up the window is only remembered, and InitializeMagnifier
    // applies the filter then.
    if (excluded_window_ && magnifier_initialized_)
        set_window_filter_list_func_(magnifier_window_, MW_FILTERMODE_EXCLUDE, 1, &excluded_window_);
}

bool ScreenCapturerWinMagnifier::GetScreenList(ScreenList* screens) { return webrtc::GetScreenList(screens); }

bool ScreenCapturerWinMagnifier::SelectScreen(int64_t id) {
    // The key can be written straight into the member because IsScreenValid changes it only on
    // success, so a refused selection keeps the old id and key together.
    const bool valid = IsScreenValid(id, &current_device_key_);
    // The magnifier can be tried again for a selection it can show.
    if (valid) current_screen_id_ = id;
    // A fallback not yet started needs no call: StartFallbackCapturer passes it the selection
    // current at that time.
    if (fallback_capturer_started_) fallback_capturer_->SelectScreen(id);
    return valid;
}

bool ScreenCapturerWinMagnifier::IsCapturingPrimaryScreenOnly() const {
    // Index 0 is taken as the primary display. The whole virtual screen (-1) qualifies only with a
    // single monitor, where both cover the same area.
    if (current_screen_id_ != -1) return current_screen_id_ == 0;
    return GetSystemMetrics(SM_CMONITORS) == 1;
}

bool ScreenCapturerWinMagnifier::CaptureImage(const DesktopRect& rect) {
    // The control gets the same size as the source rectangle, so the picture arrives unscaled and
    // matches the frame pixel for pixel.
    if (!SetWindowPos(magnifier_window_, nullptr, rect.left(), rect.top(), rect.width(), rect.height(), 0)) {
        std::printf("Failed to call SetWindowPos: %u. Rect = {%d, %d, %d, %d}\n", static_cast<unsigned>(GetLastError()),
                    rect.left(), rect.top(), rect.right(), rect.bottom());
        return false;
    }
    // Cleared first, since only OnCaptured sets it again. If the callback never comes, finds no
    // owner or rejects the picture, it stays false, and later captures skip the magnifier.
    magnifier_capture_succeeded_ = false;
    // RECT takes edges, not sizes: a 1920 × 1080 display at (0, 0) gives {0, 0, 1920, 1080}.
    const RECT source = {rect.left(), rect.top(), rect.right(), rect.bottom()};
    // The library calls the scaling callback (OnCaptured) in here.
    if (!set_window_source_func_(magnifier_window_, source)) {
        std::printf("Failed to call MagSetWindowSource: %u. Rect = {%d, %d, %d, %d}\n",
                    static_cast<unsigned>(GetLastError()), rect.left(), rect.top(), rect.right(), rect.bottom());
        return false;
    }
    return magnifier_capture_succeeded_;
}

BOOL ScreenCapturerWinMagnifier::OnMagImageScalingCallback(HWND, void* srcdata, MAGIMAGEHEADER srcheader, void*,
                                                           MAGIMAGEHEADER, RECT, RECT, HRGN) {
    const DWORD index = g_tls_index.load();
    // The slot's value is separate for each thread; on a thread where no capturer was set up it is
    // null, and the picture is ignored.
    auto* owner = index == kTlsNone ? nullptr : static_cast<ScreenCapturerWinMagnifier*>(TlsGetValue(index));
    if (owner) owner->OnCaptured(srcdata, srcheader);
    return TRUE;
}

// Sets up the magnifier in dependent steps: library, functions, MagInitialize, host window,
// control, callback, filter and thread slot. Handles obtained before a failure stay in their
// members for the destructor to release.
bool ScreenCapturerWinMagnifier::InitializeMagnifier() {
    desktop_dc_ = GetDC(nullptr);
    mag_lib_handle_ = LoadLibraryW(u"Magnification.dll");
    if (!mag_lib_handle_) return false;

    mag_initialize_func_ = reinterpret_cast<MagInitializeFunc>(GetProcAddress(mag_lib_handle_, "MagInitialize"));
    mag_uninitialize_func_ = reinterpret_cast<MagUninitializeFunc>(GetProcAddress(mag_lib_handle_, "MagUninitialize"));
    set_window_source_func_ =
        reinterpret_cast<MagSetWindowSourceFunc>(GetProcAddress(mag_lib_handle_, "MagSetWindowSource"));
    set_window_filter_list_func_ =
        reinterpret_cast<MagSetWindowFilterListFunc>(GetProcAddress(mag_lib_handle_, "MagSetWindowFilterList"));
    set_image_scaling_callback_func_ = reinterpret_cast<MagSetImageScalingCallbackFunc>(
        GetProcAddress(mag_lib_handle_, "MagSetImageScalingCallback"));
    // All five functions are required before anything is initialised, so this exit has nothing to
    // undo except the loaded library, which the destructor frees.
    if (!mag_initialize_func_ || !mag_uninitialize_func_ || !set_window_source_func_ || !set_window_filter_list_func_ ||
        !set_image_scaling_callback_func_) {
        PrintFailure("library functions missing.", false);
        return false;
    }

    if (!mag_initialize_func_()) {
        PrintFailure("error from MagInitialize ", true);
        return false;
    }
    // Every later failure undoes the initialisation.
    auto fail = [this](const char* text) {
        // Printed before uninitialising, which could replace the last error being reported.
        PrintFailure(text, true);
        mag_uninitialize_func_();
        return false;
    };

    HMODULE hInstance = nullptr;
    // Finds the module from the address of the window procedure. The reference count is left
    // unchanged, so the handle must not be freed.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<const char*>(&DefWindowProcW), &hInstance))
        return fail("error from GetModulehandleExA ");

    WNDCLASSEXW wcex{};
    wcex.cbSize = sizeof wcex;
    wcex.lpfnWndProc = &DefWindowProcW;
    wcex.hInstance = hInstance;
    wcex.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    wcex.lpszClassName = kMagnifierHostClass;
    RegisterClassExW(&wcex);  // an earlier registration serves as well

    host_window_ = CreateWindowExW(WS_EX_LAYERED, kMagnifierHostClass, kHostWindowName, 0, 0, 0, 0, 0, nullptr, nullptr,
                                   hInstance, nullptr);
    if (!host_window_) return fail("error from creating host window ");

    // The control is a child of the host, so destroying the host destroys it too. Its class comes
    // from the magnification library, which is why MagInitialize has to come first.
    magnifier_window_ = CreateWindowExW(0, kMagnifierWindowClass, kMagnifierWindowName, WS_CHILD | WS_VISIBLE, 0, 0, 0,
                                        0, host_window_, nullptr, hInstance, nullptr);
    if (!magnifier_window_) return fail("error from creating magnifier window ");
    // The control keeps its visible style but does not appear on screen while its parent is
    // hidden.
    ShowWindow(host_window_, kSwHide);

    if (!set_image_scaling_callback_func_(magnifier_window_, &OnMagImageScalingCallback))
        return fail("error from MagSetImageScalingCallback ");

    if (excluded_window_ &&
        !set_window_filter_list_func_(magnifier_window_, MW_FILTERMODE_EXCLUDE, 1, &excluded_window_))
        return fail("error from MagSetWindowFilterList ");

    // One slot index serves all capturers in the process. Two threads may both find it missing and
    // allocate; the exchange lets one index in, and the loser frees its own and uses the winner's.
    if (g_tls_index.load() == kTlsNone) {
        const DWORD new_index = TlsAlloc();
        DWORD expected = kTlsNone;
        if (!g_tls_index.compare_exchange_strong(expected, new_index)) TlsFree(new_index);  // another one won
    }
    // Stored for the calling thread only, which is the thread where the callback will look it up.
    TlsSetValue(g_tls_index.load(), this);
    magnifier_initialized_ = true;
    return true;
}

// Copies the library's picture into the current frame, but only if size, stride, pixel size and
// format all match; otherwise it prints the mismatch and leaves the success flag false.
void ScreenCapturerWinMagnifier::OnCaptured(void* data, const MAGIMAGEHEADER& header) {
    SharedDesktopFrame* current = queue_.current_frame();
    // A header of width or height 0 carries no picture (and no pixel size to compute).
    const bool sized = header.width > 0 && header.height > 0;
    // Bytes per pixel, worked out from the total size: 8,294,400 bytes for 1920 × 1080 gives 4.
    const UINT bpp = sized ? static_cast<UINT>(header.cbSize / header.width / header.height) : 0;
    const bool rgba = header.format == GUID_WICPixelFormat32bppRGBA;
    if (!sized || !current || !rgba || static_cast<int>(header.width) != current->size().width() ||
        static_cast<int>(header.height) != current->size().height() ||
        static_cast<int>(header.stride) != current->stride() || bpp != DesktopFrame::kBytesPerPixel) {
        std::printf(
            "Output format does not match the captured format: width = %u, height = %u, stride = %u, bpp = %u, pixel "
            "format RGBA ? %d.\n",
            header.width, header.height, header.stride, bpp, rgba ? 1 : 0);
        return;
    }
    // The pixels begin `offset` bytes into the data, not necessarily at its start.
    const auto* src = static_cast<const uint8_t*>(data) + header.offset;
    for (int y = 0; y < current->size().height(); ++y)
        std::memcpy(current->data() + static_cast<std::ptrdiff_t>(y) * current->stride(), src + static_cast<std::size_t>(y) * header.stride,
                    static_cast<std::size_t>(current->size().width()) * DesktopFrame::kBytesPerPixel);
    // Set only after the last row is copied; CaptureImage returns this value once the library call
    // ends.
    magnifier_capture_succeeded_ = true;
}

// Keeps the current frame while its size still fits, so a new one is made only for an empty queue
// place or after a resolution change. An empty size leaves the queue as it is.
void ScreenCapturerWinMagnifier::CreateCurrentFrameIfNecessary(const DesktopSize& size) {
    if (queue_.current_frame() && queue_.current_frame()->size().equals(size)) return;
    if (size.is_empty()) return;
    // Widened before multiplying so that the product is not computed in int.
    const std::size_t buffer_size = static_cast<std::size_t>(size.width()) * size.height() * DesktopFrame::kBytesPerPixel;
    SharedMemory* shared_memory = callback_->CreateSharedMemory(buffer_size);
    std::unique_ptr<DesktopFrame> frame;
    // The callback may decline to provide shared memory by returning null; the frame then uses
    // ordinary memory.
    if (shared_memory)
        frame = std::make_unique<SharedMemoryDesktopFrame>(size, size.width() * DesktopFrame::kBytesPerPixel, shared_memory);
    else
        frame = std::make_unique<BasicDesktopFrame>(size);
    queue_.ReplaceCurrentFrame(std::move(frame));
}

void ScreenCapturerWinMagnifier::StartFallbackCapturer() {
    if (fallback_capturer_started_) return;
    fallback_capturer_started_ = true;
    // Started with the same callback, so the receiver gets its frames in the same way, then given
    // the selection made so far.
    fallback_capturer_->Start(callback_);
    fallback_capturer_->SelectScreen(current_screen_id_);
}

}  // namespace webrtc
